/*
 * Tests device enrollment and device key registration against a loopback HTTP(S) server that runs
 * on its own thread. TestServer accepts each connection in a separate coroutine and records the
 * parsed request under a mutex. It then answers with whatever raw bytes its reply function
 * returns, so a test can send malformed, oversized, truncated or no answers at all. DeviceAuthTest
 * builds one test PKI for the whole suite and passes its CA to the internal functions through the
 * settings; only the last fixture test calls the public functions, which rely on the default trust
 * store. error_of turns a thrown error into its message so expectations compare plain text.
 */
#include "tessovar/agent/device_auth.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "support/env_fixtures.h"
#include "support/fake_platform.h"
#include "support/test_pki.h"
#include "tessovar/agent/loopback.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"

namespace tessovar::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::PemPair;
using testing::TempDir;

// What the test server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  // The body as beast's string_body reader delivered it, decoded from chunked transfer if needed.
  std::string body;
};

// A loopback HTTP(S) server on its own thread that answers each request with the raw bytes
// its reply function returns, or holds the connection open without answering (nullopt).
class TestServer {
 public:
  using Reply = std::function<std::optional<std::string>(const SeenRequest&)>;

  // With `close_after_answer` the server drops the connection right after its answer
  // (without a TLS close); otherwise it waits for the client to go.
  TestServer(const PemPair* tls, Reply reply, bool close_after_answer = false)
      : reply_(std::move(reply)), close_after_answer_(close_after_answer) {
    // A PemPair switches the server to TLS with that certificate chain and key; nullptr gives
    // plain HTTP. accept_loop picks the mode from whether context_ is engaged.
    if (tls) {
      context_.emplace(ssl::context::tls_server);
      context_->use_certificate_chain_file(tls->cert.string());
      context_->use_private_key_file(tls->key.string(), ssl::context::pem);
    }
    // Binding port 0 lets the OS choose a free port, which port() reports. listen() runs before
    // the thread starts, so clients can connect as soon as the constructor returns.
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    // The coroutine only begins running once io_.run() is called on the thread below.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // The thread uses `this`, so the destructor must stop and join it before any member is
    // destroyed.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // stop() makes run() return even while coroutines are still suspended, such as a held
    // connection or a pending accept. join() then finishes before the destructor body ends and the
    // members are torn down.
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy under the lock, because serve appends on the server thread while the test reads
  // here.
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands back the error as a value instead of throwing inside the coroutine.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (context_) {
        // Each connection gets its own coroutine, so a connection held without an answer does not
        // block later accepts.
        asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    // Wraps the accepted socket in a beast TLS stream that uses the server's certificate context.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *context_);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the client refused our certificate
    // After the handshake the same serve template runs over the decrypted stream.
    co_await serve(std::move(stream));
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    // A failed or malformed read drops the connection without recording anything.
    if (ec) co_return;
    SeenRequest seen{
        std::string(request.method_string()), std::string(request.target()), {}, request.body()};
    for (const auto& field : request) {
      std::string name(field.name_string());
      // Header names are lowered so tests can look them up whatever case the client used. A
      // repeated header keeps only its last value.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      seen.headers[name] = std::string(field.value());
    }
    {
      // The request is recorded before reply_ runs, so requests() also counts requests that are
      // never answered.
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    // reply_ runs on the server thread, so anything it captures by reference must outlive the
    // server.
    std::optional<std::string> answer = reply_(seen);
    if (!answer) {
      // Hold the connection without answering until the server stops.
      asio::steady_timer forever(io_, std::chrono::hours(1));
      // The destructor's stop() leaves this wait pending, so the coroutine never resumes past it.
      co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    // The bytes are written verbatim, status line included, which is how tests produce answers no
    // real server would send.
    co_await asio::async_write(stream, asio::buffer(*answer), asio::as_tuple(asio::use_awaitable));
    // Returning here destroys the stream and closes the socket without a TLS close_notify.
    if (close_after_answer_) co_return;
    char byte;
    // Waits until the client sends a byte or closes. The result is ignored because either way the
    // connection is finished.
    co_await stream.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  }

  Reply reply_;
  bool close_after_answer_;
  // Engaged only when the server speaks TLS.
  std::optional<ssl::context> context_;
  asio::io_context io_;
  // Declared after io_ because it is constructed with it, and members are initialized in
  // declaration order.
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  // Guards requests_, which is shared between the server thread and the test thread.
  std::mutex mutex_;
  std::vector<SeenRequest> requests_;
};

// Builds a complete raw response with an arbitrary reason phrase. For example, body "{}" gives the
// header Content-Length: 2.
std::string http_answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TestServer::Reply answer_with(int status, std::string body) {
  // Captures status and body by value, so the returned reply owns them after this function
  // returns.
  return [=](const SeenRequest&) { return http_answer(status, body); };
}

// A port with nothing listening on it.
unsigned short closed_port() {
  // The acceptor binds and listens on an ephemeral port and closes when the function returns.
  // Later connections to that port are therefore refused.
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Both constants are used verbatim as the node id and the public key in requests, and tests
// compare answers against them.
constexpr const char* NODE = "node_0123456789abcdef0123456789abcdef";
constexpr const char* PUBLIC_KEY = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

class DeviceAuthTest : public ::testing::Test {
 protected:
  // The PKI is created once per suite and held in static pointers. It is deleted before the
  // directory that holds its files.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new testing::TestPki(testing::make_test_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  // extra_ca_file adds the test CA, so the loopback certificate verifies; wait_limit bounds each
  // call.
  internal::DeviceAuthSettings settings(std::chrono::milliseconds wait = 5s) const {
    internal::DeviceAuthSettings result;
    result.wait_limit = wait;
    result.extra_ca_file = pki_->ca_cert.string();
    return result;
  }
  static std::string wss(const TestServer& server, const char* host = "localhost") {
    return std::string("wss://") + host + ":" + std::to_string(server.port()) + "/agent/ws?x=1";
  }
  std::string enroll(const std::string& url, std::chrono::milliseconds wait = 5s) {
    return internal::enroll_device(url, NODE, "enr_code", PUBLIC_KEY, false, settings(wait));
  }
  void register_key(const std::string& url, std::chrono::milliseconds wait = 5s) {
    internal::register_device_key(url, NODE, "dev_secret", PUBLIC_KEY, false, settings(wait));
  }

  static TempDir* dir_;
  static testing::TestPki* pki_;
};
TempDir* DeviceAuthTest::dir_ = nullptr;
testing::TestPki* DeviceAuthTest::pki_ = nullptr;

// Only Error counts as the expected failure. Any other std::exception is reported with a prefix so
// EXPECT_EQ shows the mismatch, and a call that returns yields "no error".
template <class Error, class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& other) {
    return std::string("unexpected error: ") + other.what();
  }
  return "no error";
}

TEST(LoopbackHost, AcceptsOnlyLoopbackLiteralsAndLocalhost) {
  for (const char* host :
       {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.2.3.4", "127.255.255.255", "[::1]",
        "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]", "[::FFFF:127.9.8.7]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host :
       {"", "127.1", "127.0.0.01", "0x7f.0.0.1", "10.0.0.5", "128.0.0.1", "1.127.0.0", "localhost.",
        "localhost.example", "example.com", "::1", "[::1", "[::2]", "[::ffff:10.0.0.1]",
        "[::127.0.0.1]", "local%68ost", "[v1.x]"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(DeriveHttpUrl, KeepsAuthorityAndReplacesPathQueryAndFragment) {
  struct Case {
    const char* server_url;
    const char* expected;
  };
  // ws maps to http and wss to https, whatever the scheme's case. Host case and port are kept,
  // while path, query and fragment are replaced by the given path, even when the URL has no path.
  const Case cases[] = {
      {"wss://agents.example.com:8443/agent/ws?token=x#frag",
       "https://agents.example.com:8443/agent/enroll"},
      {"ws://localhost:8080/ws", "http://localhost:8080/agent/enroll"},
      {"WSS://Agents.Example.COM/ws", "https://Agents.Example.COM/agent/enroll"},
      {"wss://[::1]:9443", "https://[::1]:9443/agent/enroll"},
      {"wss://127.0.0.1", "https://127.0.0.1/agent/enroll"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(derive_http_url(c.server_url, ENROLLMENT_PATH), c.expected) << c.server_url;
  }
  // The same authority with KEY_REGISTRATION_PATH gives /agent/key.
  EXPECT_EQ(derive_http_url("wss://agents.example.com:8443/agent/ws?q", KEY_REGISTRATION_PATH),
            "https://agents.example.com:8443/agent/key");
}

TEST(DeriveHttpUrl, RefusesOtherSchemesAndHostlessUrls) {
  for (const char* url :
       {"https://example.com/ws", "http://localhost/ws", "ftp://example.com", "wss://", "wss:///ws",
        "wss://:8443/ws", "example.com", "", "ws:x", "wss://exa mple.com/"}) {
    EXPECT_EQ(error_of<core::InvalidArgument>([&] { derive_http_url(url, ENROLLMENT_PATH); }),
              "agent server URL must use ws:// or wss://")
        << url;
  }
}

TEST(EnrollmentBody, KeysInOrderEmptyKeyKeptAndNonAsciiEscaped) {
  EXPECT_EQ(internal::enrollment_body("node_1", "enr_x", "Linux", "h\u00f4te-\u00fc\U0001F600", ""),
            "{\"node_id\":\"node_1\",\"enrollment_code\":\"enr_x\",\"platform\":\"Linux\","
            "\"hostname\":\"h\\u00f4te-\\u00fc\\ud83d\\ude00\",\"device_public_key\":\"\"}");
}

TEST_F(DeviceAuthTest, SchemeRulesAreCheckedBeforeAnyNetworkActivity) {
  // Nothing listens on 10.0.0.5 or on the closed port: only a refusal before connecting passes.
  const std::string port = std::to_string(closed_port());
  struct Case {
    std::string url;
    bool allow;
    const char* enrollment_error;
  };
  const char* enroll_http =
      "agent enrollment requires HTTPS; insecure HTTP is allowed only for "
      "explicit loopback development";
  // https is refused even with the permission, and ws to localhost is refused without it. With the
  // permission, ws is still refused for a private address, a shortened 127.1 and a public name.
  const Case cases[] = {
      {"https://localhost:" + port + "/ws", true, "agent server URL must use ws:// or wss://"},
      {"ws://localhost:" + port + "/ws", false, enroll_http},
      {"ws://10.0.0.5:" + port + "/ws", true, enroll_http},
      {"ws://127.1:" + port + "/ws", true, enroll_http},
      {"ws://agents.example.com/ws", true, enroll_http},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of<core::InvalidArgument>([&] {
                // An empty public key is passed because the scheme check comes before the key is
                // used.
                internal::enroll_device(c.url, NODE, "enr_code", "", c.allow, settings());
              }),
              c.enrollment_error)
        << c.url;
  }
  // Key registration uses its own wording for the same rule.
  EXPECT_EQ(error_of<core::InvalidArgument>([&] {
              internal::register_device_key("ws://10.0.0.5/ws", NODE, "dev_s", PUBLIC_KEY, true,
                                            settings());
            }),
            "device key registration requires HTTPS; insecure HTTP is allowed only for explicit "
            "loopback development");
}

TEST_F(DeviceAuthTest, EnrollsOverHttpsAndSendsTheDocumentedRequest) {
  TestServer server(&pki_->loopback,
                    answer_with(200, std::string("{\"node_id\":\"") + NODE +
                                         "\",\"device_secret\":\"  dev_abc \\t\",\"extra\":1}"));
  EXPECT_EQ(enroll(wss(server)), "dev_abc");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/agent/enroll");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  // The Host header carries the port as well as the name.
  EXPECT_EQ(seen[0].headers["host"], "localhost:" + std::to_string(server.port()));
  // Enrollment sends neither a bearer token nor the node header; those belong to key registration.
  EXPECT_EQ(seen[0].headers.count("authorization"), 0u);
  EXPECT_EQ(seen[0].headers.count("x-tessovar-node-id"), 0u);
  core::Json body = core::parse_json(seen[0].body);
  std::vector<std::string> keys;
  // Keys are collected in iteration order so the comparison checks the order they were sent in,
  // not just their presence.
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "enrollment_code", "platform", "hostname",
                                            "device_public_key"}));
  EXPECT_EQ(body["node_id"], NODE);
  EXPECT_EQ(body["enrollment_code"], "enr_code");
  EXPECT_EQ(body["device_public_key"], PUBLIC_KEY);
  // No space in the body means the client serializes compactly.
  EXPECT_EQ(seen[0].body.find(' '), std::string::npos);
}

TEST_F(DeviceAuthTest, EnrollmentSendsTheHostFactsWithNonAsciiEscaped) {
  test_support::FakePlatform host;
  host.system = "Darwin";
  host.host = "b\u00fcro-\u00e9t\u00e9";
  // The fake platform is installed before enrollment, so platform and hostname in the body come
  // from it.
  core::ScopedPlatform installed(host);
  TestServer server(&pki_->loopback, answer_with(200, std::string("{\"node_id\":\"") + NODE +
                                                          "\",\"device_secret\":\"dev_x\"}"));
  enroll(wss(server));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body,
            std::string("{\"node_id\":\"") + NODE +
                "\",\"enrollment_code\":\"enr_code\",\"platform\":\"Darwin\","
                "\"hostname\":\"b\\u00fcro-\\u00e9t\\u00e9\",\"device_public_key\":\"" +
                PUBLIC_KEY + "\"}");
}

TEST_F(DeviceAuthTest, EnrollmentAnswersThatAreRefused) {
  const std::string node = NODE;
  struct Case {
    int status;
    std::string body;
    const char* message;
  };
  const Case cases[] = {
      {403, "{\"detail\":\"invalid enrollment code\"}", "agent enrollment rejected with HTTP 403"},
      {500, "oops", "agent enrollment rejected with HTTP 500"},
      {301, "", "agent enrollment rejected with HTTP 301"},
      {200, "{\"node_id\":\"node_other\",\"device_secret\":\"dev_x\"}",
       "agent enrollment response node_id mismatch"},
      {200, "{\"node_id\":\" " + node + "\",\"device_secret\":\"dev_x\"}",
       "agent enrollment response node_id mismatch"},
      {200, "{\"device_secret\":\"dev_x\"}", "agent enrollment response node_id mismatch"},
      {200, "[\"" + node + "\"]", "agent enrollment response node_id mismatch"},
      {200, "{\"node_id\":\"" + node + "\",\"device_secret\":\" \\t \"}",
       "agent enrollment response did not contain device_secret"},
      {200, "{\"node_id\":\"" + node + "\",\"device_secret\":null}",
       "agent enrollment response did not contain device_secret"},
      {200, "{\"node_id\":\"" + node + "\"}",
       "agent enrollment response did not contain device_secret"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps each request list and reply separate.
    TestServer server(&pki_->loopback, answer_with(c.status, c.body));
    EXPECT_EQ(error_of<core::RuntimeError>([&] { enroll(wss(server)); }), c.message) << c.body;
  }
}

TEST_F(DeviceAuthTest, EnrollmentAnswerThatIsNotJsonIsTheReadersInvalidArgument) {
  // Unparseable bodies, invalid UTF-8 and a BOM-prefixed body surface as the JSON reader's
  // InvalidArgument rather than an enrollment message.
  for (std::string body : {"not json", "{\"node_id\":", "\xff\xfe", "\xef\xbb\xbf{}"}) {
    TestServer server(&pki_->loopback, answer_with(200, body));
    EXPECT_THROW(enroll(wss(server)), core::InvalidArgument) << body;
  }
}

TEST_F(DeviceAuthTest, AnswerBodyIsCutAtTheCap) {
  auto answer_of_size = [](std::size_t size) {
    std::string head =
        std::string("{\"node_id\":\"") + NODE + "\",\"device_secret\":\"dev_s\",\"p\":\"";
    // The body is exactly `size` bytes: the head, then filler, then the two closing characters.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  {
    // A body of exactly MAX_ANSWER_BYTES is accepted, and one byte more is refused.
    TestServer server(&pki_->loopback, answer_with(200, answer_of_size(MAX_ANSWER_BYTES)));
    EXPECT_EQ(enroll(wss(server)), "dev_s");
  }
  {
    TestServer server(&pki_->loopback, answer_with(200, answer_of_size(MAX_ANSWER_BYTES + 1)));
    EXPECT_THROW(enroll(wss(server)), core::InvalidArgument);
  }
  {
    // A server that announces far more and keeps the connection open: the client stops at the
    // cap instead of waiting for the rest (a wait would end in a time-out instead).
    std::string body = answer_of_size(MAX_ANSWER_BYTES + 5000);
    TestServer server(&pki_->loopback, [&](const SeenRequest&) {
      // Content-Length promises far more than is sent and the connection stays open. A throw
      // within the 30-second limit shows that reading stopped at the cap.
      return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" +
                                        body);
    });
    EXPECT_THROW(enroll(wss(server), 30s), core::InvalidArgument);
  }
  {
    // Chunked answers are capped the same way.
    std::string body = answer_of_size(MAX_ANSWER_BYTES + 1);
    TestServer server(&pki_->loopback, [&](const SeenRequest&) {
      char size[32];
      // The chunk size is written in hex as chunked encoding requires, followed by a single chunk
      // and the terminating zero-size chunk.
      std::snprintf(size, sizeof size, "%zx", body.size());
      return std::optional<std::string>("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
    });
    EXPECT_THROW(enroll(wss(server)), core::InvalidArgument);
  }
}

TEST_F(DeviceAuthTest, ConnectionFailuresAreMappedWithTheClientsReason) {
  TestServer untrusted(&pki_->untrusted, answer_with(200, "{}"));
  TestServer wrong_host(&pki_->wrong_host, answer_with(200, "{}"));
  // Handshake failures keep the TLS library's reason after the enrollment prefix.
  TestServer plain(nullptr, answer_with(200, "{}"));  // TLS client meets a plain HTTP server
  struct Case {
    std::string url;
    const char* reason_part;
  };
  const Case cases[] = {
      {wss(untrusted), "certificate verify failed"},
      {wss(untrusted, "127.0.0.1"), "certificate verify failed"},
      {wss(wrong_host), "hostname mismatch"},
      {wss(wrong_host, "127.0.0.1"), "IP address mismatch"},
      {"wss://127.0.0.1:" + std::to_string(closed_port()) + "/ws", "refused"},
      {wss(plain), ""},
  };
  for (const Case& c : cases) {
    std::string message = error_of<core::RuntimeError>([&] { enroll(c.url); });
    EXPECT_EQ(message.rfind("agent enrollment connection failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.reason_part), std::string::npos) << message;
    // Key registration uses its own prefix, and its reason text is not checked.
    std::string key_message = error_of<core::RuntimeError>([&] { register_key(c.url); });
    EXPECT_EQ(key_message.rfind("device key registration failed: ", 0), 0u) << key_message;
  }
  // These servers never recorded a request because the handshake failed before any HTTP was sent.
  EXPECT_TRUE(untrusted.requests().empty());
  EXPECT_TRUE(wrong_host.requests().empty());
}

TEST_F(DeviceAuthTest, WaitLimitBeforeAndAfterTheRequestWentOut) {
  // A listener that never completes the TLS handshake: the request never goes out.
  asio::io_context io;
  // The acceptor listens, but its io_context never runs, so connections complete in the kernel
  // while the TLS handshake never finishes.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws";
  // A time-out before the request is sent is mapped to a RuntimeError with the connection-failed
  // message.
  EXPECT_EQ(error_of<core::RuntimeError>([&] { enroll(url, 200ms); }),
            "agent enrollment connection failed: timed out");

  // A server that reads the request and never answers: the client's own time-out.
  TestServer mute(&pki_->loopback, [](const SeenRequest&) { return std::nullopt; });
  // Once the request has been sent, a time-out escapes as core::TimedOut instead of being mapped.
  EXPECT_THROW(enroll(wss(mute), 200ms), core::TimedOut);
  EXPECT_THROW(register_key(wss(mute), 200ms), core::TimedOut);
  // Both requests are counted because serve records each request before its reply function holds
  // it.
  EXPECT_EQ(mute.requests().size(), 2u);
}

TEST_F(DeviceAuthTest, BrokenAnswersAfterSendingAreNotMapped) {
  // Content-Length announces 50 bytes but only five follow.
  auto truncated_answer = [](const SeenRequest&) {
    return std::optional<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":");
  };
  TestServer stalled(&pki_->loopback, truncated_answer);
  TestServer dropped(&pki_->loopback, truncated_answer, /*close_after_answer=*/true);
  TestServer garbage(&pki_->loopback, [](const SeenRequest&) {
    return std::optional<std::string>("SMTP ready\r\n\r\n");
  });
  // After sending, each failure keeps its own type: garbage is a ProtocolError, a held truncated
  // answer times out and a dropped one is a ConnectionReset.
  EXPECT_THROW(enroll(wss(garbage)), core::ProtocolError);
  EXPECT_THROW(enroll(wss(stalled), 300ms), core::TimedOut);
  EXPECT_THROW(enroll(wss(dropped)), core::ConnectionReset);
}

TEST_F(DeviceAuthTest, PlainHttpToLocalhostWithThePermission) {
  TestServer server(nullptr, answer_with(200, std::string("{\"node_id\":\"") + NODE +
                                                  "\",\"device_secret\":\"dev_plain\"}"));
  std::string url = "ws://localhost:" + std::to_string(server.port()) + "/ws";
  // With the permission, plain ws to localhost is allowed, and an empty public key is sent as "".
  EXPECT_EQ(internal::enroll_device(url, NODE, "enr_code", "", true, settings()), "dev_plain");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/agent/enroll");
  EXPECT_EQ(core::parse_json(server.requests()[0].body)["device_public_key"], "");
}

TEST_F(DeviceAuthTest, KeyRegistrationSendsBearerSecretAndNodeHeader) {
  TestServer server(&pki_->loopback, answer_with(200, std::string("{\"node_id\":\"") + NODE +
                                                          "\",\"device_auth_version\":3,"
                                                          "\"public_key_registered\":true}"));
  register_key(wss(server));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/agent/key");
  // The device secret is sent as a bearer token, and the node id travels in its own header as well
  // as in the body.
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer dev_secret");
  EXPECT_EQ(seen[0].headers["x-tessovar-node-id"], NODE);
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, std::string("{\"node_id\":\"") + NODE + "\",\"device_public_key\":\"" +
                              PUBLIC_KEY + "\"}");
}

TEST_F(DeviceAuthTest, KeyRegistrationAnswers) {
  const std::string node = std::string("\"node_id\":\"") + NODE + "\"";
  const char* invalid = "device key registration returned an invalid response";
  struct Case {
    int status;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {200, "{" + node + ",\"device_auth_version\":3}", nullptr},
      {200, "{" + node + ",\"device_auth_version\":\"3\"}", nullptr},
      {200, "{" + node + ",\"device_auth_version\":\" 3 \"}", nullptr},
      {200, "{" + node + ",\"device_auth_version\":3.0}", nullptr},
      {200, "{" + node + ",\"device_auth_version\":1}", invalid},
      {200, "{" + node + ",\"device_auth_version\":\"1\"}", invalid},
      {200, "{" + node + ",\"device_auth_version\":null}", invalid},
      {200, "{" + node + ",\"device_auth_version\":false}", invalid},
      {200, "{" + node + ",\"device_auth_version\":\"\"}", invalid},
      {200, "{" + node + "}", invalid},
      {200, "{" + node + ",\"device_auth_version\":99999999999999999999999}", invalid},
      {200, "{\"node_id\":\"node_x\",\"device_auth_version\":3}", invalid},
      {200, "{\"device_auth_version\":3}", invalid},
      {200, "[3]", invalid},
      {200, "not json", "device key registration returned invalid JSON"},
      {200, "", "device key registration returned invalid JSON"},
      {403, "{}", "device key registration rejected with HTTP 403"},
      {400, "{}", "device key registration rejected with HTTP 400"},
  };
  for (const Case& c : cases) {
    TestServer server(&pki_->loopback, answer_with(c.status, c.body));
    std::string outcome = c.message
                              ? error_of<core::RuntimeError>([&] { register_key(wss(server)); })
                              : error_of<core::Error>([&] { register_key(wss(server)); });
    EXPECT_EQ(outcome, c.message ? c.message : "no error") << c.body;
  }
  // These versions cannot be read as a number at all and surface as InvalidArgument instead of the
  // invalid-response message.
  for (const char* version : {"\"three\"", "\"3.0\"", "3.5", "{\"v\":3}"}) {
    TestServer server(&pki_->loopback,
                      answer_with(200, "{" + node + ",\"device_auth_version\":" + version + "}"));
    EXPECT_THROW(register_key(wss(server)), core::InvalidArgument) << version;
  }
}

TEST_F(DeviceAuthTest, PublicFunctionsTrustTheDefaultStoreOnly) {
  TestServer server(&pki_->loopback, answer_with(200, std::string("{\"node_id\":\"") + NODE +
                                                          "\",\"device_secret\":\"dev_default\"}"));
  testing::ScopedEnv env;
  // Clearing both variables leaves the default store without the test CA, since the public
  // function adds no extra CA.
  env.set("SSL_CERT_FILE", std::nullopt).set("SSL_CERT_DIR", std::nullopt);
  // Without the test CA in the default store the certificate is refused...
  EXPECT_EQ(error_of<core::RuntimeError>([&] {
              enroll_device(wss(server), NODE, "enr_code");
            }).rfind("agent enrollment connection failed: certificate verify failed", 0),
            0u);
  // ...and trusted once OpenSSL's standard variable points the default store at it.
  env.set("SSL_CERT_FILE", pki_->ca_cert.string());
  EXPECT_EQ(enroll_device(wss(server), NODE, "enr_code"), "dev_default");
}

// A given file decides the result alone, and only when no file is given does the environment
// variable count.
TEST(ReadOptionalSecret, FileDecidesAloneElseTheEnvironment) {
  TempDir dir;
  auto write = [&](const char* name, const std::string& content) {
    // Writes the content in binary mode and returns the path, so tests can pass it directly.
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return dir.path() / name;
  };
  testing::ScopedEnv env;
  env.set("TESSOVAR_TEST_SECRET", "  env-code \n");
  // Surrounding whitespace, including tabs and CRLF, is trimmed from the file content.
  EXPECT_EQ(read_optional_secret(write("code", " \tenr_abc\r\n"), "TESSOVAR_TEST_SECRET"),
            "enr_abc");
  // A missing file yields "" even though the variable is set; there is no fallback to the
  // environment.
  EXPECT_EQ(read_optional_secret(dir.path() / "missing", "TESSOVAR_TEST_SECRET"), "");
  EXPECT_EQ(read_optional_secret(std::nullopt, "TESSOVAR_TEST_SECRET"), "env-code");
  // A BOM is kept as ordinary content, not stripped.
  EXPECT_EQ(read_optional_secret(write("bom",
                                       "\xef\xbb\xbf"
                                       "abc\n"),
                                 "TESSOVAR_TEST_SECRET"),
            "\xef\xbb\xbf"
            "abc");
  EXPECT_EQ(read_optional_secret(write("blank", " \n"), "TESSOVAR_TEST_SECRET"), "");
  env.set("TESSOVAR_TEST_SECRET", std::nullopt);
  EXPECT_EQ(read_optional_secret(std::nullopt, "TESSOVAR_TEST_SECRET"), "");
  // A directory path throws IsADirectory, and invalid UTF-8 content throws InvalidArgument.
  EXPECT_THROW(read_optional_secret(dir.path(), "TESSOVAR_TEST_SECRET"), core::IsADirectory);
  EXPECT_THROW(read_optional_secret(write("bad", "\xff"), "TESSOVAR_TEST_SECRET"),
               core::InvalidArgument);
}

}  // namespace
}  // namespace tessovar::agent
