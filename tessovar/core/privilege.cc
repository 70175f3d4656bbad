/*
 * Resolves a requested privilege ("user" or "root") into how an operation or child process runs,
 * and encodes and decodes the CBOR record an unprivileged worker hands back. normalize_privilege
 * reduces any JSON value to one of the two words, and then subprocess_identity_kwargs and
 * run_callable branch on the platform class. On Windows the request must match the agent's
 * elevation, other non-POSIX platforms refuse root, and on POSIX an agent running as root serves
 * "user" through the service account. A child process gets that account's uid and gid, while an
 * in-process operation is sent to run_in_unprivileged_worker. The worker encodes its outcome with
 * encode_worker_success or encode_worker_failure_for_current_exception, and decode_worker_record
 * in the parent returns the result object or throws an error of the recorded kind.
 */
#include "tessovar/core/privilege.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::core {

namespace {

constexpr std::string_view PRIVILEGE_MESSAGE = "privilege must be user or root";

// Falsy values count as missing, which means the default privilege: null, false, any zero, an
// empty string, an empty array or object. Every other type returns false and is then judged by its
// text form.
bool counts_as_missing(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

[[noreturn]] void refuse_root_off_posix() {
  throw InvalidArgument("root privilege is unsupported on this platform");
}

[[noreturn]] void refuse_root_without_root() {
  throw PermissionDenied(0, "root privilege requested but Agent is not running as root");
}

// These names go into a failure record and are matched again by raise_worker_failure. Any name it
// does not know, such as "MemoryError", comes back as InvalidArgument.
std::string_view name_of(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) return own->kind();
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "MemoryError";
  return "Exception";
}

// Turns a decoded failure back into an exception. A zero error number becomes EACCES for
// PermissionDenied and 1 for the other OS kinds, so kind "NotFound" with errno 0 throws
// NotFound(1, message).
[[noreturn]] void raise_worker_failure(const std::string& kind, const std::string& message,
                                       int error_number) {
  if (kind == PermissionDenied::KIND) {
    throw PermissionDenied(error_number != 0 ? error_number : EACCES, message);
  }
  const int number = error_number != 0 ? error_number : 1;
  if (kind == NotFound::KIND) throw NotFound(number, message);
  if (kind == IsADirectory::KIND) throw IsADirectory(number, message);
  if (kind == NotADirectory::KIND) throw NotADirectory(number, message);
  if (kind == OsError::KIND) {
    // Numbers that have a finer kind of their own in this process (EEXIST, ETIMEDOUT, ...)
    // get it back; the four named above never arrive as "OSError" from a worker.
    if (error_number != 0 && os_kind_name_for_errno(error_number) == OsError::KIND) {
      throw_os_error_message(error_number, message);
    }
    throw OsError(number, message);
  }
  throw InvalidArgument(message);
}

}  // namespace

// The text form is trimmed and lower-cased before the check, so " Root " gives "root". Any value
// that is not missing but reads as some other word throws InvalidArgument.
std::string normalize_privilege(const Json& value) {
  if (counts_as_missing(value)) return "user";
  std::string text = to_lower(trim(json_text_form(value)));
  if (text != "user" && text != "root") throw InvalidArgument(std::string(PRIVILEGE_MESSAGE));
  return text;
}

// An unset variable, or one that holds only whitespace, falls back to the default home.
std::string unprivileged_home() {
  const std::optional<std::string> configured =
      platform().environment_variable(std::string(UNPRIVILEGED_HOME_VARIABLE));
  if (configured) {
    std::string home = trim(*configured);
    if (!home.empty()) return home;
  }
  return std::string(DEFAULT_UNPRIVILEGED_HOME);
}

// A missing account is reported as OsError with error number 0.
AccountRecord service_identity() {
  const std::string name(DEFAULT_UNPRIVILEGED_USER);
  std::optional<AccountRecord> account = platform().account_by_name(name);
  if (!account) throw OsError(0, "unprivileged service account does not exist: " + name);
  return *account;
}

// Unknown elevation is refused outright. Otherwise the request must match the token: "root" needs
// an elevated agent, and "user" needs one that is not elevated.
void windows_require_requested_identity(std::string_view privilege) {
  const std::optional<bool> elevated = platform().is_user_an_admin();
  if (!elevated) throw PermissionDenied(0, "cannot determine Windows Agent token privilege");
  if (privilege == "root" && !*elevated) {
    throw PermissionDenied(0, "root privilege requested but Windows Agent is not running elevated");
  }
  if (privilege == "user" && *elevated) {
    throw PermissionDenied(0,
                           "privilege=user refused because Windows Agent is running elevated; "
                           "switch TessovarAgent to LocalService");
  }
}

// An empty result means the child keeps the agent's own identity and environment. On POSIX a
// "root" request only sets USER, LOGNAME and HOME for root, with no identity change, and needs
// effective uid 0. A "user" request made while running as root gives the service account's ids and
// environment.
SubprocessIdentity subprocess_identity_kwargs(const Json& privilege) {
  const std::string requested = normalize_privilege(privilege);
  const Platform& host = platform();
  switch (host.platform_class()) {
    case PlatformClass::kWindows:
      windows_require_requested_identity(requested);
      return {};
    case PlatformClass::kOther:
      if (requested == "root") refuse_root_off_posix();
      return {};
    case PlatformClass::kPosix:
      break;
  }
  const bool running_as_root = host.effective_uid() == 0;
  if (requested == "root") {
    if (!running_as_root) refuse_root_without_root();
    return {std::nullopt, {{"USER", "root"}, {"LOGNAME", "root"}, {"HOME", "/root"}}};
  }
  if (!running_as_root) return {};
  const AccountRecord account = service_identity();
  const std::string name(DEFAULT_UNPRIVILEGED_USER);
  return {ChildIdentity{account.uid, account.gid},
          {{"USER", name}, {"LOGNAME", name}, {"HOME", unprivileged_home()}}};
}

// The privilege checks match subprocess_identity_kwargs. Only the POSIX case of "user" requested
// while running as root leaves this process; every other accepted request runs the operation
// in-thread.
Json run_callable(const Json& privilege, const Operation& operation) {
  const std::string requested = normalize_privilege(privilege);
  const Platform& host = platform();
  switch (host.platform_class()) {
    case PlatformClass::kWindows:
      windows_require_requested_identity(requested);
      return operation();
    case PlatformClass::kOther:
      if (requested == "root") refuse_root_off_posix();
      return operation();
    case PlatformClass::kPosix:
      break;
  }
  const bool running_as_root = host.effective_uid() == 0;
  if (requested == "root") {
    if (!running_as_root) refuse_root_without_root();
    return operation();
  }
  if (!running_as_root) return operation();
  // The account is looked up here, before the fork: the account database may load modules
  // and take locks, which a forked child of this multi-threaded process must not do. A
  // failed lookup is the worker's failure to take on the identity.
  std::optional<AccountRecord> account;
  try {
    account = host.account_by_name(std::string(DEFAULT_UNPRIVILEGED_USER));
  } catch (const Error&) {
    account.reset();
  }
  return run_in_unprivileged_worker(account, operation);
}

namespace {

std::string encode_record(const Json& record) {
  std::string bytes;
  Json::to_cbor(record, bytes);
  return bytes;
}

}  // namespace

std::string encode_worker_success(Json result) {
  Json record = Json::object();
  record["ok"] = true;
  record["result"] = std::move(result);
  return encode_record(record);
}

std::string encode_worker_failure(std::string_view kind, std::string_view message,
                                  std::optional<int> error_number) {
  Json record = Json::object();
  record["ok"] = false;
  record["kind"] = std::string(kind);
  record["message"] = std::string(message);
  record["errno"] = error_number ? Json(*error_number) : Json();
  return encode_record(record);
}

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled; with none active, throw calls std::terminate. An OsError's kind is derived from its
// number, and error number 0 is sent as null.
std::string encode_worker_failure_for_current_exception() {
  try {
    throw;
  } catch (const OsError& error) {
    const int number = error.error_number();
    return encode_worker_failure(os_kind_name_for_errno(number), error.what(),
                                 number != 0 ? std::optional<int>(number) : std::nullopt);
  } catch (const std::exception& error) {
    return encode_worker_failure(name_of(error), error.what(), std::nullopt);
  } catch (...) {
    return encode_worker_failure("Exception", "unknown failure", std::nullopt);
  }
}

// Success needs an object under "result", so an operation returning a non-object is rejected here.
// Failure needs string "kind" and "message" and an "errno" key holding null or an integer.
Json decode_worker_record(std::string_view bytes) {
  // Strict: the bytes must hold exactly one item. An empty stream holds none.
  Json record =
      Json::from_cbor(bytes.begin(), bytes.end(), /*strict=*/true, /*allow_exceptions=*/false);
  if (record.is_discarded()) throw OsError(0, "unprivileged worker returned invalid data");
  const auto invalid_result = [] {
    return OsError(0, "unprivileged worker returned invalid result");
  };
  if (!record.is_object()) throw invalid_result();
  const auto ok = record.find("ok");
  if (ok == record.end() || !ok->is_boolean()) throw invalid_result();
  if (ok->get<bool>()) {
    const auto result = record.find("result");
    if (result == record.end() || !result->is_object()) throw invalid_result();
    return std::move(*result);
  }
  const auto kind = record.find("kind");
  const auto message = record.find("message");
  const auto number = record.find("errno");
  if (kind == record.end() || !kind->is_string() || message == record.end() ||
      !message->is_string() || number == record.end()) {
    throw invalid_result();
  }
  int error_number = 0;
  if (!number->is_null()) {
    if (!is_json_integer(*number)) throw invalid_result();
    // The range is checked before get<int> because a wider value would not keep its number in an
    // int. For example, 4294967296 is rejected here.
    if (number->is_number_unsigned()
            ? number->get<std::uint64_t>() > INT_MAX
            : (number->get<std::int64_t>() > INT_MAX || number->get<std::int64_t>() < INT_MIN)) {
      throw invalid_result();
    }
    error_number = number->get<int>();
  }
  // A well-formed failure record always ends in an exception, so a failed operation surfaces in
  // the caller as the error the worker met.
  raise_worker_failure(kind->get<std::string>(), message->get<std::string>(), error_number);
}

}  // namespace tessovar::core
