/*
 * Tests the tessovar-server command line by calling run_server_cli in the test process, with
 * string streams taking the place of stdout and stderr. The tests then parse the JSON it prints
 * and the audit file it writes in the data directory. run adds the program name as argv[0], and
 * run_here also points --data-dir at the test's temporary directory. enroll seeds the registry by
 * opening the same database file directly, so the commands see devices they did not create. Every
 * failure is expected as status 1 with one "tessovar-server: " line on stderr.
 */
#include "tessovar/server/server_cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/env_fixtures.h"
#include "tessovar/core/json.h"
#include "tessovar/server/device_store.h"

namespace tessovar::server {
namespace {

using core::Json;
using testing::TempDir;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// The program name is inserted before any pointers are taken, because the insert can reallocate;
// the c_str pointers then stay valid while args lives, which covers the whole call.
CliRun run(std::vector<std::string> args) {
  args.insert(args.begin(), "tessovar-server");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  int status = run_server_cli(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

// One JSON value per line; a missing file yields an empty vector.
std::vector<Json> audit_records(const std::filesystem::path& path) {
  std::vector<Json> records;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) records.push_back(core::parse_json(line));
  return records;
}

class ServerCliTest : public ::testing::Test {
 protected:
  // Runs a command on the test's data directory.
  CliRun run_here(std::vector<std::string> args) const {
    // The option goes after the command and its arguments, so every run_here test depends on the
    // parser accepting it in that position.
    args.push_back("--data-dir");
    args.push_back(dir_.path().string());
    return run(std::move(args));
  }
  // Enrolls a node directly in the registry of the data directory.
  void enroll(const std::string& node_id, const std::string& account = "acct_owner") const {
    // This store is separate from the CLI's and is destroyed when the function returns, before the
    // next command opens the same file.
    DeviceStore store(dir_ / "devices.sqlite3");
    CreateEnrollmentArgs args;
    args.account_id = account;
    // The code is used at once; acct_owner is the account the ownership checks in the tests pass
    // with --account.
    store.enroll_device(
        {.node_id = node_id, .enrollment_code = store.create_enrollment(args).enrollment_code});
  }

  TempDir dir_;
};

TEST_F(ServerCliTest, EnrollmentCodePrintsTheRecordAndAuditsWithoutTheCode) {
  // The padded account value checks trimming, both in the printed record and in the audit details.
  CliRun result = run_here({"enrollment-code", "--ttl", "120", "--label", "desk", "--account",
                            " acct_1 ", "--group", "g", "--user", "u"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  Json record = core::parse_json(result.out);
  EXPECT_EQ(record["ttl_seconds"], 120);
  EXPECT_EQ(record["account_id"], "acct_1");
  EXPECT_EQ(record["label"], "desk");
  std::string code = record["enrollment_code"];
  EXPECT_EQ(code.rfind("enr_", 0), 0u);

  auto records = audit_records(dir_ / "audit.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["tool"], "registry.enrollment_code");
  EXPECT_EQ(records[0]["details"]["account_id"], "acct_1");
  // Searches the raw audit text rather than the parsed fields, so the enrollment code must appear
  // nowhere in the file, including under field names the test does not check.
  std::ifstream audit(dir_ / "audit.jsonl");
  std::string text((std::istreambuf_iterator<char>(audit)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(code), std::string::npos);
}

TEST_F(ServerCliTest, DevicesRevokeAndPolicy) {
  enroll("node_a");
  enroll("node_b", "acct_2");
  // Devices are listed with node_a first, and --account narrows the list to that account's
  // devices.
  Json all = core::parse_json(run_here({"devices"}).out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["node_id"], "node_a");
  Json filtered = core::parse_json(run_here({"devices", "--account", "acct_2"}).out);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0]["node_id"], "node_b");

  Json mode = core::parse_json(
      run_here({"access-mode", "node_a", " Read_Only ", "--account", "acct_owner"}).out);
  EXPECT_EQ(mode["access_mode"], "read_only");
  Json root =
      core::parse_json(run_here({"root-access", "node_a", "on", "--account", "acct_owner"}).out);
  EXPECT_EQ(root["root_access"], true);

  // Output is compact JSON ending in one newline; revoking a node that is already revoked succeeds
  // but reports revoked false.
  EXPECT_EQ(run_here({"revoke", "node_a"}).out, "{\"node_id\":\"node_a\",\"revoked\":true}\n");
  EXPECT_EQ(run_here({"revoke", "node_a"}).out, "{\"node_id\":\"node_a\",\"revoked\":false}\n");

  auto records = audit_records(dir_ / "audit.jsonl");
  // With access_mode as the first record, neither the helper's direct enrollments nor the two
  // listings were audited, leaving four records from access-mode, root-access and both revokes.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["tool"], "registry.access_mode");
  EXPECT_EQ(records[1]["details"]["root_access"], true);
  EXPECT_EQ(records[2]["node_id"], "node_a");
}

TEST_F(ServerCliTest, ErrorsAreOneLineAndStatusOne) {
  enroll("node_a");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // A TTL too large for an integer is reported as out of range, not as a parse error, and
  // whitespace-only account ids are rejected; the serve cases fail on their options before any
  // listening starts.
  const Case cases[] = {
      {{"enrollment-code", "--ttl", "59"}, "ttl_seconds must be between 60 and 86400"},
      {{"enrollment-code", "--ttl", "1.5"}, "ttl_seconds must be an integer"},
      {{"enrollment-code", "--ttl", "99999999999999999999"},
       "ttl_seconds must be between 60 and 86400"},
      {{"enrollment-code", "--account", " "},
       "valid account_id, group_id and assigned_user_id are required"},
      {{"access-mode", "node_a", "admin", "--account", "acct_owner"},
       "access_mode must be disabled, read_only, or manage"},
      {{"access-mode", "node_a", "manage", "--account", "acct_other"},
       "active node does not belong to this account"},
      {{"root-access", "node_a", "maybe", "--account", "acct_owner"},
       "root access must be on or off"},
      {{"serve", "--listen", "0.0.0.0:0", "--insecure-http"},
       "insecure HTTP is allowed only on a loopback address"},
      {{"serve", "--listen", "127.0.0.1:0"},
       "--cert and --key are required unless --insecure-http is given"},
      {{"serve", "--listen", "127.0.0.1"}, "listen address must be HOST:PORT"},
  };
  for (const Case& c : cases) {
    CliRun result = run_here(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("tessovar-server: ") + c.message + "\n");
  }
  // These calls use run without --data-dir, and only the message prefix and the single line are
  // checked, since the wording varies by case.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"revoke"}, {"access-mode", "node_a", "manage"}}) {
    CliRun result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("tessovar-server: ", 0), 0u);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  }
}

// The environment value has surrounding spaces to check trimming; the device and audit path
// variables are unset so they cannot override the directory, and ScopedEnv restores all three when
// the test ends.
TEST_F(ServerCliTest, EnvironmentChoosesTheDataDirectoryWithoutTheOption) {
  testing::ScopedEnv env;
  env.set("TESSOVAR_DATA_DIR", " " + dir_.path().string() + " ")
      .set("TESSOVAR_DEVICE_DB", std::nullopt)
      .set("TESSOVAR_AUDIT_PATH", std::nullopt);
  // The helper writes into dir_ directly, so the following run without --data-dir finds this node
  // only through TESSOVAR_DATA_DIR.
  enroll("node_env");
  CliRun result = run({"devices"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(core::parse_json(result.out)[0]["node_id"], "node_env");
  EXPECT_EQ(run({"--help"}).status, 0);
}

}  // namespace
}  // namespace tessovar::server
