#pragma once

// The agent's outbound session with its administration server: a WebSocket connection (TLS
// in normal use), the challenge-response handshake, a hello, heartbeats, and one request at a
// time handed to the request dispatcher; and the loop that reconnects for ever.
//
// Everything here runs as coroutines on one io_context thread; the dispatcher's handle() and
// hello() run on a worker pool. Cancelling the awaiting task (terminal cancellation) reaches
// whatever the session awaits and surfaces as boost::system::system_error with
// boost::asio::error::operation_aborted; every other failure is a core error kind.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class thread_pool;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace tessovar::core {
class AgentCore;
}

namespace tessovar::agent {

using Duration = std::chrono::steady_clock::duration;

inline constexpr double DEFAULT_RECONNECT_SECONDS = 3.0;
inline constexpr double DEFAULT_HEARTBEAT_SECONDS = 20.0;
// Largest incoming message; a larger one fails the session.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 2097152;

inline constexpr std::string_view NODE_ID_HEADER = "X-Tessovar-Node-ID";
inline constexpr std::string_view AUTH_VERSION_HEADER = "X-Tessovar-Auth-Version";

// Fixed settings of the transport. Callers keep the defaults; tests shorten the intervals.
struct TransportOptions {
  // Whole opening: name resolution, TCP connection, TLS and the WebSocket upgrade.
  Duration open_timeout = std::chrono::seconds(15);
  // Each of the two waits of the authentication handshake.
  Duration auth_timeout = std::chrono::seconds(15);
  // A Ping goes out after this long without incoming data; the connection is dead when
  // nothing (the Pong included) arrives within the same time after it.
  Duration keepalive_interval = std::chrono::seconds(20);
  // Limit of the closing handshake when the agent ends a session itself.
  Duration close_timeout = std::chrono::seconds(5);
  // TLS context for wss; null means create_agent_ssl_context() for each session.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
  // Pool that runs the dispatcher; null means a pool shared by the process.
  boost::asio::thread_pool* worker_pool = nullptr;
};

// Returns the URL unchanged when its scheme is wss (any case) and it names a host, or when it
// is ws, `allow_insecure_loopback` is set and the host is a loopback host. Otherwise throws
// InvalidArgument "agent transport requires wss://; ws:// is allowed only for explicit
// loopback development"; a URL that cannot be read (a port out of range included) throws
// InvalidArgument with the reader's own description.
std::string validate_agent_transport_url(std::string_view server_url, bool allow_insecure_loopback);

// One whole WebSocket message as received.
struct WsMessage {
  std::string data;
  bool binary = false;
};

// An open WebSocket connection. Owned by one session and used only on its io_context thread.
class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // The next whole message; nullopt when the peer completed an orderly close (status 1000,
  // 1001 or none). At most one read at a time. Throws when the connection fails.
  virtual boost::asio::awaitable<std::optional<WsMessage>> read() = 0;

  // Sends one text message. Concurrent senders are served one after another in arrival
  // order, so messages never interleave. Throws when the send fails.
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;

  // Ends the connection: a closing handshake (status 1000) when it is still open, bounded by
  // `timeout`, then the socket is closed. Never throws for a failed close.
  virtual boost::asio::awaitable<void> close(Duration timeout) = 0;

  // Closes the socket at once, without a closing handshake.
  virtual void abort() noexcept = 0;
};

// The authentication handshake, version 2 (HMAC proof over the device secret) and version 3
// (Ed25519 signature). Each waits at most `timeout` for the challenge and again for the
// result. Throws TimedOut, RuntimeError for a malformed challenge or result, PermissionDenied
// "Agent Server rejected device proof" / "... device signature" for a refusal, and the
// key and proof errors unchanged.
boost::asio::awaitable<void> authenticate_session_v2(WsConnection& connection, std::string node_id,
                                                     std::string token,
                                                     Duration timeout = std::chrono::seconds(15));
boost::asio::awaitable<void> authenticate_session_v3(WsConnection& connection, std::string node_id,
                                                     std::string private_key,
                                                     Duration timeout = std::chrono::seconds(15));

// Runs one session: opens the connection, authenticates (version 3 when `private_key` is not
// empty, else version 2 with `token`), sends the hello, then answers requests one at a time
// while heartbeats go out every `heartbeat_seconds`. Returns when the server closed the
// connection in an orderly way; throws the error that ended the session otherwise.
// The dispatcher is shared with the worker pool, where a handler may outlive a cancelled
// session.
boost::asio::awaitable<void> run_agent_session(std::shared_ptr<const core::AgentCore> core,
                                               std::string server_url, std::string token,
                                               std::string private_key = {},
                                               double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS,
                                               TransportOptions options = {});

// Checks the URL and that a credential is held (InvalidArgument "agent credential is
// required"), then runs sessions for ever: at once after an orderly end, after
// `reconnect_seconds` after any failure. Ends only by those checks or by cancellation.
boost::asio::awaitable<void> run_agent_forever(std::shared_ptr<const core::AgentCore> core,
                                               std::string server_url, std::string token,
                                               std::string private_key = {},
                                               double reconnect_seconds = DEFAULT_RECONNECT_SECONDS,
                                               double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS,
                                               bool allow_insecure_loopback = false,
                                               TransportOptions options = {});

}  // namespace tessovar::agent
