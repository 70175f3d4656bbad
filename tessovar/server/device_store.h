#pragma once

// The device registry: one SQLite database file of one-time enrollment codes and of the
// devices (agent nodes) that redeemed them, with each device's secret hash, Ed25519 public
// key, account, group, assigned user and access policy.
//
// A DeviceStore holds only its database path (and the clock it reads). Every operation opens
// its own connection and closes it before returning, so one store may be used from any number
// of threads, and several processes may open stores on the same file; SQLite's file locking
// serialises writers, and a writer waits up to 5 seconds for another's lock before failing
// with DatabaseError. Secrets are never stored: only their SHA-256 hashes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/core/json.h"

namespace tessovar::server {

inline constexpr int DB_SCHEMA = 6;
inline constexpr int DEFAULT_ENROLLMENT_TTL_SECONDS = 600;
inline constexpr int MAX_ENROLLMENT_TTL_SECONDS = 86400;
inline constexpr std::string_view LEGACY_ACCOUNT_ID = "acct_owner";

// Wall-clock seconds since the Unix epoch, with fraction. Must be safe to call from any thread.
using Clock = std::function<double()>;
double wall_clock_seconds();

// A new secret: the prefix, "_", and 32 random bytes as unpadded base64url (43 characters).
std::string new_secret(std::string_view prefix);

// SHA-256 of the secret's bytes exactly as given, as 64 lower-case hexadecimal digits.
// Throws InvalidArgument "secret must be a non-empty string" for an empty secret.
std::string hash_secret(std::string_view secret);

// Result of create_enrollment; the only time the plain code is available.
struct EnrollmentRecord {
  std::string enrollment_code{};
  double expires_at = 0;
  std::int64_t ttl_seconds = 0;
  std::string label{};
  std::string account_id{};
  std::string group_id{};
  std::string assigned_user_id{};

  // The record as a map with its fields in the order above.
  core::Json to_json() const;
};

// Result of enroll_device; the only time the plain device secret is available.
struct EnrollmentResult {
  std::string node_id{};
  std::string device_secret{};
  std::string label{};
  std::string account_id{};
  std::string group_id{};
  std::string assigned_user_id{};
  int device_auth_version = 1;  // 3 when a public key was given

  core::Json to_json() const;
};

// Result of register_device_public_key.
struct KeyRegistrationResult {
  std::string node_id{};
  int device_auth_version = 3;
  bool public_key_registered = true;

  core::Json to_json() const;
};

// A device as the registry shows it; never holds the secret hash or the public key.
struct DeviceRecord {
  std::string node_id{};
  double created_at = 0;
  std::string label{};
  std::string account_id{};
  std::string group_id{};
  std::string assigned_user_id{};
  std::string access_mode{};  // the stored value, unchecked
  bool root_access = false;
  std::optional<double> revoked_at{};    // nullopt while active
  std::optional<double> last_seen_at{};  // nullopt if not seen since enrollment

  core::Json to_json() const;
};

// Arguments of create_enrollment. `ttl_seconds` is a JSON value so that a boolean or a
// fractional number from a request is refused rather than converted.
struct CreateEnrollmentArgs {
  core::Json ttl_seconds = DEFAULT_ENROLLMENT_TTL_SECONDS;
  std::string label{};
  std::string account_id = std::string(LEGACY_ACCOUNT_ID);
  std::string group_id{};
  std::string assigned_user_id{};
};

// Arguments of enroll_device. An empty public key enrolls the device without one.
struct EnrollDeviceArgs {
  std::string node_id{};
  std::string enrollment_code{};
  std::string label{};
  std::string public_key{};
};

class DeviceStore {
 public:
  // A store on the database file (default_device_db_path() when empty). Creates the parent
  // directory and brings the schema up to date before returning; OsError when the directory
  // cannot be made, DatabaseError when the database cannot be opened or set up.
  explicit DeviceStore(std::filesystem::path db_path = {}, Clock clock = {});

  const std::filesystem::path& db_path() const { return db_path_; }

  // Enrollment codes and device enrollment.

  // Issues a one-time code. InvalidArgument: "ttl_seconds must be an integer",
  // "ttl_seconds must be between 60 and 86400", "label is too long",
  // "valid account_id, group_id and assigned_user_id are required".
  EnrollmentRecord create_enrollment(const CreateEnrollmentArgs& args = {}) const;

  // Redeems a code for a node in one write transaction. InvalidArgument for bad arguments;
  // PermissionDenied "invalid enrollment code", "enrollment code has already been used",
  // "enrollment code has expired", "node is already enrolled". Nothing remains of a failed call.
  EnrollmentResult enroll_device(const EnrollDeviceArgs& args) const;

  // Deletes used and expired codes; answers how many.
  std::int64_t purge_expired_enrollments() const;

  // Device authentication. The verifications never throw for a wrong, malformed or unknown
  // credential (only for database failures).

  // Version 1: the device secret itself; false for a device with a public key.
  bool verify_device(std::string_view node_id, std::string_view device_secret) const;
  // Version 2: HMAC proof over the challenge; false for a device with a public key.
  bool verify_device_proof(std::string_view node_id, std::string_view nonce,
                           std::string_view proof) const;
  // Version 3: Ed25519 signature over the challenge with the registered key.
  bool verify_device_signature(std::string_view node_id, std::string_view nonce,
                               std::string_view signature) const;
  // Registers the device's first public key, proving the device secret. InvalidArgument for a
  // non-canonical key; PermissionDenied "device credential is required", "invalid device
  // credential", "device public key is already registered; explicit re-enrollment is required
  // to replace it".
  KeyRegistrationResult register_device_public_key(std::string_view node_id,
                                                   std::string_view device_secret,
                                                   std::string_view public_key) const;
  // 0 unknown or revoked, 3 with a public key, else 1. The node identifier is not trimmed.
  int device_auth_version(std::string_view node_id) const;

  // Device administration and access policy.

  std::optional<DeviceRecord> get_device(std::string_view node_id) const;
  // All devices, or those of exactly the given account; by created_at, then node_id.
  std::vector<DeviceRecord> list_devices(std::optional<std::string_view> account_id = {}) const;
  bool is_device_active(std::string_view node_id) const;
  // The account of an active device; empty for an unknown or revoked one.
  std::string account_for_node(std::string_view node_id) const;
  // "manage", "read_only" or "disabled" (unknown, revoked or an unrecognised stored mode).
  std::string access_mode(std::string_view node_id) const;
  bool root_access(std::string_view node_id) const;
  // Whether a request (method and its params object, null when absent) may go to the device.
  bool operation_allowed(std::string_view node_id, std::string_view method,
                         const core::Json& params = nullptr) const;

  // The changing operations touch only an active device of the named account and answer the
  // device record read afterwards. InvalidArgument for bad arguments; LookupError otherwise.
  DeviceRecord set_access_mode(std::string_view account_id, std::string_view node_id,
                               std::string_view access_mode) const;
  // `enabled` must be a JSON boolean ("enabled must be boolean").
  DeviceRecord set_root_access(std::string_view account_id, std::string_view node_id,
                               const core::Json& enabled) const;
  DeviceRecord set_assigned_user(std::string_view account_id, std::string_view node_id,
                                 std::string_view user_id = {}) const;
  DeviceRecord move_device_group(std::string_view account_id, std::string_view node_id,
                                 std::string_view group_id = {}) const;
  // Clears the group of every device of the account in it, revoked ones included; answers
  // the number matched.
  std::int64_t ungroup_devices(std::string_view account_id, std::string_view group_id) const;
  // Records the time on an active device; ignores unknown and revoked ones.
  void mark_seen(std::string_view node_id) const;
  // True when this call revoked an active device.
  bool revoke_device(std::string_view node_id) const;

 private:
  double now() const;
  void set_up_schema() const;

  std::filesystem::path db_path_;
  Clock clock_;
};

}  // namespace tessovar::server
