#pragma once

// The platform edge of command execution: starting one program from an argument vector
// without a shell and collecting its outcome. Implemented in posix/process_posix.cc and
// windows/process_windows.cc; `execute` (execution.h) is the only caller.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessovar/core/privilege.h"

namespace tessovar::core {

// Everything a start needs, already validated: no text holds a NUL character and no
// variable name holds "=".
struct ProcessLaunch {
  std::vector<std::string> argv;  // non-empty; argv[0] names the program
  std::optional<std::string> cwd;
  // The child's whole environment, in order, names unique.
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<ChildIdentity> identity;
  std::int64_t timeout_seconds = 60;
  std::int64_t output_limit_bytes = 200000;
};

// The first output_limit_bytes bytes of one output stream, and whether more followed.
struct BoundedOutput {
  std::string bytes;
  bool truncated = false;
};

struct ProcessOutcome {
  std::optional<int> exit_code;  // empty after a time-out; negative signal number on POSIX
  bool timed_out = false;
  BoundedOutput stdout_output;
  BoundedOutput stderr_output;
};

// Starts the program and waits, at most timeout_seconds, until it has ended and both of its
// outputs have reached end of file; on time-out kills the started process only. Throws the
// operating-system error of a failed start (missing program or working directory, not
// executable, identity not taken on), never an outcome for it.
ProcessOutcome run_process(const ProcessLaunch& launch);

// A copy of this process's environment, in the order the system keeps it.
std::vector<std::pair<std::string, std::string>> current_environment();

}  // namespace tessovar::core
