/*
 * Carries JSON messages over a stream socket as frames made of a 4-byte big-endian length and then
 * the payload, after a mutual key handshake. The listener sends a challenge nonce. The connector
 * answers with its own nonce and an HMAC-SHA256 proof under the connector label. The listener
 * checks it and returns its own proof under the listener label, and the connector confirms with an
 * accepted frame. Either side sends a refusal frame when the other's proof fails. LocalListener
 * keeps accepting sockets until a peer completes this handshake.
 */
#include "tessovar/broker/local_connection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "tessovar/core/errors.h"

namespace tessovar::broker {

using core::BrokerAuthenticationError;
using core::BrokerEndOfStream;
using core::Json;
using core::ProtocolError;

namespace {

constexpr std::size_t HEADER_BYTES = 4;
constexpr std::size_t MAC_BYTES = 32;
// Payloads up to this size go out in one write together with their header.
constexpr std::size_t COALESCE_BYTES = 64 * 1024;
// Message payloads grow by at most this much per read, so memory follows the bytes that
// actually arrive rather than the length a peer declared.
constexpr std::size_t READ_CHUNK_BYTES = 1024 * 1024;

// Handshake frame types (first byte of each handshake frame).
constexpr char CHALLENGE = 'C';
constexpr char ANSWER = 'A';
constexpr char PROOF = 'P';
constexpr char ACCEPTED = 'K';
constexpr char REFUSED = 'R';

// The two labels differ, so a proof made for one role never verifies for the other, and a peer
// cannot echo back the proof it received.
constexpr std::string_view CONNECTOR_LABEL = "tessovar-broker-v1-connector";
constexpr std::string_view LISTENER_LABEL = "tessovar-broker-v1-listener";

using Nonce = std::array<unsigned char, HANDSHAKE_NONCE_BYTES>;
using Mac = std::array<unsigned char, MAC_BYTES>;

// A new nonce for every handshake means a proof recorded from an earlier connection does not
// verify against a new challenge.
Nonce fresh_nonce() {
  Nonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    throw core::RuntimeError("secure random source failed");
  }
  return nonce;
}

// HMAC-SHA256 over the role label, a zero byte and both nonces (fixed lengths, so the
// concatenation is unambiguous).
Mac role_proof(const std::string& key, std::string_view label, const Nonce& listener_nonce,
               const Nonce& connector_nonce) {
  std::string input(label);
  input.push_back('\0');
  input.append(reinterpret_cast<const char*>(listener_nonce.data()), listener_nonce.size());
  input.append(reinterpret_cast<const char*>(connector_nonce.data()), connector_nonce.size());
  Mac mac{};
  unsigned int length = 0;
  // A failed call or an output length other than 32 bytes raises, so a partial MAC is never used.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(),
           &length) == nullptr ||
      length != mac.size()) {
    throw core::RuntimeError("HMAC-SHA256 failed");
  }
  return mac;
}

// The length is checked first because CRYPTO_memcmp compares a fixed count; its running time does
// not depend on where the bytes differ.
bool same_mac(const Mac& expected, std::string_view received) {
  return received.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

template <std::size_t N>
std::string_view bytes_of(const std::array<unsigned char, N>& value) {
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

// Example: ANSWER with a nonce and a MAC gives 'A' followed by the nonce bytes and then the MAC
// bytes; with no parts the frame is just the type byte, as for K and R.
std::string handshake_frame(char type, std::string_view first = {}, std::string_view second = {}) {
  std::string frame(1, type);
  frame.append(first);
  frame.append(second);
  return frame;
}

// Reads one handshake frame; a frame that is too long counts as a failed challenge.
std::string read_handshake_frame(Socket& socket, Deadline deadline, const char* failure) {
  try {
    return read_frame(socket, MAX_HANDSHAKE_FRAME_BYTES, deadline);
  } catch (const ProtocolError&) {
    // A ProtocolError here means the declared length exceeded the handshake cap.
    throw BrokerAuthenticationError(failure);
  } catch (const BrokerEndOfStream&) {
    throw BrokerEndOfStream("broker connection closed during the key challenge");
  }
}

// Tells the peer that its proof failed; the peer may already be gone.
void send_refusal(Socket& socket) noexcept {
  try {
    // Any failure is swallowed, because the caller raises its own authentication error next.
    write_frame(socket, handshake_frame(REFUSED), MAX_HANDSHAKE_FRAME_BYTES);
  } catch (...) {
  }
}

}  // namespace

void write_frame(Socket& socket, std::string_view payload, std::size_t max_bytes) {
  // The size is checked before it is narrowed to 32 bits, so the header never wraps. Example: 300
  // bytes give the header 00 00 01 2C.
  if (payload.size() > max_bytes) {
    throw ProtocolError("broker message exceeds " + std::to_string(max_bytes) + " bytes");
  }
  const auto size = static_cast<std::uint32_t>(payload.size());
  const char header[HEADER_BYTES] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                                     static_cast<char>(size >> 8), static_cast<char>(size)};
  // A small payload is copied behind its header and sent in one write; a larger one is written in
  // two calls without that copy.
  if (payload.size() <= COALESCE_BYTES) {
    std::string frame(header, HEADER_BYTES);
    frame.append(payload);
    socket.write_all(frame);
    return;
  }
  socket.write_all(std::string_view(header, HEADER_BYTES));
  socket.write_all(payload);
}

std::string read_frame(Socket& socket, std::size_t max_bytes, Deadline deadline) {
  unsigned char header[HEADER_BYTES];
  std::size_t have = 0;
  // read_some may return fewer bytes than asked for, so the header is gathered in a loop; zero
  // bytes means the peer closed the connection.
  while (have < HEADER_BYTES) {
    const std::size_t got =
        socket.read_some(reinterpret_cast<char*>(header) + have, HEADER_BYTES - have, deadline);
    if (got == 0) throw BrokerEndOfStream("broker connection closed before a whole message");
    have += got;
  }
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // The declared length is checked before any payload memory is reserved.
  if (length > max_bytes) {
    throw ProtocolError("broker message exceeds " + std::to_string(max_bytes) + " bytes");
  }
  std::string payload;
  while (payload.size() < length) {
    const std::size_t old_size = payload.size();
    // Example: a 3 MiB payload is grown and read in chunks of at most 1 MiB, fewer bytes per step
    // if reads come back short.
    const std::size_t chunk = std::min(length - old_size, READ_CHUNK_BYTES);
    payload.resize(old_size + chunk);
    const std::size_t got = socket.read_some(payload.data() + old_size, chunk, deadline);
    // The string shrinks back to the bytes actually read, so its size always equals the progress
    // made.
    payload.resize(old_size + got);
    if (got == 0) throw BrokerEndOfStream("broker connection closed before a whole message");
  }
  return payload;
}

LocalConnection LocalConnection::connect_tcp(const std::string& host, int port,
                                             const std::string& key) {
  return connect_keyed(broker::connect_tcp(host, port), key);
}

LocalConnection LocalConnection::connect_unix(const std::string& path, const std::string& key) {
  return connect_keyed(broker::connect_unix(path), key);
}

LocalConnection LocalConnection::accept_keyed(Socket socket, const std::string& key,
                                              double timeout_seconds) {
  // An empty key is rejected before any byte is sent.
  if (key.empty()) throw core::InvalidArgument("broker key is empty");
  const Nonce listener_nonce = fresh_nonce();
  write_frame(socket, handshake_frame(CHALLENGE, bytes_of(listener_nonce)),
              MAX_HANDSHAKE_FRAME_BYTES);

  constexpr const char* answer_failure = "broker peer failed the key challenge";
  // Each handshake read gets its own deadline, starting when that read begins; the writes have
  // none.
  const std::string answer =
      read_handshake_frame(socket, deadline_after(timeout_seconds), answer_failure);
  // The answer must be exactly 'A', the connector nonce and a 32-byte MAC.
  if (answer.size() != 1 + HANDSHAKE_NONCE_BYTES + MAC_BYTES || answer[0] != ANSWER) {
    send_refusal(socket);
    throw BrokerAuthenticationError(answer_failure);
  }
  Nonce connector_nonce{};
  std::memcpy(connector_nonce.data(), answer.data() + 1, connector_nonce.size());
  const Mac expected = role_proof(key, CONNECTOR_LABEL, listener_nonce, connector_nonce);
  // The expected proof combines this side's nonce with the nonce the connector sent, so it only
  // verifies for a peer holding the same key.
  if (!same_mac(expected, std::string_view(answer).substr(1 + HANDSHAKE_NONCE_BYTES))) {
    send_refusal(socket);
    throw BrokerAuthenticationError(answer_failure);
  }

  // The listener reveals its own proof only after the connector's proof has verified.
  const Mac proof = role_proof(key, LISTENER_LABEL, listener_nonce, connector_nonce);
  write_frame(socket, handshake_frame(PROOF, bytes_of(proof)), MAX_HANDSHAKE_FRAME_BYTES);

  constexpr const char* verdict_failure = "broker peer refused the key proof";
  const std::string verdict =
      read_handshake_frame(socket, deadline_after(timeout_seconds), verdict_failure);
  // Anything other than a single 'K', including a refusal, fails the handshake.
  if (verdict.size() != 1 || verdict[0] != ACCEPTED)
    throw BrokerAuthenticationError(verdict_failure);
  return LocalConnection(std::move(socket));
}

LocalConnection LocalConnection::connect_keyed(Socket socket, const std::string& key) {
  if (key.empty()) throw core::InvalidArgument("broker key is empty");
  constexpr const char* malformed = "broker sent a malformed key challenge";
  // No time limit: a busy broker sends its challenge only once it accepts this connection.
  const std::string challenge = read_handshake_frame(socket, std::nullopt, malformed);
  // The challenge must be exactly 'C' and a nonce.
  if (challenge.size() != 1 + HANDSHAKE_NONCE_BYTES || challenge[0] != CHALLENGE) {
    throw BrokerAuthenticationError(malformed);
  }
  Nonce listener_nonce{};
  std::memcpy(listener_nonce.data(), challenge.data() + 1, listener_nonce.size());
  const Nonce connector_nonce = fresh_nonce();
  const Mac answer = role_proof(key, CONNECTOR_LABEL, listener_nonce, connector_nonce);
  write_frame(socket, handshake_frame(ANSWER, bytes_of(connector_nonce), bytes_of(answer)),
              MAX_HANDSHAKE_FRAME_BYTES);

  const std::string reply = read_handshake_frame(socket, std::nullopt, malformed);
  // A refusal is checked before the proof, so a wrong key is reported as refused rather than as a
  // bad proof.
  if (reply.size() == 1 && reply[0] == REFUSED) {
    throw BrokerAuthenticationError("broker refused the key challenge answer");
  }
  const Mac expected = role_proof(key, LISTENER_LABEL, listener_nonce, connector_nonce);
  if (reply.size() != 1 + MAC_BYTES || reply[0] != PROOF ||
      !same_mac(expected, std::string_view(reply).substr(1))) {
    send_refusal(socket);
    throw BrokerAuthenticationError("broker failed the key challenge");
  }
  // ACCEPTED is sent only after the listener's proof verifies, and it ends the listener's wait for
  // a verdict.
  write_frame(socket, handshake_frame(ACCEPTED), MAX_HANDSHAKE_FRAME_BYTES);
  return LocalConnection(std::move(socket));
}

void LocalConnection::send(const Json& message) {
  // Text longer than MAX_FRAME_BYTES raises ProtocolError before any byte is written.
  write_frame(socket_, core::to_json_text(message), MAX_FRAME_BYTES);
}

bool LocalConnection::poll(double timeout_seconds) {
  return socket_.wait_readable(deadline_after(timeout_seconds));
}

Json LocalConnection::receive(Deadline deadline) {
  const std::string payload = read_frame(socket_, MAX_FRAME_BYTES, deadline);
  // A payload that does not parse raises ProtocolError, which exchange_on reports as invalid data.
  std::optional<Json> value = core::try_parse_json(payload);
  if (!value) throw ProtocolError("broker message is not valid JSON");
  return std::move(*value);
}

std::unique_ptr<LocalListener> LocalListener::listen_tcp(const std::string& host, int port,
                                                         const std::string& key,
                                                         double handshake_timeout_seconds) {
  return std::unique_ptr<LocalListener>(
      new LocalListener(ListeningSocket::listen_tcp(host, port), key, handshake_timeout_seconds));
}

std::unique_ptr<LocalListener> LocalListener::listen_unix(const std::string& path,
                                                          const std::string& key,
                                                          double handshake_timeout_seconds) {
  return std::unique_ptr<LocalListener>(
      new LocalListener(ListeningSocket::listen_unix(path), key, handshake_timeout_seconds));
}

std::optional<LocalConnection> LocalListener::accept() {
  for (;;) {
    std::optional<Socket> socket = socket_->accept();
    // A nullopt from the listening socket ends accepting, and serve then stops its loop.
    if (!socket) return std::nullopt;
    try {
      // Any handshake failure of one peer only drops that socket; the loop moves on to the next
      // peer.
      return LocalConnection::accept_keyed(std::move(*socket), key_, handshake_timeout_seconds_);
    } catch (const BrokerAuthenticationError&) {
    } catch (const BrokerEndOfStream&) {
    } catch (const core::OsError&) {
      // The peer timed out, reset or vanished during the challenge. Refused either way: its
      // socket is closed and the next peer is accepted.
    }
  }
}

}  // namespace tessovar::broker
