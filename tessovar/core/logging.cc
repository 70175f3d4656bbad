/*
 * Routes log records to one process-wide sink or, when none is installed, to standard error as one
 * escaped line per record. A leaked LogState holds the sink, the level threshold and the stderr
 * lock, so logging keeps working during static destruction. log checks the threshold, copies the
 * sink pointer under a mutex and calls the sink unlocked. set_log_sink swaps that pointer, and
 * set_log_threshold changes the atomic threshold that log reads.
 */
#include "tessovar/core/logging.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace tessovar::core {

namespace {

struct LogState {
  std::mutex mutex;  // guards `sink`
  // Held through shared_ptr so that a log call that already copied the old sink keeps it alive
  // while a new one is installed; null means standard error.
  std::shared_ptr<const LogSink> sink;
  // Stored as the enum's int and compared in declaration order, kDebug < kInfo < kWarning <
  // kError.
  std::atomic<int> threshold{static_cast<int>(LogLevel::kWarning)};
  std::mutex stderr_mutex;  // keeps lines from different threads whole
};

LogState& state() {
  static LogState* const instance = new LogState();  // never destroyed: usable at exit
  return *instance;
}

// Appends text with control characters escaped, so that one record stays one line.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

void write_to_stderr(const LogRecord& record) {
  // Formatted before the lock is taken, so the critical section covers only the write and flush.
  std::string line = format_log_record(record);
  line += '\n';
  std::lock_guard<std::mutex> lock(state().stderr_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "ERROR";
}

std::string format_log_record(const LogRecord& record) {
  std::string line(log_level_name(record.level));
  line += ' ';
  append_escaped(line, record.logger);
  line += ": ";
  append_escaped(line, record.message);
  // Skipped when empty, so a record without details has no trailing ": ".
  if (!record.details.empty()) {
    line += ": ";
    append_escaped(line, record.details);
  }
  return line;
}

void log(LogLevel level, std::string_view logger, std::string_view message,
         std::string_view details) noexcept {
  LogState& s = state();
  // Example: with the default threshold kWarning, a kInfo record returns here without touching the
  // mutex.
  if (static_cast<int>(level) < s.threshold.load(std::memory_order_relaxed)) return;
  const LogRecord record{level, logger, message, details};
  try {
    std::shared_ptr<const LogSink> sink;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      sink = s.sink;
    }
    // The sink runs outside the lock, so a slow sink never blocks installing another.
    if (sink) {
      (*sink)(record);
    } else {
      write_to_stderr(record);
    }
  } catch (...) {
    // Logging must never turn into a failure of its caller.
  }
}

LogSink set_log_sink(LogSink sink) {
  auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // The displaced sink is destroyed only after the lock is released, and not while an in-flight
    // log call still holds a copy.
    previous = std::exchange(state().sink, std::move(replacement));
  }
  return previous ? *previous : LogSink{};
}

void set_log_threshold(LogLevel level) noexcept {
  state().threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

}  // namespace tessovar::core
