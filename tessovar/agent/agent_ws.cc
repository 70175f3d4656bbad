/*
 * Runs the agent's WebSocket session with its server: it parses and checks the server URL, opens a
 * plain or TLS connection through Beast under one opening time limit, answers the server's nonce
 * challenge to authenticate the device, then serves requests until the connection ends.
 * run_agent_forever checks the URL and credentials once, then repeats run_agent_session, waiting
 * reconnect_seconds after a failed session. Within a session, serve runs three coroutines on one
 * executor. read_ahead fills a bounded channel, answer_requests takes each message from it,
 * handles it on a thread pool and writes the response, and send_heartbeats writes on a timer. Both
 * writers go through the connection's SendLock. Blocking work, such as name lookup and AgentCore
 * calls, goes through run_on_pool so that the event loop never waits on it.
 */
#include "tessovar/agent/agent_ws.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "tessovar/agent/agent_tls.h"
#include "tessovar/agent/loopback.h"
#include "tessovar/core/agent_core.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/protocol.h"
#include "tessovar/core/text.h"

// Coroutine code here names every lambda and braced aggregate before it reaches a co_await
// expression: g++ 12 destroys such temporaries twice when they are built inside one.

namespace tessovar::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;
using core::Json;

constexpr std::string_view TRANSPORT_URL_MESSAGE =
    "agent transport requires wss://; ws:// is allowed only for explicit loopback development";
constexpr std::string_view USER_AGENT = "tessovar-agent/0.2.2";
// Messages read ahead of the one being answered, so that the reader keeps taking Pongs while
// a handler runs. When the server pipelines more than this, reading pauses.
constexpr std::size_t READ_AHEAD_MESSAGES = 16;

// ---------------------------------------------------------------------------------------
// Small helpers

Duration seconds_to_duration(double seconds) {
  // Infinite, NaN, zero and negative inputs all give zero, so an unusable setting turns into "no
  // wait" rather than an error.
  if (!std::isfinite(seconds) || seconds <= 0) return Duration::zero();
  // Caps the value before conversion so that a huge value such as 1e12 cannot overflow Duration;
  // it becomes one year instead.
  constexpr double ONE_YEAR = 365.0 * 24 * 3600;
  // duration_cast truncates toward zero, so 1.5 becomes exactly 1.5 s and any fraction finer than
  // Duration's tick is dropped.
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(std::min(seconds, ONE_YEAR)));
}

asio::thread_pool& shared_worker_pool() {
  // A function-local static is built once on first use, and C++ makes that first use thread-safe.
  // It has two threads and serves every session whose options carry no worker_pool.
  static asio::thread_pool pool(2);
  return pool;
}

// Turns a failed network operation into the system's error kinds. Cancellation stays a
// system_error(operation_aborted), as Asio reports it.
[[noreturn]] void throw_transport_error(const error_code& ec, std::string_view what) {
  const std::string message = std::string(what) + ": " + ec.message();
  // Checked first, so cancellation is never reported as one of the core error kinds and callers
  // can still recognise it as operation_aborted.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    throw core::TimedOut(ETIMEDOUT, message);
  }
  if (ec == asio::error::connection_refused) throw core::ConnectionRefused(ECONNREFUSED, message);
  // End of stream, a truncated TLS close and a closed WebSocket all count as the peer dropping the
  // connection.
  if (ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated ||
      ec == websocket::error::closed) {
    throw core::ConnectionReset(ECONNRESET, message);
  }
  // Remaining OS-level errors keep their errno value and go to core::throw_os_error_message;
  // errors that reach the next line become RuntimeError.
  if (ec.category() == boost::system::system_category()) {
    core::throw_os_error_message(ec.value(), message);
  }
  throw core::RuntimeError(message);
}

// Awaits `operation` for at most `limit`; throws TimedOut with `what` when the limit passes
// first. The losing branch is cancelled and awaited.
template <typename T>
awaitable<T> within(awaitable<T> operation, Duration limit, std::string what) {
  auto executor = co_await asio::this_coro::executor;
  // The timer is a local of this frame, so it is cancelled and destroyed with the coroutine once
  // the group has finished.
  asio::steady_timer timer(executor, limit);
  if constexpr (std::is_void_v<T>) {
    auto [order, operation_error, timer_error] =
        co_await make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::deferred);
    // order[0] is the index of the branch that finished first. When the operation wins, the timer
    // is cancelled and timer_error is operation_aborted. Example: with a 5 s limit and a read that
    // completes after 2 s, order is {0, 1} and the value is returned. When the timer fires first,
    // the operation is cancelled and TimedOut is thrown.
    if (order[0] == 1 && !timer_error) throw core::TimedOut(ETIMEDOUT, what);
    // Runs when the timer finished with an error, that is, when the group itself was cancelled
    // from outside. The operation's own error, usually its cancellation, is passed on unchanged.
    if (operation_error) std::rethrow_exception(operation_error);
    co_return;
  } else {
    // For a non-void operation, co_spawn with deferred completes with (exception_ptr, T), hence
    // the extra value slot.
    auto [order, operation_error, value, timer_error] =
        co_await make_parallel_group(asio::co_spawn(executor, std::move(operation), asio::deferred),
                                     timer.async_wait(asio::deferred))
            .async_wait(wait_for_one(), asio::deferred);
    if (order[0] == 1 && !timer_error) throw core::TimedOut(ETIMEDOUT, what);
    if (operation_error) std::rethrow_exception(operation_error);
    co_return std::move(value);
  }
}

// Waits until cancelled.
awaitable<void> park() {
  // A deadline of time_point::max never arrives, so only cancellation ends the wait, and
  // use_awaitable turns that into a thrown operation_aborted.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(use_awaitable);
}

awaitable<bool> is_cancelled() {
  // Any cancellation type (terminal, partial or total) counts as cancelled.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs blocking `work` on the pool and awaits its result from the event loop. Cancelling the
// await ends it at once; the work itself runs to its end and its result is dropped. The work
// must own everything it touches.
template <typename Work>
awaitable<std::invoke_result_t<Work&>> run_on_pool(asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  // Filled on a pool thread and read on the event loop only after the channel signal, which orders
  // the two accesses.
  struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
  };
  using Done = asio::experimental::concurrent_channel<void(error_code)>;
  // A concurrent_channel because try_send comes from a pool thread. Its capacity of 1 lets that
  // send succeed even when no receiver is waiting any more.
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  // The channel and the outcome are shared with the posted job, so both outlive a cancelled
  // awaiter until the work finishes.
  auto outcome = std::make_shared<Outcome>();
  asio::post(pool, [done, outcome, work = std::move(work)]() mutable {
    try {
      // Result must be move-constructible. An exception leaves value empty and is recorded
      // instead.
      outcome->value.emplace(work());
    } catch (...) {
      outcome->error = std::current_exception();
    }
    // Signals after the outcome has been written in either case, so the awaiter always finds a
    // value or an error.
    done->try_send(error_code{});
  });
  // Cancelling here throws operation_aborted right away, and the pool job still completes against
  // its own shared copies.
  co_await done->async_receive(use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->value);
}

// Asynchronous mutual exclusion for coroutines on one executor: a channel whose single slot
// is the lock. Waiters are served in arrival order.
class SendLock {
 public:
  // The channel is not thread-safe, so every lock and unlock must run on this executor.
  explicit SendLock(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  // Sending into the single buffer slot takes the lock. A second sender waits until unlock empties
  // the slot.
  awaitable<void> lock() { co_await slot_.async_send(error_code{}, use_awaitable); }
  void unlock() {
    // Removes the buffered item so that the next queued sender can complete. It must be called
    // exactly once for each completed lock().
    slot_.try_receive([](error_code) {});
  }

 private:
  asio::experimental::channel<void(error_code)> slot_;
};

// ---------------------------------------------------------------------------------------
// The URL of the server

struct ServerAddress {
  // Only read_server_url writes these fields, and it throws before returning a partial address.
  bool secure = true;
  std::string host;          // without IPv6 brackets
  std::string written_host;  // as written in the URL
  std::string port;          // decimal
  std::string host_header;   // host and port as written in the URL
  std::string target;        // path and query, "/" when empty
};

ServerAddress read_server_url(std::string_view server_url) {
  auto parsed = boost::urls::parse_uri(server_url);
  if (!parsed) throw core::InvalidArgument("invalid agent server URL: " + parsed.error().message());
  const boost::urls::url_view url = *parsed;
  // After an authority the path is empty or begins with "/"; anything else means the
  // authority did not end where the reader stopped (as in "host:12x").
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
    // Such a URL is taken as a port error, because the port text is what made the authority end
    // early.
    throw core::InvalidArgument("invalid agent server URL port");
  }
  ServerAddress address;
  // Lower-casing the scheme lets "WSS" and "Ws" be accepted.
  const std::string scheme = core::to_lower(url.scheme());
  if (scheme == "wss") {
    address.secure = true;
  } else if (scheme == "ws") {
    address.secure = false;
  } else {
    throw core::InvalidArgument(std::string(TRANSPORT_URL_MESSAGE));
  }
  // host_address drops the IPv6 brackets, giving a name or literal that resolution and TLS checks
  // can use; written_host keeps the brackets for the loopback check.
  address.host = url.host_address();
  address.written_host = url.encoded_host();
  if (address.host.empty()) throw core::InvalidArgument(std::string(TRANSPORT_URL_MESSAGE));

  std::string_view port_text = url.port();
  if (port_text.empty()) {
    // A missing port, which also covers "host:", takes the scheme's default.
    address.port = address.secure ? "443" : "80";
  } else {
    unsigned value = 0;
    auto [end, status] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars takes no sign. Trailing text, 0 and anything above 65535 are rejected, so "65536"
    // and "80a" fail.
    if (status != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      throw core::InvalidArgument("invalid agent server URL port");
    }
    // Re-formatting removes leading zeros, so "0443" becomes "443".
    address.port = std::to_string(value);
  }
  // The Host header keeps the authority's own spelling, brackets and written port included.
  address.host_header = std::string(url.encoded_host_and_port());
  if (!port_text.empty() || address.host_header.ends_with(':')) {
    // "host:" names the default port; send the host alone.
    if (address.host_header.ends_with(':')) address.host_header.pop_back();
  }
  // encoded_target holds the path and query only; the fragment is never sent.
  address.target = std::string(url.encoded_target());
  // A target with only a query, such as "?x=1", becomes "/?x=1".
  if (address.target.empty() || address.target.front() != '/') address.target.insert(0, "/");
  return address;
}

// ---------------------------------------------------------------------------------------
// The connection

bool is_orderly_close(const websocket::close_reason& reason) {
  // A close frame that carries no status code counts as orderly as well.
  return reason.code == websocket::close_code::normal ||
         reason.code == websocket::close_code::going_away ||
         reason.code == websocket::close_code::none;
}

// The same connection logic serves both plain TCP and TLS over TCP, chosen by the next-layer type.
template <typename NextLayer>
class BeastConnection final : public WsConnection {
 public:
  // Members initialise in declaration order, so ws_ exists before send_lock_ takes its executor,
  // and tls_ is destroyed after ws_.
  template <typename... Args>
  explicit BeastConnection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...), send_lock_(ws_.get_executor()) {}

  websocket::stream<NextLayer>& ws() { return ws_; }

  awaitable<std::optional<WsMessage>> read() override {
    // A fresh buffer for each read, so each message's bytes are independent of the ones before.
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
    (void)size;
    if (ec == websocket::error::closed) {
      // A close with status normal, going_away or none ends reading with nullopt, which is the
      // orderly end. Any other status, for example 1011, throws ConnectionReset naming that
      // number.
      if (is_orderly_close(ws_.reason())) co_return std::nullopt;
      throw core::ConnectionReset(ECONNRESET,
                                  "Agent Server closed the connection with status " +
                                      std::to_string(static_cast<unsigned>(ws_.reason().code)));
    }
    if (ec) throw_transport_error(ec, "Agent Server connection failed");
    WsMessage message;
    message.data = beast::buffers_to_string(buffer.data());
    // The frame opcode decides the message kind: a text message gives binary false.
    message.binary = !ws_.got_text();
    co_return message;
  }

  awaitable<void> send_text(std::string text) override {
    // The lock serialises the heartbeat and response writers, because the stream allows only one
    // write at a time.
    co_await send_lock_.lock();
    // Releases the lock on every exit from this point, whether by return, error or cancellation.
    struct Unlock {
      SendLock& lock;
      ~Unlock() { lock.unlock(); }
    } unlock{send_lock_};
    // Set on every send, since the stream's text or binary mode is shared state that applies to
    // the next write.
    ws_.text(true);
    // text lives in this coroutine's frame, so the buffer stays valid for the whole write.
    auto [ec, size] = co_await ws_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    (void)size;
    if (ec) throw_transport_error(ec, "sending to Agent Server failed");
  }

  awaitable<void> close(Duration timeout) override {
    if (ws_.is_open()) {
      // Bounds the closing handshake; whichever finishes first cancels the other, and neither
      // result is looked at.
      asio::steady_timer timer(ws_.get_executor(), timeout);
      co_await make_parallel_group(ws_.async_close(websocket::close_code::normal, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::as_tuple(use_awaitable));
    }
    // Runs on every path, including a finished or timed-out close and a stream that was already
    // closed.
    abort();
  }

  void abort() noexcept override {
    error_code ignored;
    // Closing the bottom TCP socket makes any pending read or write on the stream complete with an
    // error. Close errors are ignored so that this stays noexcept.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  websocket::stream<NextLayer> ws_;
  // Built on ws_'s executor, which is the one every send of this connection runs on.
  SendLock send_lock_;
};

using PlainConnection = BeastConnection<beast::tcp_stream>;
using TlsConnection = BeastConnection<beast::ssl_stream<beast::tcp_stream>>;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// IP literals need no lookup; names are resolved on the pool, where the blocking lookup can be
// abandoned when the opening is cancelled or runs out of time.
awaitable<Endpoints> resolve(const ServerAddress& address, asio::thread_pool& pool) {
  // The port text was validated as 1–65535 by read_server_url, so stoi and the narrowing cannot
  // fail here.
  const auto port = static_cast<unsigned short>(std::stoi(address.port));
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(address.host, ec);
  Endpoints endpoints;
  if (!ec) {
    endpoints.emplace_back(literal, port);
    co_return endpoints;
  }
  // Captures copies of host and port, because a cancelled await can leave this job running after
  // address has gone.
  auto lookup = [host = address.host, service = address.port] {
    // A private io_context serves the synchronous resolver on the pool thread; nothing runs on it.
    asio::io_context context;
    asio::ip::tcp::resolver resolver(context);
    error_code lookup_error;
    auto results = resolver.resolve(host, service, lookup_error);
    // Runs on the pool thread. The error it throws travels back through run_on_pool's exception
    // slot.
    if (lookup_error) throw_transport_error(lookup_error, "cannot resolve Agent Server host");
    Endpoints found;
    for (const auto& entry : results) found.push_back(entry.endpoint());
    return found;
  };
  endpoints = co_await run_on_pool(pool, std::move(lookup));
  co_return endpoints;
}

// Values of the custom headers sent with the upgrade request.
struct OpeningHeaders {
  std::string node_id;
  std::string auth_version;
};

template <typename Connection>
void prepare_upgrade(Connection& connection, const OpeningHeaders& headers) {
  auto& ws = connection.ws();
  // The decorator holds its own copy of the headers and applies them to the upgrade request, so
  // this must run before async_handshake.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, USER_AGENT);
    request.set(NODE_ID_HEADER, headers.node_id);
    request.set(AUTH_VERSION_HEADER, headers.auth_version);
  }));
  // Incoming messages larger than MAX_MESSAGE_BYTES fail the read, and with it the connection.
  ws.read_message_max(MAX_MESSAGE_BYTES);
  // With auto-fragmenting off, each message goes out as a single frame.
  ws.auto_fragment(false);
}

// After the upgrade the WebSocket's own timer takes over: a Ping after keepalive_interval
// of silence, failure when the next keepalive_interval passes without any data either.
template <typename Connection>
void start_keepalive(Connection& connection, const TransportOptions& options) {
  websocket::stream_base::timeout timeout{};
  // The stream's handshake_timeout also bounds later handshakes on this stream, including the
  // closing one that close() starts.
  timeout.handshake_timeout = options.close_timeout;
  // Example: a 20 s keepalive_interval gives a 40 s idle timeout. Beast pings once half of it, 20
  // s, has passed without data, and fails the stream after 40 s.
  timeout.idle_timeout = options.keepalive_interval * 2;
  timeout.keep_alive_pings = true;
  connection.ws().set_option(timeout);
}

// The opening coroutines take references: their caller awaits them to the end.
awaitable<std::unique_ptr<WsConnection>> open_plain(const ServerAddress& address,
                                                    const OpeningHeaders& headers,
                                                    const TransportOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  asio::thread_pool& pool = options.worker_pool ? *options.worker_pool : shared_worker_pool();
  // No TLS context is needed, so nullptr is stored. The connection exists before resolution so
  // that it can be cleaned up on any failure.
  auto connection = std::make_unique<PlainConnection>(nullptr, executor);
  Endpoints endpoints = co_await resolve(address, pool);
  // Tries the endpoints in order and stops at the first that accepts.
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(connection->ws())
                                       .async_connect(endpoints, asio::as_tuple(use_awaitable));
  (void)endpoint;
  if (connect_error) throw_transport_error(connect_error, "cannot connect to Agent Server");
  prepare_upgrade(*connection, headers);
  // Order matters: connect, then headers and message limits, then the upgrade, then the keepalive
  // timer. Setting keepalive earlier would also set the opening handshake timeout.
  auto [upgrade_error] = co_await connection->ws().async_handshake(
      address.host_header, address.target, asio::as_tuple(use_awaitable));
  if (upgrade_error) throw_transport_error(upgrade_error, "Agent Server WebSocket upgrade failed");
  start_keepalive(*connection, options);
  co_return connection;
}

awaitable<std::unique_ptr<WsConnection>> open_tls(const ServerAddress& address,
                                                  const OpeningHeaders& headers,
                                                  const TransportOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  asio::thread_pool& pool = options.worker_pool ? *options.worker_pool : shared_worker_pool();
  // A caller-supplied context is shared between connections; without one, each opening builds its
  // own from the installed trust settings.
  std::shared_ptr<ssl::context> tls = options.tls_context;
  if (!tls) tls = std::make_shared<ssl::context>(create_agent_ssl_context());
  // The connection keeps tls alive, because the SSL stream refers to the context it was built
  // from.
  auto connection = std::make_unique<TlsConnection>(tls, executor, *tls);
  auto& tls_stream = connection->ws().next_layer();

  // The certificate must match the URL's host; names also go out as SNI.
  error_code literal_error;
  asio::ip::make_address(address.host, literal_error);
  // SNI is sent only for names, since IP literals are not sent as server names.
  if (literal_error &&
      !SSL_set_tlsext_host_name(tls_stream.native_handle(), address.host.c_str())) {
    throw core::RuntimeError("cannot set the TLS server name");
  }
  // Checks the peer certificate against the URL's host, whether that host is a name or an IP
  // literal.
  tls_stream.set_verify_callback(ssl::host_name_verification(address.host));

  Endpoints endpoints = co_await resolve(address, pool);
  auto [connect_error, endpoint] = co_await beast::get_lowest_layer(connection->ws())
                                       .async_connect(endpoints, asio::as_tuple(use_awaitable));
  (void)endpoint;
  if (connect_error) throw_transport_error(connect_error, "cannot connect to Agent Server");
  // TLS must finish before the WebSocket upgrade, since the upgrade request travels over the
  // encrypted stream.
  auto [tls_error] =
      co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(use_awaitable));
  if (tls_error) throw_transport_error(tls_error, "Agent Server TLS handshake failed");
  prepare_upgrade(*connection, headers);
  auto [upgrade_error] = co_await connection->ws().async_handshake(
      address.host_header, address.target, asio::as_tuple(use_awaitable));
  if (upgrade_error) throw_transport_error(upgrade_error, "Agent Server WebSocket upgrade failed");
  start_keepalive(*connection, options);
  co_return connection;
}

awaitable<std::unique_ptr<WsConnection>> open_connection(const ServerAddress& address,
                                                         const OpeningHeaders& headers,
                                                         const TransportOptions& options) {
  // Only the chosen coroutine is created, and it does not start until within awaits it.
  awaitable<std::unique_ptr<WsConnection>> opening =
      address.secure ? open_tls(address, headers, options) : open_plain(address, headers, options);
  // One limit covers the whole opening: resolution, connect, TLS and upgrade. On timeout the
  // opening is cancelled and its partly built connection is destroyed.
  co_return co_await within(std::move(opening), options.open_timeout,
                            "opening the Agent Server connection timed out");
}

// ---------------------------------------------------------------------------------------
// The handshake

// Reads one handshake message as JSON. Text that is not valid UTF-8 fails with the decoder's
// InvalidArgument; text that is not JSON gives nullopt.
awaitable<std::optional<Json>> read_handshake_json(WsConnection& connection, Duration timeout,
                                                   std::string_view waiting_for) {
  std::string what = "timed out waiting for the " + std::string(waiting_for);
  // Each handshake read gets its own full timeout.
  std::optional<WsMessage> message = co_await within(connection.read(), timeout, std::move(what));
  // An orderly close gives nullopt, but during authentication it still counts as a dropped
  // connection.
  if (!message) {
    throw core::ConnectionReset(ECONNRESET,
                                "Agent Server closed the connection during authentication");
  }
  if (!core::is_valid_utf8(message->data)) {
    throw core::InvalidArgument("Agent authentication message is not valid UTF-8");
  }
  // JSON of any shape is returned; callers judge its type and fields.
  co_return core::try_parse_json(message->data);
}

// The challenge's nonce, as received.
awaitable<std::string> receive_challenge(WsConnection& connection, Duration timeout) {
  std::optional<Json> challenge =
      co_await read_handshake_json(connection, timeout, "Agent authentication challenge");
  if (!challenge) throw core::RuntimeError("invalid Agent authentication challenge");
  // "type" is compared as a JSON value, so a non-string type such as 1 is not a challenge.
  if (!challenge->is_object() || !challenge->contains("type") ||
      (*challenge)["type"] != "auth_challenge") {
    throw core::RuntimeError("Agent Server did not provide an authentication challenge");
  }
  std::string nonce;
  auto found = challenge->find("nonce");
  if (found != challenge->end() && !found->is_null()) {
    // A non-string nonce, such as a number, is used in its JSON text form. A missing or null nonce
    // stays empty and fails the length check below.
    nonce = found->is_string() ? found->get<std::string>() : core::json_text_form(*found);
  }
  const std::size_t length = core::code_point_length(nonce);
  // Length is counted in code points: 19 is rejected, 20 to 256 inclusive are accepted.
  if (length < 20 || length > 256) throw core::RuntimeError("invalid Agent authentication nonce");
  co_return nonce;
}

awaitable<Json> receive_result(WsConnection& connection, Duration timeout) {
  std::optional<Json> result =
      co_await read_handshake_json(connection, timeout, "Agent authentication result");
  // Only text that is not JSON fails here; whether the result accepts the device is left to
  // is_auth_ok.
  if (!result) throw core::RuntimeError("invalid Agent authentication result");
  co_return std::move(*result);
}

bool is_auth_ok(const Json& result) {
  return result.is_object() && result.contains("type") && result["type"] == "auth_ok";
}

// The "version" of an auth_ok as an integer: absent, null, false, zero and empty values are
// 0; a number must be whole; text must hold a decimal integer.
long long read_version(const Json& result) {
  // Examples: 3, 3.0, "3" and " +3 " give 3; 3.5 and "3x" throw; true gives 1; [] gives 0.
  auto found = result.find("version");
  if (found == result.end() || found->is_null()) return 0;
  const Json& value = *found;
  const std::string unreadable = "Agent authentication result has an unreadable version";
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    // Values above the long long range are clamped to its maximum rather than wrapping.
    auto number = value.get<unsigned long long>();
    return number > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(number);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) {
      throw core::InvalidArgument(unreadable);
    }
    // Floats whose size is near or beyond the long long range return the maximum, so the cast
    // below stays within range.
    if (std::fabs(number) >= 9.2e18) return std::numeric_limits<long long>::max();
    return static_cast<long long>(number);
  }
  if (value.is_string()) {
    // Surrounding whitespace is ignored, and blank text counts as 0.
    std::string text = core::trim(value.get<std::string>());
    if (text.empty()) return 0;
    std::string_view digits = text;
    bool negative = false;
    // The sign is removed here and applied after parsing the digits.
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    long long number = 0;
    auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // A lone sign, any non-digit or trailing text is unreadable.
    if (digits.empty() || status == std::errc::invalid_argument ||
        end != digits.data() + digits.size()) {
      throw core::InvalidArgument(unreadable);
    }
    // Digit strings too long for long long, such as "99999999999999999999", give the maximum.
    if (status == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
    return negative ? -number : number;
  }
  if ((value.is_array() || value.is_object()) && value.empty()) return 0;
  throw core::InvalidArgument(unreadable);
}

awaitable<void> send_auth_response(WsConnection& connection, const std::string& node_id,
                                   std::string_view field, std::string value) {
  Json answer = Json::object();
  answer["type"] = "auth_response";
  answer["node_id"] = node_id;
  // The caller names the field: "proof" for version 2 and "signature" for version 3.
  answer[std::string(field)] = std::move(value);
  // Non-ASCII characters are escaped, so the response text is pure ASCII.
  co_await connection.send_text(core::to_json_text(answer, core::JsonAscii::kEscape));
}

// ---------------------------------------------------------------------------------------
// Serving

// What the reader hands to the request loop: a message, the orderly end, or the failure that
// ended the connection.
struct Incoming {
  // Empty with no error means the orderly end; empty with an error means the connection failed.
  std::optional<WsMessage> message;
  std::exception_ptr error;
};
using IncomingQueue = asio::experimental::channel<void(error_code, Incoming)>;

// Reads whole messages ahead of the request loop, so that control frames keep flowing while
// a handler runs. Delivers the end of the connection as the last item, then waits to be
// cancelled.
awaitable<void> read_ahead(WsConnection& connection, IncomingQueue& queue) {
  for (;;) {
    Incoming item;
    try {
      item.message = co_await connection.read();
    } catch (...) {
      // The failure is queued as an item rather than thrown, so that it reaches the request loop
      // in order behind any earlier messages.
      item.error = std::current_exception();
    }
    const bool last = !item.message;
    // Suspends while READ_AHEAD_MESSAGES items are waiting, which is the pause described at the
    // top of this file.
    co_await queue.async_send(error_code{}, std::move(item), use_awaitable);
    if (last) break;
  }
  // Parking keeps the reader from finishing first, since serve's wait_for_one would stop the group
  // on the first task that finished.
  co_await park();
}

// Answers requests strictly one at a time: the next message is not decoded before the
// response to the current one has been sent. Returns when the connection ended in order.
awaitable<void> answer_requests(WsConnection& connection, IncomingQueue& queue,
                                std::shared_ptr<const core::AgentCore> core,
                                asio::thread_pool& pool) {
  for (;;) {
    Incoming item = co_await queue.async_receive(use_awaitable);
    // A read failure becomes this task's error and so the session's outcome.
    if (item.error) std::rethrow_exception(item.error);
    if (!item.message) co_return;
    // A message that fails to decode throws, which ends the session.
    Json request = core::decode_message(item.message->data);
    // The job owns both the request and a shared reference to the core, because a cancelled await
    // can leave it running.
    auto handle = [core, request = std::move(request)] { return core->handle(request); };
    Json response = co_await run_on_pool(pool, std::move(handle));
    // Written only after the handler finishes, which keeps responses in request order.
    co_await connection.send_text(core::encode_message(response));
  }
}

// Sends a heartbeat every interval, measured from the end of the previous send. A failure
// ends only this task, silently; it then waits to be cancelled with the session.
awaitable<void> send_heartbeats(WsConnection& connection, std::string node_id, Duration interval) {
  try {
    // The timer is created inside the try, so errors that involve it also end only this task.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      // Re-armed after each send, so a slow send delays the next heartbeat. A zero interval sends
      // again as soon as the previous send ends.
      timer.expires_after(interval);
      co_await timer.async_wait(use_awaitable);
      co_await connection.send_text(core::encode_message(core::heartbeat_message(node_id)));
    }
  } catch (...) {
  }
  co_await park();
}

awaitable<void> serve(WsConnection& connection, std::shared_ptr<const core::AgentCore> core,
                      Duration heartbeat_interval, asio::thread_pool& pool) {
  auto executor = co_await asio::this_coro::executor;
  // The queue lives in this frame. The group below has finished all three tasks before the frame
  // goes away, so their references stay valid.
  IncomingQueue queue(executor, READ_AHEAD_MESSAGES);
  // Copied once so that the heartbeat task owns its node id.
  const std::string node_id = core->node_id();
  // The request loop decides the outcome; the reader and the heartbeat task never end on
  // their own and are cancelled and awaited when it does.
  auto [order, requests_error, reader_error, heartbeat_error] =
      co_await make_parallel_group(
          asio::co_spawn(executor, answer_requests(connection, queue, core, pool), asio::deferred),
          asio::co_spawn(executor, read_ahead(connection, queue), asio::deferred),
          asio::co_spawn(executor, send_heartbeats(connection, node_id, heartbeat_interval),
                         asio::deferred))
          .async_wait(wait_for_one(), asio::deferred);
  (void)order;
  (void)reader_error;
  (void)heartbeat_error;
  // An orderly end returns normally. Errors from the reader and heartbeat tasks are only their
  // cancellation here and are dropped.
  if (requests_error) std::rethrow_exception(requests_error);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Public operations

std::string validate_agent_transport_url(std::string_view server_url,
                                         bool allow_insecure_loopback) {
  ServerAddress address = read_server_url(server_url);
  if (!address.secure && !(allow_insecure_loopback && is_loopback_host(address.written_host))) {
    throw core::InvalidArgument(std::string(TRANSPORT_URL_MESSAGE));
  }
  // On success the input is returned unchanged, not a normalised form.
  return std::string(server_url);
}

awaitable<void> authenticate_session_v2(WsConnection& connection, std::string node_id,
                                        std::string token, Duration timeout) {
  // The order is fixed: challenge, then the response, then the result; any failure ends
  // authentication.
  std::string nonce = co_await receive_challenge(connection, timeout);
  co_await send_auth_response(connection, node_id, "proof",
                              core::device_auth_proof(node_id, token, nonce));
  Json result = co_await receive_result(connection, timeout);
  // Version 2 accepts any auth_ok without checking its version.
  if (!is_auth_ok(result)) {
    throw core::PermissionDenied(EACCES, "Agent Server rejected device proof");
  }
}

awaitable<void> authenticate_session_v3(WsConnection& connection, std::string node_id,
                                        std::string private_key, Duration timeout) {
  std::string nonce = co_await receive_challenge(connection, timeout);
  co_await send_auth_response(connection, node_id, "signature",
                              core::sign_device_challenge(private_key, node_id, nonce));
  Json result = co_await receive_result(connection, timeout);
  // Version 3 also requires the result's version to read as 3, so a missing version (0) or "4" is
  // refused.
  if (!is_auth_ok(result) || read_version(result) != 3) {
    throw core::PermissionDenied(EACCES, "Agent Server rejected device signature");
  }
}

awaitable<void> run_agent_session(std::shared_ptr<const core::AgentCore> core,
                                  std::string server_url, std::string token,
                                  std::string private_key, double heartbeat_seconds,
                                  TransportOptions options) {
  // Checked before any connection is opened.
  if (!core) throw core::InvalidArgument("agent dispatcher is required");
  asio::thread_pool& pool = options.worker_pool ? *options.worker_pool : shared_worker_pool();
  // Any private key selects version 3 signing, and the token is then unused.
  const bool signs = !private_key.empty();
  const ServerAddress address = read_server_url(server_url);

  // The announced auth version matches the method used after the upgrade.
  OpeningHeaders headers;
  headers.node_id = core->node_id();
  headers.auth_version = signs ? "3" : "2";
  // Opening failures leave the try below, since there is no connection to close yet.
  std::unique_ptr<WsConnection> connection = co_await open_connection(address, headers, options);

  std::exception_ptr failure;
  try {
    if (signs) {
      co_await authenticate_session_v3(*connection, core->node_id(), private_key,
                                       options.auth_timeout);
    } else {
      co_await authenticate_session_v2(*connection, core->node_id(), token, options.auth_timeout);
    }
    auto compose_hello = [core] { return core->hello(); };
    // The hello is composed on the pool, after authentication, and sent before any request is
    // served.
    Json hello = co_await run_on_pool(pool, std::move(compose_hello));
    co_await connection->send_text(core::encode_message(hello));
    co_await serve(*connection, core, seconds_to_duration(heartbeat_seconds), pool);
  } catch (...) {
    failure = std::current_exception();
  }
  // After a failure that is not a cancellation, the close handshake is attempted within
  // close_timeout.
  if (failure && !(co_await is_cancelled())) {
    co_await connection->close(options.close_timeout);
  } else {
    // After an orderly end or a cancellation, the socket is simply closed with no closing
    // handshake.
    connection->abort();
  }
  // The failure is rethrown only after the connection has been shut.
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> run_agent_forever(std::shared_ptr<const core::AgentCore> core,
                                  std::string server_url, std::string token,
                                  std::string private_key, double reconnect_seconds,
                                  double heartbeat_seconds, bool allow_insecure_loopback,
                                  TransportOptions options) {
  // Invalid URLs and missing credentials fail once, before any attempt, instead of on every retry.
  validate_agent_transport_url(server_url, allow_insecure_loopback);
  if (token.empty() && private_key.empty()) {
    throw core::InvalidArgument("agent credential is required");
  }
  // A zero or unusable reconnect_seconds gives no delay between attempts.
  const Duration reconnect_delay = seconds_to_duration(reconnect_seconds);
  asio::steady_timer delay(co_await asio::this_coro::executor);
  // The loop never ends on its own; only cancellation or an error thrown outside the try ends it.
  for (;;) {
    bool failed = false;
    // Every session error is swallowed here, so failures lead to a retry.
    try {
      co_await run_agent_session(core, server_url, token, private_key, heartbeat_seconds, options);
    } catch (...) {
      failed = true;
    }
    // Cancellation ends the loop; the next co_await rethrows it.
    if (co_await is_cancelled()) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // After a failed session the loop waits before reconnecting; after an orderly end it
    // reconnects at once.
    if (failed) {
      delay.expires_after(reconnect_delay);
      co_await delay.async_wait(use_awaitable);
    }
  }
}

}  // namespace tessovar::agent
