/*
 * Checks privilege handling. This covers normalize_privilege, unprivileged_home, the decision
 * table that subprocess_identity_kwargs and run_callable share on each platform class, and the
 * service account lookup. It also checks the record a worker sends back: encode_worker_success or
 * encode_worker_failure writes it, and decode_worker_record either returns the result or throws
 * the matching error. Fake platforms come from test::root_platform and are installed by
 * ScopedPlatform for one scope. The UnprivilegedWorkerTest cases need root and run real workers
 * through run_callable to check the child's identity, its open descriptors, how failures come back
 * and how large results travel.
 */
#include "tessovar/core/privilege.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/host_test_support.h"
#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

using test::throws_error;
using test_support::FakePlatform;

// Sets or unsets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // Saves the previous value before changing it, so the destructor can restore that value or unset
  // the variable. Only the name pointer is kept, so the name must outlive the object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Null, false, zero, empty text and empty containers all mean user, and text is trimmed, including
// a non-breaking space, and lower-cased. A lone space is refused even though the empty string and
// padded words are accepted, and so are true, 1, a one-element array and a word with an inner
// space.
TEST(NormalizePrivilege, EmptyValuesMeanUserAndTextIsTrimmedAndLowerCased) {
  const std::pair<Json, std::string> accepted[] = {
      {Json(), "user"},
      {false, "user"},
      {0, "user"},
      {0.0, "user"},
      {"", "user"},
      {Json::array(), "user"},
      {Json::object(), "user"},
      {"user", "user"},
      {"  ROOT  ", "root"},
      {"\u00a0Root\t", "root"},
      {"USER", "user"},
  };
  for (const auto& [value, expected] : accepted) {
    EXPECT_EQ(normalize_privilege(value), expected) << value.dump();
  }
  const Json refused[] = {" ", "admin", Json::array({"root"}), true, 1, Json{{"a", 1}}, "ro ot"};
  for (const Json& value : refused) {
    EXPECT_TRUE(throws_error([&] { normalize_privilege(value); }, "ValueError",
                             "privilege must be user or root"))
        << value.dump();
  }
}

// An unset or blank variable falls back to the default path. Otherwise surrounding whitespace is
// trimmed and inner spaces are kept.
TEST(UnprivilegedHome, ComesFromTheEnvironmentTrimmedOrTheDefault) {
  {
    ScopedEnv unset("TESSOVAR_UNPRIVILEGED_HOME", std::nullopt);
    EXPECT_EQ(unprivileged_home(), "/var/empty/tessovar-agent");
  }
  {
    ScopedEnv blank("TESSOVAR_UNPRIVILEGED_HOME", "   ");
    EXPECT_EQ(unprivileged_home(), "/var/empty/tessovar-agent");
  }
  {
    ScopedEnv spaced("TESSOVAR_UNPRIVILEGED_HOME", "  /srv/tessovar home \n");
    EXPECT_EQ(unprivileged_home(), "/srv/tessovar home");
  }
}

// The decision table, row by row, for both entry points, on a fake platform.
TEST(PrivilegeRules, DecisionTableOnEveryPlatformClass) {
  // With the variable unset, the service account's expected HOME in user_env is the default path.
  ScopedEnv home("TESSOVAR_UNPRIVILEGED_HOME", std::nullopt);
  // Each row fixes the platform class, effective uid, administrator answer, whether the service
  // account exists, and the requested privilege. kind and message are null when the request is
  // served.
  struct Row {
    const char* name;
    PlatformClass platform_class;
    long euid;
    std::optional<bool> admin;
    bool account;
    const char* privilege;
    // Expected refusal (kind and message), or empty when served.
    const char* kind;
    const char* message;
    // When served: does the child get the account's identity, and which overrides?
    bool child_identity;
    std::map<std::string, std::string> overrides;
  };
  // The overrides a child gets when an agent running as root serves root.
  const std::map<std::string, std::string> root_env = {
      {"USER", "root"}, {"LOGNAME", "root"}, {"HOME", "/root"}};
  // The overrides a child gets when a root POSIX agent serves user. HOME is the default
  // unprivileged home, not the home in the account record.
  const std::map<std::string, std::string> user_env = {{"USER", "tessovar-agent"},
                                                       {"LOGNAME", "tessovar-agent"},
                                                       {"HOME", "/var/empty/tessovar-agent"}};
  // On Windows the administrator answer must be known and must match the request: elevated serves
  // only root, and not elevated serves only user. Other platforms serve only user, and POSIX
  // serves root only when euid is 0.
  const Row rows[] = {
      {"windows unknown token",
       PlatformClass::kWindows,
       -1,
       std::nullopt,
       false,
       "user",
       "PermissionError",
       "cannot determine Windows Agent token privilege",
       false,
       {}},
      {"windows unknown token, root",
       PlatformClass::kWindows,
       -1,
       std::nullopt,
       false,
       "root",
       "PermissionError",
       "cannot determine Windows Agent token privilege",
       false,
       {}},
      {"windows root not elevated",
       PlatformClass::kWindows,
       -1,
       false,
       false,
       "root",
       "PermissionError",
       "root privilege requested but Windows Agent is not running elevated",
       false,
       {}},
      {"windows user elevated",
       PlatformClass::kWindows,
       -1,
       true,
       false,
       "user",
       "PermissionError",
       "privilege=user refused because Windows Agent is running elevated; switch "
       "TessovarAgent to LocalService",
       false,
       {}},
      {"windows root elevated",
       PlatformClass::kWindows,
       -1,
       true,
       false,
       "root",
       nullptr,
       nullptr,
       false,
       {}},
      {"windows user not elevated",
       PlatformClass::kWindows,
       -1,
       false,
       false,
       "user",
       nullptr,
       nullptr,
       false,
       {}},
      {"other root",
       PlatformClass::kOther,
       -1,
       std::nullopt,
       false,
       "root",
       "ValueError",
       "root privilege is unsupported on this platform",
       false,
       {}},
      {"other user",
       PlatformClass::kOther,
       -1,
       std::nullopt,
       false,
       "user",
       nullptr,
       nullptr,
       false,
       {}},
      {"posix root without root",
       PlatformClass::kPosix,
       1000,
       std::nullopt,
       true,
       "root",
       "PermissionError",
       "root privilege requested but Agent is not running as root",
       false,
       {}},
      {"posix root as root", PlatformClass::kPosix, 0, std::nullopt, true, " ROOT ", nullptr,
       nullptr, false, root_env},
      {"posix user without root",
       PlatformClass::kPosix,
       1000,
       std::nullopt,
       false,
       "user",
       nullptr,
       nullptr,
       false,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // root_platform supplies every other field; each row overrides the class, uid, administrator
    // answer and account.
    FakePlatform fake = test::root_platform();
    fake.klass = row.platform_class;
    fake.euid = row.euid;
    fake.admin = row.admin;
    // The record's first two values are the uid and gid read back later as identity->uid and
    // identity->gid.
    if (row.account) fake.account = AccountRecord{4242, 4343, "/"};
    ScopedPlatform installed(fake);

    bool ran_here = false;
    // ran_here shows whether run_callable ran the operation in this process; a refused row must
    // leave it false.
    const Operation operation = [&] {
      ran_here = true;
      return Json{{"done", true}};
    };
    // A refused row must fail with the same kind and message through both entry points, and before
    // the operation runs.
    if (row.kind != nullptr) {
      EXPECT_TRUE(
          throws_error([&] { subprocess_identity_kwargs(row.privilege); }, row.kind, row.message));
      EXPECT_TRUE(
          throws_error([&] { run_callable(row.privilege, operation); }, row.kind, row.message));
      EXPECT_FALSE(ran_here);
      continue;
    }
    const SubprocessIdentity identity = subprocess_identity_kwargs(row.privilege);
    EXPECT_EQ(identity.identity.has_value(), row.child_identity);
    EXPECT_EQ(identity.env_overrides, row.overrides);
    EXPECT_EQ(run_callable(row.privilege, operation), (Json{{"done", true}}));
    EXPECT_TRUE(ran_here) << "served directly, in the calling thread";
  }

  // Row 7: a root POSIX agent serving "user" gives children the account's identity.
  FakePlatform fake = test::root_platform();
  // A null privilege normalizes to user. With euid 0 and an account whose home is empty, children
  // get the account's uid 4242 and gid 4343, and HOME still comes from the default path.
  fake.account = AccountRecord{4242, 4343, ""};
  ScopedPlatform installed(fake);
  const SubprocessIdentity identity = subprocess_identity_kwargs(Json());
  ASSERT_TRUE(identity.identity.has_value());
  EXPECT_EQ(identity.identity->uid, 4242);
  EXPECT_EQ(identity.identity->gid, 4343);
  EXPECT_EQ(identity.env_overrides, user_env);
}

// With no account record in the fake, both service_identity and subprocess_identity_kwargs name
// the missing account. Once has_account_database is false, the error reports the missing database
// instead.
TEST(PrivilegeRules, ServiceAccountLookupFailures) {
  FakePlatform fake = test::root_platform();
  ScopedPlatform installed(fake);
  EXPECT_TRUE(throws_error([] { service_identity(); }, "OSError",
                           "unprivileged service account does not exist: tessovar-agent"));
  EXPECT_TRUE(throws_error([] { subprocess_identity_kwargs("user"); }, "OSError",
                           "unprivileged service account does not exist: tessovar-agent"));
  fake.has_account_database = false;
  EXPECT_TRUE(throws_error([] { service_identity(); }, "OSError",
                           "POSIX account database is unavailable on this platform"));
}

// The values include the largest unsigned 64-bit number, a double with more digits than it can
// hold, an empty nested array and a map with z before a. Comparing dump output as well checks that
// member order and number kinds survive the encode and decode.
TEST(WorkerRecord, EveryValueTypeSurvivesTheRoundTrip) {
  const Json result = {{"text", "grüße \u2603"},
                       {"negative", -5},
                       {"large", 18446744073709551615ULL},
                       {"fraction", 0.1},
                       {"mtime", 1700000000.123456789},
                       {"flag", true},
                       {"nothing", nullptr},
                       {"list", Json::array({1, "x", Json::array()})},
                       {"map", {{"z", 1}, {"a", 2}}}};
  const Json decoded = decode_worker_record(encode_worker_success(result));
  EXPECT_EQ(decoded, result);
  EXPECT_EQ(decoded.dump(), result.dump()) << "member order and number forms are kept";
}

TEST(WorkerRecord, UndecodableAndMisshapenRecords) {
  // Builds raw CBOR so each case can have any shape. Bytes that cannot be decoded give invalid
  // data, while decodable records of the wrong shape give invalid result.
  const auto cbor = [](const Json& value) {
    std::string bytes;
    Json::to_cbor(value, bytes);
    return bytes;
  };
  const std::string whole = encode_worker_success({{"a", "text"}});
  // Empty, truncated, doubled and JSON-text records fail to decode. A success needs ok true and an
  // object result. A failure needs a string kind, a message, and an errno that is null or an
  // integer no larger than the limit, which 1<<40 exceeds.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unprivileged worker returned invalid data"},
      {whole.substr(0, whole.size() - 1), "unprivileged worker returned invalid data"},
      {whole + whole, "unprivileged worker returned invalid data"},
      {"\xff", "unprivileged worker returned invalid data"},
      {"{\"ok\":true,\"result\":{}}", "unprivileged worker returned invalid data"},
      {cbor(Json::array({true})), "unprivileged worker returned invalid result"},
      {cbor({{"ok", 1}, {"result", Json::object()}}),
       "unprivileged worker returned invalid result"},
      {cbor({{"ok", true}}), "unprivileged worker returned invalid result"},
      {cbor({{"ok", true}, {"result", {1}}}), "unprivileged worker returned invalid result"},
      {cbor({{"ok", false}, {"kind", "ValueError"}, {"errno", nullptr}}),
       "unprivileged worker returned invalid result"},
      {cbor({{"ok", false}, {"kind", 1}, {"message", "m"}, {"errno", nullptr}}),
       "unprivileged worker returned invalid result"},
      {cbor({{"ok", false}, {"kind", "OSError"}, {"message", "m"}, {"errno", "2"}}),
       "unprivileged worker returned invalid result"},
      {cbor({{"ok", false}, {"kind", "OSError"}, {"message", "m"}, {"errno", 1.5}}),
       "unprivileged worker returned invalid result"},
      {cbor({{"ok", false}, {"kind", "OSError"}, {"message", "m"}, {"errno", 1LL << 40}}),
       "unprivileged worker returned invalid result"},
  };
  for (const auto& [bytes, message] : cases) {
    // On failure the bytes are printed as a JSON binary value, since they may not be valid text.
    EXPECT_TRUE(throws_error([&] { decode_worker_record(bytes); }, "OSError", message))
        << Json::binary({bytes.begin(), bytes.end()}).dump();
  }
}

// The kind and errno decide the error thrown. A missing or zero number for PermissionError becomes
// 13, and a missing number for the other file kinds becomes 1. OSError with 17 becomes
// FileExistsError, and kinds outside the operating-system group, such as TypeError and
// MemoryError, become ValueError with no number.
TEST(WorkerRecord, FailureRecordsBecomeTheMatchingErrors) {
  struct Case {
    const char* kind;
    std::optional<int> number;
    const char* raised_kind;
    int raised_number;  // -1: not an operating-system error
  };
  const Case cases[] = {
      {"PermissionError", std::nullopt, "PermissionError", 13},
      {"PermissionError", 0, "PermissionError", 13},
      {"PermissionError", 1, "PermissionError", 1},
      {"FileNotFoundError", 2, "FileNotFoundError", 2},
      {"IsADirectoryError", std::nullopt, "IsADirectoryError", 1},
      {"NotADirectoryError", 20, "NotADirectoryError", 20},
      {"OSError", std::nullopt, "OSError", 1},
      {"OSError", 28, "OSError", 28},
      {"OSError", 17, "FileExistsError", 17},
      {"ValueError", std::nullopt, "ValueError", -1},
      {"TypeError", 5, "ValueError", -1},
      {"MemoryError", std::nullopt, "ValueError", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    try {
      decode_worker_record(encode_worker_failure(c.kind, "the text", c.number));
      ADD_FAILURE() << "did not throw";
    } catch (const OsError& error) {
      EXPECT_EQ(error.kind(), c.raised_kind);
      EXPECT_EQ(error.error_number(), c.raised_number);
      EXPECT_STREQ(error.what(), "the text");
    } catch (const InvalidArgument& error) {
      // Kinds outside the operating-system group arrive as InvalidArgument, whose kind() reports
      // ValueError.
      EXPECT_EQ(c.raised_number, -1);
      EXPECT_EQ(error.kind(), "ValueError");
      EXPECT_STREQ(error.what(), "the text");
    }
  }
}

// The real worker: forks, drops to the account and reports back. Needs root.
class UnprivilegedWorkerTest : public test::RootTest {};

TEST_F(UnprivilegedWorkerTest, RunsAsTheServiceAccountForGood) {
  // The lambda runs in the forked worker and reports its ids, its supplementary group count, and
  // whether it could become root again. account_ comes from RootTest. Both setuid(0) and
  // seteuid(0) failing shows the drop cannot be undone.
  const Json seen = run_callable("user", [] {
    gid_t groups[8];
    // With room for 8 entries, getgroups returns the number of supplementary groups, and the
    // worker must have none.
    const int group_count = ::getgroups(8, groups);
    const bool regained = ::setuid(0) == 0 || ::seteuid(0) == 0;
    return Json{{"uid", ::getuid()},   {"euid", ::geteuid()},   {"gid", ::getgid()},
                {"egid", ::getegid()}, {"groups", group_count}, {"regained_root", regained}};
  });
  EXPECT_EQ(seen["uid"], account_.uid);
  EXPECT_EQ(seen["euid"], account_.uid);
  EXPECT_EQ(seen["gid"], account_.gid);
  EXPECT_EQ(seen["egid"], account_.gid);
  EXPECT_EQ(seen["groups"], 0);
  EXPECT_EQ(seen["regained_root"], false);
  EXPECT_EQ(::geteuid(), 0u) << "the serving process keeps its identity";
}

TEST_F(UnprivilegedWorkerTest, KeepsNoDescriptorOfTheAgentButItsRecordPipe) {
  // Left open in the parent to see whether the worker inherits it; being above the standard three,
  // it must not be open in the child.
  const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec, and no exec anyway
  ASSERT_GE(leaked, 3);
  const Json open_above_standard = run_callable("user", [] {
    Json open = Json::array();
    // Counts the descriptors from 3 to 4095 still open in the worker. Exactly one is expected: the
    // pipe the record returns on.
    for (int fd = 3; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    }
    return Json{{"open", open}};
  });
  ::close(leaked);
  EXPECT_EQ(open_above_standard["open"].size(), 1u) << open_above_standard.dump();
}

TEST_F(UnprivilegedWorkerTest, FailuresTravelAsRecords) {
  // Each failure in the worker comes back as the matching error in the caller. InvalidArgument
  // arrives as ValueError. ENOENT arrives as NotFound with its number and formatted text. Any
  // other exception arrives as ValueError carrying its what() text.
  EXPECT_TRUE(throws_error(
      [] { run_callable("user", []() -> Json { throw InvalidArgument("bad value"); }); },
      "ValueError", "bad value"));
  try {
    run_callable("user", []() -> Json { throw_os_error(ENOENT, "/nowhere"); });
    ADD_FAILURE() << "did not throw";
  } catch (const NotFound& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_STREQ(error.what(), "[Errno 2] No such file or directory: '/nowhere'");
  }
  EXPECT_TRUE(
      throws_error([] { run_callable("user", []() -> Json { throw std::runtime_error("odd"); }); },
                   "ValueError", "odd"));
}

TEST_F(UnprivilegedWorkerTest, RecordsLargerThanThePipeBufferArriveWhole) {
  // A record of three megabytes must cross the pipe in several writes, and the size check shows
  // that none of it was lost.
  const std::string big(3 * 1024 * 1024, 'x');
  const Json result = run_callable("user", [&] { return Json{{"big", big}}; });
  EXPECT_EQ(result["big"].get_ref<const std::string&>().size(), big.size());
}

TEST_F(UnprivilegedWorkerTest, AWorkerThatDoesNotEndThroughItsRecordIsReported) {
  // A kill signal, a crash signal and an exit without a record must each be reported the same way.
  // The returns after raise are never reached, because the signal ends the process.
  const std::function<Json()> endings[] = {
      [] {
        ::raise(SIGKILL);
        return Json::object();
      },
      [] {
        ::raise(SIGSEGV);
        return Json::object();
      },
      []() -> Json { ::_exit(3); },
  };
  for (const auto& ending : endings) {
    EXPECT_TRUE(throws_error([&] { run_callable("user", ending); }, "OSError",
                             "unprivileged worker terminated unexpectedly"));
  }
}

// A top-level array is not a carriable result, so the worker's record is reported as an invalid
// result rather than returned.
TEST_F(UnprivilegedWorkerTest, ResultsThatCannotBeCarriedAreReported) {
  EXPECT_TRUE(throws_error([] { run_callable("user", [] { return Json::array({1}); }); }, "OSError",
                           "unprivileged worker returned invalid result"));
}

// The temporary directory is made writable by everyone so a worker running as the service account
// could create the marker. The marker's absence shows the operation never ran when the account is
// missing.
TEST_F(UnprivilegedWorkerTest, MissingAccountMeansInvalidDataAndTheOperationNeverRuns) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string marker = dir / "ran";
  FakePlatform fake = test::root_platform();  // POSIX, euid 0, no such account
  ScopedPlatform installed(fake);
  EXPECT_TRUE(throws_error(
      [&] {
        run_callable("user", [&] {
          test::write_file(marker, "x");
          return Json::object();
        });
      },
      "OSError", "unprivileged worker returned invalid data"));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tessovar::core
