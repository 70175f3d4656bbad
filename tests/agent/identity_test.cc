/*
 * Tests the agent's local state files: creating and re-reading the node identifier, writing
 * credentials in schema 1 or 2 and checking them on reading, replacing files through a temporary
 * and a rename, and choosing the default state directory per platform. The helpers read raw bytes,
 * permission bits and directory listings, so tests can check exact file contents, 0600 modes and
 * that no temporary file is left behind. ScopedStateRenameHook takes the place of the rename step
 * to simulate races and failures. FakePlatform with ScopedPlatform and ScopedEnv drive the rules
 * that depend on the platform and the environment.
 */
#include "tessovar/agent/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "tessovar/agent/state_file.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {
namespace {

namespace fs = std::filesystem;
using core::PlatformClass;
using test_support::FakePlatform;
using testing::ScopedEnv;
using testing::TempDir;

// A fake host that reads the process environment, which the tests set with ScopedEnv.
FakePlatform host_of(PlatformClass klass, std::string system, long euid, std::string home) {
  FakePlatform fake = FakePlatform::of(klass, std::move(system), euid, std::move(home));
  fake.inherit_environment = true;
  return fake;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  // EXPECT rather than ASSERT, since ASSERT_* only works in functions returning void; on failure
  // status stays zeroed and 0 is returned.
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // Keeps only permission and special bits, so a regular file with mode 0100600 compares as 0600.
  return status.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Returns the InvalidArgument message, or a marker when nothing is thrown; any other exception
// escapes and fails the test.
template <typename F>
std::string invalid_argument_message(F call) {
  try {
    call();
  } catch (const core::InvalidArgument& e) {
    return e.what();
  }
  return "<no InvalidArgument>";
}

TEST(NodeIdentity, CreatedOnceOwnerOnlyInFourLines) {
  TempDir temp;
  const fs::path state = temp / "a/b/state";
  const std::string node_id = load_or_create_node_id(state);

  // The identifier is "node_" plus 32 lowercase hex digits, with 4 as the 13th and one of 8, 9, a
  // or b as the 17th, the layout of a random version 4 UUID without dashes.
  EXPECT_TRUE(
      std::regex_match(node_id, std::regex("node_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << node_id;
  const fs::path file = state / "node.json";
  // Two-space indented JSON ending in a newline; the Windows line endings are checked in
  // WindowsLineBreak.
  EXPECT_EQ(read_bytes(file), "{\n  \"schema\": 1,\n  \"node_id\": \"" + node_id + "\"\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // The nested directories a/b/state were created, and only node.json remains, so the temporary
  // was renamed away.
  EXPECT_EQ(names_in(state), std::set<std::string>{"node.json"});

  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(load_or_create_node_id(state), node_id);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode shows the second call read the file and did not replace it.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(names_in(state), std::set<std::string>{"node.json"});

  // Another state directory gets a fresh random identifier.
  EXPECT_NE(load_or_create_node_id(temp / "other"), node_id);
}

TEST(NodeIdentity, ExistingFileIsReadNotChecked) {
  struct Case {
    const char* content;
    const char* expected;  // node identifier, or the InvalidArgument message after "!"
  };
  // Reading trims whitespace, needs neither schema nor the node_ prefix and accepts CRLF; empty,
  // blank, missing or null values and a non-object document all give one message.
  const std::vector<Case> cases = {
      {"{\"schema\":1,\"node_id\":\"  node_abc \\t\"}", "node_abc"},
      {"{\"node_id\":\"anything-goes\"}", "anything-goes"},
      {"{\r\n  \"schema\": 1,\r\n  \"node_id\": \"node_crlf\"\r\n}\r\n", "node_crlf"},
      {"{\"schema\":1,\"node_id\":\"\"}", "!node state does not contain node_id"},
      {"{\"schema\":1,\"node_id\":\"   \"}", "!node state does not contain node_id"},
      {"{\"schema\":1}", "!node state does not contain node_id"},
      {"{\"node_id\":null}", "!node state does not contain node_id"},
      {"[\"node_id\"]", "!node state does not contain node_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir temp;
    write_bytes(temp / "node.json", c.content);
    // A leading '!' marks an expected error; c.expected + 1 skips it when comparing.
    if (c.expected[0] == '!') {
      EXPECT_EQ(invalid_argument_message([&] { load_or_create_node_id(temp.path()); }),
                c.expected + 1);
    } else {
      EXPECT_EQ(load_or_create_node_id(temp.path()), c.expected);
    }
    // The file is left untouched in every case, so a rejected file is never replaced by a new
    // identity.
    EXPECT_EQ(read_bytes(temp / "node.json"), c.content);
  }
}

TEST(NodeIdentity, UnreadableStateFails) {
  TempDir temp;
  write_bytes(temp / "node.json", "{not json");
  EXPECT_THROW(load_or_create_node_id(temp.path()), core::InvalidArgument);
  // A string value that is not valid UTF-8 is refused like malformed JSON.
  write_bytes(temp / "node.json", "{\"node_id\":\"\xff\"}");
  EXPECT_THROW(load_or_create_node_id(temp.path()), core::InvalidArgument);

  TempDir other;
  fs::create_directories(other / "node.json/inside");
  // A directory at the node.json path gives IsADirectory instead of a parse error.
  EXPECT_THROW(load_or_create_node_id(other.path()), core::IsADirectory);
}

TEST(NodeIdentity, RenameLosingToAnotherWriterReadsItsIdentity) {
  TempDir temp;
  int renames = 0;
  // The hook puts a competing node.json at the target and then reports EBUSY, as if another writer
  // had renamed first.
  ScopedStateRenameHook hook([&](const fs::path& from, const fs::path& to) {
    ++renames;
    EXPECT_EQ(from.parent_path(), temp.path());
    EXPECT_EQ(from.filename().string().rfind(".node-", 0), 0u);
    EXPECT_EQ(from.extension(), ".tmp");
    write_bytes(to, "{\"schema\":1,\"node_id\":\"node_other\"}\n");
    return EBUSY;
  });
  // The loser returns the identifier found on disk, not the one it generated.
  EXPECT_EQ(load_or_create_node_id(temp.path()), "node_other");
  EXPECT_EQ(renames, 1);
  // Its own temporary file is removed.
  EXPECT_EQ(names_in(temp.path()), std::set<std::string>{"node.json"});
}

TEST(NodeIdentity, FailedRenameWithoutAnotherWriterIsTheError) {
  TempDir temp;
  // EXDEV with nothing at the target is a real failure, raised as OsError with the errno and a
  // message naming node.json.
  ScopedStateRenameHook hook([](const fs::path&, const fs::path&) { return EXDEV; });
  try {
    load_or_create_node_id(temp.path());
    FAIL() << "no error";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), EXDEV);
    EXPECT_NE(std::string(e.what()).find("node.json'"), std::string::npos) << e.what();
  }
  // Neither a temporary nor node.json is left.
  EXPECT_TRUE(names_in(temp.path()).empty());
}

// A missing credential file is not an error: both loaders return empty strings.
TEST(Credential, AbsentFileGivesEmptyValues) {
  TempDir temp;
  EXPECT_EQ(load_device_secret(temp.path(), "node_a"), "");
  EXPECT_EQ(load_device_private_key(temp.path(), "node_a"), "");
  EXPECT_EQ(credential_path(temp.path()), temp / "credential.json");
}

TEST(Credential, ExactBytesForBothSchemas) {
  TempDir temp;
  const fs::path state = temp / "new";
  // The missing "new" directory is created, and the saved path is returned.
  EXPECT_EQ(save_device_secret(state, "node_a", "dev_s"), state / "credential.json");
  EXPECT_EQ(read_bytes(state / "credential.json"),
            "{\"schema\":1,\"node_id\":\"node_a\",\"device_secret\":\"dev_s\"}\n");
  EXPECT_EQ(mode_of(state / "credential.json"), 0600u);
  EXPECT_EQ(load_device_private_key(state, "node_a"), "");

  // Passing a private key switches to schema 2 and adds its field; the replacement keeps mode
  // 0600.
  save_device_secret(state, "node_a", "dev_s", "priv");
  EXPECT_EQ(read_bytes(state / "credential.json"),
            "{\"schema\":2,\"node_id\":\"node_a\",\"device_secret\":\"dev_s\","
            "\"device_private_key\":\"priv\"}\n");
  EXPECT_EQ(mode_of(state / "credential.json"), 0600u);
  EXPECT_EQ(names_in(state), std::set<std::string>{"credential.json"});
  EXPECT_EQ(load_device_secret(state, "node_a"), "dev_s");
  EXPECT_EQ(load_device_private_key(state, "node_a"), "priv");
}

TEST(Credential, NonAsciiSecretIsRawUtf8AndRoundTrips) {
  TempDir temp;
  const std::string secret = "dev_\u00e9t\u00e9-\U0001F511\"\\";
  save_device_secret(temp.path(), "node_a", secret, "k");
  const std::string bytes = read_bytes(temp / "credential.json");
  // Non-ASCII text is written as raw UTF-8; only the quote and the backslash are escaped.
  EXPECT_NE(bytes.find("dev_\u00e9t\u00e9-\U0001F511\\\"\\\\"), std::string::npos) << bytes;
  EXPECT_EQ(bytes.find("\\u"), std::string::npos);
  EXPECT_EQ(load_device_secret(temp.path(), "node_a"), secret);
}

TEST(Credential, ChecksOnReading) {
  struct Case {
    const char* content;
    const char* secret;  // or "!" + message
    const char* key;     // or "!" + message
  };
  const char* mismatch = "!credential node_id does not match local node identity";
  // A different node_id, or a non-object document, gives the mismatch error from both loaders.
  // Values and node_id are trimmed, unknown fields are ignored, and each loader checks only its
  // own field, so a missing secret does not stop the key from loading.
  const std::vector<Case> cases = {
      {"{\"schema\":2,\"node_id\":\"node_b\",\"device_secret\":\"s\"}", mismatch, mismatch},
      {"{\"schema\":2,\"node_id\":\"node_a \",\"device_secret\":\" s \",\"device_private_key\":"
       "\" k\\n\",\"extra\":1}",
       "s", "k"},
      {"{\"node_id\":\"node_a\",\"device_private_key\":\"k\"}",
       "!credential file does not contain device_secret", "k"},
      {"{\"node_id\":\"node_a\",\"device_secret\":\"  \"}",
       "!credential file does not contain device_secret", ""},
      {"{\r\n\"node_id\":\"node_a\",\"device_secret\":\"s\"}\r\n", "s", ""},
      {"[]", mismatch, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir temp;
    write_bytes(temp / "credential.json", c.content);
    // The loader is passed in, so the secret and key loaders share one expectation.
    auto check = [&](const char* expected, auto load) {
      if (expected[0] == '!') {
        EXPECT_EQ(invalid_argument_message([&] { load(temp.path(), "node_a"); }), expected + 1);
      } else {
        EXPECT_EQ(load(temp.path(), "node_a"), expected);
      }
    };
    check(c.secret, load_device_secret);
    check(c.key, load_device_private_key);
  }
}

TEST(Credential, FailedRenameLeavesOldFileAndNoTemporary) {
  TempDir temp;
  save_device_secret(temp.path(), "node_a", "old");
  const std::string old_bytes = read_bytes(temp / "credential.json");
  {
    // The hook lives only in this block, so the reads after it use the real filesystem.
    ScopedStateRenameHook hook([](const fs::path&, const fs::path&) { return EIO; });
    EXPECT_THROW(save_device_secret(temp.path(), "node_a", "new", "k"), core::OsError);
  }
  // The old file is intact and its temporary is gone.
  EXPECT_EQ(read_bytes(temp / "credential.json"), old_bytes);
  EXPECT_EQ(names_in(temp.path()), std::set<std::string>{"credential.json"});
}

TEST(Credential, RenameOntoNonEmptyDirectoryFailsCleanly) {
  TempDir temp;
  // A non-empty directory at the target makes the real rename fail; the directory and its contents
  // survive and no temporary remains.
  fs::create_directories(temp / "credential.json/keep");
  EXPECT_THROW(save_device_secret(temp.path(), "node_a", "s"), core::OsError);
  EXPECT_EQ(names_in(temp.path()), std::set<std::string>{"credential.json"});
  EXPECT_TRUE(fs::is_directory(temp / "credential.json/keep"));
}

TEST(Credential, WindowsLineBreak) {
  // On the Windows platform class both files end their lines with CRLF.
  const FakePlatform windows = host_of(PlatformClass::kWindows, "Windows", -1, "C:/Users/ann");
  core::ScopedPlatform fake(windows);
  TempDir temp;
  save_device_secret(temp.path(), "node_a", "s");
  EXPECT_EQ(read_bytes(temp / "credential.json"),
            "{\"schema\":1,\"node_id\":\"node_a\",\"device_secret\":\"s\"}\r\n");
  const std::string node_id = load_or_create_node_id(temp.path());
  EXPECT_EQ(read_bytes(temp / "node.json"),
            "{\r\n  \"schema\": 1,\r\n  \"node_id\": \"" + node_id + "\"\r\n}\r\n");
}

// Rules in order: a non-empty TESSOVAR_STATE_DIR, with tilde expansion but no trimming; on Windows
// PROGRAMDATA, otherwise AppData/Local under the home directory; on Darwin the Library folder for
// root or the user; on Linux /var/lib/tessovar for root, otherwise XDG_STATE_HOME or
// ~/.local/state. XDG is ignored for root and on Darwin.
TEST(DefaultStateDir, FirstMatchingRuleDecides) {
  FakePlatform linux_user = host_of(PlatformClass::kPosix, "Linux", 1000, "/home/ann");
  // The homes table lets "~bob" expand to /srv/bob.
  linux_user.homes = {{"bob", "/srv/bob"}};
  const FakePlatform linux_root = host_of(PlatformClass::kPosix, "Linux", 0, "/root");
  const FakePlatform mac_user = host_of(PlatformClass::kPosix, "Darwin", 501, "/Users/ann");
  const FakePlatform mac_root = host_of(PlatformClass::kPosix, "Darwin", 0, "/var/root");
  const FakePlatform windows = host_of(PlatformClass::kWindows, "Windows", -1, "C:/Users/ann");
  struct Case {
    const char* name;
    const FakePlatform* platform;
    std::optional<std::string> state_dir;
    std::optional<std::string> program_data;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"explicit", &linux_root, "/srv/state", std::nullopt, "/x", "/srv/state"},
      {"explicit tilde", &linux_user, "~/st", std::nullopt, std::nullopt, "/home/ann/st"},
      {"explicit tilde user", &linux_user, "~bob/st", std::nullopt, std::nullopt, "/srv/bob/st"},
      {"explicit not trimmed", &linux_user, " /s ", std::nullopt, std::nullopt, " /s "},
      {"explicit empty ignored", &linux_root, "", std::nullopt, std::nullopt, "/var/lib/tessovar"},
      {"windows programdata", &windows, std::nullopt, "C:/ProgramData", std::nullopt,
       fs::path("C:/ProgramData") / "Tessovar"},
      {"windows no programdata", &windows, std::nullopt, "", std::nullopt,
       fs::path("C:/Users/ann") / "AppData" / "Local" / "Tessovar"},
      {"mac root", &mac_root, std::nullopt, std::nullopt, std::nullopt,
       "/Library/Application Support/Tessovar"},
      {"mac user", &mac_user, std::nullopt, std::nullopt, "/x",
       "/Users/ann/Library/Application Support/Tessovar"},
      {"linux root", &linux_root, std::nullopt, std::nullopt, "/x", "/var/lib/tessovar"},
      {"linux user xdg", &linux_user, std::nullopt, std::nullopt, "/xdg", "/xdg/tessovar"},
      {"linux user no xdg", &linux_user, std::nullopt, std::nullopt, "",
       "/home/ann/.local/state/tessovar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ScopedPlatform fake(*c.platform);
    ScopedEnv env;
    // Empty values, as in the explicit empty, no programdata and no xdg cases, fall through to the
    // next rule.
    env.set("TESSOVAR_STATE_DIR", c.state_dir)
        .set("PROGRAMDATA", c.program_data)
        .set("XDG_STATE_HOME", c.xdg);
    EXPECT_EQ(default_state_dir(), c.expected);
  }
}

}  // namespace
}  // namespace tessovar::agent
