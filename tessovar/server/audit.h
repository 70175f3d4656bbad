#pragma once

// The audit log: an append-only JSON-lines file of administrative operations for an
// administration server. Each `write` appends one bounded, redacted record on one line and
// flushes it to stable storage before returning; the file rotates by size into numbered
// generations ("audit.jsonl.1" newest ... ".{keep_files}" oldest). Files are owner-only (0600).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessovar/core/interaction.h"
#include "tessovar/core/json.h"

namespace tessovar::server {

inline constexpr int AUDIT_SCHEMA = 1;
inline constexpr std::int64_t DEFAULT_MAX_FILE_BYTES = 10000000;
inline constexpr int DEFAULT_KEEP_FILES = 4;
// Largest encoded record, line feed included; also the smallest allowed size limit.
inline constexpr std::size_t MAX_RECORD_BYTES = 16384;
inline constexpr int MAX_KEEP_FILES = 20;
inline constexpr std::size_t DEFAULT_TEXT_LIMIT = 1024;
inline constexpr std::string_view AUDIT_FILE_NAME = "audit.jsonl";
// Logger name and message under which best-effort failures are reported.
inline constexpr std::string_view AUDIT_LOGGER = "tessovar.server.audit";
inline constexpr std::string_view BEST_EFFORT_FAILURE_MESSAGE =
    "failed to write Tessovar audit result record";

// The bounded-text rule. Absent, null, false, zero and empty values give the empty text; a
// text stays itself; an integer gives its decimal form and true gives "True"; other values
// give a compact JSON form (non-finite numbers: "nan", "inf", "-inf"). A result longer than
// `limit` code points is cut to limit - 1 code points followed by "…". Ill-formed UTF-8 is
// repaired with U+FFFD first, so the result is always valid UTF-8.
std::string bounded_text(const core::Json& value, std::size_t limit = DEFAULT_TEXT_LIMIT);
std::string bounded_text(std::string_view text, std::size_t limit = DEFAULT_TEXT_LIMIT);
inline std::string bounded_text(const std::string& text, std::size_t limit = DEFAULT_TEXT_LIMIT) {
  return bounded_text(std::string_view(text), limit);
}
inline std::string bounded_text(const char* text, std::size_t limit = DEFAULT_TEXT_LIMIT) {
  return bounded_text(std::string_view(text), limit);
}

// The recorded form of a principal: {"client_id", "subject", "scopes"} in that order, with
// bounded texts and at most 32 sorted, distinct, non-empty scopes. Null, or any value that
// is not an object, counts as an empty principal.
core::Json safe_principal(const core::Json& principal);

// The recorded form of a details map, entry by entry in the map's order: null, booleans and
// finite numbers kept, texts bounded (1024), lists cut to 32 items of bounded text (256),
// nested objects recorded as "dict". Keys are bounded to 128 code points; a key that bounds
// to an earlier one replaces that entry's value in place. Null or a non-object gives {}.
core::Json safe_details(const core::Json& details);

// A declared intent as `normalize_intent` takes it: a map, a short text, null for none, or an
// IntentInput.
using AuditIntent = std::variant<core::Json, core::IntentInput>;

// The arguments of one record. Designated initialisers name them:
//   log.write({.operation_id = "op_1", .phase = "result", .tool = "exec", .ok = true});
struct AuditEvent {
  std::optional<std::string> operation_id;
  std::optional<std::string> phase;
  std::optional<std::string> tool;
  core::Json principal = nullptr;  // a map, or null for none
  std::optional<std::string> node_id;
  core::Json details = nullptr;  // a map, or null for none
  AuditIntent intent = core::Json(nullptr);
  std::optional<bool> ok;
  std::optional<double> duration_ms;
  std::optional<std::string> error_type;
};

// Builds the record of an event stamped with `ts` (seconds since the Unix epoch), members in
// their fixed order. Throws InvalidArgument when the declared intent is refused.
core::Json build_audit_record(const AuditEvent& event, double ts);

// `TESSOVAR_AUDIT_PATH` (trimmed, ~ expanded) when set and not blank, otherwise
// "audit.jsonl" in the server data directory. Nothing is created.
std::filesystem::path default_audit_path();

struct AuditLogOptions {
  std::int64_t max_file_bytes = DEFAULT_MAX_FILE_BYTES;
  int keep_files = DEFAULT_KEEP_FILES;
  // Wall-clock seconds since the Unix epoch, read once per record; empty for the system
  // clock. Tests install a fixed clock to compare exact bytes.
  std::function<double()> clock;
};

// One audit file and its generations. Thread-safe: one lock per object serialises writers
// from the rotation check to the end of the append, so records stay whole and each overflow
// rotates once. Nothing coordinates two objects or processes writing the same path. Holds no
// open file between records.
class AuditLog {
 public:
  // An empty path means `default_audit_path()`. Creates the parent directory (and missing
  // ancestors). Throws InvalidArgument for a size limit below MAX_RECORD_BYTES or keep_files
  // outside 1..20, and an operating-system error when the directory cannot be made.
  explicit AuditLog(std::filesystem::path path = {}, AuditLogOptions options = {});

  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends one record and flushes it to stable storage before returning. Throws
  // InvalidArgument (refused intent) or AuditError "audit record exceeds maximum encoded
  // size" before touching any file; AuditError "audit append made no progress" or an
  // operating-system error when rotating or appending fails. A failed append leaves no part
  // of its record in the file.
  void write(const AuditEvent& event);

  // As `write`, but every failure is logged at error level under
  // BEST_EFFORT_FAILURE_MESSAGE instead of being thrown.
  void write_result_best_effort(const AuditEvent& event) noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::int64_t max_file_bytes() const noexcept { return max_file_bytes_; }
  int keep_files() const noexcept { return keep_files_; }

  // The path of generation `number` (1 is the newest): the current path with ".{number}".
  std::filesystem::path generation_path(int number) const;

 private:
  double now() const;
  // Moves the generations up by one when `incoming` more bytes would exceed the size limit.
  // Returns true when the current file is missing afterwards (it is about to be created).
  bool rotate_if_needed(std::size_t incoming);
  void append(std::string_view line, bool creating);

  std::filesystem::path path_;
  std::int64_t max_file_bytes_;
  int keep_files_;
  std::function<double()> clock_;
  std::mutex mutex_;  // held from the rotation check to the end of the append
};

}  // namespace tessovar::server
