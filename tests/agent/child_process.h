#pragma once

// Runs a real program as a child process for end-to-end tests: explicit arguments and
// environment, standard output and error captured in files, bounded waits, and signals.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessovar::testing {

class ChildProcess {
 public:
  // Starts `argv` with exactly `env` as its environment; output goes to files in `output_dir`
  // (which must exist) and standard input is /dev/null.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& output_dir)
      : id_(counter()),
        out_path_(output_dir / ("stdout-" + std::to_string(id_))),
        err_path_(output_dir / ("stderr-" + std::to_string(id_))) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
  }

  ~ChildProcess() {
    if (!finished_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send_signal(int number) const { ::kill(pid_, number); }

  // True once the child has ended; waits at most `seconds`.
  bool wait_for(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!finished_) {
      const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
      if (done == pid_) {
        finished_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Waits (bounded) and returns the exit status; -1 when the child did not exit normally or in
  // time.
  int exit_status(double seconds = 30) {
    if (!wait_for(seconds) || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }

  // The signal that ended the child, 0 when none did.
  int terminating_signal(double seconds = 30) {
    if (!wait_for(seconds) || !WIFSIGNALED(status_)) return 0;
    return WTERMSIG(status_);
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  static int counter() {
    static int next = 0;
    return next++;
  }

  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  int id_;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool finished_ = false;
};

}  // namespace tessovar::testing
