// Round trips on one established loopback wss session: the real agent session (TLS, the
// WebSocket client, decode, AgentCore::handle on the worker pool, encode) answering
// system_info and exec of /bin/true, against the floor of a bare Beast TLS WebSocket echo of
// a frame of the same size as the response. The server side is a synchronous Beast stream on
// the benchmark thread; p50 and p99 (microseconds) and requests per second are reported as
// counters, and the ratios to the floor are printed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_pki.h"
#include "tessovar/agent/agent_tls.h"
#include "tessovar/agent/agent_ws.h"
#include "tessovar/core/agent_core.h"
#include "tessovar/core/json.h"
#include "tessovar/core/protocol.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tessovar::core::Json;
using ServerSocket = websocket::stream<ssl::stream<tcp::socket>>;

constexpr int REQUESTS = 10000;
constexpr const char* NODE_ID = "node_00000000000000000000000000000000";

struct Pki {
  std::filesystem::path dir;
  tessovar::testing::TestPki files;
};

const Pki& pki() {
  static const Pki made = [] {
    char pattern[] = "/tmp/tessovar-session-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return Pki{pattern, tessovar::testing::make_test_pki(pattern)};
  }();
  return made;
}

ssl::context server_tls() {
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain_file(pki().files.loopback.cert.string());
  tls.use_private_key_file(pki().files.loopback.key.string(), ssl::context::pem);
  return tls;
}

std::shared_ptr<ssl::context> client_tls() {
  return std::make_shared<ssl::context>(
      tessovar::agent::create_agent_ssl_context(pki().files.ca_cert));
}

std::string read_text(ServerSocket& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// Accepts one wss connection on `acceptor` (TLS and upgrade) on the calling thread.
std::unique_ptr<ServerSocket> accept_one(tcp::acceptor& acceptor, ssl::context& tls) {
  auto ws = std::make_unique<ServerSocket>(acceptor.accept(), tls);
  beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
  ws->next_layer().handshake(ssl::stream_base::server);
  ws->accept();
  ws->text(true);
  return ws;
}

// The real agent session, on a thread of its own, against a server on this thread that
// answers the handshake without checking it.
class AgentSession {
 public:
  AgentSession() : acceptor_(server_io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto core = std::make_shared<tessovar::core::AgentCore>(NODE_ID);
    tessovar::agent::TransportOptions options;
    options.tls_context = client_tls();
    const std::string url =
        "wss://localhost:" + std::to_string(acceptor_.local_endpoint().port()) + "/agent";
    asio::co_spawn(
        agent_io_,
        tessovar::agent::run_agent_session(core, url, "bench-secret", "", 3600.0, options),
        [this](std::exception_ptr error) { ended_.set_value(error); });
    agent_thread_ = std::thread([this] { agent_io_.run(); });

    ws_ = accept_one(acceptor_, tls_);
    ws_->write(asio::buffer(
        std::string(R"({"type":"auth_challenge","nonce":"bench-nonce-0123456789abcdef"})")));
    read_text(*ws_);  // the answer
    ws_->write(asio::buffer(std::string(R"({"type":"auth_ok"})")));
    read_text(*ws_);  // hello
  }

  ~AgentSession() {
    ws_->close(websocket::close_code::normal);
    beast::flat_buffer rest;
    beast::error_code ignored;
    ws_->read(rest, ignored);  // until the agent's close reply
    agent_thread_.join();
  }

  // One request out, its response back.
  std::string round_trip(const std::string& request) {
    ws_->write(asio::buffer(request));
    return read_text(*ws_);
  }

 private:
  asio::io_context server_io_;
  ssl::context tls_ = server_tls();
  tcp::acceptor acceptor_;
  asio::io_context agent_io_;
  std::promise<std::exception_ptr> ended_;
  std::thread agent_thread_;
  std::unique_ptr<ServerSocket> ws_;
};

// A Beast TLS WebSocket client that sends back every frame it gets, on a thread of its own.
class EchoPeer {
 public:
  EchoPeer() : acceptor_(server_io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    const auto port = acceptor_.local_endpoint().port();
    client_thread_ = std::thread([this, port] { echo(port); });
    ws_ = accept_one(acceptor_, tls_);
  }
  ~EchoPeer() {
    ws_->close(websocket::close_code::normal);
    beast::flat_buffer rest;
    beast::error_code ignored;
    ws_->read(rest, ignored);
    client_thread_.join();
  }

  std::string round_trip(const std::string& frame) {
    ws_->write(asio::buffer(frame));
    return read_text(*ws_);
  }

 private:
  void echo(unsigned short port) {
    asio::io_context io;
    std::shared_ptr<ssl::context> tls = client_tls();
    websocket::stream<ssl::stream<tcp::socket>> ws(io, *tls);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
    ws.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake("localhost", "/echo");
    ws.text(true);
    for (;;) {  // ends with the server's close
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      ws.write(buffer.data(), ec);
      if (ec) return;
    }
  }

  asio::io_context server_io_;
  ssl::context tls_ = server_tls();
  tcp::acceptor acceptor_;
  std::thread client_thread_;
  std::unique_ptr<ServerSocket> ws_;
};

std::string request_text(int kind, int number) {
  const std::string id = "req_" + std::to_string(number);
  Json message = kind == 0
                     ? tessovar::core::request_message(id, "system_info")
                     : tessovar::core::request_message(id, "exec", Json{{"argv", {"/bin/true"}}});
  return tessovar::core::encode_message(message);
}

// The p50 and p99 of each run, by name, for the ratios printed at the end.
std::map<std::string, double>& p50s() {
  static std::map<std::string, double> values;
  return values;
}

void report(benchmark::State& state, std::vector<double>& micros, double seconds,
            const std::string& name) {
  std::sort(micros.begin(), micros.end());
  const double p50 = micros[micros.size() / 2];
  const double p99 = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["req_per_s"] = static_cast<double>(micros.size()) / seconds;
  p50s()[name] = p50;
  p50s()[name + " p99"] = p99;
}

// Arg 0: system_info, 1: exec /bin/true.
void BM_SessionRoundTrip(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  AgentSession session;
  std::vector<double> micros;
  micros.reserve(REQUESTS);
  int number = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string request = request_text(kind, ++number);
    const auto sent = std::chrono::steady_clock::now();
    std::string response = session.round_trip(request);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    benchmark::DoNotOptimize(response);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  report(state, micros, seconds, kind == 0 ? "system_info" : "exec");
}
BENCHMARK(BM_SessionRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(REQUESTS)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The dispatcher alone, without the session: decode, AgentCore::handle, encode on this thread.
// Arg as above. What the session adds is the difference to BM_SessionRoundTrip.
void BM_DispatchAlone(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  tessovar::core::AgentCore core(NODE_ID);
  std::vector<double> micros;
  micros.reserve(REQUESTS);
  int number = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::string request = request_text(kind, ++number);
    const auto begun = std::chrono::steady_clock::now();
    std::string response =
        tessovar::core::encode_message(core.handle(tessovar::core::decode_message(request)));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begun)
            .count());
    benchmark::DoNotOptimize(response);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  report(state, micros, seconds, kind == 0 ? "dispatch system_info" : "dispatch exec");
}
BENCHMARK(BM_DispatchAlone)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(REQUESTS)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The floor: the same TLS WebSocket with a peer that only echoes. Arg as above; the frame
// has the size of that method's response.
void BM_EchoFloor(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::string frame;
  {
    AgentSession sizing;
    frame = sizing.round_trip(request_text(kind, 0));
  }
  EchoPeer peer;
  std::vector<double> micros;
  micros.reserve(REQUESTS);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto sent = std::chrono::steady_clock::now();
    std::string echoed = peer.round_trip(frame);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    benchmark::DoNotOptimize(echoed);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  report(state, micros, seconds, kind == 0 ? "echo of system_info size" : "echo of exec size");
}
BENCHMARK(BM_EchoFloor)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(REQUESTS)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& v = p50s();
  for (const char* kind : {"system_info", "exec"}) {
    const std::string floor = std::string("echo of ") + kind + " size";
    if (v.count(kind) && v.count(floor) && v[floor] > 0) {
      std::printf("%s: p50 %.1fx, p99 %.1fx the echo floor\n", kind, v[kind] / v[floor],
                  v[std::string(kind) + " p99"] / v[floor + " p99"]);
    }
    const std::string alone = std::string("dispatch ") + kind;
    if (v.count(kind) && v.count(alone) && v.count(floor) && v[floor] > 0) {
      std::printf("%s: session p50 minus dispatch alone = %.1f us, %.1fx the echo floor\n", kind,
                  v[kind] - v[alone], (v[kind] - v[alone]) / v[floor]);
    }
  }
  std::filesystem::remove_all(pki().dir);
  return 0;
}
