// The unprivileged worker: a forked child that permanently drops to the service account,
// runs one in-process operation and hands back one record over a close-on-exec pipe.
//
// The worker is forked from a request thread while other threads of the agent (the network
// loop among them) keep running, and unlike an exec'd child it runs our own code. What it
// does before its record is written, and what that relies on:
//  - No account database: the account is looked up by the caller before the fork
//    (getpwnam_r may load NSS modules, take locks and open sockets).
//  - Descriptors: every inherited descriptor but the record pipe is closed first, so the
//    worker cannot reach the agent's connections or files whatever its operation does.
//  - Signals are blocked across the fork and every caught signal is reset to its default in
//    the child before the mask is opened, so no handler of the agent runs in the worker.
//  - setgroups/setgid/setuid: in the single-threaded child glibc issues them directly.
//  - Memory: the operation and the record use the C++ allocator. glibc (like musl >= 1.2.1
//    and macOS libmalloc) takes every malloc arena lock around fork and reinitialises them in
//    the child, so malloc works in the worker whatever another thread was doing.
//  - Exceptions: allocated with malloc; the unwinder finds frames through glibc's lock-free
//    _dl_find_object (glibc >= 2.35 with GCC >= 12).
//  - Text: the operations use raw system calls (no iostreams, so no std::locale mutex), ICU
//    case folding (compiled-in property tables, no locks) and the CBOR writer (no locks).
//  - Error texts: strerror_r reads the message catalogue under a read lock that only
//    setlocale/textdomain take for writing; the agent calls neither while serving.
//  - Random temporary-file names come from getentropy (a system call), not from a user-space
//    generator whose lock another thread might hold.
// The worker ends with _exit: no exit handlers, no destructors, no flushing of inherited
// stdio buffers, so nothing of the agent's state is written twice.

#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tessovar/core/errors.h"
#include "tessovar/core/posix/fork_support.h"
#include "tessovar/core/privilege.h"

namespace tessovar::core {

namespace {

constexpr std::size_t READ_CHUNK = 65536;
constexpr int WORKER_PIPE_BYTES = 1 << 20;

// Takes on the account's identity for good. Order matters: groups while still root, then
// the group id, then the user id; run with effective uid 0 these set real, effective and
// saved ids alike. The final check proves that root cannot be regained.
bool drop_to_service_user(const AccountRecord& account) noexcept {
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setgid(static_cast<gid_t>(account.gid)) != 0) return false;
  if (::setuid(static_cast<uid_t>(account.uid)) != 0) return false;
  if (account.uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) return false;
  return true;
}

[[noreturn]] void worker_main(int record_fd, int descriptor_limit,
                              const std::optional<AccountRecord>& account,
                              const Operation& operation) noexcept {
  posix::close_descriptors_except(record_fd, descriptor_limit);
  posix::reset_signals_in_child();
  if (account && drop_to_service_user(*account)) {
    // A record that cannot be encoded is not written at all.
    std::string record;
    std::optional<Json> result;
    try {
      result = operation();
    } catch (...) {
      try {
        record = encode_worker_failure_for_current_exception();
      } catch (...) {
        record.clear();
      }
    }
    if (result) {
      try {
        record = encode_worker_success(std::move(*result));
      } catch (...) {
        record.clear();
      }
    }
    if (!record.empty()) posix::write_all(record_fd, record.data(), record.size());
  }
  ::close(record_fd);
  ::_exit(0);
}

}  // namespace

Json run_in_unprivileged_worker(const std::optional<AccountRecord>& account,
                                const Operation& operation) {
  posix::Pipe channel = posix::make_cloexec_pipe();
#if defined(F_SETPIPE_SZ)
  // Large records (a 2 MB file) then cross in a few writes instead of a round trip per 64 KiB
  // between the two processes; the size is only a hint.
  (void)::fcntl(channel.write_end.get(), F_SETPIPE_SZ, WORKER_PIPE_BYTES);
#endif
  const int descriptor_limit = posix::descriptor_limit();
  pid_t pid = -1;
  {
    posix::SignalBlock blocked;
    pid = ::fork();
    if (pid == 0) {
      worker_main(channel.write_end.get(), descriptor_limit, account, operation);
    }
  }
  if (pid < 0) {
    const int error_number = errno;
    throw_os_error(error_number);  // both ends close with `channel`
  }
  channel.write_end.reset();

  // Read to the end before waiting, so that a record larger than the pipe's buffer cannot
  // stall the worker.
  std::string bytes;
  int read_error = 0;
  for (;;) {
    const std::size_t kept = bytes.size();
    bytes.resize(kept + READ_CHUNK);
    const ssize_t got = ::read(channel.read_end.get(), bytes.data() + kept, READ_CHUNK);
    bytes.resize(kept + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0) continue;
    if (got == 0) break;
    if (errno == EINTR) continue;
    read_error = errno;
    break;
  }
  channel.read_end.reset();

  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (read_error != 0) throw_os_error(read_error);
  if (reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw OsError(0, "unprivileged worker terminated unexpectedly");
  }
  return decode_worker_record(bytes);
}

}  // namespace tessovar::core
