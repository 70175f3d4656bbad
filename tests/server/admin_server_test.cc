/*
 * Exercises the admin HTTP server: listen address parsing, request routing over TLS, the request
 * body limit, the loopback-only rule for plain HTTP, and failures while starting. One temporary
 * directory and a test PKI are made per suite and shared by every test. RunningServer serves on
 * its own thread while exchange_tls acts as a verifying TLS client. The client sends raw, possibly
 * pipelined request bytes and reads a chosen number of answers, each with a JSON body.
 */
#include "tessovar/server/admin_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/test_pki.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/logging.h"

namespace tessovar::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using core::Json;

// Makes a fresh directory from a mkdtemp pattern and removes it recursively on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessovar-srv-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a server on its own thread for the lifetime of the object.
class RunningServer {
 public:
  // Members start in declaration order, so server_ is fully built before thread_ starts calling
  // run() on it.
  RunningServer(AdminServerOptions options, HttpRouter router)
      : server_(std::move(options), std::move(router)), thread_([this] { server_.run(); }) {}
  // stop() is called before join(), so run() on the server thread can return and the join can
  // finish.
  ~RunningServer() {
    server_.stop();
    thread_.join();
  }
  // Gives the bound port, which differs from the requested one when the options ask for port 0.
  std::uint16_t port() const { return server_.port(); }

 private:
  AdminServer server_;
  std::thread thread_;
};

struct Answer {
  int status = 0;
  Json body;
};

// Sends raw request bytes (possibly several requests) over one TLS connection and reads
// `count` answers.
std::vector<Answer> exchange_tls(std::uint16_t port, const std::filesystem::path& ca,
                                 const std::string& raw, int count = 1) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  // The client trusts only the test CA and refuses a peer whose certificate does not chain to it.
  context.load_verify_file(ca.string());
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  SSL_set1_host(stream.native_handle(), "localhost");
  beast::get_lowest_layer(stream).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The deadline covers the handshake, write and reads that follow, so a server that stops
  // answering fails the test instead of hanging it.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  stream.handshake(ssl::stream_base::client);
  // All requests go out in one write, so the server must parse several pipelined requests from one
  // connection.
  asio::write(stream, asio::buffer(raw));
  // The buffer persists across reads because one read can take in bytes of the next response.
  beast::flat_buffer buffer;
  std::vector<Answer> answers;
  for (int i = 0; i < count; ++i) {
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    // Every answer is parsed as JSON, so error answers must carry JSON bodies too.
    answers.push_back({static_cast<int>(response.result_int()), core::parse_json(response.body())});
  }
  return answers;
}

// Connection: close is meant for the last request of a pipeline. Passing false keeps the
// connection open for the requests that follow on it.
std::string post(const std::string& path, const std::string& body, bool close = true) {
  return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class AdminServerTest : public ::testing::Test {
 protected:
  // Built once and shared by every test of the suite. Raw pointers keep both alive from here until
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new testing::TestPki(testing::make_test_pki(dir_->path()));
  }
  static void TearDownTestSuite() {
    // The PKI goes first because its files live inside the directory.
    delete pki_;
    delete dir_;
  }

  static AdminServerOptions tls_options() {
    AdminServerOptions options;
    // Port 0 lets the system choose a free port, which tests read back through port().
    options.listen = {"127.0.0.1", 0};
    options.cert_file = pki_->loopback.cert;
    options.key_file = pki_->loopback.key;
    return options;
  }

  static HttpRouter echo_router() {
    HttpRouter router;
    router.add("POST", "/echo", [](const HttpRequest& request) {
      HttpResponse response;
      // The echo reports the path without its query, the body size, the peer address and one
      // header, so tests can see what the router handed over.
      response.body = {{"path", request.path},
                       {"size", request.body.size()},
                       {"remote", request.remote_address},
                       {"node", request.header("x-tessovar-node-id")}};
      return response;
    });
    router.add("POST", "/fail", [](const HttpRequest&) -> HttpResponse {
      // The marker text lets a test check that the exception message reaches neither the answer
      // nor the log.
      throw std::runtime_error("secret detail enr_should_not_leak");
    });
    return router;
  }

  static TempDir* dir_;
  static testing::TestPki* pki_;
};
TempDir* AdminServerTest::dir_ = nullptr;
testing::TestPki* AdminServerTest::pki_ = nullptr;

TEST(ParseListenAddress, HostAndPortForms) {
  struct Case {
    const char* text;
    const char* host;
    std::uint16_t port;
  };
  // Good forms put IPv6 hosts in brackets and allow ports 0 to 65535. Bad forms lack a host or
  // port, exceed the range, leave IPv6 unbracketed, or trail junk.
  const Case good[] = {{"127.0.0.1:8443", "127.0.0.1", 8443},
                       {"[::1]:0", "::1", 0},
                       {"localhost:65535", "localhost", 65535},
                       {"0.0.0.0:443", "0.0.0.0", 443}};
  for (const Case& c : good) {
    ListenAddress address = parse_listen_address(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
  }
  for (const char* text : {"", "8443", ":8443", "localhost:", "localhost:65536", "::1:8443",
                           "[::1]8443", "[]:80", "host:80x", "host:-1"}) {
    EXPECT_THROW(parse_listen_address(text), core::InvalidArgument) << text;
  }
}

TEST_F(AdminServerTest, RoutesRequestsOverTls) {
  std::mutex mutex;
  std::vector<std::string> logged;
  // The server thread calls this sink, so the vector is guarded by the mutex.
  core::ScopedLogSink sink([&](const core::LogRecord& record) {
    std::lock_guard lock(mutex);
    logged.push_back(std::string(record.message) + ": " + std::string(record.details));
  });
  RunningServer server(tls_options(), echo_router());
  // Four requests on one connection: a routed POST with a query, an unknown path (404), a known
  // path with the wrong method (405), and a throwing handler (500).
  auto answers =
      exchange_tls(server.port(), pki_->ca_cert,
                   post("/echo?x=1", "{}", false) + post("/nowhere", "{}", false) +
                       "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n" + post("/fail", "{}"),
                   4);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body["path"], "/echo");
  EXPECT_EQ(answers[0].body["remote"], "127.0.0.1");
  EXPECT_EQ(answers[1].status, 404);
  EXPECT_EQ(answers[2].status, 405);
  EXPECT_EQ(answers[3].status, 500);
  EXPECT_EQ(answers[3].body, (Json{{"detail", "internal server error"}}));
  // The fault is logged without its message, which may quote request data.
  std::lock_guard lock(mutex);
  EXPECT_EQ(logged, std::vector<std::string>{"request handler failed: POST /fail"});
}

TEST_F(AdminServerTest, RequestBodiesAboveTheLimitAreRefused) {
  RunningServer server(tls_options(), echo_router());
  // Exactly 65536 bytes is accepted, so the limit is inclusive.
  std::string at_limit(65536, 'x');
  EXPECT_EQ(exchange_tls(server.port(), pki_->ca_cert, post("/echo", at_limit))[0].body["size"],
            65536);
  // Announced too large: refused before the body is read.
  auto announced = exchange_tls(server.port(), pki_->ca_cert,
                                "POST /echo HTTP/1.1\r\nHost: localhost\r\n"
                                "Content-Length: 65537\r\n\r\n");
  EXPECT_EQ(announced[0].status, 413);
  // Chunked: refused once the body passes the limit.
  std::string chunk(40000, 'y');
  // Two 40000-byte chunks, sized in hex as chunked encoding requires, total 80000 bytes. There is
  // no length to check up front, so the refusal can come only once the running total passes 65536.
  auto chunked = exchange_tls(server.port(), pki_->ca_cert,
                              "POST /echo HTTP/1.1\r\nHost: localhost\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n9c40\r\n" +
                                  chunk + "\r\n9c40\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked[0].status, 413);
  EXPECT_EQ(chunked[0].body, (Json{{"detail", "request body too large"}}));
}

TEST_F(AdminServerTest, PlainHttpOnlyOnLoopback) {
  AdminServerOptions options;
  options.insecure_http = true;
  options.listen = {"0.0.0.0", 0};
  try {
    // Construction itself must throw for a non-loopback address when insecure_http is set.
    AdminServer refused(options, HttpRouter{});
    ADD_FAILURE() << "plain HTTP on a public address was accepted";
  } catch (const core::InvalidArgument& error) {
    EXPECT_STREQ(error.what(), "insecure HTTP is allowed only on a loopback address");
  }
  // The name localhost counts as loopback. No certificate or key is given, and the server still
  // binds a port.
  options.listen = {"localhost", 0};
  AdminServer accepted(options, HttpRouter{});
  EXPECT_NE(accepted.port(), 0);
}

TEST_F(AdminServerTest, UnusableCertificateOrPortFailsAtStart) {
  AdminServerOptions options = tls_options();
  // A key that does not match, and a certificate file that does not exist, both surface as
  // RuntimeError from the constructor.
  options.key_file = pki_->wrong_host.key;  // a key that does not match the certificate
  EXPECT_THROW(AdminServer(options, HttpRouter{}), core::RuntimeError);
  options = tls_options();
  options.cert_file = dir_->path() / "missing.pem";
  EXPECT_THROW(AdminServer(options, HttpRouter{}), core::RuntimeError);

  // The first server holds its port, so a second bind on it fails with OsError. Binding therefore
  // happens during construction.
  AdminServer first(tls_options(), HttpRouter{});
  options = tls_options();
  options.listen.port = first.port();
  EXPECT_THROW(AdminServer(options, HttpRouter{}), core::OsError);
}

}  // namespace
}  // namespace tessovar::server
