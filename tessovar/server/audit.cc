/*
 * Turns audit events into bounded, redacted JSON records and appends them to a file that rotates
 * by size. The free functions cut every text to a code-point limit and reduce principals and
 * details to fixed shapes. build_audit_record then puts these together with a timestamp.
 * AuditLog::write builds and encodes the line outside its mutex. Under the mutex it rotates the
 * generations when the line would overflow the size limit, then hands the line to
 * audit_file::append_durably, saying whether the file is being created. write_result_best_effort
 * wraps write and turns any failure into an error log entry.
 */
#include "tessovar/server/audit.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include "tessovar/core/errors.h"
#include "tessovar/core/logging.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/text.h"
#include "tessovar/server/audit_file.h"
#include "tessovar/server/data_dir.h"

namespace tessovar::server {

namespace {

using core::Json;

// Code-point limits per recorded field: identifiers and the error type use ID_LIMIT, each scope
// uses SCOPE_LIMIT with at most MAX_SCOPES of them, and each detail list item uses
// DETAIL_ITEM_LIMIT with at most MAX_DETAIL_ITEMS.
constexpr std::size_t ID_LIMIT = 128;
constexpr std::size_t PHASE_LIMIT = 32;
constexpr std::size_t PRINCIPAL_TEXT_LIMIT = 256;
constexpr std::size_t SCOPE_LIMIT = 128;
constexpr std::size_t MAX_SCOPES = 32;
constexpr std::size_t DETAIL_KEY_LIMIT = 128;
constexpr std::size_t DETAIL_ITEM_LIMIT = 256;
constexpr std::size_t MAX_DETAIL_ITEMS = 32;
// Appended to every cut text; it counts as one code point, which is why a cut keeps limit - 1 code
// points.
constexpr std::string_view ELLIPSIS = "\u2026";

// Only reached for non-finite values, so anything that is not NaN is an infinity whose sign picks
// the text.
std::string non_finite_text(double value) {
  if (std::isnan(value)) return "nan";
  return value > 0 ? "inf" : "-inf";
}

// The textual form of a value under the bounded-text rule, before cutting.
std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      // False, like null, zero and empty containers, gives the empty text, so an unset flag and a
      // missing one record alike.
      return value.get<bool>() ? "True" : "";
    case Json::value_t::number_integer: {
      const auto n = value.get<std::int64_t>();
      return n == 0 ? std::string() : std::to_string(n);
    }
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      return n == 0 ? std::string() : std::to_string(n);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (d == 0.0) return {};
      if (!std::isfinite(d)) return non_finite_text(d);
      // Finite non-zero floats use the JSON library's own number formatting.
      return value.dump();
    }
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      if (value.empty()) return {};
      // The replace handler writes U+FFFD for invalid UTF-8 inside nested strings instead of
      // throwing, so dumping a container does not fail on bad bytes.
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return {};
}

std::string text_or_empty(const std::optional<std::string>& text) { return text ? *text : ""; }

// Rounds to 3 decimal places from the exact binary value (1.0005 is just below the half
// and gives 1.0), independent of the locale.
double round_to_3_places(double value) {
  // From 2^49 on every double is a multiple of 1/8 and already has at most 3 decimals.
  if (std::fabs(value) >= 562949953421312.0) return value;
  // to_chars with fixed precision 3 rounds the exact binary value without consulting the locale;
  // for example 2.34567 is written as "2.346" and read back as 2.346.
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  double rounded = value;
  // If parsing fails, from_chars leaves rounded unchanged and the original value is returned.
  std::from_chars(buffer, written.ptr, rounded);
  return rounded;
}

double recorded_duration(double duration_ms) {
  // Negative, NaN and infinite durations have no meaningful JSON number; they record as 0.
  if (!std::isfinite(duration_ms) || duration_ms < 0) return 0.0;
  return round_to_3_places(duration_ms);
}

// "Kind: message" of the exception being handled. Must be called inside a handler.
std::string describe_current_failure() {
  // Rethrowing the active exception lets the catch clauses sort it by type; a core::Error gets its
  // kind put in front of its message, other standard exceptions give only their message.
  try {
    throw;
  } catch (const core::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::string bounded_text(std::string_view text, std::size_t limit) {
  // The repair comes first so that counting and cutting work on valid UTF-8.
  std::string repaired =
      core::is_valid_utf8(text) ? std::string(text) : core::decode_utf8_replace(text);
  // With limit 5, "abcdefg" (7 code points) becomes "abcd" plus the ellipsis, 5 code points in
  // all; "abcde" comes back unchanged.
  if (core::code_point_length(repaired) <= limit) return repaired;
  // With a zero limit no code point can be kept, and the result is the ellipsis alone.
  if (limit == 0) return std::string(ELLIPSIS);
  std::string cut = core::cut_code_points(repaired, limit - 1);
  cut += ELLIPSIS;
  return cut;
}

std::string bounded_text(const Json& value, std::size_t limit) {
  return bounded_text(std::string_view(text_form(value)), limit);
}

Json safe_principal(const Json& principal) {
  // A static empty object and a static null let member return references for a missing principal
  // or member without building temporaries.
  static const Json EMPTY = Json::object();
  const Json& p = principal.is_object() ? principal : EMPTY;
  const auto member = [&p](const char* name) -> const Json& {
    static const Json NONE = nullptr;
    const auto it = p.find(name);
    return it == p.end() ? NONE : *it;
  };

  // The set both sorts the scopes and merges those that bound to the same text: two long scopes
  // sharing their first 127 code points collapse into one.
  std::set<std::string> scopes;  // byte order of UTF-8 is code-point order
  if (const Json& given = member("scopes"); given.is_array()) {
    for (const Json& scope : given) {
      // Only empty strings are skipped here; non-string scopes are recorded as their bounded text
      // form.
      if (scope.is_string() && scope.get_ref<const std::string&>().empty()) continue;
      scopes.insert(bounded_text(scope, SCOPE_LIMIT));
    }
  }
  Json kept = Json::array();
  for (const std::string& scope : scopes) {
    // The cap applies after sorting, so the 32 smallest scopes are kept, not the first 32 given.
    if (kept.size() == MAX_SCOPES) break;
    kept.push_back(scope);
  }

  Json safe = Json::object();
  // Missing members resolve to null and record as empty texts, so client_id, subject and scopes
  // are always present.
  safe["client_id"] = bounded_text(member("client_id"), PRINCIPAL_TEXT_LIMIT);
  safe["subject"] = bounded_text(member("subject"), PRINCIPAL_TEXT_LIMIT);
  safe["scopes"] = std::move(kept);
  return safe;
}

Json safe_details(const Json& details) {
  Json safe = Json::object();
  if (!details.is_object()) return safe;
  for (const auto& [key, value] : details.items()) {
    Json recorded;
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::boolean:
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
        recorded = value;
        break;
      case Json::value_t::number_float:
        recorded =
            std::isfinite(value.get<double>()) ? value : Json(non_finite_text(value.get<double>()));
        break;
      case Json::value_t::string:
        recorded = bounded_text(value, DEFAULT_TEXT_LIMIT);
        break;
      case Json::value_t::array: {
        recorded = Json::array();
        // A 40-item list keeps items 0 through 31, each as bounded text, so numbers in lists
        // become strings.
        for (std::size_t i = 0; i < value.size() && i < MAX_DETAIL_ITEMS; ++i) {
          recorded.push_back(bounded_text(value[i], DETAIL_ITEM_LIMIT));
        }
        break;
      }
      case Json::value_t::object:
        // Nested objects and binary values are replaced by a type name, so their contents never
        // reach the record.
        recorded = "dict";
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        recorded = "bytes";
        break;
    }
    // A key that bounds to an earlier one replaces its value at the earlier place.
    safe[bounded_text(std::string_view(key), DETAIL_KEY_LIMIT)] = std::move(recorded);
  }
  return safe;
}

Json build_audit_record(const AuditEvent& event, double ts) {
  Json record = Json::object();
  record["schema"] = AUDIT_SCHEMA;
  record["ts"] = ts;
  record["operation_id"] = bounded_text(text_or_empty(event.operation_id), ID_LIMIT);
  record["phase"] = bounded_text(text_or_empty(event.phase), PHASE_LIMIT);
  record["tool"] = bounded_text(text_or_empty(event.tool), ID_LIMIT);
  record["principal"] = safe_principal(event.principal);
  record["node_id"] = bounded_text(text_or_empty(event.node_id), ID_LIMIT);
  record["details"] = safe_details(event.details);
  // normalize_intent runs on whichever alternative the variant holds; a refused intent throws
  // here, before write touches any file.
  record["intent"] = std::visit(
      [](const auto& intent) { return core::normalize_intent(intent, /*require_purpose=*/false); },
      event.intent);
  // ok, duration_ms and error_type appear only when given, and an empty error_type counts as
  // absent.
  if (event.ok) record["ok"] = *event.ok;
  if (event.duration_ms) record["duration_ms"] = recorded_duration(*event.duration_ms);
  if (event.error_type && !event.error_type->empty()) {
    record["error_type"] = bounded_text(*event.error_type, ID_LIMIT);
  }
  return record;
}

std::filesystem::path default_audit_path() {
  // A blank or whitespace-only value falls back to the data directory.
  if (const auto value = core::platform().environment_variable("TESSOVAR_AUDIT_PATH")) {
    const std::string trimmed = core::trim(*value);
    if (!trimmed.empty()) return expand_home(trimmed);
  }
  return default_data_dir() / AUDIT_FILE_NAME;
}

AuditLog::AuditLog(std::filesystem::path path, AuditLogOptions options)
    : path_(path.empty() ? default_audit_path() : std::move(path)),
      max_file_bytes_(options.max_file_bytes),
      keep_files_(options.keep_files),
      clock_(std::move(options.clock)) {
  // The options are checked before any directory is made, so bad options leave the file system
  // untouched; a limit below MAX_RECORD_BYTES could not hold one record of the largest size.
  if (max_file_bytes_ < static_cast<std::int64_t>(MAX_RECORD_BYTES)) {
    throw core::InvalidArgument("max_file_bytes must be at least " +
                                std::to_string(MAX_RECORD_BYTES));
  }
  if (keep_files_ < 1 || keep_files_ > MAX_KEEP_FILES) {
    throw core::InvalidArgument("keep_files must be between 1 and 20");
  }
  if (const auto parent = path_.parent_path(); !parent.empty()) {
    std::error_code error;
    // create_directories succeeds when the directory already exists; only a real failure throws,
    // naming the parent path.
    std::filesystem::create_directories(parent, error);
    if (error) core::throw_os_error(error.value(), parent.string());
  }
}

std::filesystem::path AuditLog::generation_path(int number) const {
  std::filesystem::path generation = path_;
  // Appends to the full file name rather than replacing an extension: audit.jsonl with 2 gives
  // audit.jsonl.2.
  generation += "." + std::to_string(number);
  return generation;
}

double AuditLog::now() const {
  // An installed clock takes precedence; otherwise the time is the system clock's seconds since
  // its epoch, as a fractional double.
  if (clock_) return clock_();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

void AuditLog::write(const AuditEvent& event) {
  // Built and encoded before the lock: a refused record never touches the files.
  std::string line = core::to_json_text(build_audit_record(event, now()));
  line += '\n';
  // The limit counts the line feed: an encoding of 16383 bytes plus the line feed just fits.
  if (line.size() > MAX_RECORD_BYTES) {
    throw core::AuditError("audit record exceeds maximum encoded size");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // creating comes from the rotation check, so append_durably knows when a new name must be
  // flushed to the directory.
  const bool creating = rotate_if_needed(line.size());
  audit_file::append_durably(path_, line, creating);
}

bool AuditLog::rotate_if_needed(std::size_t incoming) {
  const std::int64_t size = audit_file::size_or_missing(path_);
  if (size < 0) return true;
  // With a limit of 10000000 and a file of 9999990 bytes, a 10-byte line still fits and an 11-byte
  // one rotates.
  if (size + static_cast<std::int64_t>(incoming) <= max_file_bytes_) return false;
  // Rotation runs from the oldest generation down so that no rename overwrites one not yet moved:
  // with keep_files 4, .4 is deleted, then .3 goes to .4, .2 to .3, .1 to .2 and the current file
  // to .1.
  audit_file::remove_if_present(generation_path(keep_files_));
  for (int i = keep_files_ - 1; i >= 1; --i) {
    audit_file::rename_if_present(generation_path(i), generation_path(i + 1));
  }
  audit_file::rename_if_present(path_, generation_path(1));
  // After rotation the current path is gone, so the append that follows creates it.
  return true;
}

void AuditLog::write_result_best_effort(const AuditEvent& event) noexcept {
  try {
    write(event);
  } catch (...) {
    // The inner try guards the logging itself, so nothing escapes this noexcept function, which
    // would end the program.
    try {
      core::log_error(AUDIT_LOGGER, BEST_EFFORT_FAILURE_MESSAGE, describe_current_failure());
    } catch (...) {
      // Not even the description could be built; nothing is left to report with.
    }
  }
}

}  // namespace tessovar::server
