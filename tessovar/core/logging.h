#pragma once

// A small process-wide logging facility. Messages go to standard error by default; a server
// or a test installs its own sink to redirect them. Thread-safe: any thread may log while
// another installs a sink. Never pass secrets (device secrets, keys, enrollment codes) to it.

#include <functional>
#include <string>
#include <string_view>

namespace tessovar::core {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// "DEBUG", "INFO", "WARNING" or "ERROR".
std::string_view log_level_name(LogLevel level) noexcept;

// One logged event. `details` carries the context of a failure (its kind and message); it is
// empty when there is none. The views are valid only during the sink call.
struct LogRecord {
  LogLevel level = LogLevel::kError;
  std::string_view logger;
  std::string_view message;
  std::string_view details;
};

// Receives every record at or above the threshold. May be called from several threads at
// once; a sink must not install another sink.
using LogSink = std::function<void(const LogRecord&)>;

// Logs one record. Never throws; a sink that throws loses its record.
void log(LogLevel level, std::string_view logger, std::string_view message,
         std::string_view details = {}) noexcept;

inline void log_error(std::string_view logger, std::string_view message,
                      std::string_view details = {}) noexcept {
  log(LogLevel::kError, logger, message, details);
}

// Installs `sink` for the whole process and returns the one it replaces (empty when the
// standard-error sink was in use). An empty sink restores the standard-error sink.
LogSink set_log_sink(LogSink sink);

// Records below `level` are dropped. The default threshold is kWarning.
void set_log_threshold(LogLevel level) noexcept;

// The text line that the standard-error sink writes for a record, without its line feed:
// "ERROR tessovar.server.audit: message: details".
std::string format_log_record(const LogRecord& record);

// Installs a sink for the lifetime of the object and restores the previous one afterwards.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(LogSink sink) : previous_(set_log_sink(std::move(sink))) {}
  ~ScopedLogSink() { set_log_sink(std::move(previous_)); }
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;

 private:
  LogSink previous_;
};

}  // namespace tessovar::core
