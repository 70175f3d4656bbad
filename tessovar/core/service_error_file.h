#pragma once

// What a service host leaves behind when its start or run fails: a three-line diagnostic file
// in its state directory and the text of one event-log entry. Shared by the agent's and the
// broker's service hosts.

#include <cstddef>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessovar::core {

// Longest message, in characters, that the error file keeps.
inline constexpr std::size_t MAX_SERVICE_ERROR_MESSAGE_CHARS = 2000;

// A failure as the service hosts report it: its kind name and its full message.
struct ServiceFailure {
  std::string kind;
  std::string message;
};

// Describes the exception being handled (call inside a catch block): the system's errors by
// their kind names; std::system_error as "OSError"; any other exception as "RuntimeError".
ServiceFailure describe_current_exception();

// The three lines "stage=...", "type=..." and "message=...", each ended by `line_end`. The
// message has every CR and LF replaced by a space and is cut to its first 2000 characters.
std::string service_error_text(std::string_view stage, const ServiceFailure& failure,
                               std::string_view line_end);

// The platform's line end, as `platform()` tells: CR LF on Windows, LF elsewhere.
std::string_view platform_line_end();

// Replaces the file at `path` with service_error_text (platform line end). The new content is
// written to a fresh file beside it and renamed over the old one, so a link planted at the
// path is replaced rather than written through. Never fails: errors are ignored.
void write_service_error_file(const std::filesystem::path& path, std::string_view stage,
                              const ServiceFailure& failure) noexcept;

// Deletes the file if it exists. Never fails: errors are ignored.
void remove_service_error_file(const std::filesystem::path& path) noexcept;

// The event-log text "{service} failed at {stage}: {kind}: {message}", with the full message.
std::string service_event_text(std::string_view service, std::string_view stage,
                               const ServiceFailure& failure);

// A path from UTF-8 text and back, on every platform (registry texts are UTF-8).
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace tessovar::core
