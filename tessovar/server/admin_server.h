#pragma once

// The network side of the reference administration server: one listening port, TLS by
// default, one event loop (a single Asio io_context on the thread that calls run()) with one
// coroutine per connection, and a router that hands each request to its handler on a small
// worker pool. Beast and Asio stay inside admin_server.cc.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tessovar/server/http_router.h"

namespace tessovar::server {

struct ListenAddress {
  std::string host;  // an address or name; an IPv6 address without brackets
  std::uint16_t port = 0;
};

// Reads "HOST:PORT" or "[IPv6]:PORT". Throws core::InvalidArgument
// "listen address must be HOST:PORT" otherwise.
ListenAddress parse_listen_address(std::string_view text);

struct AdminServerOptions {
  ListenAddress listen;
  std::filesystem::path cert_file;  // PEM certificate chain; required unless insecure_http
  std::filesystem::path key_file;   // PEM private key
  // Development only: plain HTTP, and only when the bound address is a loopback address.
  bool insecure_http = false;
  // Limit on each wait for a client: the TLS handshake, a request's header and its body,
  // sending a response, and the idle time between requests of one connection.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  // Larger request bodies are refused with 413 before they are read.
  std::size_t max_body_bytes = 65536;
  std::size_t worker_threads = 2;
  // Stop serving on SIGINT and SIGTERM (the command line sets this; tests do not).
  bool stop_on_signals = false;
};

class AdminServer {
 public:
  // Loads the certificate and binds the port; throws on failure (the port is not left open).
  // Throws core::InvalidArgument "insecure HTTP is allowed only on a loopback address" when
  // plain HTTP is asked for on any other address.
  AdminServer(AdminServerOptions options, HttpRouter router);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The bound port (useful after binding port 0).
  std::uint16_t port() const;

  // Serves until stop() or, with stop_on_signals, a signal. Call from one thread only.
  void run();

  // Ends run(): stops accepting and drops open connections. Safe from any thread, also
  // before run() has started.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessovar::server
