/*
 * Tests the service failure report. service_error_text builds three key=value lines with a
 * caller-chosen line end, and service_event_text builds a one-line event message.
 * write_service_error_file writes the report with the installed platform's line end, replacing
 * whatever sits at the path and ignoring every failure; remove_service_error_file deletes it.
 * ScopedPlatform installs a FakePlatform for a block, so both line ends can be checked on any
 * host. The file also covers how describe_current_exception names caught exceptions, and UTF-8
 * path round trips.
 */
#include "tessovar/core/service_error_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/text.h"

namespace tessovar::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read_bytes(const fs::path& path) {
  // Binary mode keeps "\r\n" as written, so the line-end checks see the real bytes.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Counts directory entries, to show that no temporary or stray file remains after a write.
std::size_t entries_in(const fs::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++count;
  return count;
}

TEST(ServiceErrorText, ThreeLinesWithTheGivenLineEnd) {
  const ServiceFailure failure{"ValueError", "Windows service parameter ServerUrl is required"};
  EXPECT_EQ(service_error_text("load-config", failure, "\r\n"),
            "stage=load-config\r\ntype=ValueError\r\n"
            "message=Windows service parameter ServerUrl is required\r\n");
  EXPECT_EQ(service_error_text("serve", {"OSError", "x"}, "\n"),
            "stage=serve\ntype=OSError\nmessage=x\n");
}

TEST(ServiceErrorText, LineBreaksBecomeSpacesAndTheMessageIsCutToTwoThousandCharacters) {
  // Each "\r" and each "\n" becomes one space, so "one\r\ntwo" gives two spaces while the lone
  // "\r" and "\n" give one each.
  EXPECT_EQ(service_error_text("s", {"RuntimeError", "one\r\ntwo\rthree\nfour"}, "\n"),
            "stage=s\ntype=RuntimeError\nmessage=one  two three four\n");

  // Characters, not bytes: "é" is two bytes in UTF-8.
  std::string long_message;
  // 2500 copies of a two-byte character make 5000 bytes; cutting to 2000 characters must keep 4000
  // bytes and never split a character.
  for (int i = 0; i < 2500; ++i) long_message += "\xC3\xA9";
  const std::string text = service_error_text("s", {"RuntimeError", long_message}, "\n");
  const std::string prefix = "stage=s\ntype=RuntimeError\nmessage=";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  // Drops the trailing "\n" added after the message line.
  const std::string kept = text.substr(prefix.size(), text.size() - prefix.size() - 1);
  EXPECT_EQ(code_point_length(kept), 2000u);
  EXPECT_EQ(kept, long_message.substr(0, 4000));
  EXPECT_EQ(text.back(), '\n');

  // A line break past the cut still counts as one character.
  const std::string exact = std::string(1999, 'a') + "\nb";
  EXPECT_EQ(service_error_text("s", {"K", exact}, "\n"),
            "stage=s\ntype=K\nmessage=" + std::string(1999, 'a') + " \n");
}

TEST(ServiceEventText, CarriesTheFullMessageUncleaned) {
  const std::string message = "first\r\nsecond " + std::string(3000, 'x');
  // Unlike the file text, the event text keeps "\r\n" and all 3000+ characters.
  EXPECT_EQ(service_event_text("TessovarAgent", "run-agent", {"RuntimeError", message}),
            "TessovarAgent failed at run-agent: RuntimeError: " + message);
}

TEST(ServiceErrorFile, LineEndFollowsThePlatform) {
  TempDir dir;
  const fs::path file = dir / "service-error.log";
  const ServiceFailure failure{"ValueError", "bad"};

  test_support::FakePlatform windows;
  windows.klass = PlatformClass::kWindows;
  {
    // The platform is chosen while the write runs, so the write must happen inside the scope that
    // installs it.
    ScopedPlatform installed(windows);
    EXPECT_EQ(platform_line_end(), "\r\n");
    write_service_error_file(file, "load-config", failure);
  }
  EXPECT_EQ(read_bytes(file), "stage=load-config\r\ntype=ValueError\r\nmessage=bad\r\n");

  test_support::FakePlatform posix;
  {
    ScopedPlatform installed(posix);
    EXPECT_EQ(platform_line_end(), "\n");
    write_service_error_file(file, "serve", {"OSError", "in use"});
  }
  // Each write replaces the whole file; no temporary file stays behind.
  EXPECT_EQ(read_bytes(file), "stage=serve\ntype=OSError\nmessage=in use\n");
  // Only the log itself is left in the directory.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ServiceErrorFile, ALinkAtThePathIsReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path target = dir / "precious";
  std::ofstream(target, std::ios::binary) << "keep me";
  const fs::path file = dir / "service-error.log";
  // The log path is a symlink to a file with content, to check whether a write follows links.
  fs::create_symlink(target, file);

  write_service_error_file(file, "serve", {"OSError", "x"});

  // The target keeps its bytes and the path becomes a regular file, so the write replaced the link
  // itself.
  EXPECT_EQ(read_bytes(target), "keep me");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(read_bytes(file), "stage=serve\ntype=OSError\nmessage=x\n");
}

TEST(ServiceErrorFile, FailuresAreIgnored) {
  TempDir dir;
  // The directory does not exist: nothing is written and nothing is thrown.
  const fs::path missing = dir / "missing" / "service-error.log";
  write_service_error_file(missing, "serve", {"OSError", "x"});
  EXPECT_FALSE(fs::exists(missing));
  // Removing a path that does not exist is also silent.
  remove_service_error_file(missing);

  // A directory in the way can be neither replaced nor removed.
  const fs::path blocked = dir / "service-error.log";
  fs::create_directory(blocked);
  fs::create_directory(blocked / "inside");
  // A non-empty directory at the path defeats both replace and remove; neither call throws.
  write_service_error_file(blocked, "serve", {"OSError", "x"});
  remove_service_error_file(blocked);
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  // The only entry is the blocking directory, so the failed write left no temporary file.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ServiceErrorFile, RemoveDeletesAnOlderFile) {
  TempDir dir;
  const fs::path file = dir / "service-error.log";
  std::ofstream(file) << "old";
  remove_service_error_file(file);
  EXPECT_FALSE(fs::exists(file));
  remove_service_error_file(file);  // already gone: fine
}

template <typename Throw>
ServiceFailure described(Throw raise) {
  try {
    raise();
  } catch (...) {
    return describe_current_exception();
  }
  return {};
}

TEST(DescribeCurrentException, KindNames) {
  struct Case {
    // A plain function pointer works because every case lambda captures nothing.
    ServiceFailure (*describe)();
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {[] { return described([] { throw InvalidArgument("bad value"); }); }, "ValueError",
       "bad value"},
      {[] { return described([] { throw NotFound(2, "[Errno 2] gone"); }); }, "FileNotFoundError",
       "[Errno 2] gone"},
      {[] { return described([] { throw PermissionDenied(13, "no"); }); }, "PermissionError", "no"},
      {[] { return described([] { throw RuntimeError("not enrolled"); }); }, "RuntimeError",
       "not enrolled"},
      {[] {
         return described([] {
           throw std::system_error(std::make_error_code(std::errc::address_in_use), "bind");
         });
       },
       "OSError",
       std::system_error(std::make_error_code(std::errc::address_in_use), "bind").what()},
      {[] { return described([] { throw std::logic_error("oops"); }); }, "RuntimeError", "oops"},
      {[] { return described([] { throw 42; }); }, "RuntimeError", "unknown failure"},
  };
  for (const Case& c : cases) {
    const ServiceFailure failure = c.describe();
    EXPECT_EQ(failure.kind, c.kind) << c.message;
    EXPECT_EQ(failure.message, c.message);
  }
}

TEST(Utf8Paths, KeepNonAsciiCharacters) {
  const fs::path path = path_from_utf8("/tmp/\xC3\xA9t\xC3\xA9");
  EXPECT_TRUE(path.u8string() == u8"/tmp/\u00e9t\u00e9");
  // Both directions keep the UTF-8 bytes unchanged.
  EXPECT_EQ(utf8_from_path(path), "/tmp/\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace tessovar::core
