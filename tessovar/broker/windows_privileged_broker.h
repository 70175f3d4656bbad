#pragma once

// The Windows privileged broker: a loopback TCP server, running as LocalSystem, that serves
// the agent's "root" requests with a dispatcher of its own, and the agent's client for it.

#include <optional>
#include <string>
#include <string_view>

#include "tessovar/broker/broker_protocol.h"
#include "tessovar/broker/broker_server.h"
#include "tessovar/core/dispatch.h"
#include "tessovar/core/json.h"

namespace tessovar::broker {

inline constexpr std::string_view DEFAULT_BROKER_HOST = "127.0.0.1";
inline constexpr int DEFAULT_BROKER_PORT = 18766;
inline constexpr std::string_view WINDOWS_BROKER_NODE_ID = "windows-privileged-broker";

// True for exactly "localhost", "::1" and "127.0.0.1", compared as written.
bool is_broker_loopback_name(std::string_view host) noexcept;

// The agent's side: an immutable record. Each call opens its own connection, so one client
// may serve calls from several threads.
struct WindowsPrivilegedBrokerClient {
  std::string host;
  int port = DEFAULT_BROKER_PORT;
  std::string authkey;  // key bytes; never shown
  double timeout_seconds = DEFAULT_BROKER_TIMEOUT_SECONDS;

  // Loads the key with load_broker_authkey (its failures pass to the caller). Host and port
  // are taken as they are; the agent's configuration has already checked them.
  static WindowsPrivilegedBrokerClient from_auth_file(
      const std::string& auth_file, std::string host = std::string(DEFAULT_BROKER_HOST),
      int port = DEFAULT_BROKER_PORT, double timeout_seconds = DEFAULT_BROKER_TIMEOUT_SECONDS);

  // Validates the request here, sends it over a new keyed IPv4 connection and returns the
  // result map, or raises the failure the broker reported (PermissionDenied, InvalidArgument,
  // OsError), TimedOut, or the connection's own failure (OsError when the broker cannot be
  // reached, BrokerAuthenticationError, BrokerEndOfStream).
  core::Json call(const std::string& method, const core::Json& params) const;

  // `call` as the agent dispatcher's privileged dispatcher (holds a copy of this record).
  core::PrivilegedDispatcher dispatcher() const;
};

// The broker's side. Thread-safety: `serve_forever` runs on one thread; `close` may come from
// any other thread at any time.
class WindowsPrivilegedBrokerServer {
 public:
  // Opens nothing. `dispatcher` defaults to the broker's own AgentCore with node id
  // "windows-privileged-broker", the built-in command runner and no privileged dispatcher.
  // Raises InvalidArgument when the key is shorter than 16 bytes.
  WindowsPrivilegedBrokerServer(std::string host, int port, std::string authkey,
                                BrokerRequestHandler dispatcher = {});
  explicit WindowsPrivilegedBrokerServer(std::string authkey)
      : WindowsPrivilegedBrokerServer(std::string(DEFAULT_BROKER_HOST), DEFAULT_BROKER_PORT,
                                      std::move(authkey)) {}

  WindowsPrivilegedBrokerServer(const WindowsPrivilegedBrokerServer&) = delete;
  WindowsPrivilegedBrokerServer& operator=(const WindowsPrivilegedBrokerServer&) = delete;

  // Listens on (host, port) and serves one connection at a time until closed. Raises
  // InvalidArgument "Windows privileged broker must bind loopback only" (nothing opened) and
  // the operating-system error when binding fails.
  void serve_forever();

  // Sets the closed flag and wakes a blocked accept. Never fails.
  void close() noexcept { loop_.close(); }

  // The bound port once listening (useful with port 0); nullopt if not listening in time.
  std::optional<int> wait_until_listening(double timeout_seconds) const {
    return loop_.wait_until_listening(timeout_seconds);
  }

  const std::string& host() const noexcept { return host_; }
  int port() const noexcept { return port_; }

 private:
  const std::string host_;
  const int port_;
  const std::string authkey_;
  const BrokerRequestHandler dispatcher_;
  BrokerServeLoop loop_;
};

}  // namespace tessovar::broker
