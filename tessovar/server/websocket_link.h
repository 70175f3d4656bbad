#pragma once

// One accepted WebSocket connection as the server's session logic sees it: whole messages
// in, text messages out. The network side (Beast, TLS) lives in admin_server.cc; a link is
// used only on the server's event loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tessovar::server {

class WebSocketLink {
 public:
  virtual ~WebSocketLink() = default;

  // The next whole message (text or binary). nullopt once the connection has ended, in
  // order or not. At most one read at a time.
  virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;

  // Sends one text message; false when the connection failed. Concurrent senders are served
  // one after another, so messages never interleave.
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;

  // A closing handshake with the given status (bounded by the route's close timeout), then
  // the socket is closed. Never fails.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;

  // Closes the socket at once.
  virtual void abort() noexcept = 0;
};

// Settings of a WebSocket route.
struct WebSocketSettings {
  // Largest incoming message; a larger one ends the connection.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // A Ping goes out after this long without incoming data; the connection is dead when the
  // same time passes again without any.
  std::chrono::milliseconds keepalive{std::chrono::seconds(20)};
  // Limit of a closing handshake.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(5)};
};

}  // namespace tessovar::server
