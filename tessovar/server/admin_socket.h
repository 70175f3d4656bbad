#pragma once

// The local control socket of a running server, through which `tessovar-server call`
// reaches the agents' sessions: a Unix-domain socket in the server data directory, mode
// 0600, that accepts only peers running as the server's own user or as root. Each
// connection carries one JSON request line and gets one JSON reply line.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tessovar/core/json.h"

namespace tessovar::server {

inline constexpr std::string_view ADMIN_SOCKET_FILE_NAME = "admin.sock";

// Answers one request; `operator_name` names the peer's account. Runs on the socket's
// executor and must not block it.
using AdminRequestHandler = std::function<boost::asio::awaitable<core::Json>(
    core::Json request, std::string operator_name)>;

class AdminSocket {
 public:
  // Binds the socket at `path` and serves on `executor` (an event loop that someone runs). A
  // stale socket file is replaced; RuntimeError "another server is running at <path>" when one
  // answers there; an operating-system error when the socket cannot be bound.
  AdminSocket(boost::asio::any_io_executor executor, std::filesystem::path path,
              AdminRequestHandler handler);
  // Stops accepting and removes the socket file. Call it while the executor's loop is not
  // running, or from the loop itself.
  ~AdminSocket();
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  const std::filesystem::path& path() const;

  // The listening state, shared with the connections' coroutines (implementation detail).
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends one request to the server at `path` and returns its reply. RuntimeError "no server
// is running at <path>" when nobody answers there, TimedOut when no reply came within
// `timeout`, RuntimeError for a reply that is not a JSON object.
core::Json admin_socket_request(const std::filesystem::path& path, const core::Json& request,
                                std::chrono::milliseconds timeout);

}  // namespace tessovar::server
