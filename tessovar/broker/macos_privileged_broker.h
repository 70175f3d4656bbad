#pragma once

// The macOS privileged broker: a root process that serves the agent's "root" requests over a
// Unix-domain socket that it creates itself (mode 0660, owner root, optional group), and the
// agent's client for it, which can also ask whether the broker is ready.

#include <optional>
#include <string>
#include <string_view>

#include "tessovar/broker/broker_protocol.h"
#include "tessovar/broker/broker_server.h"
#include "tessovar/core/dispatch.h"
#include "tessovar/core/json.h"

namespace tessovar::broker {

inline constexpr std::string_view MACOS_BROKER_NODE_ID = "macos-privileged-broker";
// Mode of the socket file, and the file-creation mask under which it is bound.
inline constexpr unsigned BROKER_SOCKET_MODE = 0660;
inline constexpr unsigned BROKER_SOCKET_UMASK = 0117;

// The agent's side: an immutable record; each exchange opens its own connection.
struct MacOSPrivilegedBrokerClient {
  std::string socket_path;
  std::string authkey;  // key bytes; never shown
  double timeout_seconds = DEFAULT_BROKER_TIMEOUT_SECONDS;

  // Loads the key with load_broker_authkey (its failures pass to the caller). The path is
  // kept as given; the agent's configuration has already required it to be absolute.
  static MacOSPrivilegedBrokerClient from_auth_file(
      std::string socket_path, const std::string& auth_file,
      double timeout_seconds = DEFAULT_BROKER_TIMEOUT_SECONDS);

  // One keyed exchange: sends `message`, waits at most timeout_seconds for the reply map.
  // Raises TimedOut "macOS privileged broker request timed out", OsError "macOS privileged
  // broker returned invalid data", or the connection's own failure.
  core::Json exchange(const core::Json& message) const;

  // True exactly when the broker answers the ping with ok true and status "ready". Failures
  // of the exchange are raised, not turned into false.
  bool ping() const;

  // As WindowsPrivilegedBrokerClient::call, over the Unix-domain socket.
  core::Json call(const std::string& method, const core::Json& params) const;

  core::PrivilegedDispatcher dispatcher() const;
};

// The broker's side. Thread-safety: `serve_forever` runs on one thread; `close` may come from
// any other thread at any time.
class MacOSPrivilegedBrokerServer {
 public:
  // Touches nothing on disk. `dispatcher` defaults to the broker's own AgentCore with node
  // id "macos-privileged-broker". Raises InvalidArgument when the key is shorter than 16 bytes.
  MacOSPrivilegedBrokerServer(std::string socket_path, std::string authkey,
                              std::string socket_group = {}, BrokerRequestHandler dispatcher = {});

  MacOSPrivilegedBrokerServer(const MacOSPrivilegedBrokerServer&) = delete;
  MacOSPrivilegedBrokerServer& operator=(const MacOSPrivilegedBrokerServer&) = delete;

  // Requires root, prepares the socket path (a stale socket is replaced; anything else is
  // refused and left alone), binds under umask 0117, sets owner root, the group and mode
  // 0660, then serves one connection at a time until closed. The socket file is removed on
  // every way out once it has been created.
  void serve_forever();

  void close() noexcept { loop_.close(); }

  // Waits until the socket is bound and its ownership applied; false if not in time.
  bool wait_until_listening(double timeout_seconds) const {
    return loop_.wait_until_listening(timeout_seconds).has_value();
  }

  const std::string& socket_path() const noexcept { return socket_path_; }
  const std::string& socket_group() const noexcept { return socket_group_; }

 private:
  const std::string socket_path_;
  const std::string authkey_;
  const std::string socket_group_;
  const BrokerRequestHandler dispatcher_;
  BrokerServeLoop loop_;
};

}  // namespace tessovar::broker
