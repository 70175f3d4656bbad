/*
 * Tests how AgentCore::handle serves the four host methods depending on the request's privilege
 * and on whether a PrivilegedDispatcher was injected. With a dispatcher, root requests (in any
 * letter case and with surrounding spaces) are handed to it with their params exactly as received,
 * and its result is returned verbatim. User requests run locally as the service account, and their
 * result ends with a "privilege" member. Without a dispatcher, root requests also run locally, but
 * only when the platform reports effective uid 0. Failures become INVALID_REQUEST errors carrying
 * the exception text, except broker authentication errors, which propagate out of handle.
 */
#include "tessovar/core/agent_core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "core/host_test_support.h"
#include "tessovar/core/errors.h"

// exec, file_read, file_write and directory_list as the dispatcher serves them.

namespace tessovar::core {
namespace {

// Wraps method and params in a protocol-1 request envelope with a fixed request_id; none of these
// tests read the request_id back from the response.
Json request(const std::string& method, const Json& params) {
  return {{"protocol", 1},
          {"type", "request"},
          {"request_id", "r-1"},
          {"method", method},
          {"params", params}};
}

// Expected error object for refused requests; it is compared as a whole Json, so any extra member
// in the real error would fail the check.
Json invalid_request(const std::string& message) {
  return {{"code", "INVALID_REQUEST"}, {"message", message}};
}

// Returns member names in iteration order; the positional checks on this list only hold if Json
// keeps members in insertion order.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

class HostMethodsTest : public test::RootTest {};

TEST_F(HostMethodsTest, RootRequestsReachTheDispatcherUnchangedAndUserRequestsNever) {
  // The directory is made world-writable right after creation so that user-privilege requests,
  // which run as the service account rather than root, can read "file" and create "new" inside it.
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  test::write_file(dir / "file", "hello");
  std::vector<std::pair<std::string, Json>> handed;
  // Records every call so the test can compare the handed params with what the server sent; the
  // marker result shows that a response really came from the dispatcher.
  const PrivilegedDispatcher dispatcher = [&](const std::string& method, const Json& params) {
    handed.emplace_back(method, params);
    return Json{{"answered_by", "broker"}};
  };
  int executed = 0;
  // Counts local command runs; no root request may reach it, and only the single user exec should,
  // so the count must end at 1.
  const Executor executor = [&](const ExecRequest& r) {
    ++executed;
    ExecResult result;
    result.argv = r.argv;
    result.exit_code = 0;
    return result;
  };
  const AgentCore core("node", executor, dispatcher);

  // As the server sent them: no defaults, nothing normalised, and no "privilege" added.
  const std::vector<std::pair<std::string, Json>> root_requests = {
      {"exec", {{"argv", {"id"}}, {"privilege", " ROOT"}}},
      {"file_read", {{"path", "/etc/shadow"}, {"privilege", "root"}, {"max_bytes", 5}}},
      {"file_write", {{"path", "/etc/motd"}, {"content", "x"}, {"privilege", "Root"}}},
      {"directory_list", {{"path", "/root"}, {"privilege", "root"}}},
  };
  for (const auto& [method, params] : root_requests) {
    const Json response = core.handle(request(method, params));
    EXPECT_EQ(response["ok"], true) << method;
    EXPECT_EQ(response["result"], (Json{{"answered_by", "broker"}})) << method;
  }
  ASSERT_EQ(handed.size(), root_requests.size());
  for (std::size_t i = 0; i < handed.size(); ++i) {
    EXPECT_EQ(handed[i].first, root_requests[i].first);
    // Comparing dump() text checks exact content and member order, including unnormalised
    // spellings such as " ROOT" and the absence of any added defaults.
    EXPECT_EQ(handed[i].second.dump(), root_requests[i].second.dump());
  }
  EXPECT_EQ(executed, 0);

  // User requests run here, as the service account, and carry "privilege" last.
  const std::vector<std::pair<std::string, Json>> user_requests = {
      {"exec", {{"argv", {"id"}}}},
      {"file_read", {{"path", dir / "file"}, {"privilege", "user"}}},
      {"file_write", {{"path", dir / "new"}, {"content", "x"}}},
      {"directory_list", {{"path", dir.path()}}},
  };
  // The exec and file_write requests omit "privilege" and file_read states "user" explicitly; all
  // four must report "user" in the result.
  for (const auto& [method, params] : user_requests) {
    const Json response = core.handle(request(method, params));
    ASSERT_EQ(response["ok"], true) << method << " " << response.dump();
    const std::vector<std::string> names = member_names(response["result"]);
    // "privilege" is appended after the handler's own members, so it is always the last name.
    EXPECT_EQ(names.back(), "privilege") << method;
    EXPECT_EQ(response["result"]["privilege"], "user") << method;
  }
  // The dispatcher count is unchanged from the root loop, which proves no user request went to the
  // broker.
  EXPECT_EQ(handed.size(), root_requests.size());
  // Only exec goes through the executor; the file methods are carried out by the core itself, as
  // the file created here shows.
  EXPECT_EQ(executed, 1);
  EXPECT_EQ(test::read_file(dir / "new"), "x");
}

// Runs under the root fixture, so root requests are allowed to execute locally when no dispatcher
// exists.
TEST_F(HostMethodsTest, WithoutADispatcherRequestsRunHereUnderThePrivilegeRules) {
  const AgentCore core("node");  // the built-in command runner
  const Json echoed =
      core.handle(request("exec", {{"argv", {"/bin/echo", "hi"}}, {"privilege", "root"}}));
  ASSERT_EQ(echoed["ok"], true) << echoed.dump();
  // Exact member order of a local exec result; "privilege" comes last, here with the requested
  // "root".
  EXPECT_EQ(
      member_names(echoed["result"]),
      (std::vector<std::string>{"argv", "exit_code", "stdout", "stderr", "duration_seconds",
                                "timed_out", "stdout_truncated", "stderr_truncated", "privilege"}));
  EXPECT_EQ(echoed["result"]["stdout"], "hi\n");
  EXPECT_EQ(echoed["result"]["privilege"], "root");

  // Without "privilege" the request defaults to user, and `id -u` printing the fixture account's
  // uid shows the command dropped from root to that account.
  const Json uid = core.handle(request("exec", {{"argv", {"id", "-u"}}}));
  EXPECT_EQ(uid["result"]["stdout"], std::to_string(account_.uid) + "\n");

  // The core was built earlier, yet this scoped platform with euid 1000 applies to it, so the
  // privilege check reads the platform at handle time.
  test_support::FakePlatform unprivileged = test::root_platform();
  unprivileged.euid = 1000;
  ScopedPlatform installed(unprivileged);
  for (const char* method : {"exec", "file_read", "file_write", "directory_list"}) {
    // One params object carries the fields of every method, so each method reaches the privilege
    // check; all four give the same refusal text.
    const Json response = core.handle(request(
        method,
        {{"argv", {"/bin/true"}}, {"path", "/tmp"}, {"content", ""}, {"privilege", "root"}}));
    EXPECT_EQ(response["error"],
              invalid_request("root privilege requested but Agent is not running as root"))
        << method;
  }
}

TEST_F(HostMethodsTest, FailuresAnswerInvalidRequestWithTheirText) {
  test::TempDir dir;
  // Mode 0600 makes the user read fail with EACCES. The root write with overwrite false and the
  // root directory listing then fail on the path's state, not on permissions.
  test::write_file(dir / "secret", "root only", 0600);
  const AgentCore core("node");
  // OS failures are reported as "[Errno N] text: 'path'", while validation failures carry a plain
  // message naming the parameter.
  const std::pair<Json, std::string> cases[] = {
      {request("exec", {{"argv", {"tessovar-missing-program"}}, {"privilege", "root"}}),
       "[Errno 2] No such file or directory: 'tessovar-missing-program'"},
      {request("exec", {{"argv", "ls"}}), "exec.argv must be an array of strings"},
      {request("exec", {{"argv", {"ls"}}, {"privilege", "admin"}}),
       "privilege must be user or root"},
      {request("file_read", {{"path", dir / "secret"}}),
       "[Errno 13] Permission denied: '" + (dir / "secret") + "'"},
      {request("file_read", {{"path", "relative"}}), "file_read.path must be an absolute path"},
      {request("file_write", {{"path", dir / "secret"},
                              {"content", "x"},
                              {"overwrite", false},
                              {"privilege", "root"}}),
       "file_write.path already exists and overwrite is false"},
      {request("directory_list", {{"path", dir / "secret"}, {"privilege", "root"}}),
       "directory_list.path must reference a directory"},
  };
  for (const auto& [message, text] : cases) {
    const Json response = core.handle(message);
    EXPECT_EQ(response["ok"], false) << message.dump();
    EXPECT_EQ(response["error"], invalid_request(text)) << message.dump();
  }
  // The file still holds its original text, so the refused overwrite left it untouched.
  EXPECT_EQ(test::read_file(dir / "secret"), "root only");
}

// A plain TEST without the root fixture: root requests here only reach the throwing dispatcher, so
// nothing needs root rights.
TEST(HostMethods, DispatcherFailuresAreMappedOrEscape) {
  // Builds a core with no executor whose dispatcher throws whatever `raise` throws and never
  // returns normally.
  const auto core_raising = [](std::function<void()> raise) {
    return AgentCore("node", {}, [raise](const std::string&, const Json&) -> Json {
      raise();
      return Json::object();
    });
  };
  const Json root_read = request("file_read", {{"path", "/x"}, {"privilege", "root"}});
  // PermissionDenied and TimedOut raised by the dispatcher are mapped to INVALID_REQUEST with just
  // their message, without an "[Errno N]" prefix.
  const Json denied =
      core_raising([] { throw PermissionDenied(EACCES, "broker refused"); }).handle(root_read);
  EXPECT_EQ(denied["error"], invalid_request("broker refused"));
  const Json timed_out =
      core_raising([] { throw TimedOut(ETIMEDOUT, "broker timed out"); }).handle(root_read);
  EXPECT_EQ(timed_out["error"], invalid_request("broker timed out"));
  // A BrokerAuthenticationError is not mapped to a response; it leaves handle unchanged.
  EXPECT_THROW(core_raising([] { throw BrokerAuthenticationError("bad key"); }).handle(root_read),
               BrokerAuthenticationError);
}

}  // namespace
}  // namespace tessovar::core
