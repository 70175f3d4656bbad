/*
 * Drives the agent's WebSocket transport end to end against a scripted server on one local
 * io_context. It covers URL checks, the version 2 proof and version 3 signature handshakes,
 * request serving, heartbeats, keepalive, the message size limit, reconnect delays, opening
 * failures and cancellation. Each test builds a Harness, starts the agent task with start(), then
 * calls run() with a server-side script coroutine; the script accepts the connection, plays its
 * part and awaits outcome() for the agent's error. GatedPlatform stands in for the host platform,
 * so a request handler can be held or made to fail while the event loop is watched. Scripts report
 * fatal failures by throwing through require(), which run() turns into a test failure.
 */
#include "tessovar/agent/agent_ws.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/scripted_server.h"
#include "support/env_fixtures.h"
#include "support/test_certificates.h"
#include "tessovar/agent/agent_tls.h"
#include "tessovar/core/agent_core.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/protocol.h"

namespace tessovar::agent {
namespace {

namespace tt = tessovar::testing;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::awaitable;
using core::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exact message for a URL refused on scheme or host grounds. Tests compare against it to tell
// these refusals apart from parse errors.
constexpr std::string_view TRANSPORT_MESSAGE =
    "agent transport requires wss://; ws:// is allowed only for explicit loopback development";

const tt::TestCertificates& certificates() {
  // A function-local static, built on the first call and reused afterwards, so every default
  // harness serves and trusts the same CA.
  static const tt::TestCertificates made = tt::make_test_certificates();
  return made;
}

// A fatal failure inside a coroutine script: gtest's ASSERT macros cannot co_return.
void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("requirement failed: " + what);
}

using tt::TempDir;

std::filesystem::path write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

struct Device {
  std::string node_id = "node_0123456789abcdef0123456789abcdef";
  std::string token = "device-secret-for-tests";
  // Each Device generates its own key pair, so each Harness signs with fresh keys. The node id and
  // token are fixed test values.
  core::DeviceKeyPair keys = core::generate_device_keypair();
};

// Builds a nonce of exactly `length` characters by repeating a seed that carries a call counter,
// so successive nonces differ. For example, a first call with length 20 repeats "nonce-1-" (8
// characters) three times, giving 24, and cuts to 20.
std::string make_nonce(std::size_t length = 43) {
  std::string nonce;
  static unsigned counter = 0;
  std::string seed = "nonce-" + std::to_string(++counter) + "-";
  while (nonce.size() < length) nonce += seed;
  return nonce.substr(0, length);
}

// Message builders. Coroutine bodies use these rather than braced JSON literals, whose
// initializer lists g++ 12 mishandles inside coroutines.
Json challenge(const Json& nonce) {
  Json message{{"type", "auth_challenge"}};
  // A null nonce leaves the member out, which lets a test send a challenge with no nonce at all.
  if (!nonce.is_null()) message["nonce"] = nonce;
  return message;
}

Json auth_ok(const Json& version = nullptr) {
  Json message{{"type", "auth_ok"}};
  // Without a version, the auth_ok carries only its type: the form a version 2 agent accepts.
  if (!version.is_null()) message["version"] = version;
  return message;
}

// Keys in the Json object's iteration order. The version 3 test compares them with a fixed order.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

Json request(std::string_view id, std::string_view method = "system_info", Json params = {}) {
  Json message = Json::object();
  message["protocol"] = 1;
  message["type"] = "request";
  message["request_id"] = id;
  message["method"] = method;
  // A null params (the default) becomes an empty object, so every request carries a params object.
  message["params"] = params.is_null() ? Json::object() : std::move(params);
  return message;
}

// The real platform, except that the host name query (which every system_info request
// makes) can be held at a gate or made to fail: a request handler that runs as long as the
// test wants, or raises an error that the dispatcher does not map.
class GatedPlatform final : public core::Platform {
 public:
  // kPass answers at once, kHold blocks hostname() until the mode changes, and kFail throws a
  // RuntimeError.
  enum class Mode { kPass, kHold, kFail };

  // The one instance, reset. It is never destroyed: a pool thread may still be on its way
  // out of hostname() when a test ends.
  static GatedPlatform& fresh() {
    static GatedPlatform* instance = new GatedPlatform();
    // The reset is done under the lock, since a pool thread from an earlier test may still touch
    // the state.
    std::lock_guard lock(instance->mutex_);
    instance->mode_ = Mode::kPass;
    instance->held_ = 0;
    instance->finished_ = 0;
    return *instance;
  }

  // Every fact except the host name comes unchanged from the native platform.
  core::PlatformClass platform_class() const override { return real().platform_class(); }
  std::string system_name() const override { return real().system_name(); }
  std::string release() const override { return real().release(); }
  std::string machine() const override { return real().machine(); }
  long effective_uid() const override { return real().effective_uid(); }
  std::optional<std::string> user_name(long uid) const override { return real().user_name(uid); }
  std::optional<bool> is_user_an_admin() const override { return real().is_user_an_admin(); }
  std::string home_directory() const override { return real().home_directory(); }

  std::string hostname() const override {
    std::unique_lock lock(mutex_);
    if (mode_ == Mode::kFail) throw core::RuntimeError("host facts unavailable");
    if (mode_ == Mode::kHold) {
      // Counting the entry lets until_held see that a handler has arrived. The wait then releases
      // the mutex until set_mode leaves kHold.
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return mode_ != Mode::kHold; });
      // Counted only after leaving the gate, so wait_finished can tell when every held call has
      // come out.
      ++finished_;
    }
    // A fixed name lets a test recognise a response that was produced through the gate.
    return "gated-host";
  }

  void set_mode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    changed_.notify_all();
  }
  // Tests also call this after run() returns, so no handler stays blocked when a script failed
  // before opening the gate.
  void release() { set_mode(Mode::kPass); }
  int held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // Waits (bounded) until every held call has come out of the gate.
  bool wait_finished() const {
    std::unique_lock lock(mutex_);
    // Returns false if a held call is still inside after ten seconds. Returns true at once when
    // nothing was held, since both counts are zero.
    return changed_.wait_for(lock, 10s, [this] { return finished_ == held_; });
  }

 private:
  static const core::Platform& real() { return core::native_platform(); }

  // The mutex, the condition variable and the counters are mutable so that the const hostname()
  // and the readers can lock and count.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Mode mode_ = Mode::kPass;
  mutable int held_ = 0;
  mutable int finished_ = 0;
};

// Polls (bounded) until the handler sits at the gate.
awaitable<void> until_held(const GatedPlatform& gate) {
  // Up to 1000 polls of 10 ms each, about ten seconds, before require fails the script.
  for (int i = 0; i < 1000 && gate.held() == 0; ++i) co_await tt::sleep_for(10ms);
  require(gate.held() > 0, "the handler at the gate");
}

// The agent under test and a scripted server on one io_context. Members are destroyed server
// first, then the io_context (with any handler still queued), then the cancellation signal
// that those handlers may refer to.
class Harness {
 public:
  // Serves `served` (plain ws when null); the agent trusts the CA in `trusted`, by default
  // the one that signed the served certificate.
  explicit Harness(const tt::TestCertificates* served = &certificates(),
                   std::optional<std::filesystem::path> trusted = std::nullopt)
      : server_(io_, served) {
    // With no trust path, the agent trusts the CA of whatever is served. For plain ws (served is
    // null), the default certificates' CA is used, so a TLS context still exists.
    if (!trusted)
      trusted = write_file(dir_.path() / "ca.pem", (served ? *served : certificates()).ca_pem);
    options.tls_context = std::make_shared<asio::ssl::context>(create_agent_ssl_context(trusted));
    // Generous timeouts, so only a test that shortens one of them sees it trip.
    options.open_timeout = 10s;
    options.auth_timeout = 10s;
    options.keepalive_interval = 10s;
    options.close_timeout = 1s;
  }

  tt::ScriptedServer& server() { return server_; }
  asio::io_context& io() { return io_; }

  awaitable<void> session(std::string private_key = {}, double heartbeat = 30.0) {
    // Runs a single session with no reconnects. An empty private key makes the agent use version
    // 2; a key makes it use version 3.
    return run_agent_session(core, server_.url(), device.token, std::move(private_key), heartbeat,
                             options);
  }

  void start(awaitable<void> task) {
    // Re-arms the timer to never expire, so outcome() wakes only when the completion handler
    // cancels it.
    finished_.expires_at(asio::steady_timer::time_point::max());
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error) {
                     done_ = true;
                     error_ = error;
                     // Cancelling the timer wakes any outcome() that is waiting on it.
                     finished_.cancel();
                   }));
  }

  bool agent_done() const { return done_; }
  // After this, tests expect outcome() to report operation_aborted.
  void cancel() { cancel_.emit(asio::cancellation_type::terminal); }

  // Waits until the agent task has ended; returns its error (null after a normal return).
  awaitable<std::exception_ptr> outcome() {
    while (!done_) co_await finished_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error_;
  }

  // Runs the script (and the agent beside it) until the script ends; a script that does not
  // end within the limit fails the test.
  void run(std::function<awaitable<void>()> script, Clock::duration limit = 30s) {
    bool finished = false;
    std::exception_ptr failure;
    // The handler captures locals by reference; it runs inside run_for below, before run()
    // returns.
    asio::co_spawn(io_, script(), [&](std::exception_ptr error) {
      finished = true;
      failure = error;
      // Stopping the io_context ends run_for at once, even while the agent task is still pending.
      io_.stop();
    });
    // Runs the agent task and the script together, and returns at the limit if the script never
    // ends.
    io_.run_for(limit);
    ASSERT_TRUE(finished) << "the test script did not finish in time";
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        // Only failures derived from std::exception are reported with their message.
        FAIL() << "script failed: " << error.what();
      }
    }
  }

  // The server's side of a successful handshake of the given version.
  awaitable<void> authenticate(tt::ServerPeer& peer, int version) {
    // Checks the answer as the agent should form it. Version 3 verifies the signature against the
    // device's public key; version 2 compares the proof computed from the node id, token and
    // nonce.
    const std::string nonce = make_nonce();
    co_await peer.send_json(challenge(nonce));
    std::optional<Json> answer = co_await peer.read_json();
    require(answer && answer->is_object(), "an auth_response");
    require((*answer)["type"] == "auth_response", "type auth_response");
    require((*answer)["node_id"] == device.node_id, "the node id in the answer");
    if (version == 3) {
      require(core::verify_device_challenge(device.keys.public_key, device.node_id, nonce,
                                            (*answer)["signature"].get<std::string>()),
              "a valid signature");
      // A version 3 agent needs auth_ok to carry version 3; version 2 takes an auth_ok without
      // one.
      co_await peer.send_json(auth_ok(3));
    } else {
      require((*answer)["proof"] == core::device_auth_proof(device.node_id, device.token, nonce),
              "a valid proof");
      co_await peer.send_json(auth_ok());
    }
  }

  // Accepts a connection, authenticates it and reads its hello.
  awaitable<std::unique_ptr<tt::ServerPeer>> accept_authenticated(int version) {
    std::unique_ptr<tt::ServerPeer> peer = co_await server_.accept();
    require(peer != nullptr, "a connection");
    co_await authenticate(*peer, version);
    // The hello is the first message after auth_ok, so reading it confirms that the session is
    // serving.
    std::optional<Json> hello = co_await peer->read_json();
    require(hello && (*hello)["type"] == "hello", "a hello after authentication");
    require((*hello)["node_id"] == device.node_id, "the node id in the hello");
    co_return peer;
  }

  // These members are public so tests can change the node id or options before start(). The core
  // must be rebuilt whenever the node id changes.
  Device device;
  std::shared_ptr<const core::AgentCore> core = std::make_shared<core::AgentCore>(device.node_id);
  TransportOptions options;

 private:
  TempDir dir_;
  asio::cancellation_signal cancel_;
  bool done_ = false;
  std::exception_ptr error_;
  asio::io_context io_;
  // Used only as a wake-up for outcome(), through cancel(); its expiry never matters.
  asio::steady_timer finished_{io_};
  tt::ScriptedServer server_;
};

// The message of an error, with a check of its kind.
template <typename Kind>
std::string message_of(std::exception_ptr error) {
  // Returns text instead of throwing, so a mismatch shows up as a failed string comparison. An
  // error of the wrong kind yields "unexpected kind ...", which tests search for.
  if (!error) return "(no error)";
  try {
    std::rethrow_exception(error);
  } catch (const Kind& expected) {
    return expected.what();
  } catch (const std::exception& other) {
    return std::string("unexpected kind ") + typeid(other).name() + ": " + other.what();
  }
}

// The text of an error for test messages; empty for none.
std::string describe(std::exception_ptr error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    // typeid's name is implementation-defined, so this text serves only for failure messages.
    return typeid(caught).name() + std::string(": ") + caught.what();
  }
}

// True only for a system_error whose code is operation_aborted, the error a cancelled task ends
// with. A null pointer and every other error give false.
bool is_cancellation(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& cancelled) {
    return cancelled.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// ---------------------------------------------------------------------------------------

TEST(TransportUrl, AcceptsAndRefusesByScheme) {
  struct Case {
    std::string url;
    bool allow_loopback;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://agents.example.com/agent", false, true},
      {"wss://agents.example.com", false, true},
      {"WSS://Agents.Example.COM:8443/agent?x=1", false, true},
      {"wss://10.0.0.1", true, true},
      {"wss://", false, false},
      {"wss://", true, false},
      {"https://agents.example.com/agent", true, false},
      {"ws://10.0.0.1/agent", true, false},
      {"ws://agents.example.com/agent", true, false},
      {"ws://localhost/agent", false, false},
      {"ws://localhost:8080/agent", true, true},
      {"ws://LOCALHOST/agent", true, true},
      {"WS://127.0.0.1/agent", true, true},
      {"ws://127.2.3.4/agent", true, true},
      {"ws://[::1]:9000/agent", true, true},
      {"ws://[::ffff:127.0.0.1]/agent", true, true},
      {"ws://127.1/agent", true, false},
      {"ws://127.0.0.01/agent", true, false},
      {"ws://128.0.0.1/agent", true, false},
      {"ws://[::2]/agent", true, false},
      {"ws://[::ffff:10.0.0.1]/agent", true, false},
      {"ws://localhost.example.com/agent", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (c.accepted) {
      // The validator returns the URL itself, with its case unchanged.
      EXPECT_EQ(validate_agent_transport_url(c.url, c.allow_loopback), c.url);
    } else {
      try {
        validate_agent_transport_url(c.url, c.allow_loopback);
        ADD_FAILURE() << "accepted";
      } catch (const core::InvalidArgument& error) {
        EXPECT_EQ(error.what(), TRANSPORT_MESSAGE);
      }
    }
  }
}

TEST(TransportUrl, UnreadableUrlsFailWithTheReadersMessage) {
  // A malformed URL, a port above 65535 and a non-numeric port all fail in parsing, with a message
  // other than the scheme refusal.
  for (const char* url : {"not a url", "wss://host:99999/agent", "wss://host:12x/agent"}) {
    SCOPED_TRACE(url);
    try {
      validate_agent_transport_url(url, true);
      ADD_FAILURE() << "accepted";
    } catch (const core::InvalidArgument& error) {
      EXPECT_NE(error.what(), TRANSPORT_MESSAGE);
    }
  }
}

TEST(AgentForever, StartChecksFailBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string token;
    std::string private_key;
    std::string message;
  };
  // probe only supplies a server URL to put in the table; each case swaps it for its own harness's
  // URL.
  Harness probe;
  const Case cases[] = {
      {probe.server().url(), "", "", "agent credential is required"},
      {"https://127.0.0.1/agent", "secret", "", std::string(TRANSPORT_MESSAGE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    // The empty token fails the credential check and the https URL fails the scheme check. A 0.01
    // s reconnect delay would retry quickly, so an empty connection queue afterwards shows that no
    // attempt was made at all.
    h.start(run_agent_forever(h.core, c.url == probe.server().url() ? h.server().url() : c.url,
                              c.token, c.private_key, 0.01, 30.0, false, h.options));
    h.run([&]() -> awaitable<void> {
      std::exception_ptr error = co_await h.outcome();
      EXPECT_EQ(message_of<core::InvalidArgument>(error), c.message);
      // Gives a stray connection attempt time to arrive before checking that there was none.
      co_await tt::sleep_for(50ms);
      EXPECT_FALSE(h.server().take_pending_connection());
    });
  }
}

// ---------------------------------------------------------------------------------------

TEST(AgentSession, Version2HandshakeThenHelloAndOrderlyEnd) {
  Harness h;
  // A node id with non-ASCII bytes checks that the header carries it and that the answer's JSON
  // escapes it.
  h.device.node_id =
      "node_\xc3\xbc"
      "0123456789abcdef";
  h.core = std::make_shared<core::AgentCore>(h.device.node_id);
  h.start(h.session());
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
    require(peer != nullptr, "a connection");
    EXPECT_EQ(peer->request().target(), "/agent");
    EXPECT_EQ(peer->request()[NODE_ID_HEADER], h.device.node_id);
    EXPECT_EQ(peer->request()[AUTH_VERSION_HEADER], "2");

    const std::string nonce = make_nonce(20);
    co_await peer->send_json(challenge(nonce));
    std::optional<std::string> answer = co_await peer->read();
    require(answer.has_value(), "an answer");
    // The exact text pins the member order (type, node_id, proof) and the escaped form of the node
    // id.
    EXPECT_EQ(*answer,
              "{\"type\":\"auth_response\",\"node_id\":\"node_\\u00fc0123456789abcdef\","
              "\"proof\":\"" +
                  core::device_auth_proof(h.device.node_id, h.device.token, nonce) + "\"}");
    // Version 2 accepts an auth_ok whatever its version says.
    co_await peer->send_json(auth_ok(7));

    std::optional<Json> hello = co_await peer->read_json();
    require(hello.has_value(), "a hello");
    EXPECT_EQ((*hello)["type"], "hello");
    EXPECT_EQ((*hello)["node_id"], h.device.node_id);
    EXPECT_EQ((*hello)["agent_version"], "0.2.2");

    co_await peer->close(websocket::close_code::normal);
    // An orderly close ends the session with no error.
    EXPECT_EQ(co_await h.outcome(), nullptr);
  });
}

TEST(AgentSession, Version3HandshakeWhenAPrivateKeyIsHeld) {
  const std::vector<std::string> expected_names = {"type", "node_id", "signature"};
  // The version in auth_ok may be a number or a numeric string.
  for (Json version : {Json(3), Json("3")}) {
    SCOPED_TRACE(version.dump());
    Harness h;
    h.start(h.session(h.device.keys.private_key));
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
      require(peer != nullptr, "a connection");
      EXPECT_EQ(peer->request()[AUTH_VERSION_HEADER], "3");
      // 256 characters, the longest nonce that is accepted.
      const std::string nonce = make_nonce(256);
      co_await peer->send_json(challenge(nonce));
      std::optional<Json> answer = co_await peer->read_json();
      require(answer.has_value(), "an answer");
      // A version 3 answer carries a signature and no proof.
      EXPECT_EQ(member_names(*answer), expected_names);
      EXPECT_TRUE(core::verify_device_challenge(h.device.keys.public_key, h.device.node_id, nonce,
                                                (*answer)["signature"].get<std::string>()));
      co_await peer->send_json(auth_ok(version));
      std::optional<Json> hello = co_await peer->read_json();
      require(hello.has_value(), "a hello");
      EXPECT_EQ((*hello)["type"], "hello");
      co_await peer->close(websocket::close_code::normal);
      EXPECT_EQ(co_await h.outcome(), nullptr);
    });
  }
}

// Every way in which the server's side of the handshake can fail the session.
TEST(AgentSession, HandshakeFailures) {
  enum class Kind { kRuntime, kInvalid, kPermission, kTimeout, kConnection };
  using Script = std::function<awaitable<void>(tt::ServerPeer&)>;
  // Script builders: each returns a server-side coroutine. The agent's answer to the challenge is
  // read and discarded before the result is sent.
  auto challenge_then_text = [](std::string result) -> Script {
    return [result](tt::ServerPeer& peer) -> awaitable<void> {
      co_await peer.send_json(challenge(make_nonce()));
      co_await peer.read();
      co_await peer.send_text(result);
    };
  };
  auto challenge_then = [](Json result) -> Script {
    return [result](tt::ServerPeer& peer) -> awaitable<void> {
      co_await peer.send_json(challenge(make_nonce()));
      co_await peer.read();
      co_await peer.send_json(result);
    };
  };
  auto first = [](std::string data, bool binary = false) -> Script {
    return [data, binary](tt::ServerPeer& peer) -> awaitable<void> {
      co_await peer.send(data, binary);
    };
  };
  auto challenge_with = [](Json nonce) -> Script {
    return [nonce](tt::ServerPeer& peer) -> awaitable<void> {
      co_await peer.send_json(challenge(nonce));
    };
  };
  struct Case {
    std::string name;
    int version;
    Script script;
    Kind kind;
    std::string message;  // empty: any message
  };
  const std::string bad_challenge = "Agent Server did not provide an authentication challenge";
  const std::string bad_nonce = "invalid Agent authentication nonce";
  // Nonces shorter than 20 or longer than 256 characters, or a number in place of a string, are
  // refused. A first message that is not an auth_challenge object counts as no challenge.
  const Case cases[] = {
      {"challenge not JSON", 2, first("not json"), Kind::kRuntime,
       "invalid Agent authentication challenge"},
      {"binary challenge not UTF-8", 2, first("\xff\xfe{}", true), Kind::kInvalid, ""},
      {"challenge is an array", 2, first("[1,2]"), Kind::kRuntime, bad_challenge},
      {"first message is a hello", 2, first(R"({"type":"hello","nonce":"x"})"), Kind::kRuntime,
       bad_challenge},
      {"nonce missing", 2, challenge_with(nullptr), Kind::kRuntime, bad_nonce},
      {"nonce of 19 characters", 2, challenge_with(make_nonce(19)), Kind::kRuntime, bad_nonce},
      {"nonce of 257 characters", 3, challenge_with(make_nonce(257)), Kind::kRuntime, bad_nonce},
      {"nonce as a short number", 2, challenge_with(12345), Kind::kRuntime, bad_nonce},
      {"result not JSON", 2, challenge_then_text("ok"), Kind::kRuntime,
       "invalid Agent authentication result"},
      {"version 2 refused", 2, challenge_then(Json{{"type", "auth_failed"}}), Kind::kPermission,
       "Agent Server rejected device proof"},
      {"version 3 without version", 3, challenge_then(Json{{"type", "auth_ok"}}), Kind::kPermission,
       "Agent Server rejected device signature"},
      {"version 3 with version 2", 3, challenge_then(Json{{"type", "auth_ok"}, {"version", 2}}),
       Kind::kPermission, "Agent Server rejected device signature"},
      {"version 3 with another type", 3,
       challenge_then(Json{{"type", "auth_denied"}, {"version", 3}}), Kind::kPermission,
       "Agent Server rejected device signature"},
      {"version 3 with unreadable version", 3,
       challenge_then(Json{{"type", "auth_ok"}, {"version", "three"}}), Kind::kInvalid, ""},
      {"no challenge in time", 2, [](tt::ServerPeer&) -> awaitable<void> { co_return; },
       Kind::kTimeout, ""},
      {"no result in time", 3,
       [](tt::ServerPeer& peer) -> awaitable<void> {
         co_await peer.send_json(challenge(make_nonce()));
         co_await peer.read();
       },
       Kind::kTimeout, ""},
      {"closed while waiting", 2,
       [](tt::ServerPeer& peer) -> awaitable<void> {
         // A close during the handshake surfaces as an OsError, not as an orderly end.
         co_await peer.close(websocket::close_code::normal);
       },
       Kind::kConnection, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Short enough that the timeout cases end quickly, yet long enough for the scripted exchanges.
    h.options.auth_timeout = 300ms;
    // Version 3 cases hold a private key, so the agent asks for signature authentication.
    h.start(h.session(c.version == 3 ? h.device.keys.private_key : ""));
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
      require(peer != nullptr, "a connection");
      co_await c.script(*peer);
      std::exception_ptr error = co_await h.outcome();
      std::string message;
      switch (c.kind) {
        case Kind::kRuntime:
          message = message_of<core::RuntimeError>(error);
          break;
        case Kind::kInvalid:
          message = message_of<core::InvalidArgument>(error);
          break;
        case Kind::kPermission:
          message = message_of<core::PermissionDenied>(error);
          break;
        case Kind::kTimeout:
          message = message_of<core::TimedOut>(error);
          break;
        case Kind::kConnection:
          message = message_of<core::OsError>(error);
          break;
      }
      // Checks the error's kind. With an empty expected message, any text of that kind passes.
      EXPECT_EQ(message.find("unexpected kind"), std::string::npos) << message;
      EXPECT_NE(message, "(no error)");
      if (!c.message.empty()) {
        EXPECT_EQ(message, c.message);
      }
      // The agent hangs up after any failure.
      while (co_await peer->read()) {
      }
    });
  }
}

TEST(AgentSession, AcceptsABinaryChallengeAndNonceBounds) {
  // 20 and 256 are the shortest and longest nonces accepted; HandshakeFailures shows 19 and 257
  // refused.
  for (std::size_t length : {20u, 256u}) {
    SCOPED_TRACE(length);
    Harness h;
    h.start(h.session());
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
      require(peer != nullptr, "a connection");
      const std::string nonce = make_nonce(length);
      // Sent as a binary frame; the agent reads it as JSON all the same.
      co_await peer->send(core::to_json_text(challenge(nonce)), true);
      std::optional<Json> answer = co_await peer->read_json();
      require(answer.has_value(), "an answer");
      EXPECT_EQ((*answer)["proof"],
                core::device_auth_proof(h.device.node_id, h.device.token, nonce));
      co_await peer->send(R"({"type":"auth_ok"})", true);
      std::optional<Json> hello = co_await peer->read_json();
      EXPECT_TRUE(hello && (*hello)["type"] == "hello");
      co_await peer->close(websocket::close_code::normal);
      EXPECT_EQ(co_await h.outcome(), nullptr);
    });
  }
}

TEST(AgentSession, PrivateKeyOfWrongLengthFailsTheHandshake) {
  Harness h;
  // A decoded key of 31 bytes is refused for its length while the agent answers the challenge.
  h.start(h.session(core::base64url_encode(std::string(31, 'k'))));
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
    require(peer != nullptr, "a connection");
    co_await peer->send_json(challenge(make_nonce()));
    EXPECT_EQ(message_of<core::InvalidArgument>(co_await h.outcome()),
              "invalid Ed25519 private key length");
  });
}

// ---------------------------------------------------------------------------------------

TEST(AgentSession, AnswersRequestsInOrderAndDecodesOnlyAfterAnswering) {
  Harness h;
  h.start(h.session());
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    // Both requests are sent before any response is read. Responses come back in sending order,
    // and an unknown method gets an error response instead of ending the session.
    co_await peer->send_json(request("r1"));
    co_await peer->send_json(request("r2", "no_such_method"));
    std::optional<Json> first = co_await peer->read_json();
    std::optional<Json> second = co_await peer->read_json();
    require(first && second, "two responses");
    EXPECT_EQ((*first)["request_id"], "r1");
    EXPECT_EQ((*first)["ok"], true);
    EXPECT_TRUE((*first)["result"].contains("hostname"));
    EXPECT_EQ((*second)["request_id"], "r2");
    EXPECT_EQ((*second)["ok"], false);
    EXPECT_EQ((*second)["error"]["code"], "METHOD_NOT_SUPPORTED");

    // A request followed at once by garbage: the request is still answered, then the
    // garbage ends the session.
    co_await peer->send_json(request("r3"));
    co_await peer->send_text("{garbage");
    std::optional<Json> third = co_await peer->read_json();
    require(third.has_value(), "a third response");
    EXPECT_EQ((*third)["request_id"], "r3");
    // The garbage is decoded only after r3 has been answered, so the failure follows the third
    // response.
    EXPECT_EQ(message_of<core::ProtocolError>(co_await h.outcome()), "invalid JSON message");
    // False: the agent has closed its side after the protocol error.
    EXPECT_FALSE(co_await peer->read());
  });
}

TEST(AgentSession, MessagesOtherThanRequestsEndTheSession) {
  // A heartbeat and a response coming from the server both end the session; only request messages
  // are served.
  for (Json message : {Json{{"protocol", 1}, {"type", "heartbeat"}, {"node_id", "server"}},
                       Json{{"protocol", 1},
                            {"type", "response"},
                            {"request_id", "x"},
                            {"ok", true},
                            {"result", Json::object()}}}) {
    SCOPED_TRACE(message.dump());
    Harness h;
    h.start(h.session());
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
      co_await peer->send_json(message);
      EXPECT_EQ(message_of<core::ProtocolError>(co_await h.outcome()),
                "agent accepts request messages only");
      EXPECT_FALSE(co_await peer->read());
    });
  }
}

TEST(AgentSession, CloseWithAnErrorStatusIsAFailure) {
  Harness h;
  h.start(h.session());
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    // The internal_error close code, unlike normal, makes the session end with an error that is
    // not a cancellation.
    co_await peer->close(websocket::close_code::internal_error);
    std::exception_ptr error = co_await h.outcome();
    EXPECT_NE(error, nullptr);
    EXPECT_FALSE(is_cancellation(error));
  });
}

TEST(AgentSession, HeartbeatsFollowTheHelloAtEachInterval) {
  Harness h;
  // A heartbeat every 0.05 s, so several intervals fit into the test.
  h.start(h.session({}, 0.05));
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
    require(peer != nullptr, "a connection");
    const std::string nonce = make_nonce();
    co_await peer->send_json(challenge(nonce));
    co_await peer->read();
    // Many heartbeat intervals pass before the result: nothing may be sent meanwhile.
    co_await tt::sleep_for(300ms);
    co_await peer->send_json(auth_ok());
    std::optional<Json> hello = co_await peer->read_json();
    require(hello.has_value(), "a message after authentication");
    EXPECT_EQ((*hello)["type"], "hello");
    for (int i = 0; i < 3; ++i) {
      std::optional<Json> heartbeat = co_await peer->read_json();
      require(heartbeat.has_value(), "a heartbeat");
      // Each heartbeat must equal the core's heartbeat message for this node id.
      EXPECT_EQ(*heartbeat, core::heartbeat_message(h.device.node_id));
    }
    co_await peer->close(websocket::close_code::normal);
    EXPECT_EQ(co_await h.outcome(), nullptr);
  });
}

TEST(AgentSession, SilentPeerTripsTheKeepalive) {
  Harness h;
  // A 100 ms keepalive lets unanswered Pings time the session out quickly.
  h.options.keepalive_interval = 100ms;
  h.start(h.session());
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    // The server reads nothing more, so the agent's Pings stay unanswered.
    EXPECT_EQ(message_of<core::TimedOut>(co_await h.outcome()).find("unexpected"),
              std::string::npos);
  });
}

TEST(AgentSession, AnsweredPingsKeepAQuietConnectionAlive) {
  Harness h;
  h.options.keepalive_interval = 300ms;
  h.start(h.session());
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    // A pending read answers Pings; several keepalive periods pass without a message.
    asio::steady_timer later(co_await asio::this_coro::executor, 2s);
    // After 2 s (several 300 ms periods) the agent must still be running. The server then closes
    // normally from a separate coroutine, since this one is waiting in read.
    later.async_wait([&](boost::system::error_code) {
      EXPECT_FALSE(h.agent_done());
      asio::co_spawn(h.io(), peer->close(websocket::close_code::normal), asio::detached);
    });
    // The read answers Pings while it is pending, and ends false when the close completes.
    EXPECT_FALSE(co_await peer->read());
    // Empty text means the agent ended without an error.
    EXPECT_EQ(describe(co_await h.outcome()), "");
  });
}

// While a handler runs, the event loop keeps answering the server's Pongs (the keepalive
// would otherwise trip) and keeps sending heartbeats.
TEST(AgentSession, LongHandlerKeepsKeepaliveAndHeartbeats) {
  // Installs the gate as the platform for this test's scope; fresh() clears any state left by
  // earlier tests.
  GatedPlatform& gate = GatedPlatform::fresh();
  core::ScopedPlatform installed(gate);
  Harness h;
  h.options.keepalive_interval = 300ms;
  h.start(h.session({}, 0.05));
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    // Set before the request is sent, so the handler's hostname() call blocks.
    gate.set_mode(GatedPlatform::Mode::kHold);
    co_await peer->send_json(request("slow"));
    co_await until_held(gate);
    // Several keepalive periods pass with the handler held; the server keeps reading.
    const Clock::time_point held_since = Clock::now();
    int heartbeats = 0;
    // For 1.5 s (five keepalive periods), only heartbeats may arrive. At 0.05 s intervals, three
    // is a lenient floor.
    while (Clock::now() - held_since < 1500ms) {
      std::optional<Json> message = co_await peer->read_json();
      require(message.has_value(), "the connection alive while the handler runs");
      require((*message)["type"] == "heartbeat", "only heartbeats while the handler runs");
      ++heartbeats;
    }
    EXPECT_GE(heartbeats, 3);
    gate.release();
    std::optional<Json> response;
    // Skips heartbeats queued ahead of the response, up to 100 messages.
    for (int i = 0; i < 100; ++i) {
      response = co_await peer->read_json();
      if (!response || (*response)["type"] == "response") break;
    }
    require(response.has_value(), "the response after the handler");
    EXPECT_EQ((*response)["request_id"], "slow");
    EXPECT_EQ((*response)["result"]["hostname"], "gated-host");
    EXPECT_FALSE(h.agent_done());
    co_await peer->close(websocket::close_code::normal);
    EXPECT_EQ(describe(co_await h.outcome()), "");
  });
  // Opens the gate even when the script failed before releasing it, so no pool thread stays
  // blocked.
  gate.release();
}

TEST(AgentSession, ErrorEscapingTheDispatcherEndsTheSession) {
  GatedPlatform& gate = GatedPlatform::fresh();
  core::ScopedPlatform installed(gate);
  Harness h;
  h.start(h.session());
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    // kFail makes hostname() throw a RuntimeError that the dispatcher does not turn into an error
    // response.
    gate.set_mode(GatedPlatform::Mode::kFail);
    co_await peer->send_json(request("fails"));
    EXPECT_EQ(message_of<core::RuntimeError>(co_await h.outcome()), "host facts unavailable");
    EXPECT_FALSE(co_await peer->read());
  });
  gate.release();
}

TEST(AgentSession, MessageSizeLimit) {
  const Json padding = {{"pad", ""}};
  Harness h;
  // Runs forever with a 0.3 s reconnect delay, so the end of the session is followed by a
  // reconnect.
  h.start(
      run_agent_forever(h.core, h.server().url(), h.device.token, "", 0.3, 30.0, false, h.options));
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);

    // Exactly at the limit: answered.
    Json largest = request("largest", "system_info", padding);
    // Measures the message with an empty pad, then fills the pad so the text is exactly
    // MAX_MESSAGE_BYTES long. Each x adds one byte: for example, if the frame is 100 bytes, the
    // pad gets MAX_MESSAGE_BYTES - 100 of them.
    const std::size_t frame = core::to_json_text(largest).size();
    largest["params"]["pad"] = std::string(MAX_MESSAGE_BYTES - frame, 'x');
    require(core::to_json_text(largest).size() == MAX_MESSAGE_BYTES, "a message of 2 MiB");
    co_await peer->send_json(largest);
    std::optional<Json> response = co_await peer->read_json();
    require(response.has_value(), "a response to the largest message");
    EXPECT_EQ((*response)["request_id"], "largest");

    // One byte more ends the session.
    co_await peer->send_text(std::string(MAX_MESSAGE_BYTES + 1, ' '));
    EXPECT_FALSE(co_await peer->read());
    EXPECT_EQ(peer->reason().code, websocket::close_code::too_big);
    const Clock::time_point ended = Clock::now();

    // The agent comes back after the delay, authenticates again and says hello again.
    std::unique_ptr<tt::ServerPeer> again = co_await h.accept_authenticated(2);
    // At least 250 ms, leaving some slack below the 0.3 s delay.
    EXPECT_GE(Clock::now() - ended, 250ms);
    h.cancel();
    // The reconnect loop ends only by cancellation.
    EXPECT_TRUE(is_cancellation(co_await h.outcome()));
  });
}

TEST(AgentForever, DroppedConnectionWaitsOrderlyCloseDoesNot) {
  {
    SCOPED_TRACE("dropped");
    Harness h;
    h.start(run_agent_forever(h.core, h.server().url(), h.device.token, "", 0.5, 30.0, false,
                              h.options));
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
      // A drop without a close frame counts as a failure, so the next attempt waits the 0.5 s
      // delay (checked with 100 ms of slack).
      peer->drop();
      const Clock::time_point dropped = Clock::now();
      std::unique_ptr<tt::ServerPeer> again = co_await h.accept_authenticated(2);
      EXPECT_GE(Clock::now() - dropped, 400ms);
      h.cancel();
      EXPECT_TRUE(is_cancellation(co_await h.outcome()));
    });
  }
  {
    SCOPED_TRACE("closed in order");
    Harness h;
    // A delay far longer than the test may take: the next attempt must not wait for it.
    h.start(run_agent_forever(h.core, h.server().url(), h.device.token, "", 3600.0, 30.0, false,
                              h.options));
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
      co_await peer->close(websocket::close_code::normal);
      // That the agent comes back at all shows an orderly close reconnects at once.
      std::unique_ptr<tt::ServerPeer> again = co_await h.accept_authenticated(2);
      h.cancel();
      EXPECT_TRUE(is_cancellation(co_await h.outcome()));
    });
  }
}

TEST(AgentForever, PlainWebSocketToLoopbackWhenAllowed) {
  // With no served certificates, the server speaks plain ws on loopback, which allow_loopback set
  // to true permits.
  Harness h(nullptr);
  h.start(run_agent_forever(h.core, h.server().url(), h.device.token, "", 3600.0, 30.0, true,
                            h.options));
  h.run([&]() -> awaitable<void> {
    std::unique_ptr<tt::ServerPeer> peer = co_await h.accept_authenticated(2);
    co_await peer->send_json(request("plain"));
    std::optional<Json> response = co_await peer->read_json();
    EXPECT_TRUE(response && (*response)["request_id"] == "plain");
    h.cancel();
    EXPECT_TRUE(is_cancellation(co_await h.outcome()));
  });
}

// ---------------------------------------------------------------------------------------

TEST(AgentSession, OpeningFailures) {
  {
    SCOPED_TRACE("untrusted certificate");
    TempDir dir;
    // Trusts a CA generated separately from the one that signed the served certificate, so
    // verification fails.
    Harness h(&certificates(),
              write_file(dir.path() / "other.pem", tt::make_test_certificates().ca_pem));
    h.start(h.session());
    h.run([&]() -> awaitable<void> {
      // accept gives null because the TLS handshake fails before the WebSocket opens.
      EXPECT_EQ(co_await h.server().accept(), nullptr);
      std::exception_ptr error = co_await h.outcome();
      EXPECT_NE(message_of<core::RuntimeError>(error).find("TLS"), std::string::npos);
    });
  }
  {
    SCOPED_TRACE("platform trust alone");
    Harness h;
    // Without the test CA only platform trust remains, and it does not cover the test certificate.
    h.options.tls_context =
        std::make_shared<asio::ssl::context>(create_agent_ssl_context(std::nullopt));
    h.start(h.session());
    h.run([&]() -> awaitable<void> {
      EXPECT_EQ(co_await h.server().accept(), nullptr);
      EXPECT_NE(co_await h.outcome(), nullptr);
    });
  }
  {
    SCOPED_TRACE("certificate checked against a host name");
    Harness h;
    // Names the server by host name, so the certificate is checked against that name and must
    // match it.
    h.start(run_agent_session(h.core, h.server().url("localhost"), h.device.token, "", 30.0,
                              h.options));
    h.run([&]() -> awaitable<void> {
      std::unique_ptr<tt::ServerPeer> peer = co_await h.server().accept();
      require(peer != nullptr, "a connection to localhost");
      co_await peer->close(websocket::close_code::normal);
      // The outcome is not checked; reaching accept is the point of this case.
      co_await h.outcome();
    });
  }
  {
    SCOPED_TRACE("certificate for another host");
    // Certificates issued for another DNS name must fail the host name check.
    static const tt::TestCertificates elsewhere =
        tt::make_test_certificates({"DNS:elsewhere.example"});
    Harness h(&elsewhere);
    h.start(h.session());
    h.run([&]() -> awaitable<void> {
      EXPECT_EQ(co_await h.server().accept(), nullptr);
      EXPECT_NE(message_of<core::RuntimeError>(co_await h.outcome()).find("TLS"),
                std::string::npos);
    });
  }
  {
    SCOPED_TRACE("no opening in time");
    Harness h;
    h.options.open_timeout = 200ms;
    h.start(h.session());
    h.run([&]() -> awaitable<void> {
      // Accepting TCP but never answering the WebSocket upgrade keeps the agent opening until the
      // 200 ms open timeout.
      asio::ip::tcp::socket held = co_await h.server().accept_tcp();
      EXPECT_EQ(message_of<core::TimedOut>(co_await h.outcome()).find("unexpected"),
                std::string::npos);
    });
  }
  {
    SCOPED_TRACE("connection refused");
    Harness h;
    // Binds a port and then closes it, so the URL points at a loopback port with no listener.
    asio::ip::tcp::acceptor closed(h.io(), {asio::ip::make_address("127.0.0.1"), 0});
    const std::string url = "wss://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
    closed.close();
    h.start(run_agent_session(h.core, url, h.device.token, "", 30.0, h.options));
    h.run([&]() -> awaitable<void> {
      EXPECT_EQ(message_of<core::ConnectionRefused>(co_await h.outcome()).find("unexpected"),
                std::string::npos);
    });
  }
}

// Cancellation ends the task at whatever it waits for, and the connection goes down with it.
TEST(AgentForever, CancellationAtEachStage) {
  enum class Stage { kOpening, kChallenge, kResult, kServing, kHandler, kReconnectDelay };
  for (Stage stage : {Stage::kOpening, Stage::kChallenge, Stage::kResult, Stage::kServing,
                      Stage::kHandler, Stage::kReconnectDelay}) {
    SCOPED_TRACE(static_cast<int>(stage));
    GatedPlatform& gate = GatedPlatform::fresh();
    core::ScopedPlatform installed(gate);
    Harness h;
    // Hour-long timeouts, delays and heartbeat, so nothing but the cancel can end any stage.
    h.options.open_timeout = 60s;
    h.options.auth_timeout = 60s;
    h.options.keepalive_interval = 60s;
    h.start(run_agent_forever(h.core, h.server().url(), h.device.token, "", 3600.0, 3600.0, false,
                              h.options));
    h.run([&]() -> awaitable<void> {
      if (stage == Stage::kOpening) {
        asio::ip::tcp::socket held = co_await h.server().accept_tcp();
        h.cancel();
        EXPECT_TRUE(is_cancellation(co_await h.outcome()));
        char byte;
        // Reading from the half-open socket returns an error once the agent has hung up.
        auto [ec, n] = co_await held.async_read_some(asio::buffer(&byte, 1),
                                                     asio::as_tuple(asio::use_awaitable));
        (void)n;
        EXPECT_TRUE(ec);  // the agent hung up (or reset) the half-open connection
        co_return;
      }
      std::unique_ptr<tt::ServerPeer> peer;
      if (stage == Stage::kChallenge) {
        peer = co_await h.server().accept();
      } else if (stage == Stage::kResult) {
        peer = co_await h.server().accept();
        co_await peer->send_json(challenge(make_nonce()));
        co_await peer->read();
      } else {
        peer = co_await h.accept_authenticated(2);
      }
      require(peer != nullptr, "a connection");
      if (stage == Stage::kReconnectDelay) {
        // Dropping sends the agent into its hour-long reconnect delay; the sleep lets it get
        // there.
        peer->drop();
        co_await tt::sleep_for(100ms);
      }
      if (stage == Stage::kHandler) {
        // Holds the handler at the gate, so the cancel arrives while a request is being handled.
        gate.set_mode(GatedPlatform::Mode::kHold);
        co_await peer->send_json(request("held"));
        co_await until_held(gate);
      }
      h.cancel();
      EXPECT_TRUE(is_cancellation(co_await h.outcome()));
      // The cancelled session sends nothing more, not even the held handler's response.
      gate.release();
      // No response arrives even though the gate is now open, and the read ends false.
      EXPECT_FALSE(co_await peer->read());
    });
    // The handler was not interrupted: it ran to its end.
    EXPECT_TRUE(gate.wait_finished());
  }
}

}  // namespace
}  // namespace tessovar::agent
