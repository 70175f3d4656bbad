// The cost of the message spine for one request: decode, dispatch to system_info, encode the
// response; and decode/encode alone against a plain nlohmann parse/dump of the same text.

#include <benchmark/benchmark.h>

#include <string>

#include "tessovar/core/agent_core.h"
#include "tessovar/core/json.h"
#include "tessovar/core/protocol.h"

namespace {

using tessovar::core::Json;

// What an administration server typically sends: an id, a method, params and a short intent.
const std::string SYSTEM_INFO_REQUEST =
    R"({"protocol":1,"type":"request","request_id":"9f0c6a52-3c1e-4d7b-9a55-1c2b3d4e5f60",)"
    R"("method":"system_info","params":{},"intent":{"schema":"tessovar.intent.v1",)"
    R"("summary":"nightly inventory refresh","operation_class":"read"}})";

// A larger request with nested params and a fuller intent, to show how decode and encode grow with
// message size next to system_info.
const std::string EXEC_REQUEST =
    R"({"protocol":1,"type":"request","request_id":"9f0c6a52-3c1e-4d7b-9a55-1c2b3d4e5f61",)"
    R"("method":"exec","params":{"argv":["systemctl","status","nginx","--no-pager"],)"
    R"("cwd":"/","env":{"LC_ALL":"C"},"timeout_seconds":30,"output_limit_bytes":65536,)"
    R"("privilege":"root"},"intent":{"schema":"tessovar.intent.v1","summary":"check the web )"
    R"(server after the certificate renewal","goal":"confirm nginx is active",)"
    R"("constraints":["read only","no restart"],"related_refs":["CHG-1042"]}})";

// Maps the benchmark argument to a text: 0 gives system_info, any other value gives exec.
const std::string& request_text(std::int64_t which) {
  return which == 0 ? SYSTEM_INFO_REQUEST : EXEC_REQUEST;
}

// The text is decoded anew in every iteration, so the time covers decode, dispatch in
// AgentCore::handle and encoding of the response, as for a real request.
void BM_HandleSystemInfoRequest(benchmark::State& state) {
  const tessovar::core::AgentCore core("node_0123456789abcdef0123456789abcdef");
  for (auto _ : state) {
    const Json request = tessovar::core::decode_message(SYSTEM_INFO_REQUEST);
    benchmark::DoNotOptimize(tessovar::core::encode_message(core.handle(request)));
  }
}
BENCHMARK(BM_HandleSystemInfoRequest);

void BM_DecodeMessage(benchmark::State& state) {
  const std::string& text = request_text(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(tessovar::core::decode_message(text));
}
// ArgName labels the runs exec:0 and exec:1, where exec:1 is the exec request.
BENCHMARK(BM_DecodeMessage)->ArgName("exec")->Arg(0)->Arg(1);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = request_text(state.range(0));
  // Plain parse of the same text, the baseline for decode_message; the difference is what the
  // protocol decoding adds.
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}
BENCHMARK(BM_NlohmannParse)->ArgName("exec")->Arg(0)->Arg(1);

void BM_EncodeMessage(benchmark::State& state) {
  // Decoded once outside the loop so that only encoding is timed.
  const Json message = tessovar::core::decode_message(request_text(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tessovar::core::encode_message(message));
}
BENCHMARK(BM_EncodeMessage)->ArgName("exec")->Arg(0)->Arg(1);

void BM_NlohmannDump(benchmark::State& state) {
  const Json value = Json::parse(request_text(state.range(0)));
  // dump() with default arguments gives compact text, the baseline for encode_message.
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDump)->ArgName("exec")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
