/*
 * Tests the agent HTTP API's enroll and register_key handlers against a real device store and
 * audit log that live in a fresh temporary directory. Each test builds a POST request through the
 * fixture and calls the handler directly. It then checks the status, the JSON body and the
 * JSON-lines audit file that audit_records reads back. Enrollment codes come from the store first,
 * and key registration needs the device secret returned by an earlier enroll, which
 * enrolled_secret provides. One test makes the audit file impossible to open and checks that
 * enrollment still answers and only a log message is emitted.
 */
#include "tessovar/server/http_api.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/env_fixtures.h"
#include "tessovar/core/device_keys.h"
#include "tessovar/core/logging.h"

namespace tessovar::server {
namespace {

using core::Json;
using testing::TempDir;

// One test sends this id with a leading space and expects it back without the space.
constexpr const char* NODE = "node_aa112233445566778899aabbccddeeff";

// Parses one JSON value per line; if the file does not exist, the stream fails, getline stops at
// once and the result is empty.
std::vector<Json> audit_records(const std::filesystem::path& path) {
  std::vector<Json> records;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) records.push_back(core::parse_json(line));
  return records;
}

class AgentHttpApiTest : public ::testing::Test {
 protected:
  // The loopback remote_address set here is what the enrollment test expects to find in the audit
  // record's details.
  HttpRequest request(const Json& body, std::map<std::string, std::string> headers = {}) const {
    HttpRequest result;
    result.method = "POST";
    result.body = core::to_json_text(body);
    result.headers = std::move(headers);
    result.remote_address = "127.0.0.1";
    return result;
  }
  // Enrolls NODE without a key and returns its secret.
  std::string enrolled_secret() {
    // The empty device_public_key enrolls the node without a key, leaving key registration to the
    // test that calls register_key.
    std::string code = store_.create_enrollment().enrollment_code;
    HttpResponse response = api_.enroll(request({{"node_id", NODE},
                                                 {"enrollment_code", code},
                                                 {"platform", "Linux"},
                                                 {"hostname", "h"},
                                                 {"device_public_key", ""}}));
    return response.body.at("device_secret");
  }

  // Members are built in declaration order, so the directory exists before store_ and audit_ open
  // files in it, and api_ is built last from both; destruction runs in reverse, so the directory
  // is removed last.
  TempDir dir_;
  DeviceStore store_{dir_ / "devices.sqlite3"};
  AuditLog audit_{dir_ / "audit.jsonl"};
  AgentHttpApi api_{store_, audit_};
};

TEST_F(AgentHttpApiTest, EnrollAnswersTheRegistryResult) {
  std::string code = store_.create_enrollment({.label = "lab", .group_id = "g1"}).enrollment_code;
  // The leading space in node_id checks that enroll trims it, and the non-ASCII hostname checks
  // that it reaches the audit details unchanged.
  HttpResponse response = api_.enroll(request({{"node_id", std::string(" ") + NODE},
                                               {"enrollment_code", code},
                                               {"platform", "Linux"},
                                               {"hostname", "h\u00f4te"},
                                               {"device_public_key", ""}}));
  EXPECT_EQ(response.status, 200);
  std::vector<std::string> keys;
  // The expected list is not sorted, so this comparison fixes the order in which the handler puts
  // fields into the response.
  for (const auto& item : response.body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"node_id", "device_secret", "label", "account_id", "group_id",
                                      "assigned_user_id", "device_auth_version"}));
  EXPECT_EQ(response.body["node_id"], NODE);
  EXPECT_EQ(response.body["group_id"], "g1");

  auto records = audit_records(audit_.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["phase"], "result");
  EXPECT_EQ(records[0]["principal"]["subject"], NODE);
  EXPECT_EQ(records[0]["details"]["hostname"], "h\u00f4te");
  EXPECT_EQ(records[0]["details"]["remote_address"], "127.0.0.1");
  EXPECT_EQ(records[0]["details"]["public_key_given"], false);
  // Only the length of operation_id is checked, because its value differs on every run.
  EXPECT_EQ(records[0]["operation_id"].get<std::string>().size(), 27u);
}

// Every rejected request still writes an audit record with ok false, so the record count must
// equal the case count.
TEST_F(AgentHttpApiTest, BadRequestsAndRefusals) {
  std::string code = store_.create_enrollment().enrollment_code;
  struct Case {
    std::string body;
    int status;
    const char* detail;
  };
  // The order of the cases matters: the first fails JSON parsing and is recorded as a ValueError,
  // and the last passes validation but is refused with a PermissionError.
  const Case cases[] = {
      {"not json", 400, "request body must be a JSON object"},
      {"[1]", 400, "request body must be a JSON object"},
      {"{\"node_id\":5,\"enrollment_code\":\"x\"}", 400, "node_id must be a string"},
      {"{\"node_id\":\"n\",\"enrollment_code\":[\"" + code + "\"]}", 400,
       "enrollment_code must be a string"},
      {"{\"node_id\":\"\",\"enrollment_code\":\"" + code + "\"}", 400,
       "node_id is required and must be at most 128 characters"},
      {"{\"node_id\":\"n\"}", 400, "secret must be a non-empty string"},
      {"{\"node_id\":\"n\",\"enrollment_code\":\"enr_nope\"}", 403, "invalid enrollment code"},
  };
  for (const Case& c : cases) {
    // These requests carry no headers or remote address, so only the body drives the outcome.
    HttpRequest req;
    req.method = "POST";
    req.body = c.body;
    HttpResponse response = api_.enroll(req);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(response.body, (Json{{"detail", c.detail}})) << c.body;
  }
  auto records = audit_records(audit_.path());
  ASSERT_EQ(records.size(), std::size(cases));
  for (const Json& record : records) EXPECT_EQ(record["ok"], false);
  EXPECT_EQ(records[0]["error_type"], "ValueError");
  EXPECT_EQ(records.back()["error_type"], "PermissionError");
}

TEST_F(AgentHttpApiTest, KeyRegistrationTakesTheBearerSecret) {
  std::string secret = enrolled_secret();
  std::string key = core::generate_device_keypair().public_key;
  Json body = {{"node_id", NODE}, {"device_public_key", key}};
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    const char* detail;
  };
  // A missing header and a non-Bearer scheme both count as no credential, while a wrong secret
  // counts as an invalid one; the last case accepts a lower-case scheme with an extra space and
  // trailing whitespace around the secret.
  const Case cases[] = {
      {{}, 403, "device credential is required"},
      {{{"authorization", "Basic " + secret}}, 403, "device credential is required"},
      {{{"authorization", "Bearer " + secret + "x"}}, 403, "invalid device credential"},
      {{{"authorization", "Bearer " + secret}, {"x-tessovar-node-id", "node_other"}},
       400,
       "X-Tessovar-Node-ID does not match node_id"},
      {{{"authorization", "bearer  " + secret + " "}, {"x-tessovar-node-id", NODE}}, 200, nullptr},
  };
  for (const Case& c : cases) {
    HttpResponse response = api_.register_key(request(body, c.headers));
    EXPECT_EQ(response.status, c.status);
    if (c.detail) {
      EXPECT_EQ(response.body, (Json{{"detail", c.detail}}));
    }
  }
  // Only the final case succeeds, so the last audit record must be its success.
  EXPECT_EQ(store_.device_auth_version(NODE), 3);
  auto records = audit_records(audit_.path());
  EXPECT_EQ(records.back()["tool"], "agent.register_key");
  EXPECT_EQ(records.back()["ok"], true);
}

TEST_F(AgentHttpApiTest, AnAuditFailureDoesNotChangeTheAnswer) {
  std::vector<std::string> logged;
  // The sink collects every log message emitted while it is in scope, so the test can see the
  // failure that the response does not show.
  core::ScopedLogSink sink(
      [&](const core::LogRecord& record) { logged.emplace_back(record.message); });
  std::filesystem::create_directory(audit_.path());  // the audit file cannot be opened
  std::string secret = enrolled_secret();
  EXPECT_EQ(secret.rfind("dev_", 0), 0u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], BEST_EFFORT_FAILURE_MESSAGE);
}

}  // namespace
}  // namespace tessovar::server
