#pragma once

// Privilege separation: whether this process may serve the privilege that a request names,
// and under which identity the work then happens. A POSIX agent running as root serves "user"
// work under the unprivileged service account: programs start under that account's ids, and
// in-process operations run in a short-lived forked worker that has permanently dropped to
// it. The long-running process never changes its own identity. On Windows the process token
// is the boundary, and privileges that it does not match are refused.
//
// Thread-safety: no shared state; the environment and the platform are read at each call.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessovar/core/json.h"
#include "tessovar/core/platform.h"

namespace tessovar::core {

// The unprivileged service account; fixed, nothing configures it.
inline constexpr std::string_view DEFAULT_UNPRIVILEGED_USER = "tessovar-agent";
// HOME of children run as the service account unless TESSOVAR_UNPRIVILEGED_HOME says otherwise.
inline constexpr std::string_view DEFAULT_UNPRIVILEGED_HOME = "/var/empty/tessovar-agent";
inline constexpr std::string_view UNPRIVILEGED_HOME_VARIABLE = "TESSOVAR_UNPRIVILEGED_HOME";

// Returns "user" or "root". Null (also standing for a missing value), false, zero and empty
// texts, lists and maps mean "user"; anything else is taken as text, trimmed and lower-cased.
// Throws InvalidArgument "privilege must be user or root" for any other result.
std::string normalize_privilege(const Json& value);

// The HOME for children run as the service account: TESSOVAR_UNPRIVILEGED_HOME, trimmed,
// or DEFAULT_UNPRIVILEGED_HOME when it is absent or blank. Read at each call.
std::string unprivileged_home();

// The identity a child takes on after it is created and before its program runs: the
// supplementary group list emptied, then the group id, then the user id.
struct ChildIdentity {
  long uid = -1;
  long gid = -1;
};

// What a child process is started with for a privilege.
struct SubprocessIdentity {
  // Empty: the child keeps the identity of the serving process.
  std::optional<ChildIdentity> identity;
  // Empty, or exactly USER, LOGNAME and HOME; laid over the child's environment last.
  std::map<std::string, std::string> env_overrides;
};

// Decides the identity settings and environment overrides of a child for a privilege
// (normalised first). Throws what the privilege rules refuse: InvalidArgument or
// PermissionDenied, and OsError when the service account is needed but missing.
SubprocessIdentity subprocess_identity_kwargs(const Json& privilege);

// An in-process operation with its arguments bound; returns a result map or throws.
using Operation = std::function<Json()>;

// Runs an operation under a privilege (normalised first): directly in the calling thread, or,
// on a POSIX agent running as root serving "user", in the unprivileged worker. Returns the
// operation's result or throws its error (as carried back by the worker, where one is used).
Json run_callable(const Json& privilege, const Operation& operation);

// Looks up the service account "tessovar-agent". Throws OsError
// "POSIX account database is unavailable on this platform" or
// "unprivileged service account does not exist: tessovar-agent".
AccountRecord service_identity();

// The Windows rule, applied anew at each call: throws PermissionDenied when the elevation of
// the process token cannot be determined or does not match the (normalised) privilege.
void windows_require_requested_identity(std::string_view privilege);

// --- The unprivileged worker -------------------------------------------------------------

// Runs the operation in a forked worker that drops to `account` and hands back one record.
// When `account` is empty the worker fails to take on the identity, never runs the
// operation and writes nothing, which the caller sees as invalid data. Implemented per
// platform (posix/); never called on Windows.
Json run_in_unprivileged_worker(const std::optional<AccountRecord>& account,
                                const Operation& operation);

// The worker's result record, encoded as CBOR (RFC 8949), which carries every JSON value
// (texts, 64-bit integers, doubles, booleans, null, lists, maps in order) without loss, and
// copies texts as they are instead of escaping them:
//   success: {"ok": true, "result": {...}}
//   failure: {"ok": false, "kind": "<kind name>", "message": "<text>", "errno": <int or null>}
std::string encode_worker_success(Json result);
std::string encode_worker_failure(std::string_view kind, std::string_view message,
                                  std::optional<int> error_number);

// Encodes the failure record for the exception being handled (call inside a catch block).
// Operating-system errors are named by their error number; other errors by their kind.
std::string encode_worker_failure_for_current_exception();

// Decodes the bytes that a worker wrote (exactly one CBOR item): returns a success record's
// result, or throws the error that a failure record describes. Throws OsError
// "unprivileged worker returned invalid data" when the bytes do not decode (an empty stream
// included), and "unprivileged worker returned invalid result" when they decode to
// something else.
Json decode_worker_record(std::string_view bytes);

}  // namespace tessovar::core
