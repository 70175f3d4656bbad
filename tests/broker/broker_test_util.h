#pragma once

// Small fixtures shared by the broker tests: temporary directories, key files and a thread
// that runs a server and keeps whatever it raised.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tessovar::broker::testing {

inline const std::string TEST_KEY = "0123456789abcdef0123456789abcdef";  // 32 bytes
inline const std::string OTHER_KEY = "fedcba9876543210fedcba9876543210";

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/tessovar-broker-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Runs `body` on its own thread; `join` waits for it and rethrows what it raised. When the
// test ends early (a failed assertion, an exception), the destructor calls `stop` before it
// joins, so that a server blocked in accept cannot hold the test forever.
class BackgroundThread {
 public:
  explicit BackgroundThread(std::function<void()> body, std::function<void()> stop = {})
      : stop_(std::move(stop)), thread_([this, body = std::move(body)] {
          try {
            body();
          } catch (...) {
            failure_ = std::current_exception();
          }
          std::lock_guard lock(mutex_);
          done_ = true;
          finished_.notify_all();
        }) {}
  ~BackgroundThread() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // True once the body has returned or raised; waits at most `seconds`.
  bool finishes_within(double seconds) {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, std::chrono::duration<double>(seconds),
                              [this] { return done_; });
  }

  void join() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::function<void()> stop_;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tessovar::broker::testing
