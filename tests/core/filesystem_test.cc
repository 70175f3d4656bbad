#include "tessovar/core/filesystem.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "core/host_test_support.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/privilege.h"

namespace tessovar::core {
namespace {

using test::TempDir;
using test::throws_error;
using test::write_file;

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file system's own order of a directory's entries.
std::vector<std::string> readdir_order(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  ::closedir(dir);
  return names;
}

std::vector<std::string> listed_names(const Json& listing) {
  std::vector<std::string> names;
  for (const Json& entry : listing["entries"]) names.push_back(entry["name"]);
  return names;
}

// --- paths ----------------------------------------------------------------------------

TEST(Paths, PosixAbsoluteAndNormalForms) {
  EXPECT_TRUE(is_absolute_posix_path("/"));
  EXPECT_TRUE(is_absolute_posix_path("//x"));
  EXPECT_FALSE(is_absolute_posix_path("x/y"));
  EXPECT_FALSE(is_absolute_posix_path("./x"));
  EXPECT_FALSE(is_absolute_posix_path("C:\\x"));
  const std::pair<const char*, const char*> forms[] = {
      {"/tmp//a/./b/", "/tmp/a/b"}, {"/", "/"},         {"//", "//"}, {"///", "/"},
      {"//a//b", "//a/b"},          {"///a", "/a"},     {"/.", "/"},  {"/a/..", "/a/.."},
      {"/a/../b/./", "/a/../b"},    {"/a\\b", "/a\\b"},
  };
  for (const auto& [path, normal] : forms) EXPECT_EQ(normalize_posix_path(path), normal) << path;
}

TEST(Paths, WindowsAbsoluteAndNormalForms) {
  const std::pair<const char*, bool> absolute[] = {
      {"C:\\", true},
      {"c:/a", true},
      {"C:\\a\\..\\b", true},
      {"\\\\srv\\share", true},
      {"//srv/share/x", true},
      {"\\\\?\\C:\\x", true},
      {"\\\\?\\UNC\\srv\\share\\x", true},
      {"\\x", false},
      {"/x", false},
      {"C:x", false},
      {"C:", false},
      {"\\\\srv", false},
      {"\\\\srv\\\\x", false},
      {"x\\y", false},
      {"1:\\x", false},
      {"", false},
  };
  for (const auto& [path, expected] : absolute) {
    EXPECT_EQ(is_absolute_windows_path(path), expected) << path;
  }
  const std::pair<const char*, const char*> forms[] = {
      {"c:/a//b/./c/", "c:\\a\\b\\c"},
      {"C:\\", "C:\\"},
      {"C:\\\\x\\", "C:\\x"},
      {"C:\\..\\a", "C:\\..\\a"},
      {"\\\\srv\\share", "\\\\srv\\share\\"},
      {"//srv/share//x/./y", "\\\\srv\\share\\x\\y"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
  };
  for (const auto& [path, normal] : forms) {
    EXPECT_EQ(normalize_windows_path(path), normal) << path;
  }
}

TEST(Paths, TheAgentsPlatformDecidesWhichRuleApplies) {
  EXPECT_EQ(absolute_normal_path("file_read.path", "/tmp//a/./b/"), "/tmp/a/b");
  EXPECT_TRUE(throws_error([] { absolute_normal_path("file_read.path", "C:\\x"); }, "ValueError",
                           "file_read.path must be an absolute path"));
  test_support::FakePlatform windows = test::root_platform();
  windows.klass = PlatformClass::kWindows;
  ScopedPlatform installed(windows);
  EXPECT_EQ(absolute_normal_path("x", "C:/a//b/"), "C:\\a\\b");
  EXPECT_TRUE(throws_error([] { absolute_normal_path("directory_list.path", "\\temp"); },
                           "ValueError", "directory_list.path must be an absolute path"));
  EXPECT_TRUE(throws_error([] { absolute_normal_path("file_write.path", "/tmp/x"); }, "ValueError",
                           "file_write.path must be an absolute path"));
}

// --- messages -----------------------------------------------------------------------------

// Every validation message, through the handlers, once served directly (root) and once
// through the unprivileged worker (user), which must carry them unchanged.
class FileMessagesTest : public test::RootTest {};

TEST_F(FileMessagesTest, EveryParamsAndOperationCheckAnswersItsMessage) {
  TempDir dir;
  write_file(dir / "file", "text");
  ::symlink("/nonexistent-target", (dir / "dangling").c_str());
  ::mkdir((dir / "sub").c_str(), 0755);
  const std::string file = dir / "file";
  const std::string big(2000001, 'x');
  struct Case {
    const char* method;
    Json params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"file_read", Json::object(), "file_read.path must be a string"},
      {"file_read", {{"path", 5}}, "file_read.path must be a string"},
      {"file_read", {{"path", ""}}, "file_read.path must be a non-empty string"},
      {"file_read", {{"path", "relative/x"}}, "file_read.path must be an absolute path"},
      {"file_read",
       {{"path", file}, {"max_bytes", nullptr}},
       "file_read.max_bytes must be an integer"},
      {"file_read",
       {{"path", file}, {"max_bytes", true}},
       "file_read.max_bytes must be an integer"},
      {"file_read",
       {{"path", file}, {"max_bytes", 10.0}},
       "file_read.max_bytes must be an integer"},
      {"file_read",
       {{"path", file}, {"max_bytes", 0}},
       "file_read.max_bytes must be between 1 and 2000000"},
      {"file_read",
       {{"path", file}, {"max_bytes", 2000001}},
       "file_read.max_bytes must be between 1 and 2000000"},
      {"file_read", {{"path", dir.path()}}, "file_read.path must reference a regular file"},
      {"file_read", {{"path", dir / "missing"}}, "file_read.path must reference a regular file"},
      {"file_read", {{"path", dir / "dangling"}}, "file_read.path must reference a regular file"},
      {"file_read", {{"path", file}, {"privilege", "admin"}}, "privilege must be user or root"},
      {"file_write", {{"content", "x"}}, "file_write.path must be a string"},
      {"file_write", {{"path", file}}, "file_write.content must be a string"},
      {"file_write", {{"path", file}, {"content", 1}}, "file_write.content must be a string"},
      {"file_write",
       {{"path", ""}, {"content", "x"}},
       "file_write.path must be a non-empty string"},
      {"file_write", {{"path", "x"}, {"content", "x"}}, "file_write.path must be an absolute path"},
      {"file_write",
       {{"path", file}, {"content", "x"}, {"overwrite", "yes"}},
       "file_write.overwrite must be boolean"},
      {"file_write",
       {{"path", file}, {"content", "x"}, {"overwrite", nullptr}},
       "file_write.overwrite must be boolean"},
      {"file_write",
       {{"path", file}, {"content", "x"}, {"create_parents", 1}},
       "file_write.create_parents must be boolean"},
      {"file_write",
       {{"path", file}, {"content", big}},
       "file_write.content exceeds 2000000 UTF-8 bytes"},
      {"file_write",
       {{"path", dir / "no/such/x"}, {"content", "x"}},
       "file_write parent directory does not exist"},
      {"file_write",
       {{"path", file + "/x"}, {"content", "x"}},
       "file_write parent directory does not exist"},
      {"file_write",
       {{"path", dir / "dangling"}, {"content", "x"}},
       "file_write.path must not be a symlink; write the resolved target explicitly"},
      {"file_write",
       {{"path", dir / "sub"}, {"content", "x"}},
       "file_write.path references a directory"},
      {"file_write", {{"path", "/"}, {"content", "x"}}, "file_write.path references a directory"},
      {"file_write",
       {{"path", file}, {"content", "x"}, {"overwrite", false}},
       "file_write.path already exists and overwrite is false"},
      {"file_write",
       {{"path", file}, {"content", "x"}, {"privilege", 1}},
       "privilege must be user or root"},
      {"directory_list", Json::object(), "directory_list.path must be a string"},
      {"directory_list", {{"path", nullptr}}, "directory_list.path must be a string"},
      {"directory_list", {{"path", ""}}, "directory_list.path must be a non-empty string"},
      {"directory_list", {{"path", "."}}, "directory_list.path must be an absolute path"},
      {"directory_list",
       {{"path", dir.path()}, {"limit", "5"}},
       "directory_list.limit must be an integer"},
      {"directory_list",
       {{"path", dir.path()}, {"limit", nullptr}},
       "directory_list.limit must be an integer"},
      {"directory_list",
       {{"path", dir.path()}, {"limit", 0}},
       "directory_list.limit must be between 1 and 2000"},
      {"directory_list",
       {{"path", dir.path()}, {"limit", 2001}},
       "directory_list.limit must be between 1 and 2000"},
      {"directory_list", {{"path", file}}, "directory_list.path must reference a directory"},
      {"directory_list",
       {{"path", dir / "missing"}},
       "directory_list.path must reference a directory"},
  };
  const std::map<std::string, Json (*)(const Json&, const PrivilegedDispatcher&)> handlers = {
      {"file_read", file_read_handler},
      {"file_write", file_write_handler},
      {"directory_list", directory_list_handler}};
  for (const char* privilege : {"root", "user"}) {
    for (Case c : cases) {
      if (!c.params.contains("privilege")) c.params["privilege"] = privilege;
      EXPECT_TRUE(
          throws_error([&] { handlers.at(c.method)(c.params, nullptr); }, "ValueError", c.message))
          << privilege << " " << c.method << " " << c.params.dump().substr(0, 200);
    }
  }
  EXPECT_EQ(test::read_file(file), "text");
}

// --- reading ------------------------------------------------------------------------------

TEST(ReadTextFile, LimitsTruncationAndSizes) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  const Json whole = read_text_file(dir / "ten", 10);
  EXPECT_EQ(whole.dump(),
            R"({"path":")" + (dir / "ten") +
                R"(","content":"0123456789","bytes":10,"size_bytes":10,"truncated":false})");
  const Json cut = read_text_file(dir / "ten", 9);
  EXPECT_EQ(cut["content"], "012345678");
  EXPECT_EQ(cut["bytes"], 9);
  EXPECT_EQ(cut["size_bytes"], 10);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(read_text_file(dir.path() + "//./ten")["path"], dir / "ten");
  EXPECT_EQ(read_text_file(dir / "ten")["truncated"], false) << "default limit 200000";
}

TEST(ReadTextFile, StrictUtf8WithACutCharacterLeftOutOnlyWhenTruncated) {
  TempDir dir;
  write_file(dir / "euro",
             "ab\xe2\x82\xac"
             "cd");                         // 7 bytes
  write_file(dir / "short", "ab\xe2\x82");  // ends inside a character
  write_file(dir / "latin1", "caf\xe9");
  write_file(dir / "surrogate", "\xed\xa0\x80");
  write_file(dir / "bom", "\xef\xbb\xbfhi");
  const Json cut = read_text_file(dir / "euro", 4);
  EXPECT_EQ(cut["content"], "ab");
  EXPECT_EQ(cut["bytes"], 2);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(read_text_file(dir / "euro", 5)["content"], "ab\xe2\x82\xac");
  for (const char* name : {"short", "latin1", "surrogate"}) {
    EXPECT_TRUE(throws_error([&] { read_text_file(dir / name); }, "ValueError",
                             "file_read supports UTF-8 text files only"))
        << name;
  }
  // Only the kept bytes count: ill-formed ones beyond the limit do not, ones before it do.
  EXPECT_EQ(read_text_file(dir / "latin1", 3)["content"], "caf");
  EXPECT_TRUE(throws_error([&] { read_text_file(dir / "surrogate", 2); }, "ValueError",
                           "file_read supports UTF-8 text files only"));
  EXPECT_EQ(read_text_file(dir / "bom")["content"], "\xef\xbb\xbfhi");
}

TEST(ReadTextFile, FollowsLinksAndNeverWaitsOnAFifo) {
  TempDir dir;
  write_file(dir / "target", "via link");
  ::symlink((dir / "target").c_str(), (dir / "link").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0644);
  const Json linked = read_text_file(dir / "link");
  EXPECT_EQ(linked["content"], "via link");
  EXPECT_EQ(linked["path"], dir / "link");
  EXPECT_TRUE(throws_error([&] { read_text_file(dir / "fifo"); }, "ValueError",
                           "file_read.path must reference a regular file"));
  EXPECT_TRUE(throws_error([&] { read_text_file(dir.path() + std::string("/x\0y", 4)); },
                           "ValueError", "embedded null byte"));
}

// --- writing ------------------------------------------------------------------------------

class WriteTextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(WriteTextFileTest, CreatesExclusivelyOrRefuses) {
  const Json created = write_text_file(dir_ / "new", "héllo", false);
  EXPECT_EQ(created.dump(),
            R"({"path":")" + (dir_ / "new") + R"(","bytes":6,"created":true,"overwritten":false})");
  EXPECT_EQ(test::read_file(dir_ / "new"), "héllo");
  EXPECT_EQ(test::mode_of(dir_ / "new"), 0644u);
  EXPECT_TRUE(throws_error([&] { write_text_file(dir_ / "new", "again", false); }, "ValueError",
                           "file_write.path already exists and overwrite is false"));
  EXPECT_EQ(test::read_file(dir_ / "new"), "héllo");
}

TEST_F(WriteTextFileTest, ReplacesAtomicallyKeepingPermissionBitsAndLeavingNoTemporaryFile) {
  write_file(dir_ / "conf", "old contents", 0640);
  const Json replaced = write_text_file(dir_.path() + "/./conf", "new");
  EXPECT_EQ(replaced["path"], dir_ / "conf");
  EXPECT_EQ(replaced["created"], false);
  EXPECT_EQ(replaced["overwritten"], true);
  EXPECT_EQ(replaced["bytes"], 3);
  EXPECT_EQ(test::read_file(dir_ / "conf"), "new");
  EXPECT_EQ(test::mode_of(dir_ / "conf"), 0640u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"conf"});

  write_file(dir_ / "setuid", "x", 04750);
  write_text_file(dir_ / "setuid", "y");
  EXPECT_EQ(test::mode_of(dir_ / "setuid"), 04750u);

  const Json fresh = write_text_file(dir_ / "fresh", "");
  EXPECT_EQ(fresh["created"], true);
  EXPECT_EQ(fresh["overwritten"], false);
  EXPECT_EQ(test::mode_of(dir_ / "fresh"), 0644u);
}

TEST_F(WriteTextFileTest, NeverWritesThroughALinkButFollowsLinkedDirectories) {
  write_file(dir_ / "target", "keep");
  ::symlink((dir_ / "target").c_str(), (dir_ / "link").c_str());
  ::symlink((dir_ / "missing").c_str(), (dir_ / "dangling").c_str());
  for (const char* name : {"link", "dangling"}) {
    EXPECT_TRUE(throws_error([&] { write_text_file(dir_ / name, "x"); }, "ValueError",
                             "file_write.path must not be a symlink; write the resolved target "
                             "explicitly"));
  }
  EXPECT_EQ(test::read_file(dir_ / "target"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));

  ::mkdir((dir_ / "real").c_str(), 0755);
  ::symlink((dir_ / "real").c_str(), (dir_ / "linked").c_str());
  write_text_file(dir_ / "linked/file", "through");
  EXPECT_EQ(test::read_file(dir_ / "real/file"), "through");
}

TEST_F(WriteTextFileTest, SizeBoundInUtf8Bytes) {
  EXPECT_EQ(write_text_file(dir_ / "max", std::string(2000000, 'a'))["bytes"], 2000000);
  std::string two_byte;
  for (int i = 0; i < 1000000; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(write_text_file(dir_ / "two", two_byte)["bytes"], 2000000);
  EXPECT_TRUE(throws_error([&] { write_text_file(dir_ / "over", two_byte + "a"); }, "ValueError",
                           "file_write.content exceeds 2000000 UTF-8 bytes"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "over"));
}

TEST_F(WriteTextFileTest, CreatesMissingParentsOnlyWhenAsked) {
  EXPECT_TRUE(throws_error([&] { write_text_file(dir_ / "a/b/c", "x"); }, "ValueError",
                           "file_write parent directory does not exist"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
  const Json made = write_text_file(dir_ / "a/b/c", "x", true, true);
  EXPECT_EQ(made["created"], true);
  EXPECT_EQ(test::read_file(dir_ / "a/b/c"), "x");
  EXPECT_EQ(test::mode_of(dir_ / "a/b"), 0755u);
  // A file where a directory is needed is the operating system's error.
  write_file(dir_ / "plain", "x");
  EXPECT_TRUE(throws_error([&] { write_text_file(dir_ / "plain/sub/f", "x", true, true); },
                           "NotADirectoryError",
                           "[Errno 20] Not a directory: '" + (dir_ / "plain/sub") + "'"));
}

// The moment between the write and the rename: a writer killed there leaves the target
// untouched, and a failed rename leaves no temporary file behind.
TEST_F(WriteTextFileTest, AWriterKilledBeforeTheRenameLeavesTheTargetIntact) {
  write_file(dir_ / "target", "original", 0600);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    test_hooks::set_before_rename_hook([](const std::string&) { ::raise(SIGKILL); });
    try {
      write_text_file(dir_ / "target", "replacement that never lands");
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(test::read_file(dir_ / "target"), "original");
  EXPECT_EQ(test::mode_of(dir_ / "target"), 0600u);
  // The killed writer's temporary file is the only other entry, fully written.
  const std::vector<std::string> names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      names[0], std::regex(R"(\.target\.[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\.tmp)")))
      << names[0];
  EXPECT_EQ(test::read_file(dir_ / names[0]), "replacement that never lands");
}

TEST_F(WriteTextFileTest, AFailedRenameRemovesTheTemporaryFile) {
  write_file(dir_ / "target", "original");
  static std::string target;
  target = dir_ / "target";
  test_hooks::set_before_rename_hook([](const std::string&) {
    // Something else puts a non-empty directory in the target's place.
    std::filesystem::remove(target);
    std::filesystem::create_directory(target);
    write_file(target + "/inside", "x");
  });
  EXPECT_TRUE(throws_error([&] { write_text_file(target, "new"); }, "IsADirectoryError",
                           "[Errno 21] Is a directory: '" + target + "'"));
  test_hooks::set_before_rename_hook(nullptr);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"target"});
}

// --- listing ------------------------------------------------------------------------------

TEST(ListDirectory, EntriesKindsAndOrder) {
  TempDir dir;
  write_file(dir / "readme", "12345");
  write_file(dir / "README", "1");
  write_file(dir / "b", "");
  ::mkdir((dir / "Sub").c_str(), 0755);
  ::symlink((dir / "Sub").c_str(), (dir / "a-link").c_str());
  ::mkfifo((dir / "pipe").c_str(), 0644);
  write_file(dir /
                 "stra\xc3\x9f"
                 "e",
             "");
  write_file(dir / "STRASSE", "");

  const Json listing = list_directory(dir.path() + "/");
  EXPECT_EQ(listing["path"], dir.path());
  EXPECT_EQ(listing["count"], 8);
  EXPECT_EQ(listing["truncated"], false);
  const std::vector<std::string> names = listed_names(listing);
  // Fold-equal names keep the file system's order among themselves.
  const std::vector<std::string> fs = readdir_order(dir.path());
  const auto before = [&](const std::string& a, const std::string& b) {
    return std::find(fs.begin(), fs.end(), a) < std::find(fs.begin(), fs.end(), b);
  };
  const auto pair_in_fs_order = [&](const std::string& a, const std::string& b) {
    return before(a, b) ? std::vector<std::string>{a, b} : std::vector<std::string>{b, a};
  };
  std::vector<std::string> expected = {"a-link", "b", "pipe"};
  for (const auto& pair : {pair_in_fs_order("readme", "README"), pair_in_fs_order("stra\xc3\x9f"
                                                                                  "e",
                                                                                  "STRASSE")}) {
    expected.insert(expected.end(), pair.begin(), pair.end());
  }
  expected.push_back("Sub");
  EXPECT_EQ(names, expected);

  std::map<std::string, Json> by_name;
  for (const Json& entry : listing["entries"]) by_name[entry["name"]] = entry;
  EXPECT_EQ(by_name["a-link"]["kind"], "symlink");
  EXPECT_EQ(by_name["Sub"]["kind"], "directory");
  EXPECT_EQ(by_name["pipe"]["kind"], "other");
  EXPECT_EQ(by_name["readme"]["kind"], "file");
  EXPECT_EQ(by_name["readme"]["size_bytes"], 5);
  EXPECT_EQ(by_name["readme"]["path"], dir / "readme");
  struct stat st {};
  ::lstat((dir / "readme").c_str(), &st);
  EXPECT_DOUBLE_EQ(by_name["readme"]["mtime"].get<double>(),
                   static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec * 1e-9);
  const Json& first = listing["entries"][0];
  std::vector<std::string> members;
  for (auto it = first.begin(); it != first.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"name", "path", "kind", "size_bytes", "mtime"}));
}

TEST(ListDirectory, LimitTakesTheFirstEntriesInFileSystemOrder) {
  TempDir dir;
  for (int i = 0; i < 2000; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  const Json exact = list_directory(dir.path(), 2000);
  EXPECT_EQ(exact["count"], 2000);
  EXPECT_EQ(exact["truncated"], false);
  write_file(dir / "one-more", "");
  const Json over = list_directory(dir.path(), 2000);
  EXPECT_EQ(over["count"], 2000);
  EXPECT_EQ(over["truncated"], true);

  std::vector<std::string> first = readdir_order(dir.path());
  first.resize(10);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(listed_names(list_directory(dir.path(), 10)), first);
  EXPECT_EQ(list_directory(dir.path())["count"], 200) << "default limit";
}

TEST(ListDirectory, NamesThatAreNotUtf8AreShownWithReplacement) {
  TempDir dir;
  write_file(dir / "bad\xff", "");
  const Json listing = list_directory(dir.path());
  EXPECT_EQ(listing["entries"][0]["name"], "bad\xef\xbf\xbd");
  EXPECT_NO_THROW(to_json_text(listing));
}

// --- the privilege drop, for real -----------------------------------------------------------

class UserFileTest : public test::RootTest {};

TEST_F(UserFileTest, UserReadOfARootOnlyFileIsRefusedWithTheDirectMessage) {
  TempDir dir;
  write_file(dir / "secret", "root only", 0600);
  const std::string secret = dir / "secret";
  EXPECT_EQ(file_read_handler({{"path", secret}, {"privilege", "root"}}, nullptr)["content"],
            "root only");
  try {
    file_read_handler({{"path", secret}}, nullptr);
    ADD_FAILURE() << "user read of a root-only file succeeded";
  } catch (const PermissionDenied& error) {
    EXPECT_EQ(error.error_number(), 13);
    EXPECT_EQ(std::string(error.what()), os_error_text(EACCES, secret));
  }
  write_file(dir / "public", "for all", 0644);
  const Json read = file_read_handler({{"path", dir / "public"}}, nullptr);
  EXPECT_EQ(read["content"], "for all");
  EXPECT_EQ(read["privilege"], "user");
}

TEST_F(UserFileTest, UserWritesBelongToTheServiceAccount) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const Json written = file_write_handler({{"path", dir / "mine"}, {"content", "x"}}, nullptr);
  EXPECT_EQ(written["created"], true);
  EXPECT_EQ(written["privilege"], "user");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mine").c_str(), &st), 0);
  EXPECT_EQ(static_cast<long>(st.st_uid), account_.uid);
  EXPECT_EQ(static_cast<long>(st.st_gid), account_.gid);

  // A directory that only root may write: the temporary file cannot be created.
  TempDir locked;
  try {
    file_write_handler({{"path", locked / "x"}, {"content", "x"}}, nullptr);
    ADD_FAILURE() << "user write into a root-only directory succeeded";
  } catch (const PermissionDenied& error) {
    EXPECT_EQ(error.error_number(), 13);
    EXPECT_TRUE(std::regex_match(
        error.what(), std::regex(R"(\[Errno 13\] Permission denied: '.*/\.x\.[0-9a-f]{32}\.tmp')")))
        << error.what();
  }
  EXPECT_EQ(names_in(locked.path()), std::vector<std::string>{});
}

TEST_F(UserFileTest, UserListingOfAnUnsearchableDirectoryHasNoStatus) {
  TempDir dir;
  write_file(dir / "entry", "12345");
  ::chmod(dir.path().c_str(), 0744);  // others may read the names but not reach the entries
  const Json listing = directory_list_handler({{"path", dir.path()}}, nullptr);
  ASSERT_EQ(listing["count"], 1);
  const Json& entry = listing["entries"][0];
  EXPECT_EQ(entry["name"], "entry");
  EXPECT_EQ(entry["kind"], "file");  // as the directory recorded it
  EXPECT_TRUE(entry["size_bytes"].is_null());
  EXPECT_TRUE(entry["mtime"].is_null());
  EXPECT_EQ(listing["privilege"], "user");
}

TEST_F(UserFileTest, MissingAccountMeansInvalidData) {
  TempDir dir;
  write_file(dir / "file", "x");
  test_support::FakePlatform fake = test::root_platform();  // POSIX, euid 0, no account
  ScopedPlatform installed(fake);
  EXPECT_TRUE(throws_error(
      [&] {
        file_read_handler({{"path", dir / "file"}}, nullptr);
      },
      "OSError", "unprivileged worker returned invalid data"));
  EXPECT_TRUE(throws_error(
      [&] {
        file_write_handler({{"path", dir / "new"}, {"content", "x"}}, nullptr);
      },
      "OSError", "unprivileged worker returned invalid data"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

TEST(FileHandlers, RootRequestsGoToThePrivilegedDispatcherUnchanged) {
  std::vector<std::pair<std::string, Json>> handed;
  const PrivilegedDispatcher privileged = [&](const std::string& method, const Json& params) {
    handed.emplace_back(method, params);
    return Json{{"ok", method}};
  };
  const Json read = {{"path", "/etc/hostname"}, {"privilege", "Root"}};
  const Json write = {{"path", "/x"}, {"content", "y"}, {"privilege", "root"}, {"overwrite", 7}};
  const Json list = {{"path", "relative is checked by the broker"}, {"privilege", "root"}};
  EXPECT_EQ(file_read_handler(read, privileged), (Json{{"ok", "file_read"}}));
  EXPECT_EQ(file_write_handler(write, privileged), (Json{{"ok", "file_write"}}));
  EXPECT_EQ(directory_list_handler(list, privileged), (Json{{"ok", "directory_list"}}));
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[0].second.dump(), read.dump());
  EXPECT_EQ(handed[1].second.dump(), write.dump());
  EXPECT_EQ(handed[2].second.dump(), list.dump());
  // The path and content checks come before the hand-off.
  EXPECT_TRUE(throws_error(
      [&] {
        file_write_handler({{"path", "/x"}, {"privilege", "root"}}, privileged);
      },
      "ValueError", "file_write.content must be a string"));
  EXPECT_EQ(handed.size(), 3u);
}

}  // namespace
}  // namespace tessovar::core
