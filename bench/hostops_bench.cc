// Costs of the host operations against the bare system calls they wrap: exec of /bin/true
// through AgentCore::handle against fork/exec/wait, and file_read of a 2 MB file and
// directory_list of 2000 entries, directly and through the unprivileged worker, against bare
// read and readdir. Run as root for the worker cases. Prints the ratios at the end.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tessovar/core/agent_core.h"
#include "tessovar/core/execution.h"
#include "tessovar/core/filesystem.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/privilege.h"

namespace {

using tessovar::core::Json;

// 2000000 bytes, written as 20000 lines of 99 'x' plus a newline; file_read is asked for exactly
// this many bytes.
constexpr std::size_t FILE_BYTES = 2000000;
constexpr int DIRECTORY_ENTRIES = 2000;

// Paths of the test data, filled by make_data() before any benchmark runs and removed at the end
// of main.
struct Data {
  std::string root;
  std::string file;
  std::string directory;
};

Data& data() {
  static Data instance;
  return instance;
}

void make_data() {
  char pattern[] = "/tmp/tessovar-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  // mkdtemp creates the directory with mode 0700; the chmod below opens it to 0755 so that other
  // accounts, such as the one the worker runs as, can reach the files under it.
  Data& d = data();
  d.root = pattern;
  ::chmod(d.root.c_str(), 0755);
  d.file = d.root + "/two-megabytes.txt";
  {
    std::FILE* out = std::fopen(d.file.c_str(), "wb");
    const std::string line(99, 'x');
    // Each pass writes 100 bytes, so the loop runs 20000 times and the file ends exactly
    // FILE_BYTES long.
    for (std::size_t written = 0; written < FILE_BYTES; written += 100) {
      std::fwrite(line.data(), 1, line.size(), out);
      std::fputc('\n', out);
    }
    std::fclose(out);
  }
  d.directory = d.root + "/entries";
  ::mkdir(d.directory.c_str(), 0755);
  // Empty files named entry-0 to entry-1999; only the entries matter, not their contents.
  for (int i = 0; i < DIRECTORY_ENTRIES; ++i) {
    std::FILE* out = std::fopen((d.directory + "/entry-" + std::to_string(i)).c_str(), "wb");
    std::fclose(out);
  }
}

// The worker cases need root, to drop to another account, and an existing account with the default
// unprivileged name; without both they skip.
bool have_account() {
  return ::geteuid() == 0 &&
         tessovar::core::native_platform()
             .account_by_name(std::string(tessovar::core::DEFAULT_UNPRIVILEGED_USER))
             .has_value();
}

void BM_BareForkExecWait(benchmark::State& state) {
  // execv takes a null-terminated array of non-const char pointers, hence the const_cast on the
  // literal.
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    const pid_t pid = ::fork();
    // In the child, _exit(127) runs only if execv fails, and it skips the parent's atexit handlers
    // and stdio flushing.
    if (pid == 0) {
      ::execv("/bin/true", argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
// Real time is used because the work happens in child processes, whose CPU time the benchmark
// thread does not see.
BENCHMARK(BM_BareForkExecWait)->UseRealTime();

void exec_through_handle(benchmark::State& state, const char* privilege) {
  if (std::string(privilege) == "user" && !have_account()) {
    state.SkipWithError("needs root and the account tessovar-agent");
    return;
  }
  // The core is built once outside the loop, so each iteration measures only handle() on a
  // complete request envelope.
  const tessovar::core::AgentCore core("bench-node");
  // A full protocol request, so handle() does its whole validation and dispatch; the privilege
  // value, root or user, is passed through as given.
  const Json message = {{"protocol", 1},
                        {"type", "request"},
                        {"request_id", "bench"},
                        {"method", "exec"},
                        {"params", {{"argv", {"/bin/true"}}, {"privilege", privilege}}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(core.handle(message));
  }
}
void BM_ExecHandleRoot(benchmark::State& state) { exec_through_handle(state, "root"); }
void BM_ExecHandleUser(benchmark::State& state) { exec_through_handle(state, "user"); }
BENCHMARK(BM_ExecHandleRoot)->UseRealTime();
BENCHMARK(BM_ExecHandleUser)->UseRealTime();

// The fixed cost of the unprivileged worker: fork, drop, an empty record, wait.
void BM_WorkerEmpty(benchmark::State& state) {
  if (!have_account()) {
    state.SkipWithError("needs root and the account tessovar-agent");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessovar::core::run_callable("user", [] { return Json::object(); }));
  }
}
BENCHMARK(BM_WorkerEmpty)->UseRealTime();

void BM_BareRead2MB(benchmark::State& state) {
  // One byte larger than the file, so the last read still asks for at least one byte and ends on a
  // real end-of-file return of 0.
  std::vector<char> buffer(FILE_BYTES + 1);
  for (auto _ : state) {
    const int fd = ::open(data().file.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    // Loops because read may return fewer bytes than asked; it stops on 0 at end of file or on -1
    // for an error.
    for (ssize_t got; (got = ::read(fd, buffer.data() + total, buffer.size() - total)) > 0;) {
      total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareRead2MB)->UseRealTime();

void file_read(benchmark::State& state, const char* privilege) {
  if (std::string(privilege) == "user" && !have_account()) {
    state.SkipWithError("needs root and the account tessovar-agent");
    return;
  }
  // max_bytes equals the file size so that the handler may return the whole file.
  const Json params = {{"path", data().file}, {"max_bytes", FILE_BYTES}, {"privilege", privilege}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessovar::core::file_read_handler(params, nullptr));
  }
}
void BM_FileReadDirect2MB(benchmark::State& state) { file_read(state, "root"); }
void BM_FileReadWorker2MB(benchmark::State& state) { file_read(state, "user"); }
BENCHMARK(BM_FileReadDirect2MB)->UseRealTime();
BENCHMARK(BM_FileReadWorker2MB)->UseRealTime();

void BM_BareReaddir2000(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = ::opendir(data().directory.c_str());
    // Counts every entry readdir returns, including the dot entries, with no status call per
    // entry.
    int count = 0;
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_BareReaddir2000)->UseRealTime();

// readdir plus the status of every entry, which a listing reports.
void BM_BareReaddirLstat2000(benchmark::State& state) {
  for (auto _ : state) {
    DIR* dir = ::opendir(data().directory.c_str());
    struct stat st {};
    long total = 0;
    // fstatat relative to the open directory's descriptor avoids building full paths, and
    // AT_SYMLINK_NOFOLLOW makes it behave like lstat; the sizes are summed only to give the loop a
    // result to keep, as the entries are empty.
    while (const dirent* entry = ::readdir(dir)) {
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        total += st.st_size;
    }
    ::closedir(dir);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareReaddirLstat2000)->UseRealTime();

void directory_list(benchmark::State& state, const char* privilege) {
  if (std::string(privilege) == "user" && !have_account()) {
    state.SkipWithError("needs root and the account tessovar-agent");
    return;
  }
  // limit equals the entry count so that the listing can cover the whole directory.
  const Json params = {
      {"path", data().directory}, {"limit", DIRECTORY_ENTRIES}, {"privilege", privilege}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessovar::core::directory_list_handler(params, nullptr));
  }
}
void BM_ListDirect2000(benchmark::State& state) { directory_list(state, "root"); }
void BM_ListWorker2000(benchmark::State& state) { directory_list(state, "user"); }
BENCHMARK(BM_ListDirect2000)->UseRealTime();
BENCHMARK(BM_ListWorker2000)->UseRealTime();

// Keeps the real time per iteration of each run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Times are recorded before printing; runs that ended in an error, such as the worker cases
  // without root, are left out, so print_ratio prints nothing for them.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred && run.iterations > 0) {
        // The key is the full benchmark name, which carries the /real_time suffix from
        // UseRealTime, hence the names used in main. Every case here uses the default time unit,
        // so the unit cancels in each ratio.
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints measured over baseline; a missing run or a non-positive baseline prints nothing instead
  // of dividing by zero.
  void print_ratio(const char* label, const std::string& measured,
                   const std::string& baseline) const {
    const auto a = seconds_.find(measured);
    const auto b = seconds_.find(baseline);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("%-48s %6.2f\n", label, a->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The data must exist before any benchmark runs, since the file and directory cases read it
  // through data().
  make_data();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (real time per operation)\n");
  // A ratio above 1 is how many times slower the wrapped operation is; for example 3.0 ms against
  // 1.0 ms prints 3.00.
  reporter.print_ratio("exec via AgentCore::handle root / fork-exec-wait",
                       "BM_ExecHandleRoot/real_time", "BM_BareForkExecWait/real_time");
  reporter.print_ratio("exec via AgentCore::handle user / fork-exec-wait",
                       "BM_ExecHandleUser/real_time", "BM_BareForkExecWait/real_time");
  reporter.print_ratio("file_read 2 MB direct / read", "BM_FileReadDirect2MB/real_time",
                       "BM_BareRead2MB/real_time");
  reporter.print_ratio("file_read 2 MB worker / read", "BM_FileReadWorker2MB/real_time",
                       "BM_BareRead2MB/real_time");
  reporter.print_ratio("directory_list 2000 direct / readdir", "BM_ListDirect2000/real_time",
                       "BM_BareReaddir2000/real_time");
  reporter.print_ratio("directory_list 2000 worker / readdir", "BM_ListWorker2000/real_time",
                       "BM_BareReaddir2000/real_time");
  // The readdir+lstat baseline does the status call a listing reports, so it is the closer floor
  // for the handler.
  reporter.print_ratio("directory_list 2000 direct / readdir+lstat", "BM_ListDirect2000/real_time",
                       "BM_BareReaddirLstat2000/real_time");
  reporter.print_ratio("directory_list 2000 worker / readdir+lstat", "BM_ListWorker2000/real_time",
                       "BM_BareReaddirLstat2000/real_time");
  std::error_code ignored;
  // The error-code overload keeps a failed cleanup from throwing at exit.
  std::filesystem::remove_all(data().root, ignored);
  benchmark::Shutdown();
  return 0;
}
