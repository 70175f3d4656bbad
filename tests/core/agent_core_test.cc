/*
 * Tests AgentCore construction, hello and handle, with FakePlatform installed through
 * ScopedPlatform to control what the host reports. The constructor trims node_id and normalises
 * the configured privilege modes, throwing InvalidArgument on bad input. hello reads the platform
 * on each call and derives privilege modes from the platform and the presence of a dispatcher when
 * none were configured. handle throws ProtocolError for messages that are not well-formed
 * requests, answers unknown methods with METHOD_NOT_SUPPORTED, and maps some handler exceptions to
 * INVALID_REQUEST while letting others escape. FailingPlatform injects those exceptions through
 * system_info's host-name query.
 */
#include "tessovar/core/agent_core.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>

#include "support/fake_platform.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/protocol.h"
#include "tessovar/core/text.h"

namespace tessovar::core {
namespace {

using test_support::FakePlatform;

// method is a Json so tests can pass null or a non-string. Params default to an empty object, and
// request_id defaults to "req-1", the value the expected response text at the system_info check
// relies on.
Json request(const Json& method, const Json& params = Json::object(),
             const Json& request_id = "req-1") {
  return {{"protocol", 1},
          {"type", "request"},
          {"request_id", request_id},
          {"method", method},
          {"params", params}};
}

// A host whose host-name query raises what the test chooses: the system_info handler then
// fails with that error, which exercises the dispatcher's error mapping.
struct FailingPlatform : FakePlatform {
  // Must be set before hostname() is called; whatever it throws propagates into the system_info
  // handler.
  std::function<void()> raise;
  std::string hostname() const override {
    raise();
    return host;
  }
};

// Throws std::logic_error if invoked; since that kind is not mapped to a response, a request
// wrongly routed to it makes handle throw instead of answering.
PrivilegedDispatcher unused_dispatcher() {
  return [](const std::string&, const Json&) -> Json { throw std::logic_error("not called"); };
}

TEST(AgentCore, ConstructionTrimsNodeIdAndNormalisesModes) {
  // " User", "root ", "", "user" become "user", "root", "user": each entry is trimmed and
  // lowercased, and empty entries are dropped. Order and duplicates are kept here; sorting and
  // deduplication appear only in hello's output.
  const AgentCore core(" node_1 ", {}, {}, {" User", "root ", "", "user"});
  EXPECT_EQ(core.node_id(), "node_1");
  EXPECT_EQ(core.privilege_modes(), (std::vector<std::string>{"user", "root", "user"}));
  // Omitted executor and dispatcher are stored as empty functions, which test false.
  EXPECT_FALSE(core.executor());
  EXPECT_FALSE(core.privileged_dispatcher());

  struct Case {
    std::string node_id;
    std::vector<std::string> modes;
    std::string message;
  };
  const Case cases[] = {
      {"", {}, "node_id is required"},
      {" \u3000\t", {"admin"}, "node_id is required"},
      {"n", {"user", "admin"}, "privilege_modes must contain only user/root"},
      {"n", {"Administrator"}, "privilege_modes must contain only user/root"},
  };
  // ProtocolError is caught before InvalidArgument, so a ProtocolError counts as a failure however
  // the two error types relate.
  for (const auto& c : cases) {
    try {
      AgentCore bad(c.node_id, {}, {}, c.modes);
      ADD_FAILURE() << "accepted " << c.node_id;
    } catch (const ProtocolError& e) {
      ADD_FAILURE() << "not a protocol error: " << e.what();
    } catch (const InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
}

TEST(AgentCore, StoresExecutorAndDispatcherUnchanged) {
  int runs = 0;
  // Both callables are stored and returned as given; calling them through the accessors runs the
  // original lambdas, as the run count shows.
  const AgentCore core(
      "n",
      [&runs](const ExecRequest& r) {
        ++runs;
        ExecResult result;
        result.argv = r.argv;
        return result;
      },
      [](const std::string& method, const Json& params) -> Json {
        return {{"method", method}, {"params", params}};
      });
  ExecRequest exec_request;
  exec_request.argv = {"true"};
  EXPECT_EQ(core.executor()(exec_request).argv, exec_request.argv);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(core.privileged_dispatcher()("exec", {{"a", 1}}),
            Json({{"method", "exec"}, {"params", {{"a", 1}}}}));
}

// The list is fixed and alphabetical, whatever executor or dispatcher the core has.
TEST(AgentCore, CapabilitiesAreAlwaysAllFiveSorted) {
  const AgentCore core("n");
  EXPECT_EQ(core.capabilities(), (std::vector<std::string>{"directory_list", "exec", "file_read",
                                                           "file_write", "system_info"}));
}

// Configured modes win and are sorted with duplicates removed. Otherwise a dispatcher gives root
// and user; on Windows the admin flag alone decides between root and user. On POSIX, euid 0 gives
// root and user, while any other euid, including the unknown -1, gives only user.
TEST(AgentCore, HelloDerivesModesWhenNoneAreConfigured) {
  struct Case {
    const char* name;
    PlatformClass klass;
    const char* os;
    long euid;
    std::optional<bool> admin;
    bool with_dispatcher;
    std::vector<std::string> configured;
    Json expected;
  };
  const Case cases[] = {
      {"dispatcher present", PlatformClass::kPosix, "Darwin", 1000, {}, true, {}, {"root", "user"}},
      {"windows administrator", PlatformClass::kWindows, "Windows", -1, true, false, {}, {"root"}},
      {"windows user", PlatformClass::kWindows, "Windows", -1, false, false, {}, {"user"}},
      {"posix root", PlatformClass::kPosix, "Linux", 0, {}, false, {}, {"root", "user"}},
      {"ordinary user", PlatformClass::kPosix, "Linux", 1000, {}, false, {}, {"user"}},
      {"unknown identity", PlatformClass::kPosix, "Linux", -1, {}, false, {}, {"user"}},
      {"configured wins", PlatformClass::kPosix, "Linux", 0, {}, true, {"user"}, {"user"}},
      {"configured sorted",
       PlatformClass::kPosix,
       "Linux",
       1000,
       {},
       false,
       {"user", "root", "user"},
       {"root", "user"}},
  };
  for (const auto& c : cases) {
    FakePlatform fake;
    fake.klass = c.klass;
    fake.system = c.os;
    fake.euid = c.euid;
    fake.admin = c.admin;
    // USERNAME is identical in every case, so the expected modes differ only through platform
    // class, euid, admin flag, dispatcher and configuration.
    fake.environment = {{"USERNAME", "Admin"}};
    ScopedPlatform scoped(fake);
    // The core is built while the fake is installed, and hello reads the platform through it.
    const AgentCore core("n", {}, c.with_dispatcher ? unused_dispatcher() : PrivilegedDispatcher{},
                         c.configured);
    EXPECT_EQ(core.hello()["privilege_modes"], c.expected) << c.name;
  }
}

TEST(AgentCore, HelloReportsTheHostAndAllCapabilities) {
  FakePlatform fake;
  fake.system = "Linux";
  fake.host = " web-01 ";
  fake.euid = 0;
  ScopedPlatform scoped(fake);
  const AgentCore core(" node_abc ");
  // Exact wire text, member order included: node_id and hostname are both trimmed, and euid 0
  // yields root as runtime user and privilege with modes root and user.
  EXPECT_EQ(encode_message(core.hello()),
            R"({"protocol":1,"type":"hello","node_id":"node_abc","agent_version":"0.2.2",)"
            R"("platform":"Linux","hostname":"web-01","capabilities":["directory_list","exec",)"
            R"("file_read","file_write","system_info"],"runtime_user":"root",)"
            R"("runtime_privilege":"root","privilege_modes":["root","user"]})");

  // Changing the fake after construction affects the next hello, which rejects an empty host name
  // with ProtocolError instead of sending it.
  fake.host = "";
  try {
    core.hello();
    FAIL() << "accepted an empty host name";
  } catch (const ProtocolError& e) {
    EXPECT_STREQ(e.what(), "hostname must be a non-empty string");
  }
}

TEST(AgentCore, HandleRaisesForMessagesItCannotAnswer) {
  const AgentCore core("n");
  struct Case {
    Json message;
    std::string text;
  };
  // Non-request types and malformed envelopes raise instead of producing a response. A null method
  // or null params is rejected rather than defaulted.
  const Case cases[] = {
      {heartbeat_message("n"), "agent accepts request messages only"},
      {response_message("r", Json::object()), "agent accepts request messages only"},
      {Json::array(), "message must be an object"},
      {request(nullptr), "method must be a non-empty string"},
      {{{"protocol", 1},
        {"type", "request"},
        {"request_id", "r"},
        {"method", "m"},
        {"params", nullptr}},
       "request.params must be an object"},
  };
  for (const auto& c : cases) {
    try {
      core.handle(c.message);
      ADD_FAILURE() << "answered " << c.message.dump();
    } catch (const ProtocolError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // An intent with an unknown member is refused with InvalidArgument, not ProtocolError, and the
  // message names the offending fields.
  Json bad_intent = request("system_info");
  bad_intent["intent"] = {{"mood", "curious"}};
  try {
    core.handle(bad_intent);
    FAIL() << "answered a request with a bad intent";
  } catch (const ProtocolError&) {
    FAIL() << "a bad intent is not a protocol error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "unsupported intent fields: mood");
  }
}

TEST(AgentCore, UnknownMethodsAreNotSupported) {
  const AgentCore core("n");
  for (const char* method : {"Exec", "SYSTEM_INFO", " reboot "}) {
    // Method matching is case-sensitive, so "Exec" and "SYSTEM_INFO" are unknown. Both the
    // request_id "  id-7 " and the method are trimmed in the response text.
    const Json response = core.handle(request(method, Json::object(), "  id-7 "));
    EXPECT_EQ(to_json_text(response),
              R"({"protocol":1,"type":"response","request_id":"id-7","ok":false,"error":)"
              R"({"code":"METHOD_NOT_SUPPORTED","message":"unsupported method: )" +
                  trim(method) + "\"}}");
  }
}

TEST(AgentCore, SystemInfoAnswersWithTheHostMapOnly) {
  FakePlatform fake;
  fake.euid = 0;
  ScopedPlatform scoped(fake);
  const AgentCore core("n", {}, unused_dispatcher());
  const Json response = core.handle(request("system_info"));
  ASSERT_TRUE(response["ok"].get<bool>()) << response.dump();
  const Json& result = response["result"];
  std::vector<std::string> members;
  // Exact member order of the host map; unlike the host methods, no "privilege" member is
  // appended.
  for (const auto& [name, value] : result.items()) members.push_back(name);
  EXPECT_EQ(members,
            (std::vector<std::string>{"hostname", "os", "os_release", "architecture",
                                      "python_version", "runtime_user", "runtime_privilege"}));
  EXPECT_EQ(result["runtime_privilege"], "root");

  // A privilege is a parameter like any other here, and never reaches the dispatcher.
  const Json refused = core.handle(request("system_info", {{"privilege", "root"}}));
  // Any parameter, "privilege" included, is answered with an INVALID_REQUEST response rather than
  // thrown.
  EXPECT_EQ(to_json_text(refused),
            R"({"protocol":1,"type":"response","request_id":"req-1","ok":false,"error":)"
            R"({"code":"INVALID_REQUEST","message":"system_info does not accept parameters"}})");
}

TEST(AgentCore, HandlerErrorsMapToInvalidRequestOrEscape) {
  struct Mapped {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  // Each mapped kind answers with only its message. throw_os_error builds "[Errno N] text" and
  // appends ": 'path'" when a path is given. An OsError built directly keeps its own text, so "io"
  // gets no prefix.
  const Mapped mapped[] = {
      {"invalid argument", [] { throw InvalidArgument("bad value"); }, "bad value"},
      {"wrong type", [] { throw WrongType("not a number"); }, "not a number"},
      {"protocol error", [] { throw ProtocolError("odd"); }, "odd"},
      {"not found", [] { throw_os_error(ENOENT, "/x"); },
       "[Errno 2] No such file or directory: '/x'"},
      {"permission denied", [] { throw_os_error(EACCES, "/root/x"); },
       "[Errno 13] Permission denied: '/root/x'"},
      {"timed out", [] { throw TimedOut(ETIMEDOUT, "timed out"); }, "timed out"},
      {"connection refused", [] { throw_os_error(ECONNREFUSED); },
       "[Errno 111] Connection refused"},
      {"plain os error", [] { throw OsError(EIO, "io"); }, "io"},
  };
  for (const auto& c : mapped) {
    FailingPlatform fake;
    fake.raise = c.raise;
    ScopedPlatform scoped(fake);
    // A fresh core per case; the exception thrown from hostname() travels through the system_info
    // handler into handle's mapping.
    const Json response = AgentCore("n").handle(request("system_info"));
    EXPECT_EQ(response["ok"], false) << c.name;
    EXPECT_EQ(response["error"], Json({{"code", "INVALID_REQUEST"}, {"message", c.message}}))
        << c.name;
  }

  // Any other kind escapes unchanged: no response exists for the request.
  const std::function<void()> escaping[] = {
      [] { throw RuntimeError("escaped"); },
      [] { throw LookupError("escaped"); },
      [] { throw BrokerAuthenticationError("escaped"); },
      [] { throw BrokerEndOfStream("escaped"); },
      [] { throw std::runtime_error("escaped"); },
  };
  // Only what() is checked, so each escaping exception is caught as std::exception and must carry
  // its original text.
  for (const auto& raise : escaping) {
    FailingPlatform fake;
    fake.raise = raise;
    ScopedPlatform scoped(fake);
    try {
      const Json response = AgentCore("n").handle(request("system_info"));
      ADD_FAILURE() << "answered " << response.dump();
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "escaped");
    }
  }
}

// Copying and moving must keep behaviour: the copy's system_info response equals the original's,
// and the moved core still rejects unknown methods.
TEST(AgentCore, CopiesAnswerLikeTheOriginal) {
  FakePlatform fake;
  ScopedPlatform scoped(fake);
  const AgentCore original("n");
  const AgentCore copy = original;
  AgentCore moved = AgentCore(copy);
  EXPECT_EQ(copy.handle(request("system_info")), original.handle(request("system_info")));
  EXPECT_EQ(moved.handle(request("nope"))["error"]["code"], "METHOD_NOT_SUPPORTED");
}

}  // namespace
}  // namespace tessovar::core
