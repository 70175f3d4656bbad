#pragma once

// Helpers for forking children from this multi-threaded process, shared by the process start
// and the unprivileged worker: descriptors, pipes and signal state.

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tessovar::core::posix {

// Owns one descriptor and closes it (ignoring errors) when destroyed or reset.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A pipe whose two ends are close-on-exec and numbered 3 or above (so that they never
// collide with the standard descriptors of a child). Throws the OS error on failure.
Pipe make_cloexec_pipe();

// Moves a descriptor to the lowest free number >= 3, close-on-exec; throws on failure.
UniqueFd raise_above_standard(UniqueFd fd);

// Writes all bytes, resuming after partial writes and interruptions. Returns false (with
// errno set) on failure. Async-signal-safe.
bool write_all(int fd, const void* data, std::size_t size) noexcept;

// Blocks every signal in the calling thread for its lifetime, so that no handler of this
// process runs in a child between fork and the moment the child resets its handlers.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t previous_;
};

// Upper bound of descriptor numbers, for closing them where close_range is missing. Call
// before forking (getrlimit is not promised to be async-signal-safe).
int descriptor_limit();

// In a forked child: closes every descriptor from 3 up except `keep` (which must be >= 3).
// Async-signal-safe.
void close_descriptors_except(int keep, int limit) noexcept;

// In a freshly forked child (signals blocked by SignalBlock): every caught signal goes back to
// its default action, SIGPIPE and SIGXFSZ too even when ignored, and the signal mask is
// emptied. Async-signal-safe.
void reset_signals_in_child() noexcept;

}  // namespace tessovar::core::posix
