/*
 * Exercises DeviceStore, a SQLite-backed registry of one-time enrollment codes and enrolled
 * devices, through its public methods. The StoreTest fixture gives each test a temporary file, a
 * shared adjustable clock and a store built on both. It also opens separate SqliteConnection
 * handles to inspect or tamper with rows behind the store's back. The main flow runs
 * create_enrollment, then enroll_device, which turns a code into a device secret. After that come
 * verification by secret, proof or Ed25519 signature, and finally the admin calls that set access
 * policy, group, user, revocation and listing. Concurrency tests race several stores, in threads
 * or forked processes, on one file.
 */
#include "tessovar/server/device_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/env_fixtures.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/server/sqlite_db.h"

namespace tessovar::server {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::ScopedEnv;
using testing::TempDir;

// The fractional part lets the exact equality checks below show that REAL columns keep sub-second
// times.
constexpr double T0 = 1700000000.25;
// This length lies inside the 20 to 256 character nonce bounds tested further down.
const std::string NONCE = "nonce-0123456789abcdef";  // 22 characters

// The message of an error of type E thrown by `call`; "<none>" when the call succeeds.
// Errors of other types escape and fail the test.
template <typename E, typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  return "<none>";
}

// Each test gets its own temporary directory and database. The database sits in a "server"
// subdirectory that does not exist beforehand, so constructing store_ also exercises parent
// creation.
class StoreTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return temp_ / "server" / "devices.sqlite3"; }
  DeviceStore make_store() const {
    // The lambda holds the shared_ptr by value, so every store made here, including those in other
    // threads, reads the same clock that set_time moves.
    return DeviceStore(db_path(), [clock = clock_] { return clock->load(); });
  }
  void set_time(double t) { clock_->store(t); }

  // Returns the plaintext code, which only this return value carries, since the table keeps just
  // its hash.
  std::string new_code(CreateEnrollmentArgs args = {}) {
    return store_.create_enrollment(args).enrollment_code;
  }
  // Redeems a freshly created default code on each call, so repeated enrollments never run into a
  // used code.
  EnrollmentResult enroll(const std::string& node_id, const std::string& public_key = "") {
    return store_.enroll_device(
        {.node_id = node_id, .enrollment_code = new_code(), .public_key = public_key});
  }

  // Direct access to the file, bypassing the store.
  void sql(const std::string& statement) {
    // A separate connection with a 5000 ms busy timeout, so these helpers wait out the store's
    // locks instead of failing.
    SqliteConnection db(db_path(), 5000);
    db.exec(statement.c_str());
  }
  // Reads the first `columns` columns of each row as text. SQL NULL is spelled "NULL" so that row
  // vectors can be compared directly.
  std::vector<std::vector<std::string>> rows(const std::string& query, int columns) {
    SqliteConnection db(db_path(), 5000);
    SqliteStatement statement = db.prepare(query);
    std::vector<std::vector<std::string>> result;
    while (statement.step()) {
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i)
        row.push_back(statement.is_null(i) ? "NULL" : statement.text(i));
      result.push_back(std::move(row));
    }
    return result;
  }
  std::string value(const std::string& query) {
    auto result = rows(query, 1);
    // Returns the first column of the first row, or "<no row>" when the query returns nothing.
    return result.empty() ? "<no row>" : result[0][0];
  }

  TempDir temp_;
  // Shared and atomic because threads that each build their own store read it concurrently.
  std::shared_ptr<std::atomic<double>> clock_ = std::make_shared<std::atomic<double>>(T0);
  // Declared after temp_ and clock_, which make_store() reads, so those members are already
  // initialized when this runs.
  DeviceStore store_ = make_store();
};

// ---- Store, schema and secrets ----

TEST_F(StoreTest, NewDatabaseHasFullSchemaAndOwnerOnlyFile) {
  // The store creates the file with owner-only permissions right away, before any enrollment has
  // been written.
  struct stat status {};
  ASSERT_EQ(::stat(db_path().c_str(), &status), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  using Columns = std::vector<std::vector<std::string>>;
  EXPECT_EQ(
      rows("PRAGMA table_info(metadata)", 6),
      (Columns{{"0", "key", "TEXT", "0", "NULL", "1"}, {"1", "value", "TEXT", "1", "NULL", "0"}}));
  EXPECT_EQ(rows("PRAGMA table_info(enrollment_codes)", 6),
            (Columns{{"0", "code_hash", "TEXT", "0", "NULL", "1"},
                     {"1", "created_at", "REAL", "1", "NULL", "0"},
                     {"2", "expires_at", "REAL", "1", "NULL", "0"},
                     {"3", "used_at", "REAL", "0", "NULL", "0"},
                     {"4", "label", "TEXT", "1", "''", "0"},
                     {"5", "account_id", "TEXT", "1", "'acct_owner'", "0"},
                     {"6", "group_id", "TEXT", "1", "''", "0"},
                     {"7", "assigned_user_id", "TEXT", "1", "''", "0"}}));
  EXPECT_EQ(rows("PRAGMA table_info(devices)", 6),
            (Columns{{"0", "node_id", "TEXT", "0", "NULL", "1"},
                     {"1", "secret_hash", "TEXT", "1", "NULL", "0"},
                     {"2", "created_at", "REAL", "1", "NULL", "0"},
                     {"3", "label", "TEXT", "1", "''", "0"},
                     {"4", "revoked_at", "REAL", "0", "NULL", "0"},
                     {"5", "last_seen_at", "REAL", "0", "NULL", "0"},
                     {"6", "account_id", "TEXT", "1", "'acct_owner'", "0"},
                     {"7", "group_id", "TEXT", "1", "''", "0"},
                     {"8", "public_key", "TEXT", "1", "''", "0"},
                     {"9", "access_mode", "TEXT", "1", "'manage'", "0"},
                     {"10", "root_access", "INTEGER", "1", "0", "0"},
                     {"11", "assigned_user_id", "TEXT", "1", "''", "0"}}));
  // The metadata table holds exactly one row, recording schema version 6.
  EXPECT_EQ(rows("SELECT key, value FROM metadata", 2), (Columns{{"schema", "6"}}));
  auto index_columns = [&](const std::string& index) {
    std::string names;
    for (const auto& row : rows("PRAGMA index_info(" + index + ")", 3)) names += row[2] + ",";
    return names;
  };
  EXPECT_EQ(index_columns("idx_enrollment_expiry"), "expires_at,");
  EXPECT_EQ(index_columns("idx_devices_account"), "account_id,group_id,revoked_at,node_id,");
  EXPECT_EQ(index_columns("idx_enrollment_account"), "account_id,expires_at,used_at,");
  EXPECT_EQ(value("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_devices_account'"),
            "devices");
  // "delete" is SQLite's default rollback journal, so no -wal or -shm side files appear next to
  // the database.
  EXPECT_EQ(value("PRAGMA journal_mode"), "delete");
}

// Opening a second store on an existing, populated file must neither rewrite the schema nor touch
// any row, and the data must still be readable through the new store.
TEST_F(StoreTest, ReconstructionChangesNothing) {
  enroll("node_a");
  new_code();
  const auto schema = rows("SELECT type, name, sql FROM sqlite_master ORDER BY name", 3);
  const auto devices = rows("SELECT * FROM devices", 12);
  const auto codes = rows("SELECT * FROM enrollment_codes", 8);
  DeviceStore again = make_store();
  EXPECT_EQ(rows("SELECT type, name, sql FROM sqlite_master ORDER BY name", 3), schema);
  EXPECT_EQ(rows("SELECT * FROM devices", 12), devices);
  EXPECT_EQ(rows("SELECT * FROM enrollment_codes", 8), codes);
  EXPECT_TRUE(again.is_device_active("node_a"));
}

// Builds a file with only the base columns and a schema value of '9', then checks that opening it
// adds the newer columns with their defaults and keeps both old rows usable.
TEST(DeviceStoreSchema, MigratesBaseColumnsKeepingRows) {
  TempDir temp;
  const fs::path path = temp / "old.sqlite3";
  {
    SqliteConnection db(path, 5000);
    db.exec(
        "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO metadata VALUES('schema', '9');"
        "CREATE TABLE enrollment_codes (code_hash TEXT PRIMARY KEY, created_at REAL NOT NULL, "
        "expires_at REAL NOT NULL, used_at REAL, label TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE devices (node_id TEXT PRIMARY KEY, secret_hash TEXT NOT NULL, "
        "created_at REAL NOT NULL, label TEXT NOT NULL DEFAULT '', revoked_at REAL, "
        "last_seen_at REAL);");
    db.prepare("INSERT INTO enrollment_codes VALUES(?, 10.5, 9e9, NULL, 'old-code')")
        .bind(1, hash_secret("enr_old"))
        .run();
    db.prepare("INSERT INTO devices VALUES('node_old', ?, 5.5, 'old', NULL, 7.0)")
        .bind(1, hash_secret("dev_old"))
        .run();
  }
  ::chmod(path.c_str(), 0644);
  // The chmod to 0644 above shows that the constructor also tightens the permissions of an
  // existing file, not just new ones.
  DeviceStore store(path, [] { return T0; });

  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::optional<DeviceRecord> old = store.get_device("node_old");
  ASSERT_TRUE(old);
  EXPECT_EQ(core::to_json_text(old->to_json()),
            "{\"node_id\":\"node_old\",\"created_at\":5.5,\"label\":\"old\",\"account_id\":"
            "\"acct_owner\",\"group_id\":\"\",\"assigned_user_id\":\"\",\"access_mode\":"
            "\"manage\",\"root_access\":false,\"revoked_at\":null,\"last_seen_at\":7.0}");
  // The migrated device has no public key, so it gets auth version 1 and its old secret still
  // verifies.
  EXPECT_EQ(store.device_auth_version("node_old"), 1);
  EXPECT_TRUE(store.verify_device("node_old", "dev_old"));

  // The old code redeems with the defaults of the added columns.
  const EnrollmentResult result =
      store.enroll_device({.node_id = "node_new", .enrollment_code = "enr_old"});
  // The label stored on the old code carries over to the new device. The added account and group
  // columns supply acct_owner and "".
  EXPECT_EQ(result.label, "old-code");
  EXPECT_EQ(result.account_id, "acct_owner");
  EXPECT_EQ(result.group_id, "");

  SqliteConnection db(path, 5000);
  SqliteStatement meta = db.prepare("SELECT value FROM metadata WHERE key = 'schema'");
  ASSERT_TRUE(meta.step());
  // After migration the schema row reads 6 and devices has the same 12 columns as a freshly
  // created file.
  EXPECT_EQ(meta.text(0), "6");
  SqliteStatement columns = db.prepare("SELECT count(*) FROM pragma_table_info('devices')");
  ASSERT_TRUE(columns.step());
  EXPECT_EQ(columns.integer(0), 12);
}

// The default constructor trims TESSOVAR_DEVICE_DB and creates its missing parent directories x/y.
// Because the database variable is set, the data directory is never created.
TEST(DeviceStorePaths, DefaultPathFollowsEnvironmentAndParentIsCreated) {
  TempDir temp;
  ScopedEnv env;
  env.set("TESSOVAR_DEVICE_DB", " " + (temp / "x/y/reg.db").string() + " ")
      .set("TESSOVAR_DATA_DIR", (temp / "data").string());
  DeviceStore store;
  EXPECT_EQ(store.db_path(), temp / "x/y/reg.db");
  EXPECT_TRUE(fs::exists(temp / "x/y/reg.db"));
  EXPECT_FALSE(fs::exists(temp / "data"));
}

TEST(DeviceStorePaths, UnusablePathsFailWithTheirKinds) {
  TempDir temp;
  { std::ofstream(temp / "file") << "x"; }
  // A parent path that is a regular file makes directory creation fail, which surfaces as
  // core::OsError rather than a database error.
  EXPECT_THROW(DeviceStore(temp / "file/devices.sqlite3"), core::OsError);
  fs::create_directories(temp / "dir.sqlite3");
  // A directory at the database path, and a file full of non-SQLite bytes below, both fail as
  // core::DatabaseError when the store opens them.
  EXPECT_THROW(DeviceStore(temp / "dir.sqlite3"), core::DatabaseError);
  { std::ofstream(temp / "garbage.sqlite3") << std::string(4096, 'g'); }
  EXPECT_THROW(DeviceStore(temp / "garbage.sqlite3"), core::DatabaseError);
}

// Secrets are a caller-chosen prefix plus "_" and 43 characters from the URL-safe base64 alphabet,
// 47 characters in all.
TEST(Secrets, FormatAndHash) {
  const std::string secret = new_secret("dev");
  EXPECT_EQ(secret.size(), 47u);
  EXPECT_EQ(secret.substr(0, 4), "dev_");
  EXPECT_EQ(secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  // Two calls never return the same secret here, so secrets are freshly random rather than derived
  // from the prefix.
  EXPECT_NE(new_secret("dev"), secret);

  const std::string hash = hash_secret(secret);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hash_secret(secret), hash);
  EXPECT_NE(hash_secret(secret + " "), hash);
  // Hashes are 64 lowercase hex characters and deterministic. The fixed digest of "abc" pins the
  // algorithm, so hashes already stored in a database keep matching.
  EXPECT_EQ(hash_secret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // An empty secret is rejected rather than hashed. enroll_device reports the same message for an
  // empty code.
  EXPECT_EQ(message_of<core::InvalidArgument>([] { hash_secret(""); }),
            "secret must be a non-empty string");
}

// ---- Enrollment codes ----

TEST_F(StoreTest, CreateEnrollmentChecksInOrder) {
  // Several cases combine two faults, such as a bad ttl with an over-long label, so that the
  // message shows which check runs first.
  const std::string long_label(201, 'l');
  struct Case {
    const char* name;
    CreateEnrollmentArgs args;
    const char* message;
  };
  // The checks run in this order: ttl type, ttl range 60 to 86400, label length up to 200, then
  // account, group and user ids. Bool, double, string and null ttl values are all type errors. The
  // largest unsigned value is reported as out of range. An account that is blank after trimming,
  // or over 128 characters, is rejected.
  const std::vector<Case> cases = {
      {"boolean ttl", {.ttl_seconds = true, .label = long_label}, "ttl_seconds must be an integer"},
      {"fractional ttl", {.ttl_seconds = 600.0}, "ttl_seconds must be an integer"},
      {"text ttl", {.ttl_seconds = "600"}, "ttl_seconds must be an integer"},
      {"null ttl", {.ttl_seconds = nullptr}, "ttl_seconds must be an integer"},
      {"ttl 59",
       {.ttl_seconds = 59, .label = long_label},
       "ttl_seconds must be between 60 and 86400"},
      {"ttl 86401", {.ttl_seconds = 86401}, "ttl_seconds must be between 60 and 86400"},
      {"ttl negative", {.ttl_seconds = -600}, "ttl_seconds must be between 60 and 86400"},
      {"ttl huge",
       {.ttl_seconds = 18446744073709551615ull},
       "ttl_seconds must be between 60 and 86400"},
      {"label 201", {.label = long_label, .account_id = ""}, "label is too long"},
      {"blank account",
       {.account_id = " \t"},
       "valid account_id, group_id and assigned_user_id are required"},
      {"account 129",
       {.account_id = std::string(129, 'a')},
       "valid account_id, group_id and assigned_user_id are required"},
      {"group 129",
       {.group_id = std::string(129, 'g')},
       "valid account_id, group_id and assigned_user_id are required"},
      {"user 129",
       {.assigned_user_id = std::string(129, 'u')},
       "valid account_id, group_id and assigned_user_id are required"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<core::InvalidArgument>([&] { store_.create_enrollment(c.args); }),
              c.message)
        << c.name;
  }
  // None of the refused calls wrote a row.
  EXPECT_EQ(value("SELECT count(*) FROM enrollment_codes"), "0");
}

// Both ends of the ttl range are inclusive. Ids are trimmed of Unicode space, but labels are kept
// exactly as given.
TEST_F(StoreTest, CreateEnrollmentAcceptsBoundsAndStoresOnlyTheHash) {
  for (int ttl : {60, 86400}) EXPECT_NO_THROW(store_.create_enrollment({.ttl_seconds = ttl}));
  // Lengths count characters, not bytes.
  std::string label;
  // This is 200 characters but 400 UTF-8 bytes, and it is still accepted as a label.
  for (int i = 0; i < 200; ++i) label += "\u00e9";
  // The expiry is the clock reading plus the ttl: T0 + 120.
  const EnrollmentRecord record = store_.create_enrollment({.ttl_seconds = 120,
                                                            .label = label,
                                                            .account_id = " acct_x\u3000",
                                                            .group_id = std::string(128, 'g'),
                                                            .assigned_user_id = " u "});
  EXPECT_EQ(record.enrollment_code.substr(0, 4), "enr_");
  EXPECT_EQ(record.enrollment_code.size(), 47u);
  EXPECT_EQ(record.expires_at, T0 + 120);
  EXPECT_EQ(record.ttl_seconds, 120);
  EXPECT_EQ(record.label, label);
  EXPECT_EQ(record.account_id, "acct_x");
  EXPECT_EQ(record.group_id, std::string(128, 'g'));
  EXPECT_EQ(record.assigned_user_id, "u");
  const Json json = record.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enrollment_code", "expires_at", "ttl_seconds", "label",
                                            "account_id", "group_id", "assigned_user_id"}));

  const auto stored = rows(
      "SELECT created_at, expires_at, used_at, label, account_id, group_id, assigned_user_id "
      "FROM enrollment_codes WHERE code_hash = '" +
          hash_secret(record.enrollment_code) + "'",
      7);
  ASSERT_EQ(stored.size(), 1u);
  {
    SqliteConnection db(db_path(), 5000);
    SqliteStatement times =
        db.prepare("SELECT created_at, expires_at FROM enrollment_codes WHERE code_hash = ?");
    times.bind(1, hash_secret(record.enrollment_code));
    ASSERT_TRUE(times.step());
    EXPECT_EQ(times.real(0), T0);
    EXPECT_EQ(times.real(1), record.expires_at);
  }
  EXPECT_EQ(stored[0][2], "NULL");
  EXPECT_EQ(stored[0][3], label);
  EXPECT_EQ(stored[0][4], "acct_x");
  // Only the hash is stored, so no code_hash value begins with the "enr_" prefix that plaintext
  // codes carry.
  EXPECT_EQ(value("SELECT count(*) FROM enrollment_codes WHERE code_hash LIKE 'enr_%'"), "0");

  // A whitespace-only label is kept. An omitted ttl and account fall back to
  // DEFAULT_ENROLLMENT_TTL_SECONDS and acct_owner.
  const EnrollmentRecord blank = store_.create_enrollment({.label = "   "});
  EXPECT_EQ(blank.label, "   ");
  EXPECT_EQ(blank.ttl_seconds, DEFAULT_ENROLLMENT_TTL_SECONDS);
  EXPECT_EQ(blank.account_id, "acct_owner");
}

// Every argument is checked before the code is looked up, so a valid code cannot get past an
// invalid node, label or key.
TEST_F(StoreTest, EnrollDeviceArgumentChecksComeFirst) {
  const std::string code = new_code();
  struct Case {
    const char* name;
    EnrollDeviceArgs args;
    const char* message;
  };
  // The node id is checked first (blank after trimming, or over 128 characters), then the label,
  // then the key, then an empty code. A whitespace-only key is rejected, while the default empty
  // key means that no key is given. A key with an added "=" and a 41-character key fail with
  // different messages.
  const std::vector<Case> cases = {
      {"blank node",
       {.node_id = " \n", .enrollment_code = code, .label = std::string(201, 'l')},
       "node_id is required and must be at most 128 characters"},
      {"node 129",
       {.node_id = std::string(129, 'n'), .enrollment_code = code},
       "node_id is required and must be at most 128 characters"},
      {"label 201",
       {.node_id = "n", .enrollment_code = "", .label = std::string(201, 'l')},
       "label is too long"},
      {"blank key",
       {.node_id = "n", .enrollment_code = "", .public_key = "  "},
       "invalid Ed25519 public key"},
      {"padded key",
       {.node_id = "n",
        .enrollment_code = code,
        .public_key = core::generate_device_keypair().public_key + "="},
       "invalid Ed25519 public key"},
      {"key 41",
       {.node_id = "n", .enrollment_code = "", .public_key = std::string(41, 'A')},
       "invalid Ed25519 public key encoding"},
      {"empty code", {.node_id = "n", .enrollment_code = ""}, "secret must be a non-empty string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<core::InvalidArgument>([&] { store_.enroll_device(c.args); }), c.message)
        << c.name;
  }
  EXPECT_EQ(value("SELECT count(*) FROM devices"), "0");
  // The refused calls neither created a device nor consumed the code.
  EXPECT_EQ(value("SELECT count(*) FROM enrollment_codes WHERE used_at IS NOT NULL"), "0");
}

// At T0 + 60.5, used has also expired. It still reports "already been used", so the used check
// runs before the expiry check. Lookup comes first of all: an unknown code on an enrolled node
// reads "invalid enrollment code". The node check runs last.
TEST_F(StoreTest, EnrollDeviceCodeChecksInOrder) {
  enroll("node_active");
  const std::string used = new_code({.ttl_seconds = 60});
  store_.enroll_device({.node_id = "node_u", .enrollment_code = used});
  const std::string expiring = new_code({.ttl_seconds = 60});
  const std::string fresh = new_code({.ttl_seconds = 3600});
  // Both 60-second codes expired at T0 + 60, so half a second later they are past their time.
  set_time(T0 + 60.5);  // `expiring` and `used` are now past their time too

  struct Case {
    const char* name;
    std::string node;
    std::string code;
    const char* message;
  };
  // Codes are not trimmed, so a trailing space makes the code unknown.
  const std::vector<Case> cases = {
      {"unknown code on active node", "node_active", "enr_unknown", "invalid enrollment code"},
      {"code with trailing space", "node_x", fresh + " ", "invalid enrollment code"},
      {"used and expired", "node_x", used, "enrollment code has already been used"},
      {"expired", "node_x", expiring, "enrollment code has expired"},
      {"active node", "node_active", fresh, "node is already enrolled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of<core::PermissionDenied>(
                  [&] { store_.enroll_device({.node_id = c.node, .enrollment_code = c.code}); }),
              c.message)
        << c.name;
  }
  // The refused fresh code is still good.
  EXPECT_EQ(
      value("SELECT used_at FROM enrollment_codes WHERE code_hash = '" + hash_secret(fresh) + "'"),
      "NULL");
  // Because the node check runs after the code checks and does not consume the code, the fresh
  // code still works for another node.
  EXPECT_NO_THROW(store_.enroll_device({.node_id = "node_x", .enrollment_code = fresh}));
}

// An expiry equal to the current time is accepted, so a code is only expired once the clock passes
// expires_at. The redemption time goes into used_at.
TEST_F(StoreTest, CodeExpiringAtTheTimeOfTheCallIsAccepted) {
  const std::string code = new_code({.ttl_seconds = 60});
  set_time(T0 + 60);
  EXPECT_NO_THROW(store_.enroll_device({.node_id = "node_a", .enrollment_code = code}));
  SqliteConnection db(db_path(), 5000);
  SqliteStatement used = db.prepare("SELECT used_at FROM enrollment_codes");
  ASSERT_TRUE(used.step());
  EXPECT_EQ(used.real(0), T0 + 60);
}

// The node id and the public key are trimmed. The code's label and ids are copied to the device,
// along with mode "manage" and no root access. Registering a key at enrollment gives
// device_auth_version 3.
TEST_F(StoreTest, EnrollmentWritesTheWholeDeviceRow) {
  const auto keys = core::generate_device_keypair();
  const std::string code = new_code({.label = "code-label",
                                     .account_id = "acct_1",
                                     .group_id = "grp",
                                     .assigned_user_id = "usr"});
  const EnrollmentResult result = store_.enroll_device(
      {.node_id = "  node_a\t", .enrollment_code = code, .public_key = " " + keys.public_key});
  EXPECT_EQ(core::to_json_text(result.to_json()),
            "{\"node_id\":\"node_a\",\"device_secret\":\"" + result.device_secret +
                "\",\"label\":\"code-label\",\"account_id\":\"acct_1\",\"group_id\":\"grp\","
                "\"assigned_user_id\":\"usr\",\"device_auth_version\":3}");
  EXPECT_EQ(result.device_secret.substr(0, 4), "dev_");
  EXPECT_EQ(result.device_secret.size(), 47u);
  EXPECT_EQ(rows("SELECT node_id, secret_hash, label, revoked_at, last_seen_at, account_id, "
                 "group_id, public_key, access_mode, root_access, assigned_user_id FROM devices",
                 11),
            (std::vector<std::vector<std::string>>{{"node_a", hash_secret(result.device_secret),
                                                    "code-label", "NULL", "NULL", "acct_1", "grp",
                                                    keys.public_key, "manage", "0", "usr"}}));
  EXPECT_EQ(store_.get_device("node_a")->created_at, T0);

  // A label argument wins over the code's; an empty code account falls back to acct_owner;
  // no key means version 1.
  const std::string second = new_code({.label = "code-label"});
  sql("UPDATE enrollment_codes SET account_id = '' WHERE code_hash = '" + hash_secret(second) +
      "'");
  const EnrollmentResult other =
      store_.enroll_device({.node_id = "node_b", .enrollment_code = second, .label = "mine"});
  EXPECT_EQ(other.label, "mine");
  EXPECT_EQ(other.account_id, "acct_owner");
  EXPECT_EQ(other.device_auth_version, 1);
  EXPECT_EQ(value("SELECT public_key FROM devices WHERE node_id = 'node_b'"), "");
}

// Re-enrolling a revoked node reuses its single row. The old secret, revocation, last-seen time,
// access mode, root flag and creation time are all replaced. Without a key this time, the version
// drops back to 1.
TEST_F(StoreTest, ReEnrollingARevokedDeviceResetsIt) {
  const auto keys = core::generate_device_keypair();
  const EnrollmentResult first = enroll("node_a", keys.public_key);
  store_.set_access_mode("acct_owner", "node_a", "read_only");
  store_.set_root_access("acct_owner", "node_a", true);
  store_.mark_seen("node_a");
  ASSERT_TRUE(store_.revoke_device("node_a"));
  set_time(T0 + 10);

  const EnrollmentResult second = enroll("node_a");
  const DeviceRecord record = *store_.get_device("node_a");
  EXPECT_FALSE(record.revoked_at);
  EXPECT_FALSE(record.last_seen_at);
  EXPECT_EQ(record.access_mode, "manage");
  EXPECT_FALSE(record.root_access);
  EXPECT_EQ(record.created_at, T0 + 10);
  EXPECT_EQ(store_.device_auth_version("node_a"), 1);
  EXPECT_TRUE(store_.verify_device("node_a", second.device_secret));
  EXPECT_FALSE(store_.verify_device("node_a", first.device_secret));
  EXPECT_EQ(value("SELECT count(*) FROM devices"), "1");
}

// The trigger aborts the device insert, and its RAISE text becomes the DatabaseError message. The
// code is still unused afterwards, so marking it and inserting the device happen in one
// transaction that rolls back together.
TEST_F(StoreTest, FailureInsideTheTransactionLeavesNothing) {
  const std::string code = new_code();
  sql("CREATE TRIGGER refuse BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(message_of<core::DatabaseError>(
                [&] { store_.enroll_device({.node_id = "node_a", .enrollment_code = code}); }),
            "refused");
  EXPECT_EQ(value("SELECT used_at FROM enrollment_codes"), "NULL");
  sql("DROP TRIGGER refuse");
  EXPECT_NO_THROW(store_.enroll_device({.node_id = "node_a", .enrollment_code = code}));
}

// The holder connection has a zero busy timeout, and BEGIN IMMEDIATE takes SQLite's reserved write
// lock, which readers can still get past.
TEST_F(StoreTest, LockHeldTooLongIsADatabaseError) {
  SqliteConnection holder(db_path(), 0);
  holder.exec("BEGIN IMMEDIATE");
  const std::string code = "enr_any";
  // An unknown code would otherwise give "invalid enrollment code". Getting the lock error instead
  // shows that the store takes its write lock before it looks the code up.
  EXPECT_EQ(message_of<core::DatabaseError>(
                [&] { store_.enroll_device({.node_id = "node_a", .enrollment_code = code}); }),
            "database is locked");
  holder.exec("ROLLBACK");
}

// Purging deletes codes that are used or past their expiry, and returns the number deleted. A
// second run finds nothing. Devices enrolled with purged codes stay enrolled.
TEST_F(StoreTest, PurgeRemovesUsedAndExpiredCodes) {
  enroll("node_a");                                          // used
  new_code({.ttl_seconds = 60});                             // will expire
  const std::string keep = new_code({.ttl_seconds = 3600});  // unused, alive
  set_time(T0 + 61);
  EXPECT_EQ(store_.purge_expired_enrollments(), 2);
  EXPECT_EQ(store_.purge_expired_enrollments(), 0);
  EXPECT_EQ(value("SELECT code_hash FROM enrollment_codes"), hash_secret(keep));
  EXPECT_EQ(message_of<core::PermissionDenied>([&] { enroll("node_a"); }),
            "node is already enrolled");
}

// Several threads redeem one code at once: exactly one wins.
TEST_F(StoreTest, ConcurrentRedemptionFromThreads) {
  const std::string code = new_code();
  // Each thread builds its own store, and so its own connection. The latch releases them together,
  // so they truly race on the same code.
  constexpr int THREADS = 6;
  std::latch start(THREADS);
  std::atomic<int> wins{0};
  std::atomic<int> already_used{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      DeviceStore store = make_store();
      start.arrive_and_wait();
      try {
        store.enroll_device({.node_id = "node_" + std::to_string(i), .enrollment_code = code});
        ++wins;
      } catch (const core::PermissionDenied& e) {
        // Only losers with exactly this message are counted. Any other failure, such as a lock
        // error, leaves both counters short and fails the checks below.
        if (std::string(e.what()) == "enrollment code has already been used") ++already_used;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(already_used.load(), THREADS - 1);
  EXPECT_EQ(value("SELECT count(*) FROM devices"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM enrollment_codes WHERE used_at IS NOT NULL"), "1");
}

// The same race between processes, each with its own store on the file.
TEST_F(StoreTest, ConcurrentRedemptionFromProcesses) {
  // Forked children each open their own store with a fixed clock, and contend through SQLite file
  // locks rather than through one process.
  const std::string code = new_code();
  constexpr int CHILDREN = 4;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < CHILDREN; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its inherited write end; otherwise its own copy would keep read from ever
    // seeing end of file.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // returns at end of file, when the parent opens the gate
      // Exit codes: 0 for a win, 1 for the expected "already used" refusal, 2 for any other
      // PermissionDenied, 4 for any other exception. _exit leaves at once, without running the
      // forked copy's destructors or test teardown.
      int status = 3;
      try {
        DeviceStore store(db_path(), [] { return T0; });
        store.enroll_device({.node_id = "node_p" + std::to_string(i), .enrollment_code = code});
        status = 0;
      } catch (const core::PermissionDenied& e) {
        status = std::string(e.what()) == "enrollment code has already been used" ? 1 : 2;
      } catch (...) {
        status = 4;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  // Closing both ends above, after every fork, drops the last write end, so all children wake
  // together.
  int wins = 0;
  int already_used = 0;
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++wins;
    if (WEXITSTATUS(status) == 1) ++already_used;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(already_used, CHILDREN - 1);
  EXPECT_EQ(value("SELECT count(*) FROM devices"), "1");
}

// ---- Device authentication ----

TEST_F(StoreTest, SecretAndProofVerification) {
  // verify_device trims the node id but compares the secret exactly, and any empty or unknown
  // input gives false. device_auth_version does not trim, and returns 0 for a node it cannot find.
  const EnrollmentResult device = enroll("node_a");
  const std::string& secret = device.device_secret;
  EXPECT_TRUE(store_.verify_device("node_a", secret));
  EXPECT_TRUE(store_.verify_device(" node_a\n", secret));
  EXPECT_FALSE(store_.verify_device("node_a", secret + " "));
  EXPECT_FALSE(store_.verify_device("node_a", ""));
  EXPECT_FALSE(store_.verify_device("", secret));
  EXPECT_FALSE(store_.verify_device("node_b", secret));
  EXPECT_EQ(store_.device_auth_version("node_a"), 1);
  EXPECT_EQ(store_.device_auth_version(" node_a"), 0);

  // Proof cases. Nonce, proof and node are trimmed. The proof is compared case-insensitively as
  // hex, and non-hex, shortened or extended proofs fail. The nonce must be 20 to 256 characters
  // long, both ends inclusive.
  const std::string proof = core::device_auth_proof("node_a", secret, NONCE);
  std::string upper = proof;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string node;
    std::string nonce;
    std::string proof;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"node_a", NONCE, proof, true},
      {" node_a ", "  " + NONCE + "\t", " " + upper + "\n", true},
      {"node_a", std::string(20, 'n'),
       core::device_auth_proof("node_a", secret, std::string(20, 'n')), true},
      {"node_a", std::string(256, 'n'),
       core::device_auth_proof("node_a", secret, std::string(256, 'n')), true},
      {"node_a", std::string(19, 'n'),
       core::device_auth_proof("node_a", secret, std::string(19, 'n')), false},
      {"node_a", std::string(257, 'n'),
       core::device_auth_proof("node_a", secret, std::string(257, 'n')), false},
      {"node_a", NONCE, proof.substr(1), false},
      {"node_a", NONCE, proof + "0", false},
      {"node_a", NONCE, "g" + proof.substr(1), false},
      {"node_a", NONCE + "x", proof, false},
      {"node_a", NONCE, core::device_auth_proof("node_a", secret + " ", NONCE), false},
      {"", NONCE, proof, false},
      {"node_b", NONCE, proof, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.verify_device_proof(c.node, c.nonce, c.proof), c.expected)
        << c.node << " / " << c.nonce.size() << " / " << c.proof;
  }

  // Replacing the stored hash's first two characters makes the same proof fail, so proof checking
  // depends on the stored secret hash.
  sql("UPDATE devices SET secret_hash = 'zz" + hash_secret(secret).substr(2) + "'");
  EXPECT_FALSE(store_.verify_device_proof("node_a", NONCE, proof));
}

TEST_F(StoreTest, KeyRegistrationChecksInOrder) {
  // The key is validated before the credential, and an InvalidArgument for a bad key wins even
  // when the secret is wrong or missing.
  const EnrollmentResult device = enroll("node_a");
  const EnrollmentResult revoked = enroll("node_r");
  store_.revoke_device("node_r");
  const std::string key = core::generate_device_keypair().public_key;
  struct Case {
    const char* name;
    std::string node;
    std::string secret;
    std::string key;
    const char* message;
  };
  // A leading "!" marks an expected InvalidArgument whose message follows the mark. Other rows
  // expect PermissionDenied. A missing secret or blank node says the credential is required. A
  // wrong secret, an unknown node and a revoked node all share "invalid device credential".
  const std::vector<Case> cases = {
      {"bad key, wrong secret", "node_a", "wrong", key + "=", "!invalid Ed25519 public key"},
      {"bad key, no secret", "", "", "*", "!invalid Ed25519 public key encoding"},
      {"empty secret", "node_a", "", key, "device credential is required"},
      {"blank node", "  ", device.device_secret, key, "device credential is required"},
      {"wrong secret", "node_a", device.device_secret + " ", key, "invalid device credential"},
      {"unknown node", "node_x", device.device_secret, key, "invalid device credential"},
      {"revoked node", "node_r", revoked.device_secret, key, "invalid device credential"},
  };
  for (const auto& c : cases) {
    auto call = [&] { store_.register_device_public_key(c.node, c.secret, c.key); };
    if (c.message[0] == '!') {
      EXPECT_EQ(message_of<core::InvalidArgument>(call), c.message + 1) << c.name;
    } else {
      EXPECT_EQ(message_of<core::PermissionDenied>(call), c.message) << c.name;
    }
  }
  // No refused call stored a key.
  EXPECT_EQ(value("SELECT count(*) FROM devices WHERE public_key != ''"), "0");
}

TEST_F(StoreTest, KeyRegistrationThenSignaturesOnly) {
  const EnrollmentResult device = enroll("node_a");
  const auto keys = core::generate_device_keypair();
  // Node and key are trimmed. Registering a key moves the device to auth version 3.
  const KeyRegistrationResult result =
      store_.register_device_public_key(" node_a ", device.device_secret, " " + keys.public_key);
  EXPECT_EQ(core::to_json_text(result.to_json()),
            "{\"node_id\":\"node_a\",\"device_auth_version\":3,\"public_key_registered\":true}");
  // Registering the same key again returns the same result. A different key is refused until the
  // device re-enrolls.
  EXPECT_EQ(core::to_json_text(
                store_.register_device_public_key("node_a", device.device_secret, keys.public_key)
                    .to_json()),
            core::to_json_text(result.to_json()));
  EXPECT_EQ(message_of<core::PermissionDenied>([&] {
              store_.register_device_public_key("node_a", device.device_secret,
                                                core::generate_device_keypair().public_key);
            }),
            "device public key is already registered; explicit re-enrollment is required to "
            "replace it");
  EXPECT_EQ(value("SELECT public_key FROM devices"), keys.public_key);

  // From version 3 on, the device secret and secret-based proofs no longer verify. Only signatures
  // do.
  EXPECT_EQ(store_.device_auth_version("node_a"), 3);
  EXPECT_FALSE(store_.verify_device("node_a", device.device_secret));
  EXPECT_FALSE(store_.verify_device_proof(
      "node_a", NONCE, core::device_auth_proof("node_a", device.device_secret, NONCE)));

  // Node, nonce and signature are trimmed before the check, while a changed nonce, an empty
  // signature or a malformed signature each give false.
  const std::string signature = core::sign_device_challenge(keys.private_key, "node_a", NONCE);
  EXPECT_TRUE(store_.verify_device_signature("node_a", NONCE, signature));
  EXPECT_TRUE(store_.verify_device_signature(" node_a", NONCE + " ", " " + signature + "\n"));
  EXPECT_FALSE(store_.verify_device_signature("node_a", NONCE + "x", signature));
  EXPECT_FALSE(store_.verify_device_signature("node_a", NONCE, ""));
  EXPECT_FALSE(store_.verify_device_signature("node_a", NONCE, "garbage"));
  EXPECT_FALSE(store_.verify_device_signature("", NONCE, signature));
  // The signed message is AUTH_CONTEXT_V3, the node and the nonce, joined by newlines. Signing it
  // directly makes only the 20 to 256 nonce bound decide each result.
  const std::string n19(19, 'n'), n20(20, 'n'), n256(256, 'n'), n257(257, 'n');
  for (const auto& [nonce, expected] : std::vector<std::pair<std::string, bool>>{
           {n19, false}, {n20, true}, {n256, true}, {n257, false}}) {
    // Sign the trimmed nonce directly so that only the registry's bound decides.
    const std::string sig = core::sign_ed25519(
        keys.private_key, std::string(core::AUTH_CONTEXT_V3) + "\nnode_a\n" + nonce);
    EXPECT_EQ(store_.verify_device_signature("node_a", nonce, sig), expected) << nonce.size();
  }

  // A device without a key has no signatures; a revoked one has none either.
  const auto other_keys = core::generate_device_keypair();
  // node_b enrolled without a key, so even a correctly formed signature fails for it. Revoking
  // node_a drops its signatures and its version to 0.
  enroll("node_b");
  EXPECT_FALSE(store_.verify_device_signature(
      "node_b", NONCE, core::sign_device_challenge(other_keys.private_key, "node_b", NONCE)));
  store_.revoke_device("node_a");
  EXPECT_FALSE(store_.verify_device_signature("node_a", NONCE, signature));
  EXPECT_EQ(store_.device_auth_version("node_a"), 0);
  EXPECT_EQ(store_.device_auth_version("node_unknown"), 0);
}

TEST_F(StoreTest, ConcurrentRegistrationOfDifferentKeysOneWins) {
  // All threads hold the same valid secret, but each offers a different key. One registration
  // commits, and the rest see the key already stored.
  const EnrollmentResult device = enroll("node_a");
  constexpr int THREADS = 4;
  std::vector<std::string> keys;
  for (int i = 0; i < THREADS; ++i) keys.push_back(core::generate_device_keypair().public_key);
  std::latch start(THREADS);
  std::atomic<int> wins{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&, i] {
      DeviceStore store = make_store();
      start.arrive_and_wait();
      try {
        store.register_device_public_key("node_a", device.device_secret, keys[i]);
        ++wins;
      } catch (const core::PermissionDenied& e) {
        if (std::string(e.what()).starts_with("device public key is already registered")) {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refused.load(), THREADS - 1);
}

// ---- Device administration and access policy ----

TEST_F(StoreTest, OperationAllowedFollowsModeAndRootAccess) {
  // Devices covering each mode, each root flag, two invalid stored modes and a revoked device that
  // still has root_access set.
  enroll("node_m");
  enroll("node_mr");
  store_.set_root_access("acct_owner", "node_mr", true);
  enroll("node_ro");
  store_.set_access_mode("acct_owner", "node_ro", "read_only");
  enroll("node_ror");
  store_.set_access_mode("acct_owner", "node_ror", "read_only");
  store_.set_root_access("acct_owner", "node_ror", true);
  enroll("node_d");
  store_.set_access_mode("acct_owner", "node_d", "disabled");
  enroll("node_odd");
  // Raw updates store modes that the setter would refuse. Below, 'weird' reads as disabled and an
  // empty mode reads as manage.
  sql("UPDATE devices SET access_mode = 'weird' WHERE node_id = 'node_odd'");
  enroll("node_empty");
  sql("UPDATE devices SET access_mode = '' WHERE node_id = 'node_empty'");
  enroll("node_rev");
  store_.set_root_access("acct_owner", "node_rev", true);
  store_.revoke_device("node_rev");

  // The privilege value is trimmed and lowercased before comparing with "root", so " ROOT\t"
  // counts. Empty or null privilege is not root.
  const Json root = {{"privilege", "root"}};
  const Json loud_root = {{"privilege", " ROOT\t"}};
  const Json user = {{"privilege", "user"}};
  const Json empty_privilege = {{"privilege", ""}};
  const Json null_privilege = {{"privilege", nullptr}};
  struct Case {
    const char* node;
    const char* method;
    Json params;
    bool expected;
  };
  // In manage mode any method is allowed unless root is asked for without root_access. In
  // read_only mode only the exact lowercase file_read, system_info and directory_list are allowed,
  // and root still needs the flag. Disabled, revoked and unknown devices are refused everything.
  const std::vector<Case> cases = {
      {"node_m", "exec", nullptr, true},
      {"node_m", "exec", user, true},
      {"node_m", "exec", root, false},
      {"node_m", "exec", loud_root, false},
      {"node_m", "exec", empty_privilege, true},
      {"node_m", "exec", null_privilege, true},
      {"node_m", "anything_new", Json::object(), true},
      {"node_mr", "exec", root, true},
      {"node_mr", "exec", loud_root, true},
      {"node_ro", "file_read", nullptr, true},
      {"node_ro", "system_info", nullptr, true},
      {"node_ro", "directory_list", nullptr, true},
      {"node_ro", "exec", nullptr, false},
      {"node_ro", "file_write", nullptr, false},
      {"node_ro", "File_Read", nullptr, false},
      {"node_ro", "file_read", root, false},
      {"node_ror", "file_read", root, true},
      {"node_ror", "exec", root, false},
      {"node_ror", "exec", user, false},
      {"node_d", "system_info", nullptr, false},
      {"node_odd", "system_info", nullptr, false},
      {"node_empty", "exec", nullptr, true},
      {"node_rev", "system_info", nullptr, false},
      {"node_unknown", "system_info", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_.operation_allowed(c.node, c.method, c.params), c.expected)
        << c.node << " " << c.method << " " << c.params.dump();
  }
  // A revoked device reads as disabled with no root access, whatever its stored columns hold.
  EXPECT_EQ(store_.access_mode("node_odd"), "disabled");
  EXPECT_EQ(store_.access_mode("node_empty"), "manage");
  EXPECT_EQ(store_.access_mode("node_rev"), "disabled");
  EXPECT_FALSE(store_.root_access("node_rev"));
  EXPECT_TRUE(store_.root_access("node_mr"));
}

TEST_F(StoreTest, PolicyChangesAreScopedToActiveDevicesOfTheAccount) {
  // Policy setters only reach active devices of the given account. node_b belongs to acct_other
  // and node_r is revoked, so both are out of reach for acct_owner.
  enroll("node_a");
  store_.enroll_device(
      {.node_id = "node_b", .enrollment_code = new_code({.account_id = "acct_other"})});
  enroll("node_r");
  store_.revoke_device("node_r");

  // set_access_mode trims account, node and mode, and lowercases the mode, so " Read_ONLY\t"
  // becomes read_only.
  EXPECT_EQ(store_.set_access_mode(" acct_owner ", " node_a ", " Read_ONLY\t").access_mode,
            "read_only");
  EXPECT_EQ(store_.set_root_access("acct_owner", "node_a", true).root_access, true);
  EXPECT_EQ(
      store_.set_assigned_user("acct_owner", "node_a", std::string(128, 'u')).assigned_user_id,
      std::string(128, 'u'));
  // An assigned user of up to 128 characters is stored; whitespace alone clears it to "".
  EXPECT_EQ(store_.set_assigned_user("acct_owner", "node_a", " ").assigned_user_id, "");
  // Group names here have no length limit (300 characters pass) and are trimmed. Omitting the
  // group clears it.
  EXPECT_EQ(store_.move_device_group(" acct_owner", "node_a", std::string(300, 'g')).group_id,
            std::string(300, 'g'));
  EXPECT_EQ(store_.move_device_group("acct_owner", "node_a", " g1 ").group_id, "g1");
  EXPECT_EQ(store_.move_device_group("acct_owner", "node_a").group_id, "");

  using Call = std::function<void()>;
  // Every call below must fail without changing any row, as the snapshot comparison at the end
  // checks.
  const char* not_in_account = "active node does not belong to this account";
  struct Case {
    const char* name;
    Call call;
    const char* lookup_message;  // nullptr: InvalidArgument with `invalid_message`
    const char* invalid_message;
  };
  // The argument is validated before lookup, so an unknown account still gets the mode error.
  // set_root_access only accepts a real boolean and matches the account untrimmed.
  // set_assigned_user matches the node untrimmed and reports "node not found". move_device_group
  // also matches the node untrimmed.
  const std::vector<Case> cases = {
      {"mode word", [&] { store_.set_access_mode("acct_owner", "node_a", "admin"); }, nullptr,
       "access_mode must be disabled, read_only, or manage"},
      {"mode before lookup", [&] { store_.set_access_mode("acct_none", "node_x", ""); }, nullptr,
       "access_mode must be disabled, read_only, or manage"},
      {"mode other account", [&] { store_.set_access_mode("acct_owner", "node_b", "manage"); },
       not_in_account, nullptr},
      {"mode revoked", [&] { store_.set_access_mode("acct_owner", "node_r", "manage"); },
       not_in_account, nullptr},
      {"root integer", [&] { store_.set_root_access("acct_owner", "node_a", 1); }, nullptr,
       "enabled must be boolean"},
      {"root text", [&] { store_.set_root_access("acct_owner", "node_a", "true"); }, nullptr,
       "enabled must be boolean"},
      {"root other account", [&] { store_.set_root_access("acct_owner", "node_b", false); },
       not_in_account, nullptr},
      {"root untrimmed", [&] { store_.set_root_access(" acct_owner", "node_a", false); },
       not_in_account, nullptr},
      {"user too long",
       [&] { store_.set_assigned_user("acct_owner", "node_a", std::string(129, 'u')); }, nullptr,
       "user_id is too long"},
      {"user other account", [&] { store_.set_assigned_user("acct_owner", "node_b", "u"); },
       "node not found", nullptr},
      {"user revoked", [&] { store_.set_assigned_user("acct_owner", "node_r", "u"); },
       "node not found", nullptr},
      {"user untrimmed node", [&] { store_.set_assigned_user("acct_owner", " node_a", "u"); },
       "node not found", nullptr},
      {"group other account", [&] { store_.move_device_group("acct_owner", "node_b", "g"); },
       not_in_account, nullptr},
      {"group untrimmed node", [&] { store_.move_device_group("acct_owner", "node_a ", "g"); },
       not_in_account, nullptr},
      {"group revoked", [&] { store_.move_device_group("acct_owner", "node_r", "g"); },
       not_in_account, nullptr},
  };
  const auto before = rows("SELECT * FROM devices ORDER BY node_id", 12);
  for (const auto& c : cases) {
    if (c.lookup_message) {
      EXPECT_EQ(message_of<core::LookupError>(c.call), c.lookup_message) << c.name;
    } else {
      EXPECT_EQ(message_of<core::InvalidArgument>(c.call), c.invalid_message) << c.name;
    }
  }
  // The full rows are unchanged, so no refused call wrote anything.
  EXPECT_EQ(rows("SELECT * FROM devices ORDER BY node_id", 12), before);
}

// ungroup_devices clears the group for every device of the account in that group, revoked ones
// included, and returns how many rows it matched.
TEST_F(StoreTest, UngroupCountsRevokedAndSparesOtherAccounts) {
  for (const char* node : {"node_1", "node_2", "node_3"}) {
    enroll(node);
    store_.move_device_group("acct_owner", node, "g");
  }
  enroll("node_nogroup");
  store_.revoke_device("node_3");
  store_.enroll_device({.node_id = "node_o",
                        .enrollment_code = new_code({.account_id = "acct_o", .group_id = "g"})});
  // node_1, node_2 and the revoked node_3 count (3). node_o shares the group name but not the
  // account, so it keeps "g".
  EXPECT_EQ(store_.ungroup_devices("acct_owner", "g"), 3);
  EXPECT_EQ(store_.get_device("node_3")->group_id, "");
  EXPECT_EQ(store_.get_device("node_o")->group_id, "g");
  // Ungrouping "" matches the four acct_owner devices that now have an empty group, and counts
  // them even though nothing changes.
  EXPECT_EQ(store_.ungroup_devices("acct_owner", ""), 4);
  EXPECT_EQ(store_.ungroup_devices("acct_owner", " g"), 0);
}

// Revocation is one-way and keeps its first time. Seen-marking ignores revoked and unknown nodes.
// Listing orders by creation time, then by node id.
TEST_F(StoreTest, RevokeMarkSeenAndReading) {
  enroll("node_b");
  set_time(T0 + 1);
  enroll("node_c");
  enroll("node_a");
  store_.enroll_device(
      {.node_id = "node_z", .enrollment_code = new_code({.account_id = "acct_z"})});
  set_time(T0 + 2);
  store_.mark_seen("node_a");
  EXPECT_EQ(store_.get_device("node_a")->last_seen_at, T0 + 2);

  EXPECT_TRUE(store_.revoke_device("node_a"));
  set_time(T0 + 3);
  // A second revoke returns false and leaves revoked_at at T0 + 2, even though the clock now reads
  // T0 + 3.
  EXPECT_FALSE(store_.revoke_device("node_a"));
  EXPECT_FALSE(store_.revoke_device("node_unknown"));
  store_.mark_seen("node_a");
  store_.mark_seen("node_unknown");
  const DeviceRecord revoked = *store_.get_device("node_a");
  // mark_seen on the revoked node did nothing, so last_seen_at still holds T0 + 2.
  EXPECT_EQ(revoked.revoked_at, T0 + 2);
  EXPECT_EQ(revoked.last_seen_at, T0 + 2);
  EXPECT_FALSE(store_.is_device_active("node_a"));
  EXPECT_TRUE(store_.is_device_active("node_b"));
  EXPECT_FALSE(store_.is_device_active("node_unknown"));
  // account_for_node returns "" for revoked and unknown nodes, the same as for a node with no
  // account.
  EXPECT_EQ(store_.account_for_node("node_a"), "");
  EXPECT_EQ(store_.account_for_node("node_z"), "acct_z");
  EXPECT_EQ(store_.account_for_node("node_unknown"), "");
  EXPECT_FALSE(store_.get_device("node_unknown"));

  auto ids = [](const std::vector<DeviceRecord>& records) {
    std::vector<std::string> result;
    for (const auto& record : records) result.push_back(record.node_id);
    return result;
  };
  // node_b was created at T0. node_a, node_c and node_z share T0 + 1 and sort by id. The revoked
  // node_a is still listed.
  EXPECT_EQ(ids(store_.list_devices()),
            (std::vector<std::string>{"node_b", "node_a", "node_c", "node_z"}));
  EXPECT_EQ(ids(store_.list_devices("acct_owner")),
            (std::vector<std::string>{"node_b", "node_a", "node_c"}));
  // An empty account filter matches no device, rather than listing them all.
  EXPECT_EQ(ids(store_.list_devices("")), std::vector<std::string>{});

  const Json json = revoked.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "created_at", "label", "account_id",
                                            "group_id", "assigned_user_id", "access_mode",
                                            "root_access", "revoked_at", "last_seen_at"}));
  // root_access is emitted as a JSON boolean, and revoked_at is a number, or null while active.
  EXPECT_TRUE(json["root_access"].is_boolean());
  EXPECT_EQ(json["revoked_at"], T0 + 2);
  EXPECT_TRUE(store_.get_device("node_b")->to_json()["revoked_at"].is_null());
}

}  // namespace
}  // namespace tessovar::server
