/*
 * Produces what a failing service host reports. It turns the exception being handled into a kind
 * and a message, and formats them as three diagnostic lines or one event-log sentence. It replaces
 * the error file by writing a randomly named sibling and renaming it over the target. It also
 * converts paths to and from UTF-8 without depending on the locale.
 */
#include "tessovar/core/service_error_file.h"

#include <openssl/rand.h>

#include <fstream>
#include <system_error>

#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

namespace fs = std::filesystem;

// A name beside the target that nobody can guess in advance: "<name>.<32 hex digits>.tmp".
std::optional<fs::path> temporary_sibling(const fs::path& path) {
  unsigned char bytes[16];
  // If OpenSSL's generator fails, no name is made and the caller writes nothing rather than use a
  // predictable name.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string suffix = ".";
  for (unsigned char byte : bytes) {
    // High nibble then low nibble, so the 16 bytes give 32 hex digits.
    suffix += HEX[byte >> 4];
    suffix += HEX[byte & 0x0f];
  }
  suffix += ".tmp";
  fs::path sibling = path;
  // Appending to the path keeps the same directory, so "err.txt" becomes "err.txt.<32 digits>.tmp"
  // and the later rename stays within one directory.
  sibling += suffix;
  return sibling;
}

}  // namespace

ServiceFailure describe_current_exception() {
  try {
    // Rethrows the exception being handled so the ordered catches can classify it; Error is
    // matched before the more general types. Called outside a catch block, the bare throw calls
    // std::terminate.
    throw;
  } catch (const Error& e) {
    return {std::string(e.kind()), e.what()};
  } catch (const std::system_error& e) {
    return {std::string(OsError::KIND), e.what()};
  } catch (const std::exception& e) {
    return {std::string(RuntimeError::KIND), e.what()};
  } catch (...) {
    return {std::string(RuntimeError::KIND), "unknown failure"};
  }
}

std::string service_error_text(std::string_view stage, const ServiceFailure& failure,
                               std::string_view line_end) {
  std::string message = failure.message;
  for (char& c : message) {
    // Line breaks are flattened so that the file always has exactly three lines.
    if (c == '\r' || c == '\n') c = ' ';
  }
  std::string text;
  text += "stage=";
  text += stage;
  text += line_end;
  text += "type=";
  text += failure.kind;
  text += line_end;
  text += "message=";
  // Cut after flattening, to 2000 code points rather than bytes.
  text += cut_code_points(message, MAX_SERVICE_ERROR_MESSAGE_CHARS);
  text += line_end;
  return text;
}

std::string_view platform_line_end() {
  return platform().platform_class() == PlatformClass::kWindows ? "\r\n" : "\n";
}

void write_service_error_file(const fs::path& path, std::string_view stage,
                              const ServiceFailure& failure) noexcept {
  try {
    const std::string text = service_error_text(stage, failure, platform_line_end());
    const std::optional<fs::path> temporary = temporary_sibling(path);
    if (!temporary) return;
    bool written = false;
    {
      std::ofstream out(*temporary, std::ios::binary | std::ios::trunc);
      if (out) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        written = !out.fail();
      }
    }
    std::error_code ignored;
    // Renamed only after a complete write. After a successful rename the removal below finds
    // nothing and does nothing.
    if (written) fs::rename(*temporary, path, ignored);
    fs::remove(*temporary, ignored);  // left over only when writing or renaming failed
  } catch (...) {
    // The file is a diagnostic; failing to write it must not hide the failure it reports.
  }
}

void remove_service_error_file(const fs::path& path) noexcept {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::string service_event_text(std::string_view service, std::string_view stage,
                               const ServiceFailure& failure) {
  std::string text(service);
  text += " failed at ";
  text += stage;
  text += ": ";
  text += failure.kind;
  text += ": ";
  text += failure.message;
  return text;
}

fs::path path_from_utf8(std::string_view text) {
  // The bytes are reinterpreted as char8_t so the path is built from UTF-8 and not from the
  // locale's narrow encoding.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_from_path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace tessovar::core
