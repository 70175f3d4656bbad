// Records per second through AuditLog::write against a bare open/append/fsync/close loop of
// the same bytes, in one run, on the same file system. fsync is the floor of both; the ratio
// shows what building, encoding, rotation checks and locking add on top.
//
// The files go to $TESSOVAR_BENCH_DIR, else the system's temporary directory. Put it on a
// real disk: on tmpfs fsync is free and the ratio measures only the record building.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/core/json.h"
#include "tessovar/server/audit.h"

namespace {

namespace fs = std::filesystem;
using tessovar::core::Json;
using tessovar::server::AuditEvent;
using tessovar::server::AuditLog;

constexpr double FIXED_TS = 1700000000.25;

fs::path bench_dir() {
  const char* configured = std::getenv("TESSOVAR_BENCH_DIR");
  fs::path base = configured && *configured ? fs::path(configured) : fs::temp_directory_path();
  std::string pattern = (base / "tessovar-audit-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// A typical result record: about 600 bytes once encoded.
AuditEvent typical_event() {
  Json details = Json::object();
  details["argv"] = Json::array({"systemctl", "restart", "nginx.service"});
  details["cwd"] = "/";
  details["exit_code"] = 0;
  details["timeout_seconds"] = 30;
  details["stdout_bytes"] = 1532;
  details["privilege"] = "root";
  return {.operation_id = "op_8f14e45fceea167a5a36dedd4bea2543",
          .phase = "result",
          .tool = "exec",
          .principal = {{"client_id", "admin-console"},
                        {"subject", "ann@example.org"},
                        {"scopes", {"agents:exec", "agents:read", "agents:write"}}},
          .node_id = "node_4a1f0c9e2b7d4e55a0c3d9f1e2b3c4d5",
          .details = details,
          .intent = Json{{"summary", "Restart the web server after the certificate renewal"},
                         {"operation_class", "service_restart"},
                         {"related_refs", {"ticket:OPS-1412"}}},
          .ok = true,
          .duration_ms = 812.125,
          .error_type = ""};
}

std::string typical_line() {
  return tessovar::core::to_json_text(
             tessovar::server::build_audit_record(typical_event(), FIXED_TS)) +
         "\n";
}

void BM_AuditLogWrite(benchmark::State& state) {
  const fs::path dir = bench_dir();
  AuditLog log(dir / "audit.jsonl", {.clock = [] { return FIXED_TS; }});
  const AuditEvent event = typical_event();
  for (auto _ : state) log.write(event);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(typical_line().size()));
  fs::remove_all(dir);
}

void BM_BareAppendFsync(benchmark::State& state) {
  const fs::path dir = bench_dir();
  const fs::path path = dir / "audit.jsonl";
  const std::string line = typical_line();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("bare append failed");
    }
    if (fd >= 0) ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
  fs::remove_all(dir);
}

// Record building and encoding alone, without any file: the part that is the log's own.
void BM_BuildAndEncodeRecord(benchmark::State& state) {
  const AuditEvent event = typical_event();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tessovar::core::to_json_text(tessovar::server::build_audit_record(event, FIXED_TS)));
  }
  state.SetItemsProcessed(state.iterations());
}

// fsync time on a shared machine drifts: both loops run in several interleaved repetitions
// and the ratio compares their medians.
BENCHMARK(BM_BareAppendFsync)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_AuditLogWrite)->UseRealTime()->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_BuildAndEncodeRecord);

// Prints the usual table and remembers each benchmark's records per second: the median of
// its repetitions, or its single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      const auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleave the repetitions of the two loops unless the caller says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string_view(a).starts_with("--benchmark_enable_random_interleaving");
      })) {
    args.insert(args.begin() + 1, interleave.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto write = reporter.rates_.find("BM_AuditLogWrite");
  const auto bare = reporter.rates_.find("BM_BareAppendFsync");
  if (write != reporter.rates_.end() && bare != reporter.rates_.end() && bare->second > 0) {
    std::printf("record size: %zu bytes\n", typical_line().size());
    std::printf(
        "AuditLog::write %.1f records/s, bare open/append/fsync/close %.1f records/s, "
        "ratio %.3f\n",
        write->second, bare->second, write->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
