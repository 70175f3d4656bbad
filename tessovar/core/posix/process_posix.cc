// Starting a program on POSIX: fork, then in the child only async-signal-safe calls until
// execve (the agent is multi-threaded, so the child may meet locks that other threads held at
// the fork). Everything the child needs (argument and environment arrays, the PATH candidates,
// descriptors) is prepared before the fork. A failed start travels back as {stage, errno}
// over a close-on-exec pipe that closes at a successful exec.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "tessovar/core/errors.h"
#include "tessovar/core/posix/fork_support.h"
#include "tessovar/core/process.h"

extern char** environ;

namespace tessovar::core {

namespace {

using posix::UniqueFd;

constexpr std::size_t READ_CHUNK = 65536;
// Reads per stream after a time-out, taking only what is already buffered.
constexpr int FINAL_DRAIN_READS = 16;
// Search path when the child's environment has no PATH.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

enum StartStage : int { kDescriptors = 1, kIdentity = 2, kDirectory = 3, kProgram = 4 };

struct StartFailure {
  int stage;
  int error_number;
};

// A NULL-terminated array of C strings over owned texts. Neither copied nor moved, so that
// the pointers stay valid.
class CStringArray {
 public:
  explicit CStringArray(std::vector<std::string> items) : items_(std::move(items)) {
    pointers_.reserve(items_.size() + 1);
    for (std::string& item : items_) pointers_.push_back(item.data());
    pointers_.push_back(nullptr);
  }
  CStringArray(const CStringArray&) = delete;
  CStringArray& operator=(const CStringArray&) = delete;

  char* const* get() const { return pointers_.data(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> pointers_;
};

// What the child reads; all of it lives in the parent's memory, copied by the fork.
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Paths to try in order; one entry (argv[0] itself) when argv[0] holds a slash.
  char* const* candidates = nullptr;
  std::size_t candidate_count = 0;
  const char* cwd = nullptr;
  bool drop_identity = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int status_fd = -1;
  int descriptor_limit = 0;  // for closing descriptors where close_range is missing
};

[[noreturn]] void report_and_exit(int status_fd, int stage, int error_number) noexcept {
  const StartFailure failure{stage, error_number};
  posix::write_all(status_fd, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the forked child. Only async-signal-safe calls from here on.
[[noreturn]] void child_main(const ChildPlan& plan) noexcept {
  posix::reset_signals_in_child();
  if (::dup2(plan.stdin_fd, STDIN_FILENO) < 0 || ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    report_and_exit(plan.status_fd, kDescriptors, errno);
  }
  posix::close_descriptors_except(plan.status_fd, plan.descriptor_limit);
  if (plan.drop_identity) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(plan.gid) != 0 || ::setuid(plan.uid) != 0) {
      report_and_exit(plan.status_fd, kIdentity, errno);
    }
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
    report_and_exit(plan.status_fd, kDirectory, errno);
  }
  // execve never falls back to a shell: a file it cannot execute (ENOEXEC) is an error.
  // Like execvp, the first failure other than "not there" decides the error.
  int decisive = 0;
  int last = ENOENT;
  for (std::size_t i = 0; i < plan.candidate_count; ++i) {
    ::execve(plan.candidates[i], plan.argv, plan.envp);
    last = errno;
    if (decisive == 0 && last != ENOENT && last != ENOTDIR) decisive = last;
  }
  report_and_exit(plan.status_fd, kProgram, decisive != 0 ? decisive : last);
}

std::vector<std::string> program_candidates(
    const std::string& program, const std::vector<std::pair<std::string, std::string>>& env) {
  if (program.find('/') != std::string::npos) return {program};
  std::string search_path = DEFAULT_SEARCH_PATH;
  for (const auto& [name, value] : env) {
    if (name == "PATH") {
      search_path = value;
      break;
    }
  }
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search_path.find(':', begin);
    const std::string directory = search_path.substr(begin, end - begin);
    // An empty element means the working directory, as in every shell.
    if (directory.empty()) {
      candidates.push_back(program);
    } else {
      candidates.push_back(directory.back() == '/' ? directory + program
                                                   : directory + "/" + program);
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return candidates;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_os_error(errno);
}

// Keeps the first `limit` bytes of a stream and counts the rest.
class OutputCollector {
 public:
  explicit OutputCollector(std::int64_t limit) : limit_(static_cast<std::uint64_t>(limit)) {}

  void append(const char* data, std::size_t size) {
    if (output_.bytes.size() < limit_) {
      const std::uint64_t room = limit_ - output_.bytes.size();
      output_.bytes.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(room, size)));
    }
    total_ += size;
    output_.truncated = total_ > limit_;
  }

  BoundedOutput take() { return std::move(output_); }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  BoundedOutput output_;
};

// One open output pipe of the child.
struct Stream {
  UniqueFd fd;
  OutputCollector collector;

  // Reads what is there. Returns false at end of file (or a read error), after which the
  // stream is closed.
  bool read_some(std::vector<char>& buffer) {
    for (;;) {
      const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got > 0) {
        collector.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

// Kills and collects a started child that would otherwise be left behind by an exception.
class ChildReaper {
 public:
  explicit ChildReaper(pid_t pid) : pid_(pid) {}
  ~ChildReaper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_blocking(nullptr);
  }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Collects the child if it has ended; true then, with its status.
  bool try_collect(int& status) {
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }
  void wait_blocking(int* status) {
    int ignored = 0;
    while (::waitpid(pid_, status != nullptr ? status : &ignored, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  void kill_and_collect(int* status) {
    ::kill(pid_, SIGKILL);  // not yet collected, so the id cannot name another process
    wait_blocking(status);
  }

 private:
  pid_t pid_;
};

[[noreturn]] void raise_start_failure(const StartFailure& failure, const ProcessLaunch& launch) {
  switch (failure.stage) {
    case kDirectory:
      throw_os_error(failure.error_number, *launch.cwd);
    case kProgram:
      throw_os_error(failure.error_number, launch.argv.front());
    default:
      throw_os_error(failure.error_number);
  }
}

int ceil_milliseconds(std::chrono::steady_clock::duration remaining) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
  }
  return variables;
}

ProcessOutcome run_process(const ProcessLaunch& launch) {
  std::vector<std::string> environment_entries;
  environment_entries.reserve(launch.environment.size());
  for (const auto& [name, value] : launch.environment) {
    environment_entries.push_back(name + "=" + value);
  }
  const CStringArray argv(launch.argv);
  const CStringArray envp(std::move(environment_entries));
  const CStringArray candidates(program_candidates(launch.argv.front(), launch.environment));

  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) throw_os_error(errno, "/dev/null");
  null_input = posix::raise_above_standard(std::move(null_input));
  posix::Pipe out = posix::make_cloexec_pipe();
  posix::Pipe err = posix::make_cloexec_pipe();
  posix::Pipe status = posix::make_cloexec_pipe();

  ChildPlan plan;
  plan.argv = argv.get();
  plan.envp = envp.get();
  plan.candidates = candidates.get();
  plan.candidate_count = candidates.size();
  plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
  if (launch.identity) {
    plan.drop_identity = true;
    plan.uid = static_cast<uid_t>(launch.identity->uid);
    plan.gid = static_cast<gid_t>(launch.identity->gid);
  }
  plan.stdin_fd = null_input.get();
  plan.stdout_fd = out.write_end.get();
  plan.stderr_fd = err.write_end.get();
  plan.status_fd = status.write_end.get();
  plan.descriptor_limit = posix::descriptor_limit();

  pid_t pid = -1;
  {
    posix::SignalBlock blocked;
    pid = ::fork();
    if (pid == 0) child_main(plan);
  }
  if (pid < 0) throw_os_error(errno);
  ChildReaper child(pid);
  null_input.reset();
  out.write_end.reset();
  err.write_end.reset();
  status.write_end.reset();

  // End of file on the status pipe means that execve succeeded.
  StartFailure failure{};
  std::size_t received = 0;
  for (;;) {
    const ssize_t got = ::read(status.read_end.get(), reinterpret_cast<char*>(&failure) + received,
                               sizeof failure - received);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
    if (received == sizeof failure) break;
  }
  status.read_end.reset();
  if (received != 0) {
    child.wait_blocking(nullptr);
    if (received != sizeof failure) throw_os_error(EIO);
    raise_start_failure(failure, launch);
  }

  UniqueFd exit_notice;
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Readable once the child has ended; without it the loop polls waitpid.
  if (const long fd = ::syscall(SYS_pidfd_open, pid, 0U); fd >= 0) {
    exit_notice.reset(static_cast<int>(fd));
  }
#endif

  set_nonblocking(out.read_end.get());
  set_nonblocking(err.read_end.get());
  Stream streams[2] = {{std::move(out.read_end), OutputCollector(launch.output_limit_bytes)},
                       {std::move(err.read_end), OutputCollector(launch.output_limit_bytes)}};
  std::vector<char> buffer(READ_CHUNK);

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeout_seconds);
  bool ended = false;
  int wait_status = 0;
  bool timed_out = false;
  int idle_wait_ms = 1;
  while (streams[0].fd.valid() || streams[1].fd.valid() || !ended) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    int wait_ms = ceil_milliseconds(deadline - now);
    pollfd fds[3];
    int owners[3];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd.valid()) continue;
      fds[count] = pollfd{streams[i].fd.get(), POLLIN, 0};
      owners[count++] = i;
    }
    if (!ended && exit_notice.valid()) {
      fds[count] = pollfd{exit_notice.get(), POLLIN, 0};
      owners[count++] = 2;
    }
    if (!ended && !exit_notice.valid()) {
      wait_ms = std::min(wait_ms, idle_wait_ms);
      idle_wait_ms = std::min(idle_wait_ms * 2, 50);
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    bool exit_signalled = !exit_notice.valid();
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == 2) {
        exit_signalled = true;
      } else {
        streams[owners[i]].read_some(buffer);
      }
    }
    if (!ended && exit_signalled) ended = child.try_collect(wait_status);
  }

  ProcessOutcome outcome;
  if (timed_out) {
    // Only the started process is killed, and only while it is not yet collected.
    if (!ended) child.kill_and_collect(nullptr);
    for (Stream& stream : streams) {
      for (int reads = 0; reads < FINAL_DRAIN_READS && stream.fd.valid(); ++reads) {
        pollfd probe{stream.fd.get(), POLLIN, 0};
        if (::poll(&probe, 1, 0) <= 0) break;
        if (!stream.read_some(buffer)) break;
      }
    }
    outcome.timed_out = true;
  } else if (WIFEXITED(wait_status)) {
    outcome.exit_code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    outcome.exit_code = -WTERMSIG(wait_status);
  }
  outcome.stdout_output = streams[0].collector.take();
  outcome.stderr_output = streams[1].collector.take();
  return outcome;
}

}  // namespace tessovar::core
