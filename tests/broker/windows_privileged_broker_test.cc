#include "tessovar/broker/windows_privileged_broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <vector>

#include "broker_test_util.h"
#include "tessovar/core/errors.h"

namespace tessovar::broker {
namespace {

using core::Json;
using testing::BackgroundThread;
using testing::OTHER_KEY;
using testing::TempDir;
using testing::TEST_KEY;
using testing::write_file;

constexpr double WAIT_SECONDS = 20.0;  // generous bound for anything that should be prompt

// privilege=root is the only privilege the broker accepts, so most calls send these params.
const Json ROOT_PARAMS = {{"argv", {"id", "-u"}}, {"privilege", "root"}};

// Both helpers build replies with a fixed request_id "x", whatever request they answer.
Json ok_response(const Json& result) {
  return {
      {"protocol", 1}, {"type", "response"}, {"request_id", "x"}, {"ok", true}, {"result", result}};
}

Json failed_response(const Json& error) {
  return {
      {"protocol", 1}, {"type", "response"}, {"request_id", "x"}, {"ok", false}, {"error", error}};
}

// A broker on 127.0.0.1 with a free port, served on a background thread until the fixture ends.
class WindowsBrokerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose. The second BackgroundThread callback closes the server, which
  // is how a blocked serve_forever is woken.
  void start(BrokerRequestHandler handler) {
    server_ = std::make_unique<WindowsPrivilegedBrokerServer>("127.0.0.1", 0, TEST_KEY,
                                                              std::move(handler));
    thread_ = std::make_unique<BackgroundThread>([this] { server_->serve_forever(); },
                                                 [this] { server_->close(); });
    const std::optional<int> port = server_->wait_until_listening(WAIT_SECONDS);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  // Does nothing when start was never called. The bounded wait before join makes a server that
  // will not stop fail the test instead of hanging it.
  void TearDown() override {
    if (!server_) return;
    server_->close();
    ASSERT_TRUE(thread_->finishes_within(WAIT_SECONDS));
    thread_->join();
  }

  WindowsPrivilegedBrokerClient client(const std::string& key = TEST_KEY,
                                       double timeout = WAIT_SECONDS) const {
    return WindowsPrivilegedBrokerClient{"127.0.0.1", port_, key, timeout};
  }

  // A keyed connection that skips the client's own checks.
  LocalConnection raw_connection() const {
    return LocalConnection::connect_tcp("127.0.0.1", port_, TEST_KEY);
  }

  std::unique_ptr<WindowsPrivilegedBrokerServer> server_;
  std::unique_ptr<BackgroundThread> thread_;
  int port_ = 0;
};

// The client trims the method ("  exec " becomes exec) but forwards params untouched, including "
// ROOT ". Each request gets a new 32-character lowercase hex request_id and carries no intent
// field.
TEST_F(WindowsBrokerTest, RequestReachesTheDispatcherAsAFreshAgentRequest) {
  std::mutex mutex;
  std::vector<Json> seen;
  start([&](const Json& request) {
    std::lock_guard lock(mutex);
    seen.push_back(request);
    return ok_response({{"exit_code", 0}, {"privilege", "root"}});
  });

  const Json params = {{"argv", {"id"}}, {"privilege", " ROOT "}};
  EXPECT_EQ(client().call("  exec ", params), (Json{{"exit_code", 0}, {"privilege", "root"}}));
  EXPECT_EQ(client().dispatcher()("file_read", {{"path", "/x"}, {"privilege", "root"}}),
            (Json{{"exit_code", 0}, {"privilege", "root"}}));

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["protocol"], 1);
  EXPECT_EQ(seen[0]["type"], "request");
  EXPECT_EQ(seen[0]["method"], "exec");
  EXPECT_EQ(seen[0]["params"], params);  // privilege left as sent
  EXPECT_FALSE(seen[0].contains("intent"));
  const std::regex request_id("^[0-9a-f]{32}$");
  EXPECT_TRUE(std::regex_match(seen[0]["request_id"].get<std::string>(), request_id));
  EXPECT_NE(seen[0]["request_id"], seen[1]["request_id"]);
  EXPECT_EQ(seen[1]["method"], "file_read");
}

// The handler runs on the server thread while this thread picks the case, so the index is atomic.
// Thrown errors map to kinds: ProtocolError and other exceptions to OSError, PermissionDenied to
// PermissionError, WrongType and InvalidArgument to ValueError. Messages are cut to 2000
// characters, and a failed reply with no message becomes "privileged request failed".
TEST_F(WindowsBrokerTest, FailuresReachTheClientTranslated) {
  std::atomic<int> next{0};
  struct Case {
    const char* label;
    std::function<Json()> answer;
    std::string_view kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dispatcher refusal",
       [] {
         return failed_response(
             {{"code", "METHOD_NOT_SUPPORTED"}, {"message", "unsupported method: exec"}});
       },
       "OSError", "unsupported method: exec"},
      {"invalid request",
       [] {
         return failed_response(
             {{"code", "INVALID_REQUEST"}, {"message", "argv must contain an executable"}});
       },
       "OSError", "argv must contain an executable"},
      {"no message",
       [] {
         return failed_response({{"code", "INVALID_REQUEST"}});
       },
       "OSError", "privileged request failed"},
      {"success without result",
       [] {
         // A reply with ok but no result gives the caller an empty object.
         return Json{{"ok", true}};
       },
       "none", ""},
      {"raises protocol error", []() -> Json { throw core::ProtocolError("bad message"); },
       "OSError", "bad message"},
      {"raises permission denied",
       []() -> Json { throw core::PermissionDenied(EACCES, "root privilege refused"); },
       "PermissionError", "root privilege refused"},
      {"raises invalid argument", []() -> Json { throw core::WrongType("not a list"); },
       "ValueError", "not a list"},
      {"raises something else", []() -> Json { throw std::runtime_error("surprise"); }, "OSError",
       "surprise"},
      {"raises a long message",
       []() -> Json { throw core::InvalidArgument(std::string(5000, 'z')); }, "ValueError",
       std::string(2000, 'z')},
  };
  start([&](const Json&) { return cases.at(next.load()).answer(); });

  for (std::size_t i = 0; i < cases.size(); ++i) {
    next.store(static_cast<int>(i));
    std::string_view kind = "none";
    std::string message;
    try {
      const Json result = client().call("exec", ROOT_PARAMS);
      EXPECT_EQ(result, Json::object()) << cases[i].label;
    } catch (const core::Error& e) {
      kind = e.kind();
      message = e.what();
    }
    EXPECT_EQ(kind, cases[i].kind) << cases[i].label;
    EXPECT_EQ(message, cases[i].message) << cases[i].label;
  }
}

// Every bad message gets an error reply naming its type, and none reaches the handler, as
// dispatched stays 0 until the final valid call.
TEST_F(WindowsBrokerTest, ServerChecksRequestsItselfAndAnswersEveryConnection) {
  std::atomic<int> dispatched{0};
  start([&](const Json&) {
    ++dispatched;
    return ok_response(Json::object());
  });
  struct Case {
    const char* label;
    Json message;
    Json error;
  };
  const Case cases[] = {
      {"not a map",
       Json::array({1}),
       {{"type", "ValueError"},
        {"message", "Windows privileged broker request must be an object"}}},
      {"system_info",
       {{"protocol", 1}, {"method", "system_info"}, {"params", {{"privilege", "root"}}}},
       {{"type", "PermissionError"},
        {"message", "Windows privileged broker method is not allowed"}}},
      {"ping is not a Windows message",
       {{"protocol", 1}, {"kind", "ping"}},
       {{"type", "PermissionError"},
        {"message", "Windows privileged broker method is not allowed"}}},
      {"user privilege",
       {{"protocol", 1}, {"method", "exec"}, {"params", {{"privilege", "user"}}}},
       {{"type", "PermissionError"},
        {"message", "Windows privileged broker accepts only explicit privilege=root requests"}}},
      {"old protocol",
       {{"protocol", 0}, {"method", "exec"}, {"params", ROOT_PARAMS}},
       {{"type", "ValueError"}, {"message", "unsupported Windows privileged broker protocol"}}},
  };
  for (const Case& c : cases) {
    LocalConnection connection = raw_connection();
    connection.send(c.message);
    EXPECT_EQ(connection.receive(deadline_after(WAIT_SECONDS)),
              (Json{{"ok", false}, {"error", c.error}}))
        << c.label;
  }

  // A frame above the bound is refused from its length, answered, and the server goes on.
  LocalConnection oversized = raw_connection();
  // This length prefix alone exceeds the stated bound, so the server answers without reading a
  // body.
  oversized.socket().write_all(std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(
      oversized.receive(deadline_after(WAIT_SECONDS)),
      (Json{{"ok", false},
            {"error",
             {{"type", "ProtocolError"}, {"message", "broker message exceeds 268435456 bytes"}}}}));

  // A peer that authenticates and leaves before sending anything.
  raw_connection().close();

  EXPECT_EQ(dispatched.load(), 0);
  EXPECT_EQ(client().call("exec", ROOT_PARAMS), Json::object());
  EXPECT_EQ(dispatched.load(), 1);
}

// A wrong key, a hang-up before the challenge is answered, and a frame whose length prefix
// promises more bytes than the one that follows each end only that peer's connection. The last
// client call shows the server still serves.
TEST_F(WindowsBrokerTest, PeersThatFailTheKeyChallengeDoNotStopTheServer) {
  start([](const Json&) { return ok_response({{"served", true}}); });

  try {
    client(OTHER_KEY).call("exec", ROOT_PARAMS);
    FAIL() << "a client with another key was served";
  } catch (const core::BrokerAuthenticationError& e) {
    EXPECT_STREQ(e.what(), "broker refused the key challenge answer");
  }
  connect_tcp("127.0.0.1", port_).close();  // hangs up before the challenge is answered
  {
    Socket peer = connect_tcp("127.0.0.1", port_);
    read_frame(peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS));
    peer.write_all(std::string("\0\0\0\x41", 4) + "A");  // breaks off inside a frame
  }
  EXPECT_EQ(client().call("exec", ROOT_PARAMS), (Json{{"served", true}}));
}

// The handler blocks until released or WAIT_SECONDS has passed. The 0.2 s client times out, and
// its late answer goes to a connection no one reads. Because released stays true, the second
// call's handler returns at once.
TEST_F(WindowsBrokerTest, SlowBrokerTimesOutAndItsLateAnswerIsDropped) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  start([&](const Json&) {
    std::unique_lock lock(mutex);
    released_cv.wait_for(lock, std::chrono::duration<double>(WAIT_SECONDS),
                         [&] { return released; });
    return ok_response({{"late", true}});
  });

  try {
    client(TEST_KEY, 0.2).call("exec", ROOT_PARAMS);
    FAIL() << "no time-out";
  } catch (const core::TimedOut& e) {
    EXPECT_STREQ(e.what(), "Windows privileged broker request timed out");
  }
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_EQ(client().call("exec", ROOT_PARAMS), (Json{{"late", true}}));
}

// close must wake serve_forever even while it waits in accept; afterwards nothing listens, so a
// call fails with OsError.
TEST_F(WindowsBrokerTest, CloseWakesAServerBlockedInAccept) {
  start([](const Json&) { return ok_response(Json::object()); });
  server_->close();
  EXPECT_TRUE(thread_->finishes_within(WAIT_SECONDS));
  thread_->join();  // returns without error
  EXPECT_THROW(client().call("exec", ROOT_PARAMS), core::OsError);
}

TEST(WindowsBrokerClient, BadRepliesAreReportedByKind) {
  // A stand-in broker that answers each connection in its own broken way.
  auto listener = LocalListener::listen_tcp("127.0.0.1", 0, TEST_KEY);
  const std::vector<std::function<void(LocalConnection&)>> answers = {
      [](LocalConnection& c) { c.send(Json::array({1})); },
      [](LocalConnection& c) { write_frame(c.socket(), "{oops", MAX_FRAME_BYTES); },
      [](LocalConnection& c) { c.socket().write_all(std::string("\x7F\xFF\xFF\xFF", 4)); },
      [](LocalConnection&) {},  // hangs up without a reply
  };
  BackgroundThread fake(
      [&] {
        for (const auto& answer : answers) {
          std::optional<LocalConnection> connection = listener->accept();
          ASSERT_TRUE(connection.has_value());
          connection->receive();
          answer(*connection);
        }
      },
      [&] { listener->close(); });

  const WindowsPrivilegedBrokerClient client{"127.0.0.1", listener->port(), TEST_KEY, WAIT_SECONDS};
  for (int i = 0; i < 3; ++i) {
    try {
      client.call("exec", ROOT_PARAMS);
      FAIL() << i;
    } catch (const core::OsError& e) {
      EXPECT_EQ(e.kind(), "OSError") << i;
      EXPECT_STREQ(e.what(), "Windows privileged broker returned invalid data") << i;
    }
  }
  EXPECT_THROW(client.call("exec", ROOT_PARAMS), core::BrokerEndOfStream);
  fake.join();
}

// The handler throws if reached, so both calls must return without serving anything.
TEST(WindowsBrokerServer, CloseBeforeServingEndsAtOnceForGood) {
  WindowsPrivilegedBrokerServer server("127.0.0.1", 0, TEST_KEY,
                                       [](const Json&) -> Json { throw std::logic_error("no"); });
  server.close();
  server.serve_forever();
  server.serve_forever();  // a closed server cannot be served again
}

// Host names must match exactly: case, a leading space and other 127.x addresses are refused. The
// refusal comes from serve_forever rather than the constructor, and the server never reports a
// port.
TEST(WindowsBrokerServer, BindsLoopbackOnly) {
  for (const char* host : {"0.0.0.0", "LOCALHOST", "127.0.0.2", "", " 127.0.0.1"}) {
    WindowsPrivilegedBrokerServer server(host, 0, TEST_KEY);
    try {
      server.serve_forever();
      FAIL() << host;
    } catch (const core::InvalidArgument& e) {
      EXPECT_STREQ(e.what(), "Windows privileged broker must bind loopback only") << host;
    }
    EXPECT_FALSE(server.wait_until_listening(0).has_value());
  }
  EXPECT_TRUE(is_broker_loopback_name("::1"));
  EXPECT_TRUE(is_broker_loopback_name("localhost"));
}

// The port is already bound, so serve_forever fails with errno EADDRINUSE before any accept.
TEST(WindowsBrokerServer, PortInUseFailsBeforeAccepting) {
  auto taken = ListeningSocket::listen_tcp("127.0.0.1", 0);
  WindowsPrivilegedBrokerServer server("127.0.0.1", taken->port(), TEST_KEY);
  try {
    server.serve_forever();
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), EADDRINUSE);
  }
}

TEST(WindowsBrokerServer, RefusesAShortKey) {
  try {
    WindowsPrivilegedBrokerServer server("127.0.0.1", 0, "short");
    FAIL();
  } catch (const core::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "Windows privileged broker auth key is missing or too short");
  }
}

// The probe closes at the end of its block, leaving the port unused. A refused method, a user
// privilege or a missing privilege all throw PermissionDenied without connecting. " ROOT " passes
// the client check, so the call gets as far as the refused connection.
TEST(WindowsBrokerClient, ChecksRequestsBeforeConnecting) {
  // Nothing listens on the port: a check that passed would show as a refused connection.
  int port = 0;
  {
    auto probe = ListeningSocket::listen_tcp("127.0.0.1", 0);
    port = probe->port();
  }
  const WindowsPrivilegedBrokerClient client{"127.0.0.1", port, TEST_KEY, WAIT_SECONDS};
  try {
    client.call("system_info", {{"privilege", "root"}});
    FAIL();
  } catch (const core::PermissionDenied& e) {
    EXPECT_STREQ(e.what(), "Windows privileged broker method is not allowed");
  }
  for (const Json& params : {Json{{"privilege", "user"}}, Json::object()}) {
    try {
      client.call("exec", params);
      FAIL();
    } catch (const core::PermissionDenied& e) {
      EXPECT_STREQ(e.what(),
                   "Windows privileged broker accepts only explicit privilege=root requests");
    }
  }
  EXPECT_THROW(client.call("exec", {{"privilege", " ROOT "}}), core::ConnectionRefused);
}

TEST(WindowsBrokerClient, FromAuthFileLoadsTheKey) {
  TempDir dir;
  const std::string path = dir.file("broker.key");
  write_file(path, std::string(64, 'a') + "\n");
  const auto client = WindowsPrivilegedBrokerClient::from_auth_file(path, "localhost", 20000, 5.5);
  EXPECT_EQ(client.host, "localhost");
  EXPECT_EQ(client.port, 20000);
  EXPECT_EQ(client.authkey, std::string(32, '\xAA'));
  EXPECT_EQ(client.timeout_seconds, 5.5);
  const auto defaults = WindowsPrivilegedBrokerClient::from_auth_file(path);
  EXPECT_EQ(defaults.host, "127.0.0.1");
  EXPECT_EQ(defaults.port, 18766);
  EXPECT_EQ(defaults.timeout_seconds, 70.0);
  EXPECT_THROW(WindowsPrivilegedBrokerClient::from_auth_file(dir.file("missing.key")),
               core::NotFound);
}

}  // namespace
}  // namespace tessovar::broker
