#include "tessovar/core/execution.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/host_test_support.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/privilege.h"

namespace tessovar::core {
namespace {

using test::throws_error;

// Runs as root without dropping: these tests are about starting and collecting.
ExecResult run(std::vector<std::string> argv, std::int64_t timeout = 10,
               std::int64_t output_limit = DEFAULT_OUTPUT_LIMIT_BYTES,
               std::map<std::string, std::string> env = {},
               std::optional<std::string> cwd = std::nullopt) {
  return execute(ExecRequest::from_values(std::move(argv), std::move(cwd), std::move(env), timeout,
                                          output_limit, "root"));
}

class ExecuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
};

// --- params and records ---------------------------------------------------------------

TEST(ExecHandler, EveryParamsCheckAnswersItsMessage) {
  struct Case {
    Json params;
    const char* message;
  };
  const Case cases[] = {
      {Json::object(), "exec.argv must be an array of strings"},
      {{{"argv", "ls"}}, "exec.argv must be an array of strings"},
      {{{"argv", {"ls", 1}}}, "exec.argv must be an array of strings"},
      {{{"argv", {"ls", nullptr}}}, "exec.argv must be an array of strings"},
      {{{"argv", {"ls"}}, {"cwd", 5}}, "exec.cwd must be a string or null"},
      {{{"argv", {"ls"}}, {"cwd", {"/"}}}, "exec.cwd must be a string or null"},
      {{{"argv", {"ls"}}, {"env", nullptr}}, "exec.env must be an object of string values"},
      {{{"argv", {"ls"}}, {"env", {{"A", 1}}}}, "exec.env must be an object of string values"},
      {{{"argv", {"ls"}}, {"env", Json::array()}}, "exec.env must be an object of string values"},
      {{{"argv", {"ls"}}, {"privilege", "admin"}, {"timeout_seconds", 1.5}},
       "privilege must be user or root"},
      {{{"argv", {"ls"}}, {"timeout_seconds", 60.0}}, "exec.timeout_seconds must be an integer"},
      {{{"argv", {"ls"}}, {"timeout_seconds", true}}, "exec.timeout_seconds must be an integer"},
      {{{"argv", {"ls"}}, {"timeout_seconds", nullptr}}, "exec.timeout_seconds must be an integer"},
      {{{"argv", {"ls"}}, {"timeout_seconds", "60"}}, "exec.timeout_seconds must be an integer"},
      {{{"argv", {"ls"}}, {"timeout_seconds", 18446744073709551615ULL}},
       "exec.timeout_seconds must be an integer"},
      {{{"argv", {"ls"}}, {"output_limit_bytes", 1.0}},
       "exec.output_limit_bytes must be an integer"},
      {{{"argv", {"ls"}}, {"output_limit_bytes", nullptr}},
       "exec.output_limit_bytes must be an integer"},
      {{{"argv", Json::array()}}, "argv must contain an executable"},
      {{{"argv", {""}}}, "argv must contain an executable"},
      {{{"argv", {"ls"}}, {"timeout_seconds", 0}}, "timeout_seconds must be between 1 and 3600"},
      {{{"argv", {"ls"}}, {"timeout_seconds", 3601}}, "timeout_seconds must be between 1 and 3600"},
      {{{"argv", {"ls"}}, {"timeout_seconds", -5}}, "timeout_seconds must be between 1 and 3600"},
      {{{"argv", {"ls"}}, {"output_limit_bytes", 0}}, "output_limit_bytes must be positive"},
      {{{"argv", {"ls"}}, {"output_limit_bytes", -1}}, "output_limit_bytes must be positive"},
  };
  bool ran = false;
  const Executor executor = [&](const ExecRequest&) {
    ran = true;
    return ExecResult{};
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(
        throws_error([&] { exec_handler(c.params, executor, nullptr); }, "ValueError", c.message))
        << c.params.dump();
  }
  EXPECT_FALSE(ran);
}

TEST(ExecHandler, BuildsTheRequestAndReturnsTheResultMapInOrder) {
  std::optional<ExecRequest> seen;
  const Executor executor = [&](const ExecRequest& request) {
    seen = request;
    ExecResult result;
    result.argv = request.argv;
    result.exit_code = 3;
    result.stdout_text = "out";
    result.stderr_text = "err";
    result.duration_seconds = 0.5;
    result.stdout_truncated = true;
    return result;
  };
  const Json result = exec_handler({{"argv", {"prog", "a b"}},
                                    {"cwd", nullptr},
                                    {"env", {{"K", "v"}}},
                                    {"timeout_seconds", 3600},
                                    {"output_limit_bytes", 1},
                                    {"privilege", " User "}},
                                   executor, nullptr);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->argv, (std::vector<std::string>{"prog", "a b"}));
  EXPECT_FALSE(seen->cwd.has_value());
  EXPECT_EQ(seen->env, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ(seen->timeout_seconds, 3600);
  EXPECT_EQ(seen->output_limit_bytes, 1);
  EXPECT_EQ(seen->privilege, "user");
  EXPECT_EQ(result.dump(), R"({"argv":["prog","a b"],"exit_code":3,"stdout":"out","stderr":"err",)"
                           R"("duration_seconds":0.5,"timed_out":false,"stdout_truncated":true,)"
                           R"("stderr_truncated":false,"privilege":"user"})");

  exec_handler({{"argv", {"prog"}}, {"timeout_seconds", 1}}, executor, nullptr);
  EXPECT_EQ(seen->timeout_seconds, 1);
  EXPECT_EQ(seen->output_limit_bytes, DEFAULT_OUTPUT_LIMIT_BYTES);
  EXPECT_EQ(seen->privilege, "user");
}

TEST(ExecHandler, RootRequestsGoToThePrivilegedDispatcherUnchanged) {
  int executed = 0;
  const Executor executor = [&](const ExecRequest& request) {
    ++executed;
    ExecResult result;
    result.argv = request.argv;
    return result;
  };
  std::vector<std::pair<std::string, Json>> handed;
  const PrivilegedDispatcher privileged = [&](const std::string& method, const Json& params) {
    handed.emplace_back(method, params);
    return Json{{"from", "broker"}};
  };
  // No defaults filled in, nothing normalised, nothing added to the answer.
  const Json params = {{"argv", {"whoami"}}, {"privilege", " ROOT "}, {"extra", 1}};
  EXPECT_EQ(exec_handler(params, executor, privileged), (Json{{"from", "broker"}}));
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, "exec");
  EXPECT_EQ(handed[0].second.dump(), params.dump());
  EXPECT_EQ(executed, 0);

  // The broker applies from_values itself: values it would refuse still pass through.
  exec_handler({{"argv", Json::array()}, {"privilege", "root"}}, executor, privileged);
  EXPECT_EQ(handed.size(), 2u);

  // User requests never reach it.
  const Json result = exec_handler({{"argv", {"id"}}}, executor, privileged);
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_EQ(executed, 1);
  EXPECT_EQ(result["privilege"], "user");
}

// --- starting programs ------------------------------------------------------------------

TEST_F(ExecuteTest, RunsTheVectorWithoutAShell) {
  const ExecResult result = run({"/bin/echo", "$HOME", "*", "a;b", "`id`", "x y"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_text, "$HOME * a;b `id` x y\n");
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_FALSE(result.timed_out);
  EXPECT_FALSE(result.stdout_truncated);
  EXPECT_GT(result.duration_seconds, 0.0);
  EXPECT_EQ(result.argv.front(), "/bin/echo");
}

TEST_F(ExecuteTest, ExitStatusAndSignals) {
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}).exit_code, 3);
  const ExecResult killed = run({"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_EQ(killed.exit_code, -9);
  EXPECT_FALSE(killed.timed_out);
}

TEST_F(ExecuteTest, FailedStartsRaiseTheErrorOfTheStart) {
  test::TempDir dir;
  test::write_file(dir / "plain", "#!/bin/sh\necho hi\n", 0644);
  // Executable but in no format the kernel knows: must not be handed to a shell instead.
  test::write_file(dir / "noformat", "touch " + (dir / "ran-by-shell") + "\n", 0755);
  struct Case {
    ExecRequest request;
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      {ExecRequest::from_values({"tessovar-no-such-program"}, std::nullopt, {}, 5, 100, "root"),
       "FileNotFoundError", "[Errno 2] No such file or directory: 'tessovar-no-such-program'"},
      {ExecRequest::from_values({dir / "missing"}, std::nullopt, {}, 5, 100, "root"),
       "FileNotFoundError", "[Errno 2] No such file or directory: '" + (dir / "missing") + "'"},
      {ExecRequest::from_values({"/bin/true"}, dir / "nodir", {}, 5, 100, "root"),
       "FileNotFoundError", "[Errno 2] No such file or directory: '" + (dir / "nodir") + "'"},
      {ExecRequest::from_values({"/bin/true"}, dir / "plain", {}, 5, 100, "root"),
       "NotADirectoryError", "[Errno 20] Not a directory: '" + (dir / "plain") + "'"},
      {ExecRequest::from_values({"plain"}, std::nullopt, {{"PATH", dir.path()}}, 5, 100, "root"),
       "PermissionError", "[Errno 13] Permission denied: 'plain'"},
      {ExecRequest::from_values({dir / "noformat"}, std::nullopt, {}, 5, 100, "root"), "OSError",
       "[Errno 8] Exec format error: '" + (dir / "noformat") + "'"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(throws_error([&] { execute(c.request); }, c.kind, c.message)) << c.message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran-by-shell"));
}

TEST_F(ExecuteTest, ProgramsAreLookedUpInTheChildsPath) {
  test::TempDir dir;
  test::write_file(dir / "tessovar-probe", "#!/bin/sh\necho found \"$1\"\n", 0755);
  const ExecResult found =
      run({"tessovar-probe", "arg"}, 10, 1000, {{"PATH", "/nonexistent:" + dir.path()}});
  EXPECT_EQ(found.stdout_text, "found arg\n");
  // The agent's own PATH is not consulted once the request sets one.
  EXPECT_TRUE(throws_error(
      [&] {
        run({"echo", "x"}, 10, 1000, {{"PATH", dir.path()}});
      },
      "FileNotFoundError", "[Errno 2] No such file or directory: 'echo'"));
  // A relative working directory counts from the agent's own.
  const ExecResult relative = run({"/bin/pwd"}, 10, 1000, {}, ".");
  EXPECT_EQ(relative.stdout_text, std::filesystem::current_path().string() + "\n");
}

TEST_F(ExecuteTest, EnvironmentIsLayeredWithTheIdentityOverridesLast) {
  ::setenv("TESSOVAR_TEST_INHERITED", "from-agent", 1);
  const ExecResult result =
      run({"/bin/sh", "-c", "echo $TESSOVAR_TEST_INHERITED $EXTRA $HOME $USER $LOGNAME"}, 10, 1000,
          {{"EXTRA", "from-request"}, {"HOME", "/request-home"}, {"USER", "someone"}});
  ::unsetenv("TESSOVAR_TEST_INHERITED");
  EXPECT_EQ(result.stdout_text, "from-agent from-request /root root root\n");
}

TEST_F(ExecuteTest, StandardInputIsEmptyAndNoOtherDescriptorIsInherited) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 0);
  const ExecResult cat = run({"/bin/cat"});
  EXPECT_EQ(cat.exit_code, 0);
  EXPECT_EQ(cat.stdout_text, "");
  const ExecResult fds = run({"/bin/ls", "/proc/self/fd"});
  ::close(leaked);
  EXPECT_EQ(fds.stdout_text, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
}

TEST_F(ExecuteTest, ChildStartsWithDefaultSignalsWhateverTheAgentIgnoresOrBlocks) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  const ExecResult result = run({"/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(result.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ExecuteTest, OutputsAreBoundedEachOnItsOwn) {
  const ExecResult big =
      run({"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; echo short >&2"});
  EXPECT_EQ(big.stdout_text, std::string(200000, 'a'));
  EXPECT_TRUE(big.stdout_truncated);
  EXPECT_EQ(big.stderr_text, "short\n");
  EXPECT_FALSE(big.stderr_truncated);

  const ExecResult exact = run({"/usr/bin/printf", "abc"}, 10, 3);
  EXPECT_EQ(exact.stdout_text, "abc");
  EXPECT_FALSE(exact.stdout_truncated);

  // A three-byte character across the limit ends the text as U+FFFD.
  const ExecResult cut = run({"/usr/bin/printf", "ab\xe2\x82\xac"}, 10, 4);
  EXPECT_EQ(cut.stdout_text, "ab\xef\xbf\xbd");
  EXPECT_TRUE(cut.stdout_truncated);

  const ExecResult invalid = run({"/usr/bin/printf", "x\\377y"});
  EXPECT_EQ(invalid.stdout_text, "x\xef\xbf\xbdy");
}

TEST_F(ExecuteTest, TimeLimitKillsOnlyTheStartedProcess) {
  const ExecResult slow = run({"/bin/sh", "-c", "echo before; exec sleep 30"}, 1);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.exit_code.has_value());
  EXPECT_EQ(slow.stdout_text, "before\n");
  EXPECT_GE(slow.duration_seconds, 1.0);

  // The child exits at once but a background process keeps its output open: still a
  // time-out, and that background process is left alone.
  test::TempDir dir;
  const std::string pid_file = dir / "pid";
  const ExecResult held =
      run({"/bin/sh", "-c", "sleep 20 & echo $! > " + pid_file + "; echo started; exit 0"}, 1);
  EXPECT_TRUE(held.timed_out);
  EXPECT_FALSE(held.exit_code.has_value());
  EXPECT_EQ(held.stdout_text, "started\n");
  const pid_t background = std::stoi(test::read_file(pid_file));
  EXPECT_EQ(::kill(background, 0), 0) << "the background process must survive";
  ::kill(background, SIGKILL);
}

TEST_F(ExecuteTest, TextsThatCannotBePassedAreInvalidArguments) {
  using namespace std::string_literals;
  EXPECT_TRUE(throws_error(
      [] {
        run({"/bin/echo", "a\0b"s});
      },
      "ValueError", "embedded null byte"));
  EXPECT_TRUE(throws_error(
      [] {
        run({"/bin/true"}, 10, 10, {{"A\0B"s, "x"}});
      },
      "ValueError", "embedded null byte"));
  EXPECT_TRUE(throws_error(
      [] {
        run({"/bin/true"}, 10, 10, {{"A", "x\0y"s}});
      },
      "ValueError", "embedded null byte"));
  EXPECT_TRUE(throws_error([] { run({"/bin/true"}, 10, 10, {}, "/tmp\0/x"s); }, "ValueError",
                           "embedded null byte"));
  EXPECT_TRUE(throws_error(
      [] {
        run({"/bin/true"}, 10, 10, {{"PATH=/evil:", "x"}});
      },
      "ValueError", "illegal environment variable name"));
}

TEST_F(ExecuteTest, RefusedPrivilegesStartNothing) {
  test::TempDir dir;
  const std::string marker = dir / "started";
  const auto request = [&](const char* privilege) {
    return ExecRequest::from_values({"/usr/bin/touch", marker}, std::nullopt, {}, 5, 100,
                                    privilege);
  };
  {
    test_support::FakePlatform fake = test::root_platform();
    fake.euid = 1000;
    ScopedPlatform installed(fake);
    EXPECT_TRUE(throws_error([&] { execute(request("root")); }, "PermissionError",
                             "root privilege requested but Agent is not running as root"));
  }
  {
    test_support::FakePlatform fake = test::root_platform();  // root, no service account
    ScopedPlatform installed(fake);
    EXPECT_TRUE(throws_error([&] { execute(request("user")); }, "OSError",
                             "unprivileged service account does not exist: tessovar-agent"));
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

class UserExecTest : public test::RootTest {};

TEST_F(UserExecTest, UserCommandsRunAsTheServiceAccount) {
  const ExecRequest request = ExecRequest::from_values(
      {"/bin/sh", "-c", "id -u; id -g; id -G; echo $USER $LOGNAME $HOME"}, "/", {}, 10, 1000);
  const ExecResult result = execute(request);
  const std::string gid = std::to_string(account_.gid);
  EXPECT_EQ(result.stdout_text, std::to_string(account_.uid) + "\n" + gid + "\n" + gid +
                                    "\ntessovar-agent tessovar-agent " + unprivileged_home() +
                                    "\n");
  EXPECT_EQ(result.exit_code, 0);

  const Json handled = exec_handler({{"argv", {"id", "-u"}}}, nullptr, nullptr);
  EXPECT_EQ(handled["stdout"], std::to_string(account_.uid) + "\n");
  EXPECT_EQ(handled["privilege"], "user");
}

}  // namespace
}  // namespace tessovar::core
