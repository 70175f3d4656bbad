/*
 * Keeps the device registry in one SQLite file. Enrollment codes and device secrets are random
 * strings, and the file holds only their SHA-256 hashes. A device redeems a code inside one
 * transaction to get its own secret. It then authenticates with that secret, with a keyed proof
 * derived from the stored hash, or with a signature from a registered public key. Every method
 * opens its own connection through connect, so the store shares only its path and clock, and the
 * constructor's schema set-up runs before any other access. The policy reads and the
 * account-scoped updates build on get_device and re-read the row afterwards.
 */
#include "tessovar/server/device_store.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <vector>

#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"
#include "tessovar/server/data_dir.h"
#include "tessovar/server/owner_only.h"
#include "tessovar/server/sqlite_db.h"

namespace tessovar::server {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;
// These limits are counted through length(), that is by core::code_point_length, not by
// std::string::size.
constexpr std::size_t MAX_LABEL_LENGTH = 200;
constexpr std::size_t MAX_ID_LENGTH = 128;
// The nonce bounds are inclusive and apply after trimming; both challenge verifications check them
// through nonce_length_ok.
constexpr std::size_t MIN_NONCE_LENGTH = 20;
constexpr std::size_t MAX_NONCE_LENGTH = 256;
// This is the lower bound of create_enrollment's range, and its error text writes 60 to match; the
// upper bound is MAX_ENROLLMENT_TTL_SECONDS from the header.
constexpr std::int64_t MIN_ENROLLMENT_TTL_SECONDS = 60;
constexpr std::size_t SECRET_RANDOM_BYTES = 32;

// These are the only modes that access_mode() returns; any other stored text reads as disabled.
constexpr std::string_view MODE_MANAGE = "manage";
constexpr std::string_view MODE_READ_ONLY = "read_only";
constexpr std::string_view MODE_DISABLED = "disabled";

// read_device_record reads by index 0 to 9, so this order must match it; reordering one without
// the other shifts every field.
constexpr std::string_view DEVICE_RECORD_COLUMNS =
    "node_id, created_at, label, account_id, group_id, assigned_user_id, access_mode, "
    "root_access, revoked_at, last_seen_at";

// One connection per operation: busy timeout, autocommit, then the two pragmas.
SqliteConnection connect(const fs::path& path) {
  SqliteConnection connection(path, BUSY_TIMEOUT_MS);
  // SQLite enables foreign keys per connection, so each new connection must set it, and this store
  // opens one per operation.
  connection.exec("PRAGMA foreign_keys=ON");
  connection.exec("PRAGMA busy_timeout=5000");
  return connection;
}

// Because it never returns, a caller can write each check as a bare if, and the code after it runs
// only when the check passed.
[[noreturn]] void permission_denied(const char* message) {
  throw core::PermissionDenied(0, message);
}

std::size_t length(std::string_view text) { return core::code_point_length(text); }

// The row must come from a SELECT of DEVICE_RECORD_COLUMNS. Nullable times become nullopt, and any
// nonzero root_access integer reads as true.
DeviceRecord read_device_record(const SqliteStatement& row) {
  DeviceRecord record;
  record.node_id = row.text(0);
  record.created_at = row.real(1);
  record.label = row.text(2);
  record.account_id = row.text(3);
  record.group_id = row.text(4);
  record.assigned_user_id = row.text(5);
  record.access_mode = row.text(6);
  record.root_access = row.integer(7) != 0;
  record.revoked_at = row.optional_real(8);
  record.last_seen_at = row.optional_real(9);
  return record;
}

// The credential columns that authentication reads.
struct DeviceCredential {
  std::string secret_hash;
  std::string public_key;
  bool revoked = false;
};

std::optional<DeviceCredential> read_credential(SqliteConnection& connection,
                                                std::string_view node_id) {
  SqliteStatement query = connection.prepare(
      "SELECT secret_hash, public_key, revoked_at FROM devices WHERE node_id = ?");
  query.bind(1, node_id);
  if (!query.step()) return std::nullopt;
  // The revocation time itself is dropped, because only whether it is set matters here. An empty
  // public_key (the column default) means no key is registered.
  return DeviceCredential{query.text(0), query.text(1), !query.is_null(2)};
}

// Accepts both upper- and lower-case digits. Odd length or any non-hex character gives nullopt
// rather than partial bytes, and empty text gives an empty vector. For example, "0aFf" gives
// {0x0a, 0xff}.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    // The even-length check above keeps i + 1 in range.
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, 'f','f' gives 15 * 16 + 15 = 255.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

bool nonce_length_ok(std::string_view nonce) {
  const std::size_t n = length(nonce);
  return n >= MIN_NONCE_LENGTH && n <= MAX_NONCE_LENGTH;
}

// The request's privilege, trimmed and lower-cased; "user" when absent, null or empty.
std::string request_privilege(const Json& params) {
  if (!params.is_object()) return "user";
  auto it = params.find("privilege");
  if (it == params.end() || it->is_null()) return "user";
  // The empty test runs before trimming, so a whitespace-only value comes back as an empty string,
  // which operation_allowed treats like any other non-root privilege.
  const std::string text = core::json_text_form(*it);
  if (text.empty()) return "user";
  return core::to_lower(core::trim(text));
}

Json optional_number(const std::optional<double>& value) {
  // A missing time becomes JSON null, so revoked_at and last_seen_at are always present as keys in
  // the output.
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

double wall_clock_seconds() {
  // This is the default Clock, fractional seconds from system_clock, which follows changes to the
  // system time.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string new_secret(std::string_view prefix) {
  std::array<std::uint8_t, SECRET_RANDOM_BYTES> random{};
  // RAND_bytes reports success only as 1; any other result throws rather than producing a secret
  // from a failed source.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    throw core::RuntimeError("random source failed");
  }
  std::string secret(prefix);
  secret += '_';
  secret += core::base64url_encode(random);
  // Wipes the raw random bytes once they are encoded; only the encoded secret leaves this
  // function.
  OPENSSL_cleanse(random.data(), random.size());
  return secret;
}

std::string hash_secret(std::string_view secret) {
  if (secret.empty()) throw core::InvalidArgument("secret must be a non-empty string");
  // The hash is unsalted and deterministic, so the same secret always gives the same hash; that
  // lets a code be found by code_hash and a device secret be compared against the stored value.
  return core::sha256_hex(secret);
}

Json EnrollmentRecord::to_json() const {
  Json json = Json::object();
  json["enrollment_code"] = enrollment_code;
  json["expires_at"] = expires_at;
  json["ttl_seconds"] = ttl_seconds;
  json["label"] = label;
  json["account_id"] = account_id;
  json["group_id"] = group_id;
  json["assigned_user_id"] = assigned_user_id;
  return json;
}

Json EnrollmentResult::to_json() const {
  Json json = Json::object();
  json["node_id"] = node_id;
  json["device_secret"] = device_secret;
  json["label"] = label;
  json["account_id"] = account_id;
  json["group_id"] = group_id;
  json["assigned_user_id"] = assigned_user_id;
  json["device_auth_version"] = device_auth_version;
  return json;
}

Json KeyRegistrationResult::to_json() const {
  Json json = Json::object();
  json["node_id"] = node_id;
  json["device_auth_version"] = device_auth_version;
  json["public_key_registered"] = public_key_registered;
  return json;
}

Json DeviceRecord::to_json() const {
  Json json = Json::object();
  json["node_id"] = node_id;
  json["created_at"] = created_at;
  json["label"] = label;
  json["account_id"] = account_id;
  json["group_id"] = group_id;
  json["assigned_user_id"] = assigned_user_id;
  json["access_mode"] = access_mode;
  json["root_access"] = root_access;
  json["revoked_at"] = optional_number(revoked_at);
  json["last_seen_at"] = optional_number(last_seen_at);
  return json;
}

DeviceStore::DeviceStore(fs::path db_path, Clock clock)
    : db_path_(db_path.empty() ? default_device_db_path() : std::move(db_path)),
      clock_(clock ? std::move(clock) : Clock(wall_clock_seconds)) {
  const fs::path parent = db_path_.parent_path();
  // A bare file name has an empty parent, so no directory is made. create_directories does not
  // fail on a directory that already exists.
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) core::throw_os_error(error.value(), parent.string());
  }
  // Runs on every construction. Each step is guarded (IF NOT EXISTS or a column check), so
  // rerunning it on an existing file changes only the stored schema value.
  set_up_schema();
}

// Every timestamp the store writes or compares comes from here, so an injected clock controls
// created_at, expiry and last_seen_at.
double DeviceStore::now() const { return clock_(); }

void DeviceStore::set_up_schema() const {
  // A new file is owner-only from its first byte, not just once the set-up ends.
  create_owner_only_file(db_path_);
  SqliteConnection db = connect(db_path_);
  db.exec(
      "CREATE TABLE IF NOT EXISTS metadata ("
      "key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS enrollment_codes ("
      "code_hash TEXT PRIMARY KEY, created_at REAL NOT NULL, expires_at REAL NOT NULL, "
      "used_at REAL, label TEXT NOT NULL DEFAULT '')");
  db.exec(
      "CREATE TABLE IF NOT EXISTS devices ("
      "node_id TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, created_at REAL NOT NULL, "
      "label TEXT NOT NULL DEFAULT '', revoked_at REAL, last_seen_at REAL)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_enrollment_expiry ON enrollment_codes(expires_at)");

  struct AddedColumn {
    const char* name;
    const char* definition;
  };
  // The migration is driven only by the columns present; these lists and the ALTER texts are
  // fixed here, never taken from input.
  auto add_missing = [&db](const char* table, std::initializer_list<AddedColumn> columns) {
    std::vector<std::string> present;
    SqliteStatement info = db.prepare(std::string("PRAGMA table_info(") + table + ")");
    while (info.step()) present.push_back(info.text(1));
    for (const AddedColumn& column : columns) {
      if (std::find(present.begin(), present.end(), column.name) != present.end()) continue;
      // SQLite lets ADD COLUMN declare NOT NULL only with a non-null default, and each definition
      // below supplies one, which also fills existing rows.
      const std::string sql = std::string("ALTER TABLE ") + table + " ADD COLUMN " + column.name +
                              " " + column.definition;
      db.exec(sql.c_str());
    }
  };
  // Rows made before these columns existed get account 'acct_owner', the same text as
  // LEGACY_ACCOUNT_ID.
  add_missing("enrollment_codes", {
                                      {"account_id", "TEXT NOT NULL DEFAULT 'acct_owner'"},
                                      {"group_id", "TEXT NOT NULL DEFAULT ''"},
                                      {"assigned_user_id", "TEXT NOT NULL DEFAULT ''"},
                                  });
  // Existing devices migrate to manage mode, no root access and an empty key, so
  // device_auth_version reports them as 1.
  add_missing("devices", {
                             {"account_id", "TEXT NOT NULL DEFAULT 'acct_owner'"},
                             {"group_id", "TEXT NOT NULL DEFAULT ''"},
                             {"public_key", "TEXT NOT NULL DEFAULT ''"},
                             {"access_mode", "TEXT NOT NULL DEFAULT 'manage'"},
                             {"root_access", "INTEGER NOT NULL DEFAULT 0"},
                             {"assigned_user_id", "TEXT NOT NULL DEFAULT ''"},
                         });
  // These indexes name migrated columns, so they must come after add_missing; created earlier,
  // they would fail on an older file.
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_devices_account "
      "ON devices(account_id, group_id, revoked_at, node_id)");
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_enrollment_account "
      "ON enrollment_codes(account_id, expires_at, used_at)");
  // The upsert overwrites any earlier value, so after set-up the file is labelled DB_SCHEMA
  // whatever it said before.
  db.prepare(
        "INSERT INTO metadata(key, value) VALUES('schema', ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value")
      .bind(1, std::to_string(DB_SCHEMA))
      .run();
  // This runs on every construction, so the owner-only mode is applied again each time a store
  // opens the file.
  set_owner_only_mode(db_path_);
}

// ---- Enrollment codes and device enrollment ----

EnrollmentRecord DeviceStore::create_enrollment(const CreateEnrollmentArgs& args) const {
  if (!core::is_json_integer(args.ttl_seconds)) {
    throw core::InvalidArgument("ttl_seconds must be an integer");
  }
  // The unsigned branch compares as uint64, so a value above INT64_MAX never reaches get<int64_t>;
  // negative values take the signed branch. For example, 600 passes, while 59 and 86401 both
  // throw.
  const bool in_range =
      args.ttl_seconds.is_number_unsigned()
          ? args.ttl_seconds.get<std::uint64_t>() <=
                    static_cast<std::uint64_t>(MAX_ENROLLMENT_TTL_SECONDS) &&
                args.ttl_seconds.get<std::uint64_t>() >=
                    static_cast<std::uint64_t>(MIN_ENROLLMENT_TTL_SECONDS)
          : args.ttl_seconds.get<std::int64_t>() >= MIN_ENROLLMENT_TTL_SECONDS &&
                args.ttl_seconds.get<std::int64_t>() <= MAX_ENROLLMENT_TTL_SECONDS;
  if (!in_range) {
    throw core::InvalidArgument("ttl_seconds must be between 60 and " +
                                std::to_string(MAX_ENROLLMENT_TTL_SECONDS));
  }
  // After the range check the value is at most 86400, so this conversion is exact.
  const std::int64_t ttl = args.ttl_seconds.get<std::int64_t>();
  // The label is measured and stored untrimmed, while the three identifiers below are trimmed
  // first.
  if (length(args.label) > MAX_LABEL_LENGTH) throw core::InvalidArgument("label is too long");
  std::string account = core::trim(args.account_id);
  std::string group = core::trim(args.group_id);
  std::string user = core::trim(args.assigned_user_id);
  // Only account must be non-empty after trimming; an empty group or assigned user is stored as
  // ''.
  if (account.empty() || length(account) > MAX_ID_LENGTH || length(group) > MAX_ID_LENGTH ||
      length(user) > MAX_ID_LENGTH) {
    throw core::InvalidArgument("valid account_id, group_id and assigned_user_id are required");
  }

  const double issued = now();
  // For example, issued 1000.5 with ttl 600 gives expires_at 1600.5.
  const double expires_at = issued + static_cast<double>(ttl);
  std::string code = new_secret("enr");
  SqliteConnection db = connect(db_path_);
  // Only hash_secret(code) is stored; the plain code exists only in the returned record.
  db.prepare(
        "INSERT INTO enrollment_codes(code_hash, created_at, expires_at, used_at, label, "
        "account_id, group_id, assigned_user_id) VALUES(?, ?, ?, NULL, ?, ?, ?, ?)")
      .bind(1, hash_secret(code))
      .bind(2, issued)
      .bind(3, expires_at)
      .bind(4, args.label)
      .bind(5, account)
      .bind(6, group)
      .bind(7, user)
      .run();
  return EnrollmentRecord{std::move(code),  expires_at,     ttl, args.label, std::move(account),
                          std::move(group), std::move(user)};
}

EnrollmentResult DeviceStore::enroll_device(const EnrollDeviceArgs& args) const {
  std::string node_id = core::trim(args.node_id);
  if (node_id.empty() || length(node_id) > MAX_ID_LENGTH) {
    throw core::InvalidArgument("node_id is required and must be at most 128 characters");
  }
  if (length(args.label) > MAX_LABEL_LENGTH) throw core::InvalidArgument("label is too long");
  // An empty key is stored as '', meaning auth version 1. Otherwise the string validate_public_key
  // returns is what gets stored and later compared in register_device_public_key.
  const std::string public_key =
      args.public_key.empty() ? std::string() : core::validate_public_key(args.public_key);

  // Hashing and secret generation happen before the connection opens, so the transaction spans
  // only database work. hash_secret throws InvalidArgument for an empty code before any database
  // access.
  const double time = now();
  const std::string code_hash = hash_secret(args.enrollment_code);
  std::string device_secret = new_secret("dev");
  const std::string secret_hash = hash_secret(device_secret);

  SqliteConnection db = connect(db_path_);
  // The used_at check and the used_at update run in this one write transaction, so one code is
  // marked used by only one enrollment.
  ImmediateTransaction transaction(db);

  SqliteStatement code = db.prepare(
      "SELECT expires_at, used_at, label, account_id, group_id, assigned_user_id "
      "FROM enrollment_codes WHERE code_hash = ?");
  code.bind(1, code_hash);
  // The checks run in this order: unknown, used, expired. Expiry uses <, so a code is still
  // accepted at exactly expires_at.
  if (!code.step()) permission_denied("invalid enrollment code");
  if (!code.is_null(1)) permission_denied("enrollment code has already been used");
  if (code.real(0) < time) permission_denied("enrollment code has expired");
  const std::string code_label = code.text(2);
  const std::string code_account = code.text(3);
  // Group and assigned user come from the code, not the request; the enrolling device chooses only
  // its label and key.
  std::string group = code.text(4);
  std::string user = code.text(5);

  SqliteStatement device = db.prepare("SELECT revoked_at FROM devices WHERE node_id = ?");
  device.bind(1, node_id);
  const bool exists = device.step();
  // A revoked row falls through and is re-enrolled under the same node_id; only an active one is
  // refused.
  if (exists && device.is_null(0)) permission_denied("node is already enrolled");

  std::string label = args.label.empty() ? code_label : args.label;
  // A code with an empty account gives the device LEGACY_ACCOUNT_ID.
  std::string account = code_account.empty() ? std::string(LEGACY_ACCOUNT_ID) : code_account;

  if (!exists) {
    db.prepare(
          "INSERT INTO devices(node_id, secret_hash, created_at, label, revoked_at, "
          "last_seen_at, account_id, group_id, public_key, access_mode, root_access, "
          "assigned_user_id) VALUES(?, ?, ?, ?, NULL, NULL, ?, ?, ?, 'manage', 0, ?)")
        .bind(1, node_id)
        .bind(2, secret_hash)
        .bind(3, time)
        .bind(4, label)
        .bind(5, account)
        .bind(6, group)
        .bind(7, public_key)
        .bind(8, user)
        .run();
  } else {
    // Re-enrollment resets the row completely: a new secret hash and key, new created_at, manage
    // mode, no root, and cleared revoked_at and last_seen_at. The old secret and key no longer
    // match.
    db.prepare(
          "UPDATE devices SET secret_hash = ?, created_at = ?, label = ?, account_id = ?, "
          "group_id = ?, public_key = ?, access_mode = 'manage', root_access = 0, "
          "assigned_user_id = ?, revoked_at = NULL, last_seen_at = NULL WHERE node_id = ?")
        .bind(1, secret_hash)
        .bind(2, time)
        .bind(3, label)
        .bind(4, account)
        .bind(5, group)
        .bind(6, public_key)
        .bind(7, user)
        .bind(8, node_id)
        .run();
  }
  db.prepare("UPDATE enrollment_codes SET used_at = ? WHERE code_hash = ? AND used_at IS NULL")
      .bind(1, time)
      .bind(2, code_hash)
      .run();
  transaction.commit();

  // The version uses the same mapping as device_auth_version: 3 with a key, else 1.
  return EnrollmentResult{std::move(node_id),        std::move(device_secret), std::move(label),
                          std::move(account),        std::move(group),         std::move(user),
                          public_key.empty() ? 1 : 3};
}

std::int64_t DeviceStore::purge_expired_enrollments() const {
  const double time = now();
  SqliteConnection db = connect(db_path_);
  // Used codes are deleted even before they expire. changes() counts the rows this DELETE removed.
  db.prepare("DELETE FROM enrollment_codes WHERE expires_at < ? OR used_at IS NOT NULL")
      .bind(1, time)
      .run();
  return db.changes();
}

// ---- Device authentication ----

bool DeviceStore::verify_device(std::string_view node_id, std::string_view device_secret) const {
  const std::string node = core::trim(node_id);
  // Empty inputs return false here, before hash_secret could throw on an empty secret.
  if (node.empty() || device_secret.empty()) return false;
  const std::string presented = hash_secret(device_secret);
  SqliteConnection db = connect(db_path_);
  const std::optional<DeviceCredential> stored = read_credential(db, node);
  // Once a key is registered, the plain secret no longer authenticates, and only
  // verify_device_signature can succeed.
  if (!stored || stored->revoked || !stored->public_key.empty()) return false;
  return core::constant_time_equals(stored->secret_hash, presented);
}

bool DeviceStore::verify_device_proof(std::string_view node_id, std::string_view nonce,
                                      std::string_view proof) const {
  const std::string node = core::trim(node_id);
  const std::string trimmed_nonce = core::trim(nonce);
  const std::string presented = core::to_lower(core::trim(proof));
  // The proof is compared trimmed and lower-cased. Anything but exactly 64 characters, or a nonce
  // outside 20 to 256, is refused before the database opens.
  if (node.empty() || !nonce_length_ok(trimmed_nonce) || length(presented) != 64) return false;
  std::optional<DeviceCredential> stored;
  {
    SqliteConnection db = connect(db_path_);
    stored = read_credential(db, node);
  }
  if (!stored || stored->revoked || !stored->public_key.empty()) return false;
  // The key is the bytes of the stored SHA-256 hex. A holder of the secret can compute the same
  // key by hashing it, so the plain secret is never needed here.
  const std::optional<std::vector<std::uint8_t>> key = decode_hex(stored->secret_hash);
  // A stored hash that is not valid hex gives false instead of throwing.
  if (!key) return false;
  const std::string expected = core::device_auth_proof_with_key(*key, node, trimmed_nonce);
  return core::constant_time_equals(expected, presented);
}

KeyRegistrationResult DeviceStore::register_device_public_key(std::string_view node_id,
                                                              std::string_view device_secret,
                                                              std::string_view public_key) const {
  std::string node = core::trim(node_id);
  // The key is validated before the credential, so a malformed key throws InvalidArgument even
  // with a wrong secret.
  const std::string key = core::validate_public_key(public_key);
  if (node.empty() || device_secret.empty()) permission_denied("device credential is required");
  const std::string presented = hash_secret(device_secret);

  SqliteConnection db = connect(db_path_);
  ImmediateTransaction transaction(db);
  const std::optional<DeviceCredential> stored = read_credential(db, node);
  // Unknown, revoked and wrong-secret cases give one message, so the error does not tell them
  // apart.
  if (!stored || stored->revoked || !core::constant_time_equals(stored->secret_hash, presented)) {
    permission_denied("invalid device credential");
  }
  // Presenting the already registered key again passes without a write and returns the same
  // result; only a different key is refused.
  if (!stored->public_key.empty() && stored->public_key != key) {
    permission_denied(
        "device public key is already registered; explicit re-enrollment is required to "
        "replace it");
  }
  if (stored->public_key.empty()) {
    // The revoked_at condition repeats, inside the statement, the check already made on the read.
    db.prepare("UPDATE devices SET public_key = ? WHERE node_id = ? AND revoked_at IS NULL")
        .bind(1, key)
        .bind(2, node)
        .run();
  }
  transaction.commit();
  return KeyRegistrationResult{std::move(node), 3, true};
}

bool DeviceStore::verify_device_signature(std::string_view node_id, std::string_view nonce,
                                          std::string_view signature) const {
  const std::string node = core::trim(node_id);
  const std::string trimmed_nonce = core::trim(nonce);
  const std::string trimmed_signature = core::trim(signature);
  if (node.empty() || !nonce_length_ok(trimmed_nonce) || trimmed_signature.empty()) return false;
  std::optional<DeviceCredential> stored;
  {
    SqliteConnection db = connect(db_path_);
    stored = read_credential(db, node);
  }
  // Only a device with a registered key can pass; the signature is merely trimmed and checked for
  // emptiness before core::verify_device_challenge sees it.
  if (!stored || stored->revoked || stored->public_key.empty()) return false;
  return core::verify_device_challenge(stored->public_key, node, trimmed_nonce, trimmed_signature);
}

int DeviceStore::device_auth_version(std::string_view node_id) const {
  SqliteConnection db = connect(db_path_);
  // It reads the same credential row as the verifications, so the number follows which one can
  // pass: 1 for verify_device and verify_device_proof, 3 for verify_device_signature.
  const std::optional<DeviceCredential> stored = read_credential(db, node_id);
  if (!stored || stored->revoked) return 0;
  return stored->public_key.empty() ? 1 : 3;
}

// ---- Device administration and access policy ----

std::optional<DeviceRecord> DeviceStore::get_device(std::string_view node_id) const {
  SqliteConnection db = connect(db_path_);
  SqliteStatement query = db.prepare("SELECT " + std::string(DEVICE_RECORD_COLUMNS) +
                                     " FROM devices WHERE node_id = ?");
  query.bind(1, node_id);
  if (!query.step()) return std::nullopt;
  return read_device_record(query);
}

std::vector<DeviceRecord> DeviceStore::list_devices(
    std::optional<std::string_view> account_id) const {
  SqliteConnection db = connect(db_path_);
  std::string sql = "SELECT " + std::string(DEVICE_RECORD_COLUMNS) + " FROM devices";
  // The placeholder is added only with a filter, so the bind below matches it. The account text is
  // compared exactly, untrimmed.
  if (account_id) sql += " WHERE account_id = ?";
  sql += " ORDER BY created_at ASC, node_id ASC";
  SqliteStatement query = db.prepare(sql);
  if (account_id) query.bind(1, *account_id);
  std::vector<DeviceRecord> records;
  while (query.step()) records.push_back(read_device_record(query));
  return records;
}

bool DeviceStore::is_device_active(std::string_view node_id) const {
  SqliteConnection db = connect(db_path_);
  SqliteStatement query = db.prepare("SELECT revoked_at FROM devices WHERE node_id = ?");
  query.bind(1, node_id);
  // An unknown node gives no row, so step() is false and the answer is false.
  return query.step() && query.is_null(0);
}

std::string DeviceStore::account_for_node(std::string_view node_id) const {
  // Built on get_device, so each of these policy reads opens its own connection.
  const std::optional<DeviceRecord> record = get_device(node_id);
  if (!record || record->revoked_at) return "";
  return record->account_id;
}

std::string DeviceStore::access_mode(std::string_view node_id) const {
  const std::optional<DeviceRecord> record = get_device(node_id);
  if (!record || record->revoked_at) return std::string(MODE_DISABLED);
  // An empty stored mode counts as manage. Stored text is not lower-cased here, so "Manage" reads
  // as disabled.
  const std::string_view mode = record->access_mode.empty() ? MODE_MANAGE : record->access_mode;
  if (mode == MODE_MANAGE || mode == MODE_READ_ONLY || mode == MODE_DISABLED) {
    return std::string(mode);
  }
  return std::string(MODE_DISABLED);
}

bool DeviceStore::root_access(std::string_view node_id) const {
  const std::optional<DeviceRecord> record = get_device(node_id);
  return record && !record->revoked_at && record->root_access;
}

bool DeviceStore::operation_allowed(std::string_view node_id, std::string_view method,
                                    const Json& params) const {
  const std::string mode = access_mode(node_id);
  if (mode == MODE_DISABLED) return false;
  // For example, a read_only device may run file_read but not a writing method. The root check
  // below still applies to the three methods it allows.
  if (mode == MODE_READ_ONLY && method != "file_read" && method != "system_info" &&
      method != "directory_list") {
    return false;
  }
  // request_privilege trims and lower-cases, so " ROOT " also needs root_access.
  if (request_privilege(params) == "root" && !root_access(node_id)) return false;
  return true;
}

namespace {

// Answers the record read afresh after a change; the row cannot vanish (rows are never
// deleted), but a missing one is reported rather than assumed.
DeviceRecord fresh_record(const DeviceStore& store, std::string_view node_id) {
  std::optional<DeviceRecord> record = store.get_device(node_id);
  if (!record) throw core::LookupError("node not found");
  return std::move(*record);
}

}  // namespace

DeviceRecord DeviceStore::set_access_mode(std::string_view account_id, std::string_view node_id,
                                          std::string_view access_mode) const {
  const std::string account = core::trim(account_id);
  const std::string node = core::trim(node_id);
  // For example, " Read_Only " becomes "read_only" before it is checked and stored.
  const std::string mode = core::to_lower(core::trim(access_mode));
  if (mode != MODE_MANAGE && mode != MODE_DISABLED && mode != MODE_READ_ONLY) {
    throw core::InvalidArgument("access_mode must be disabled, read_only, or manage");
  }
  {
    SqliteConnection db = connect(db_path_);
    db.prepare(
          "UPDATE devices SET access_mode = ? "
          "WHERE node_id = ? AND account_id = ? AND revoked_at IS NULL")
        .bind(1, mode)
        .bind(2, node)
        .bind(3, account)
        .run();
    // A count other than one covers an unknown node, another account's node and a revoked node
    // alike. The block closes this connection before fresh_record opens another.
    if (db.changes() != 1) throw core::LookupError("active node does not belong to this account");
  }
  return fresh_record(*this, node);
}

DeviceRecord DeviceStore::set_root_access(std::string_view account_id, std::string_view node_id,
                                          const Json& enabled) const {
  if (!enabled.is_boolean()) throw core::InvalidArgument("enabled must be boolean");
  {
    SqliteConnection db = connect(db_path_);
    db.prepare(
          "UPDATE devices SET root_access = ? "
          "WHERE node_id = ? AND account_id = ? AND revoked_at IS NULL")
        .bind(1, std::int64_t{enabled.get<bool>() ? 1 : 0})
        .bind(2, node_id)
        .bind(3, account_id)
        .run();
    if (db.changes() != 1) throw core::LookupError("active node does not belong to this account");
  }
  return fresh_record(*this, node_id);
}

DeviceRecord DeviceStore::set_assigned_user(std::string_view account_id, std::string_view node_id,
                                            std::string_view user_id) const {
  // An empty user after trimming is allowed and clears the assignment.
  const std::string user = core::trim(user_id);
  if (length(user) > MAX_ID_LENGTH) throw core::InvalidArgument("user_id is too long");
  {
    SqliteConnection db = connect(db_path_);
    db.prepare(
          "UPDATE devices SET assigned_user_id = ? "
          "WHERE node_id = ? AND account_id = ? AND revoked_at IS NULL")
        .bind(1, user)
        .bind(2, node_id)
        .bind(3, account_id)
        .run();
    if (db.changes() != 1) throw core::LookupError("node not found");
  }
  return fresh_record(*this, node_id);
}

DeviceRecord DeviceStore::move_device_group(std::string_view account_id, std::string_view node_id,
                                            std::string_view group_id) const {
  const std::string account = core::trim(account_id);
  // An empty group after trimming moves the device out of any group.
  const std::string group = core::trim(group_id);
  {
    SqliteConnection db = connect(db_path_);
    db.prepare(
          "UPDATE devices SET group_id = ? "
          "WHERE node_id = ? AND account_id = ? AND revoked_at IS NULL")
        .bind(1, group)
        .bind(2, node_id)
        .bind(3, account)
        .run();
    if (db.changes() != 1) throw core::LookupError("active node does not belong to this account");
  }
  return fresh_record(*this, node_id);
}

std::int64_t DeviceStore::ungroup_devices(std::string_view account_id,
                                          std::string_view group_id) const {
  SqliteConnection db = connect(db_path_);
  // There is no revoked_at condition here, and changes() counts every row matched.
  db.prepare("UPDATE devices SET group_id = '' WHERE account_id = ? AND group_id = ?")
      .bind(1, account_id)
      .bind(2, group_id)
      .run();
  return db.changes();
}

void DeviceStore::mark_seen(std::string_view node_id) const {
  const double time = now();
  SqliteConnection db = connect(db_path_);
  // No change count is checked, so an unknown or revoked node is a silent no-op.
  db.prepare("UPDATE devices SET last_seen_at = ? WHERE node_id = ? AND revoked_at IS NULL")
      .bind(1, time)
      .bind(2, node_id)
      .run();
}

bool DeviceStore::revoke_device(std::string_view node_id) const {
  const double time = now();
  SqliteConnection db = connect(db_path_);
  db.prepare("UPDATE devices SET revoked_at = ? WHERE node_id = ? AND revoked_at IS NULL")
      .bind(1, time)
      .bind(2, node_id)
      .run();
  // Revoking again matches no row, returns false and keeps the first revocation time.
  return db.changes() == 1;
}

}  // namespace tessovar::server
