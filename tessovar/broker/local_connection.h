#pragma once

// The authenticated local message connection between the agent and a privileged broker, over
// loopback TCP or a Unix-domain socket.
//
// Key challenge (before any message passes; the key itself never crosses). Nl and Nc are 32
// fresh random bytes from the listener and the connector; P(label) is
// HMAC-SHA256(key, label || 0x00 || Nl || Nc).
//   1. listener  -> connector: CHALLENGE Nl
//   2. connector -> listener:  ANSWER Nc, P("tessovar-broker-v1-connector")
//   3. listener  -> connector: PROOF P("tessovar-broker-v1-listener"), or REFUSED
//   4. connector -> listener:  ACCEPTED, or REFUSED
// Each proof names its role and covers both nonces, so an answer reflected back to its
// sender, or replayed from an earlier connection, fails. Proofs are compared in constant time.
//
// Framing: every frame is a 4-byte big-endian length followed by that many bytes. Handshake
// frames are at most MAX_HANDSHAKE_FRAME_BYTES; message frames hold one JSON value as UTF-8
// and are at most MAX_FRAME_BYTES. A longer frame is refused from its length alone, before
// any of its bytes are read or any memory is set aside for them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessovar/broker/socket.h"
#include "tessovar/core/json.h"

namespace tessovar::broker {

// Largest message frame: 256 MiB, far above the largest result the broker methods produce
// with their usual limits (file reads of at most 2000000 bytes; command output bounded by
// output_limit_bytes per stream). A larger message is refused by the sender and the receiver.
inline constexpr std::size_t MAX_FRAME_BYTES = std::size_t{256} * 1024 * 1024;
// Largest key-challenge frame; bounds what an unauthenticated peer can make us read.
inline constexpr std::size_t MAX_HANDSHAKE_FRAME_BYTES = 256;
// Length of each side's random challenge.
inline constexpr std::size_t HANDSHAKE_NONCE_BYTES = 32;
// How long the listening side waits for each step of a connecting peer's key challenge, so
// that a peer that connects and says nothing cannot hold a one-connection server.
inline constexpr double HANDSHAKE_TIMEOUT_SECONDS = 10.0;

// One keyed connection. Move-only; not safe for concurrent use.
class LocalConnection {
 public:
  // Connect, then answer the listener's challenge and check its proof. Waits without a time
  // limit (a busy broker challenges only once it accepts). Raises OsError when the
  // connection cannot be made, BrokerAuthenticationError when either proof fails and
  // BrokerEndOfStream when the broker hangs up during the challenge.
  static LocalConnection connect_tcp(const std::string& host, int port, const std::string& key);
  static LocalConnection connect_unix(const std::string& path, const std::string& key);

  // The listening side of the challenge on a freshly accepted socket. Each step waits at most
  // `timeout_seconds` (TimedOut). A peer whose answer is wrong or malformed is told so and
  // BrokerAuthenticationError is raised; no message is read from it.
  static LocalConnection accept_keyed(Socket socket, const std::string& key,
                                      double timeout_seconds = HANDSHAKE_TIMEOUT_SECONDS);

  // The connecting side of the challenge on an already connected socket.
  static LocalConnection connect_keyed(Socket socket, const std::string& key);

  LocalConnection(LocalConnection&&) noexcept = default;
  LocalConnection& operator=(LocalConnection&&) noexcept = default;

  // Sends one whole message. Raises InvalidArgument when a text in it is not UTF-8,
  // ProtocolError when it encodes to more than MAX_FRAME_BYTES, and OsError when the peer
  // has gone.
  void send(const core::Json& message);

  // Waits until a message (or the end of the stream) can be read; false when the time limit
  // passed first.
  bool poll(double timeout_seconds);

  // Receives one whole message, waiting at most until the deadline (TimedOut). Raises
  // BrokerEndOfStream when the peer closes before a whole frame has arrived and
  // ProtocolError for a frame above MAX_FRAME_BYTES or one that is not JSON.
  core::Json receive(Deadline deadline = std::nullopt);

  void close() noexcept { socket_.close(); }

  // The underlying socket, for tests that must speak below the framing.
  Socket& socket() noexcept { return socket_; }

 private:
  explicit LocalConnection(Socket socket) noexcept : socket_(std::move(socket)) {}

  Socket socket_;
};

// A listening endpoint whose accept includes the key challenge. `close` may be called from
// any thread at any time and wakes a blocked `accept`.
class LocalListener {
 public:
  // `handshake_timeout_seconds` bounds each step of a peer's key challenge.
  static std::unique_ptr<LocalListener> listen_tcp(
      const std::string& host, int port, const std::string& key,
      double handshake_timeout_seconds = HANDSHAKE_TIMEOUT_SECONDS);
  static std::unique_ptr<LocalListener> listen_unix(
      const std::string& path, const std::string& key,
      double handshake_timeout_seconds = HANDSHAKE_TIMEOUT_SECONDS);

  // Waits for the next peer that passes the key challenge. A peer that fails it, breaks off
  // or stays silent is refused (its socket closed) and the wait goes on. Returns nullopt once
  // closed. Raises OsError for a failure of the listening socket itself.
  std::optional<LocalConnection> accept();

  // Thread-safe; never fails.
  void close() noexcept { socket_->wake(); }

  int port() const { return socket_->port(); }

 private:
  LocalListener(std::unique_ptr<ListeningSocket> socket, std::string key,
                double handshake_timeout_seconds)
      : socket_(std::move(socket)),
        key_(std::move(key)),
        handshake_timeout_seconds_(handshake_timeout_seconds) {}

  std::unique_ptr<ListeningSocket> socket_;
  const std::string key_;
  const double handshake_timeout_seconds_;
};

// Frame primitives, shared by the challenge and the message layer.
// Writes one frame; raises ProtocolError when the payload exceeds `max_bytes`.
void write_frame(Socket& socket, std::string_view payload, std::size_t max_bytes);
// Reads one frame; refuses a declared length above `max_bytes` (ProtocolError) before
// reading or reserving anything for it.
std::string read_frame(Socket& socket, std::size_t max_bytes, Deadline deadline);

}  // namespace tessovar::broker
