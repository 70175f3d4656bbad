/*
 * Drives the keyed local transport end to end. It covers framed JSON messages over loopback TCP
 * and Unix-domain sockets, the key challenge that comes before them, and how the frame reader
 * handles oversized, truncated and stalled input. KeyedTransportTest runs each test over both
 * transports; listen must come before connect or connect_raw, because the TCP variant records its
 * port there. Every server runs on a BackgroundThread whose stop callback closes or wakes the
 * listener, so a failed assertion cannot leave accept blocked. Some tests play the handshake
 * frames by hand as an impostor on either side.
 */
#include "tessovar/broker/local_connection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "broker_test_util.h"
#include "tessovar/core/errors.h"

namespace tessovar::broker {
namespace {

using core::BrokerAuthenticationError;
using core::BrokerEndOfStream;
using core::Json;
using testing::BackgroundThread;
using testing::OTHER_KEY;
using testing::TempDir;
using testing::TEST_KEY;

constexpr double WAIT_SECONDS = 20.0;  // generous bound for anything that should be prompt

// Two ends of a plain loopback TCP connection, below the key challenge.
std::pair<Socket, Socket> raw_pair() {
  // Port 0 lets the system pick a free port. Connecting before accept works because the listening
  // socket queues the pending connection until accept takes it.
  auto listener = ListeningSocket::listen_tcp("127.0.0.1", 0);
  Socket client = connect_tcp("127.0.0.1", listener->port());
  std::optional<Socket> server = listener->accept();
  return {std::move(client), std::move(*server)};
}

// Builds the 4-byte length prefix with the most significant byte first. For example, 10 gives
// bytes 0, 0, 0, 10, and 0xFFFFFFFF gives four 0xFF bytes. Each cast keeps only the low 8 bits of
// the shifted value.
std::string header_for(std::uint32_t size) {
  return {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
          static_cast<char>(size >> 8), static_cast<char>(size)};
}

// Whether the test talks over loopback TCP or a Unix-domain socket.
enum class Transport { kTcp, kUnix };

class KeyedTransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Over TCP the listener takes a free port and stores it in port_ for later connects; over Unix
  // it binds socket_path_ inside the per-test directory. handshake_timeout limits how long an
  // accepted peer may take over the challenge.
  std::unique_ptr<LocalListener> listen(double handshake_timeout = HANDSHAKE_TIMEOUT_SECONDS) {
    if (GetParam() == Transport::kTcp) {
      auto listener = LocalListener::listen_tcp("127.0.0.1", 0, TEST_KEY, handshake_timeout);
      port_ = listener->port();
      return listener;
    }
    return LocalListener::listen_unix(socket_path_, TEST_KEY, handshake_timeout);
  }

  LocalConnection connect(const std::string& key) {
    if (GetParam() == Transport::kTcp) return LocalConnection::connect_tcp("127.0.0.1", port_, key);
    return LocalConnection::connect_unix(socket_path_, key);
  }

  // Gives a socket with no key challenge, for tests that speak the handshake frames themselves.
  Socket connect_raw() {
    if (GetParam() == Transport::kTcp) return connect_tcp("127.0.0.1", port_);
    return connect_unix(socket_path_);
  }

  TempDir dir_;
  // Members are initialised in declaration order, so dir_ already exists when this path is built
  // from it.
  std::string socket_path_ = dir_.file("broker.sock");
  int port_ = 0;
};

// The server echoes two messages, each with an echoed flag added. The small map checks that UTF-8
// text, a fraction, null, false and nesting survive the round trip. The large one carries a
// 1,572,871-byte string.
TEST_P(KeyedTransportTest, CarriesWholeMapsBothWays) {
  auto listener = listen();
  BackgroundThread server(
      [&] {
        std::optional<LocalConnection> connection = listener->accept();
        ASSERT_TRUE(connection.has_value());
        for (int i = 0; i < 2; ++i) {
          Json message = connection->receive();
          message["echoed"] = true;
          connection->send(message);
        }
      },
      [&] { listener->close(); });

  LocalConnection client = connect(TEST_KEY);
  const Json small = {{"protocol", 1},
                      {"text", "caf\xC3\xA9 \xE2\x9C\x93"},
                      {"n", 2.5},
                      {"list", {1, nullptr, false}},
                      {"nested", {{"a", "b"}}}};
  client.send(small);
  // poll waits up to WAIT_SECONDS for the reply, so the receive after it does not block
  // indefinitely.
  ASSERT_TRUE(client.poll(WAIT_SECONDS));
  Json expected = small;
  expected["echoed"] = true;
  EXPECT_EQ(client.receive(), expected);

  // Larger than one read chunk and one coalesced write.
  const Json large = {{"blob", std::string(1536 * 1024 + 7, 'x')}};
  client.send(large);
  const Json back = client.receive(deadline_after(WAIT_SECONDS));
  EXPECT_EQ(back["blob"], large["blob"]);
  server.join();
}

// The refused connector gets BrokerAuthenticationError with the listener's refusal text. The
// server thread's single accept then returns the second, correctly keyed peer, so a failed
// handshake never comes out of accept as a connection.
TEST_P(KeyedTransportTest, WrongKeyIsRefusedAndTheNextPeerIsServed) {
  auto listener = listen();
  BackgroundThread server(
      [&] {
        std::optional<LocalConnection> connection = listener->accept();
        ASSERT_TRUE(connection.has_value());
        connection->send(connection->receive());
      },
      [&] { listener->close(); });

  try {
    connect(OTHER_KEY);
    FAIL() << "a peer with another key was accepted";
  } catch (const BrokerAuthenticationError& e) {
    EXPECT_STREQ(e.what(), "broker refused the key challenge answer");
  }

  LocalConnection good = connect(TEST_KEY);
  good.send(Json{{"ping", 1}});
  EXPECT_EQ(good.receive(deadline_after(WAIT_SECONDS)), (Json{{"ping", 1}}));
  server.join();
}

// With a 0.3-second handshake timeout, four bad peers come before the good one. The first hangs up
// at once. The second reads the challenge (a one-byte tag plus HANDSHAKE_NONCE_BYTES) and leaves.
// The third declares a 1 GiB frame, and the fourth stays silent. The server's single accept must
// get past all four and return the good connection.
TEST_P(KeyedTransportTest, PeersThatBreakOffOrStaySilentAreRefused) {
  auto listener = listen(/*handshake_timeout=*/0.3);
  BackgroundThread server(
      [&] {
        std::optional<LocalConnection> connection = listener->accept();
        ASSERT_TRUE(connection.has_value());
        connection->send(Json{{"served", true}});
      },
      [&] { listener->close(); });

  // Hangs up at once.
  connect_raw().close();
  // Reads the challenge, then hangs up.
  {
    Socket peer = connect_raw();
    EXPECT_EQ(read_frame(peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS)).size(),
              1 + HANDSHAKE_NONCE_BYTES);
  }
  // Declares a handshake frame far beyond the bound.
  Socket flooder = connect_raw();
  flooder.write_all(header_for(1u << 30));
  // Connects and says nothing; it stays open until the end of the test.
  Socket silent = connect_raw();

  LocalConnection good = connect(TEST_KEY);
  EXPECT_EQ(good.receive(deadline_after(WAIT_SECONDS)), (Json{{"served", true}}));
  server.join();
}

// The name generator gives the two instances the readable suffixes Tcp and Unix.
INSTANTIATE_TEST_SUITE_P(Transports, KeyedTransportTest,
                         ::testing::Values(Transport::kTcp, Transport::kUnix),
                         [](const ::testing::TestParamInfo<Transport>& param_info) {
                           return param_info.param == Transport::kTcp ? "Tcp" : "Unix";
                         });

// The impostor listener has no key. It sends a challenge, reads the answer (tag, the connector's
// nonce and a 32-byte proof), and returns that proof as its own. The connector must raise "broker
// failed the key challenge" and send the one-byte verdict "R", which the impostor records.
TEST(KeyChallenge, ConnectorRefusesItsOwnProofReflectedBack) {
  auto fake = ListeningSocket::listen_tcp("127.0.0.1", 0);
  std::string verdict;
  BackgroundThread impostor(
      [&] {
        std::optional<Socket> peer = fake->accept();
        ASSERT_TRUE(peer.has_value());
        write_frame(*peer, "C" + std::string(HANDSHAKE_NONCE_BYTES, '\x11'),
                    MAX_HANDSHAKE_FRAME_BYTES);
        const std::string answer =
            read_frame(*peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS));
        ASSERT_EQ(answer.size(), 1 + HANDSHAKE_NONCE_BYTES + 32);
        // Without the key the impostor can only hand the connector's own proof back.
        write_frame(*peer, "P" + answer.substr(1 + HANDSHAKE_NONCE_BYTES),
                    MAX_HANDSHAKE_FRAME_BYTES);
        verdict = read_frame(*peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS));
      },
      [&] { fake->wake(); });
  try {
    LocalConnection::connect_tcp("127.0.0.1", fake->port(), TEST_KEY);
    FAIL() << "a reflected proof was accepted";
  } catch (const BrokerAuthenticationError& e) {
    EXPECT_STREQ(e.what(), "broker failed the key challenge");
  }
  impostor.join();
  EXPECT_EQ(verdict, "R");
}

// The impostor sends a fixed challenge, keeps the genuine answer, and hangs up without a proof, so
// the connector sees BrokerEndOfStream.
TEST(KeyChallenge, ListenerRefusesAnAnswerCapturedForAnotherChallenge) {
  // An impostor listener collects a genuine connector's answer to a challenge of its choice.
  auto fake = ListeningSocket::listen_tcp("127.0.0.1", 0);
  std::string captured;
  BackgroundThread impostor(
      [&] {
        std::optional<Socket> peer = fake->accept();
        ASSERT_TRUE(peer.has_value());
        write_frame(*peer, "C" + std::string(HANDSHAKE_NONCE_BYTES, '\x22'),
                    MAX_HANDSHAKE_FRAME_BYTES);
        captured = read_frame(*peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS));
      },
      [&] { fake->wake(); });
  EXPECT_THROW(LocalConnection::connect_tcp("127.0.0.1", fake->port(), TEST_KEY),
               BrokerEndOfStream);
  impostor.join();
  ASSERT_EQ(captured.size(), 1 + HANDSHAKE_NONCE_BYTES + 32);

  // Replayed to the real listener, whose challenge is fresh, it fails; so does an echo of the
  // listener's own challenge.
  auto listener = LocalListener::listen_tcp("127.0.0.1", 0, TEST_KEY);
  BackgroundThread server(
      [&] {
        std::optional<LocalConnection> connection = listener->accept();
        ASSERT_TRUE(connection.has_value());
        connection->send(Json{{"served", true}});
      },
      [&] { listener->close(); });
  // Attempt 0 replays the captured answer; attempt 1 sends back the listener's own challenge
  // frame. Each must get the verdict "R" and then end of stream, which read_some returning 0 bytes
  // shows. The good connection afterwards shows the listener kept serving.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Socket peer = connect_tcp("127.0.0.1", listener->port());
    const std::string challenge =
        read_frame(peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS));
    write_frame(peer, attempt == 0 ? captured : challenge, MAX_HANDSHAKE_FRAME_BYTES);
    EXPECT_EQ(read_frame(peer, MAX_HANDSHAKE_FRAME_BYTES, deadline_after(WAIT_SECONDS)), "R");
    char byte;
    EXPECT_EQ(peer.read_some(&byte, 1, deadline_after(WAIT_SECONDS)), 0u) << "not closed";
  }
  LocalConnection good = LocalConnection::connect_tcp("127.0.0.1", listener->port(), TEST_KEY);
  EXPECT_EQ(good.receive(deadline_after(WAIT_SECONDS)), (Json{{"served", true}}));
  server.join();
}

// 0xFFFFFFFF is the largest length the 4-byte header can declare, and MAX_FRAME_BYTES + 1 is the
// smallest one that is too large. Both must raise ProtocolError. write_frame applies the same
// limit when sending: 11 bytes against a limit of 10 is refused.
TEST(Framing, OversizedFrameIsRefusedFromItsLengthAlone) {
  auto [writer, reader] = raw_pair();
  // Only the header is sent: reading any payload would wait for bytes that never come.
  writer.write_all(header_for(0xFFFFFFFFu));
  try {
    read_frame(reader, MAX_FRAME_BYTES, deadline_after(WAIT_SECONDS));
    FAIL() << "an oversized frame was accepted";
  } catch (const core::ProtocolError& e) {
    EXPECT_STREQ(e.what(), "broker message exceeds 268435456 bytes");
  }
  writer.write_all(header_for(MAX_FRAME_BYTES + 1));
  EXPECT_THROW(read_frame(reader, MAX_FRAME_BYTES, deadline_after(WAIT_SECONDS)),
               core::ProtocolError);
  EXPECT_THROW(write_frame(writer, std::string(11, 'x'), 10), core::ProtocolError);
}

// A peer that hangs up before a whole frame raises BrokerEndOfStream. That covers no bytes, 2 of
// the 4 header bytes, or 3 of a declared 10 payload bytes. A peer that stays open but quiet raises
// TimedOut instead, both before any byte and partway through a frame.
TEST(Framing, BrokenStreamsAreReportedByKind) {
  struct Case {
    const char* name;
    std::string bytes;  // what the peer sends before hanging up
  };
  const Case end_of_stream[] = {
      {"nothing", ""},
      {"half a header", std::string("\0\0", 2)},
      {"short payload", header_for(10) + "abc"},
  };
  for (const Case& c : end_of_stream) {
    auto [writer, reader] = raw_pair();
    writer.write_all(c.bytes);
    writer.close();
    EXPECT_THROW(read_frame(reader, MAX_FRAME_BYTES, deadline_after(WAIT_SECONDS)),
                 BrokerEndOfStream)
        << c.name;
  }

  auto [writer, reader] = raw_pair();
  const double short_wait = 0.1;
  EXPECT_THROW(read_frame(reader, MAX_FRAME_BYTES, deadline_after(short_wait)), core::TimedOut);
  writer.write_all(header_for(5) + "ab");  // a frame that stalls halfway
  EXPECT_THROW(read_frame(reader, MAX_FRAME_BYTES, deadline_after(short_wait)), core::TimedOut);
  // After the stalled read, wait_readable reports nothing pending within the short wait.
  EXPECT_FALSE(reader.wait_readable(deadline_after(short_wait)));
}

// A frame that is not JSON raises ProtocolError, yet the connection still reads the next frame.
// That frame is an array, and receive returns it as it is. On the sending side, text that is not
// valid UTF-8 raises InvalidArgument.
TEST(Framing, MessagesMustBeJsonAndUtf8) {
  auto listener = LocalListener::listen_tcp("127.0.0.1", 0, TEST_KEY);
  BackgroundThread server(
      [&] {
        std::optional<LocalConnection> connection = listener->accept();
        ASSERT_TRUE(connection.has_value());
        write_frame(connection->socket(), "{not json", MAX_FRAME_BYTES);
        write_frame(connection->socket(), "[1,2]", MAX_FRAME_BYTES);
      },
      [&] { listener->close(); });
  LocalConnection client = LocalConnection::connect_tcp("127.0.0.1", listener->port(), TEST_KEY);
  EXPECT_THROW(client.receive(deadline_after(WAIT_SECONDS)), core::ProtocolError);
  EXPECT_EQ(client.receive(deadline_after(WAIT_SECONDS)), Json::parse("[1,2]"));
  EXPECT_THROW(client.send(Json{{"text", std::string("\xFF\xFE")}}), core::InvalidArgument);
  server.join();
}

// The other end of the raw pair never sends a challenge, so this InvalidArgument has to come from
// the empty key and not from the peer.
TEST(KeyChallenge, EmptyKeyIsRefused) {
  auto [one, other] = raw_pair();
  EXPECT_THROW(LocalConnection::connect_keyed(std::move(one), ""), core::InvalidArgument);
}

}  // namespace
}  // namespace tessovar::broker
