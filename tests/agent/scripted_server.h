#pragma once

// A WebSocket server on 127.0.0.1 whose every step the test writes out as a coroutine: accept,
// play or break the handshake, read what the agent sends, send anything back, close or drop.
// It runs on the test's io_context, next to the agent under test. Header-only: include it
// from one test file.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_certificates.h"
#include "tessovar/core/json.h"

namespace tessovar::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// One accepted connection, seen from the server.
class ServerPeer {
 public:
  virtual ~ServerPeer() = default;

  // The agent's opening request (headers included).
  const websocket::request_type& request() const { return request_; }

  virtual asio::awaitable<error_code> send(std::string data, bool binary) = 0;
  // The next whole message; nullopt once the connection ended (see end_error()).
  virtual asio::awaitable<std::optional<std::string>> read() = 0;
  // Closing handshake with the given status.
  virtual asio::awaitable<error_code> close(websocket::close_code code) = 0;
  // Drops the TCP connection without a closing handshake.
  virtual void drop() = 0;
  // The close status the agent sent, when it sent one.
  virtual websocket::close_reason reason() const = 0;

  asio::awaitable<error_code> send_text(std::string text) { return send(std::move(text), false); }
  asio::awaitable<error_code> send_json(const core::Json& value) {
    return send(core::to_json_text(value), false);
  }
  // The next message parsed as JSON; nullopt when the connection ended or it is not JSON.
  asio::awaitable<std::optional<core::Json>> read_json() {
    std::optional<std::string> text = co_await read();
    if (!text) co_return std::nullopt;
    co_return core::try_parse_json(*text);
  }

  error_code end_error() const { return end_error_; }

 protected:
  websocket::request_type request_;
  error_code end_error_;
};

template <typename NextLayer>
class BasicServerPeer final : public ServerPeer {
 public:
  template <typename... Args>
  explicit BasicServerPeer(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }
  websocket::request_type& mutable_request() { return request_; }

  asio::awaitable<error_code> send(std::string data, bool binary) override {
    ws_.binary(binary);
    auto [ec, size] =
        co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)size;
    co_return ec;
  }

  asio::awaitable<std::optional<std::string>> read() override {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (ec) {
      end_error_ = ec;
      co_return std::nullopt;
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<error_code> close(websocket::close_code code) override {
    auto [ec] = co_await ws_.async_close(code, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void drop() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  websocket::close_reason reason() const override { return ws_.reason(); }

 private:
  websocket::stream<NextLayer> ws_;
};

// Listens on 127.0.0.1 port 0; with certificates it speaks wss, without them ws.
class ScriptedServer {
 public:
  ScriptedServer(asio::io_context& io, const TestCertificates* certificates)
      : io_(io), acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (certificates) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(certificates->server_cert_pem));
      tls_->use_private_key(asio::buffer(certificates->server_key_pem), asio::ssl::context::pem);
    }
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view host = "127.0.0.1", std::string_view path = "/agent") const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(port()) + std::string(path);
  }

  // True when a TCP connection waits to be accepted (it is then taken and closed).
  bool take_pending_connection() {
    error_code ec;
    acceptor_.non_blocking(true, ec);
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    acceptor_.non_blocking(false, ec);
    return socket.is_open();
  }

  // The next TCP connection, before TLS or the upgrade.
  asio::awaitable<asio::ip::tcp::socket> accept_tcp() {
    co_return co_await acceptor_.async_accept(asio::use_awaitable);
  }

  // The next connection after TLS and the upgrade; nullptr when either failed.
  asio::awaitable<std::unique_ptr<ServerPeer>> accept() {
    asio::ip::tcp::socket socket = co_await accept_tcp();
    if (tls_) {
      auto peer = std::make_unique<BasicServerPeer<beast::ssl_stream<beast::tcp_stream>>>(
          beast::tcp_stream(std::move(socket)), *tls_);
      auto [tls_error] = co_await peer->ws().next_layer().async_handshake(
          asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (tls_error) co_return nullptr;
      if (!co_await upgrade(*peer)) co_return nullptr;
      co_return peer;
    }
    auto peer = std::make_unique<BasicServerPeer<beast::tcp_stream>>(std::move(socket));
    if (!co_await upgrade(*peer)) co_return nullptr;
    co_return peer;
  }

 private:
  template <typename Peer>
  static asio::awaitable<bool> upgrade(Peer& peer) {
    beast::flat_buffer buffer;
    auto [read_error, size] =
        co_await beast::http::async_read(peer.ws().next_layer(), buffer, peer.mutable_request(),
                                         asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (read_error) co_return false;
    peer.ws().read_message_max(64 * 1024 * 1024);
    auto [accept_error] =
        co_await peer.ws().async_accept(peer.request(), asio::as_tuple(asio::use_awaitable));
    co_return !accept_error;
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
};

// Sleeps on the current executor.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tessovar::testing
