/*
 * Serves JSON over HTTP or HTTPS on one listening socket for the routes of an HttpRouter. The
 * constructor loads TLS unless insecure HTTP is chosen, binds the acceptor and queues accept_loop
 * on a single-threaded io_context; run() drives that loop until stop(). Each accepted connection
 * becomes its own coroutine that reads requests with Beast. It hands each one to dispatch, which
 * runs the matched handler on the worker pool and resumes on the event loop, then writes the
 * response back. Every read and write first resets the connection's deadline to io_timeout.
 */
#include "tessovar/server/admin_server.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <optional>

#include "tessovar/build_config.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/logging.h"

namespace tessovar::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With as_tuple, each co_await yields the error code alongside the result instead of throwing, so
// every step below checks the code itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LOGGER = "tessovar.server.http";
// A header above this size fails the read with an HTTP-category error, which is answered with 400
// below.
constexpr std::size_t MAX_HEADER_BYTES = 8192;

// An OS error for a failed socket call, with the platform's text.
[[noreturn]] void throw_socket_error(const error_code& ec) {
  // Errors of the system category become the system's OS errors by their number; any other
  // category keeps only its message, with number 0.
  if (ec.category() == boost::system::system_category()) core::throw_os_error(ec.value());
  throw core::OsError(0, ec.message());
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return false;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

HttpRequest to_request(const http::request<http::string_body>& message,
                       const std::string& remote_address) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  // The query string is dropped from the path: "/status?x=1" gives "/status".
  request.path = std::string(target.substr(0, target.find('?')));
  for (const auto& field : message) {
    // Header names are lowercased, and repeated fields are joined: "Accept: a" followed by
    // "accept: b" gives "a, b" under "accept".
    std::string name = lower(field.name_string());
    auto [it, inserted] = request.headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += ", " + std::string(field.value());
  }
  request.body = message.body();
  request.remote_address = remote_address;
  return request;
}

http::response<http::string_body> to_message(const HttpResponse& response, unsigned version,
                                             bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  message.set(http::field::server, std::string("tessovar-server/") + build::VERSION);
  message.set(http::field::content_type, "application/json");
  message.set(http::field::cache_control, "no-store");
  // Sets the Connection header to suit the version; prepare_payload then sets Content-Length from
  // the JSON body.
  message.keep_alive(keep_alive);
  message.body() = core::to_json_text(response.body);
  message.prepare_payload();
  return message;
}

}  // namespace

// Splits at the last colon, so "[::1]:8443" gives host "::1" and port 8443. "::1:8443" is refused
// because the host still holds a colon, and "[]:80" is refused as too short. The port must be all
// digits and at most 65535; 0 is accepted.
ListenAddress parse_listen_address(std::string_view text) {
  const char* bad = "listen address must be HOST:PORT";
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) throw core::InvalidArgument(bad);
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // host is not empty here because a colon at position 0 was refused above.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') throw core::InvalidArgument(bad);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    throw core::InvalidArgument(bad);  // an IPv6 address needs its brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    throw core::InvalidArgument(bad);
  }
  return {std::string(host), static_cast<std::uint16_t>(value)};
}

struct AdminServer::Impl {
  AdminServerOptions options;
  HttpRouter router;
  // Declared before the event loop: connections still pending when it is destroyed refer to it.
  std::optional<ssl::context> tls;
  // The concurrency hint of 1 tells Asio that a single thread, the one in run(), drives the loop.
  asio::io_context io{1};
  // Handlers run here, with at least one thread even when worker_threads is 0.
  asio::thread_pool workers;
  tcp::acceptor acceptor{io};

  Impl(AdminServerOptions opts, HttpRouter routes)
      : options(std::move(opts)),
        router(std::move(routes)),
        workers(std::max<std::size_t>(1, options.worker_threads)) {}

  void load_tls() {
    tls.emplace(ssl::context::tls_server);
    // Refuses protocol versions below TLS 1.2.
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                     ssl::context::single_dh_use);
    error_code ec;
    tls->use_certificate_chain_file(options.cert_file.string(), ec);
    if (ec) {
      throw core::RuntimeError("cannot load certificate '" + options.cert_file.string() +
                               "': " + ec.message());
    }
    tls->use_private_key_file(options.key_file.string(), ssl::context::pem, ec);
    // Also fails when the key does not match the loaded certificate.
    if (ec || SSL_CTX_check_private_key(tls->native_handle()) != 1) {
      throw core::RuntimeError("cannot load private key '" + options.key_file.string() +
                               "' for the certificate");
    }
  }

  void bind() {
    tcp::resolver resolver(io);
    error_code ec;
    auto endpoints = resolver.resolve(options.listen.host, std::to_string(options.listen.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
      throw core::InvalidArgument("cannot resolve listen host " + options.listen.host);
    }
    // Only the first resolved endpoint is bound.
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    // The check is on the resolved address, so a name such as localhost passes when it resolves to
    // a loopback address.
    if (options.insecure_http && !is_loopback(endpoint.address())) {
      throw core::InvalidArgument("insecure HTTP is allowed only on a loopback address");
    }
    acceptor.open(endpoint.protocol(), ec);
    // Lets the server bind again while sockets from a previous run linger on the same port.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw_socket_error(ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      // An aborted accept or a closed acceptor ends the loop; other errors only skip that
      // connection.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;  // a connection that failed while queued; keep accepting
      // Each connection runs detached on the same loop, so its failures end that connection alone.
      asio::co_spawn(io, serve_connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    error_code ignored;
    std::string remote = socket.remote_endpoint(ignored).address().to_string();
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve_requests(stream, remote);
      // For plain HTTP the send side is always shut down once the requests are done.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
    // The deadline also bounds the TLS handshake; a failed handshake drops the connection
    // silently.
    beast::get_lowest_layer(stream).expires_after(options.io_timeout);
    auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (handshake_ec) co_return;
    // The TLS close is sent only when serve_requests reports the connection still usable.
    if (co_await serve_requests(stream, remote)) {
      beast::get_lowest_layer(stream).expires_after(options.io_timeout);
      co_await stream.async_shutdown(use_tuple);
    }
  }

  // Answers the requests of one connection in turn. Returns true when the connection is
  // still usable for an orderly close.
  template <class Stream>
  asio::awaitable<bool> serve_requests(Stream& stream, const std::string& remote) {
    auto& socket = beast::get_lowest_layer(stream);
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser is made for each request, but the buffer persists across requests, so bytes
      // of a pipelined next request already read are kept.
      http::request_parser<http::string_body> parser;
      parser.header_limit(MAX_HEADER_BYTES);
      parser.body_limit(options.max_body_bytes);
      socket.expires_after(options.io_timeout);
      auto [header_ec, header_bytes] =
          co_await http::async_read_header(stream, buffer, parser, use_tuple);
      // The peer closed between requests, which is an orderly end.
      if (header_ec == http::error::end_of_stream) co_return true;
      // A declared Content-Length above max_body_bytes is caught here, before any body is read.
      if (header_ec == http::error::body_limit) {  // Content-Length above the limit
        co_return co_await refuse_large_body(stream, parser.get().version());
      }
      if (header_ec) {
        if (header_ec.category() == error_code(http::error::bad_target).category()) {
          // HTTP/1.1 is used because the request's version may not have been parsed; the
          // connection then closes.
          co_await send(stream, HttpResponse::error(400, "malformed request"), 11, false);
          co_return true;
        }
        co_return false;
      }
      auto& header = parser.get();
      // A WebSocket route takes the stream over at this point, after the header and before
      // any body: a router lookup on an upgrade request hands it `stream` and `header`.
      if (beast::iequals(header[http::field::expect], "100-continue")) {
        // The interim 100 Continue is sent before the body is read, so a client that waits for it
        // goes on to send the body.
        http::response<http::empty_body> proceed{http::status::continue_, header.version()};
        socket.expires_after(options.io_timeout);
        auto [continue_ec, n] = co_await http::async_write(stream, proceed, use_tuple);
        if (continue_ec) co_return false;
      }
      socket.expires_after(options.io_timeout);
      auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_ec == http::error::body_limit) {
        co_return co_await refuse_large_body(stream, header.version());
      }
      if (body_ec) co_return false;

      const auto& message = parser.get();
      HttpResponse response = co_await dispatch(to_request(message, remote));
      bool keep_alive = message.keep_alive();
      // A failed write ends the connection at once. A request without keep-alive ends it after its
      // answer.
      if (!co_await send(stream, response, message.version(), keep_alive)) co_return false;
      if (!keep_alive) co_return true;
    }
  }

  // Runs the route's handler on the worker pool and resumes on the event loop.
  asio::awaitable<HttpResponse> dispatch(HttpRequest request) {
    HttpRouter::Match match;
    const HttpHandler* handler = router.find(request.method, request.path, match);
    // An unknown path gives 404; a known path with another method gives 405.
    if (match == HttpRouter::Match::kNotFound) co_return HttpResponse::error(404, "not found");
    if (match == HttpRouter::Match::kWrongMethod) {
      co_return HttpResponse::error(405, "method not allowed");
    }
    // The awaiting coroutine belongs to the event loop, so it resumes there once the worker
    // finishes.
    co_return co_await asio::co_spawn(workers, run_handler(handler, std::move(request)),
                                      asio::use_awaitable);
  }

  // Runs on a worker thread. (A plain function rather than a capturing lambda: g++ 12
  // mishandles the captures of lambda coroutines.)
  static asio::awaitable<HttpResponse> run_handler(const HttpHandler* handler,
                                                   HttpRequest request) {
    try {
      // Any std::exception from the handler becomes a 500 answer, with only the method and path
      // logged.
      co_return (*handler)(request);
    } catch (const std::exception&) {
      // Handlers answer their expected failures themselves; this is a fault. Its message may
      // quote request data (a code, a secret), so neither the log nor the peer gets it.
      core::log_error(LOGGER, "request handler failed", request.method + " " + request.path);
      co_return HttpResponse::error(500, "internal server error");
    }
  }

  // Answers 413 and closes. The rest of the body is read and dropped first (up to a bound):
  // closing a socket with unread data resets the connection, and the client would lose the
  // answer.
  template <class Stream>
  asio::awaitable<bool> refuse_large_body(Stream& stream, unsigned version) {
    // Sends 413 without keep-alive, then reads and drops up to 1 MiB in 16 KiB reads, which is 64
    // full reads. A read error or timeout stops the drain early. It always returns false, so no
    // TLS close is attempted.
    if (!co_await send(stream, HttpResponse::error(413, "request body too large"), version,
                       false)) {
      co_return false;
    }
    constexpr std::size_t DRAIN_LIMIT_BYTES = 1 << 20;
    std::array<char, 16384> scratch;
    for (std::size_t drained = 0; drained < DRAIN_LIMIT_BYTES;) {
      beast::get_lowest_layer(stream).expires_after(options.io_timeout);
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) co_return false;
      drained += n;
    }
    co_return false;
  }

  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, const HttpResponse& response, unsigned version,
                             bool keep_alive) {
    // Returns true only when the whole response was written before the deadline.
    auto message = to_message(response, version, keep_alive);
    beast::get_lowest_layer(stream).expires_after(options.io_timeout);
    auto [ec, n] = co_await http::async_write(stream, message, use_tuple);
    co_return !ec;
  }
};

AdminServer::AdminServer(AdminServerOptions options, HttpRouter router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {
  // TLS is loaded before binding, so a bad certificate or key fails before any socket is opened.
  if (!impl_->options.insecure_http) impl_->load_tls();
  impl_->bind();
  // Only queued here; nothing is accepted until run() drives the loop.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
}

AdminServer::~AdminServer() {
  // The loop is stopped first, then the destructor waits for handlers still running on the
  // workers.
  stop();
  impl_->workers.join();
}

// Read from the bound socket, so listening on port 0 reports the port the system chose.
std::uint16_t AdminServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void AdminServer::run() {
  std::optional<asio::signal_set> signals;
  if (impl_->options.stop_on_signals) {
    // SIGINT or SIGTERM calls stop(); the signal set lives only while run() does.
    signals.emplace(impl_->io, SIGINT, SIGTERM);
    signals->async_wait([this](const error_code& ec, int) {
      if (!ec) stop();
    });
  }
  // Blocks the calling thread until stop() is called or the loop runs out of work.
  impl_->io.run();
}

// io_context::stop may be called from any thread, and it makes run() return.
void AdminServer::stop() { impl_->io.stop(); }

}  // namespace tessovar::server
