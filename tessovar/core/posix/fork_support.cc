/*
 * Descriptor and signal helpers for code that forks. Pipes and moved descriptors are close-on-exec
 * and numbered above the standard ones. write_all and the child-side functions use only
 * async-signal-safe calls. SignalBlock brackets the fork so that no parent handler runs in the
 * child until reset_signals_in_child restores defaults and clears the mask.
 */
#include "tessovar/core/posix/fork_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>

#include "tessovar/core/errors.h"

namespace tessovar::core::posix {

UniqueFd raise_above_standard(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) throw_os_error(errno);
  // The low original closes when the parameter goes out of scope, e.g. a pipe end at 1 moves to 3
  // or above and 1 is freed; on a failed fcntl it closes as well.
  return UniqueFd(moved);
}

Pipe make_cloexec_pipe() {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here; a fork in another thread between the two calls can inherit the ends,
  // which every start of ours closes anyway.
  if (::pipe(fds) != 0) throw_os_error(errno);
  // Wrapped before the fcntl calls, so a failure there still closes both ends.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    throw_os_error(errno);
  }
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
#endif
  return Pipe{raise_above_standard(std::move(read_end)),
              raise_above_standard(std::move(write_end))};
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > (1U << 20)) {
    return 1 << 20;
  }
  return static_cast<int>(limit.rlim_cur);
}

void close_descriptors_except(int keep, int limit) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  // Closes 3 to keep-1 (skipped when keep is 3), then keep+1 upward; e.g. keep 5 closes 3–4 and 6
  // onward. If either call fails, the loop below runs.
  if ((keep == 3 || ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U) == 0) &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U) == 0) {
    return;
  }
#endif
  // close errors, including those for numbers that are not open, are ignored.
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

SignalBlock::SignalBlock() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous_);
}

SignalBlock::~SignalBlock() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void reset_signals_in_child() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    // SA_SIGINFO is tested first because sa_handler and sa_sigaction may share storage, so
    // sa_handler alone cannot be trusted then.
    const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
    const bool caught = (current.sa_flags & SA_SIGINFO) ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    // Other ignored signals stay ignored; SIGPIPE and SIGXFSZ return to their default action.
    if (caught || (ignored && (signal_number == SIGPIPE || signal_number == SIGXFSZ))) {
      ::sigaction(signal_number, &default_action, nullptr);
    }
  }
  // The mask is cleared last, after the dispositions are reset, so a pending signal delivered now
  // runs none of the parent's handlers.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace tessovar::core::posix
