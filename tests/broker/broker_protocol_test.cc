/*
 * Checks the broker protocol helpers by what they return or raise: reading the hex auth key file,
 * validating a request map, building a client request message, turning a response map into a
 * result or a typed error, and making request ids. The failure cases are tables. failure_of runs
 * each call and reduces any core::Error to its kind name and message, and expect_failure compares
 * both, labelled with the row. The tests fix the exact error text and which check fires first, so
 * changing a message or reordering checks will fail them.
 */
#include "tessovar/broker/broker_protocol.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>
#include <string>

#include "broker_test_util.h"
#include "tessovar/core/errors.h"

namespace tessovar::broker {
namespace {

using core::Json;
using testing::TempDir;
using testing::write_file;

// Which error a case expects: its kind name and message.
struct Expected {
  // Held as a view, so it points at the literal in a case table or at the text core::Error::kind
  // returns; it is not a copy.
  std::string_view kind;
  std::string message;
};

// A call that returns normally yields kind "none" with an empty message, so a failure that does
// not happen shows as a kind mismatch rather than passing. Exceptions outside core::Error are not
// caught here and reach gtest directly.
template <typename Fn>
Expected failure_of(Fn&& fn) {
  try {
    fn();
  } catch (const core::Error& e) {
    return {e.kind(), e.what()};
  }
  return {"none", ""};
}

// Kind and message are checked separately, so a right kind with wrong text is still reported,
// tagged with the row's label.
void expect_failure(const Expected& got, const Expected& want, const std::string& label) {
  EXPECT_EQ(got.kind, want.kind) << label;
  EXPECT_EQ(got.message, want.message) << label;
}

// Leading and trailing whitespace, including CR LF and a tab, is trimmed before decoding, and both
// digit cases are accepted. The 32 hex digits become 16 key bytes at two digits per byte: "01"
// gives byte 0x01 and "EF" gives byte 0xEF.
TEST(BrokerAuthKey, ReadsTrimmedHexadecimalText) {
  TempDir dir;
  const std::string path = dir.file("broker.key");
  write_file(path, "  \n0123456789ABCDEF0123456789abcdef\r\n\t");
  EXPECT_EQ(load_broker_authkey(path, BrokerPlatform::kWindows),
            std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x01\x23\x45\x67\x89\xAB\xCD\xEF", 16));
}

TEST(BrokerAuthKey, RefusesShortOddOrForeignContent) {
  TempDir dir;
  const std::string path = dir.file("broker.key");
  struct Case {
    std::string content;
    BrokerPlatform platform;
    Expected want;
  };
  // Length is judged after trimming: empty, whitespace only and 31 characters are all too short.
  // Then 33 characters pass the length check but are reported as not hexadecimal, as are a 'g' and
  // an inner space. A non-ASCII byte gets its own message. The platform only changes the message
  // prefix, Windows or macOS.
  const Case cases[] = {
      {"",
       BrokerPlatform::kWindows,
       {"ValueError", "Windows privileged broker auth key is missing or too short"}},
      {"   \n",
       BrokerPlatform::kMacOS,
       {"ValueError", "macOS privileged broker auth key is missing or too short"}},
      {std::string(31, 'a'),
       BrokerPlatform::kWindows,
       {"ValueError", "Windows privileged broker auth key is missing or too short"}},
      {std::string(33, 'a'),
       BrokerPlatform::kWindows,
       {"ValueError", "Windows privileged broker auth key must be hexadecimal"}},
      {std::string(31, 'a') + "g",
       BrokerPlatform::kMacOS,
       {"ValueError", "macOS privileged broker auth key must be hexadecimal"}},
      {std::string(16, 'a') + " " + std::string(16, 'a'),
       BrokerPlatform::kMacOS,
       {"ValueError", "macOS privileged broker auth key must be hexadecimal"}},
      {std::string(32, 'a') + "\xC3\xA9",
       BrokerPlatform::kWindows,
       {"ValueError", "Windows privileged broker auth key file is not ASCII text"}},
  };
  for (const Case& c : cases) {
    write_file(path, c.content);
    expect_failure(failure_of([&] { load_broker_authkey(path, c.platform); }), c.want,
                   "content: " + c.content);
  }
}

// A missing file is not turned into a ValueError. It surfaces as core::NotFound carrying ENOENT,
// with the message in the "[Errno 2] ...: 'path'" form. Passing a directory raises
// core::IsADirectory.
TEST(BrokerAuthKey, MissingFileIsTheOperatingSystemError) {
  TempDir dir;
  const std::string path = dir.file("absent.key");
  try {
    load_broker_authkey(path, BrokerPlatform::kWindows);
    FAIL();
  } catch (const core::NotFound& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + path + "'");
  }
  EXPECT_THROW(load_broker_authkey(dir.path().string(), BrokerPlatform::kWindows),
               core::IsADirectory);
}

// The checks run in a fixed order and the first failure is the one raised: object shape, then
// protocol, then method, then params, then privilege. The "protocol 2" row also has a disallowed
// method and numeric params, yet only the protocol error appears. A protocol that is absent, null,
// empty text or a whole number other than 1 is unsupported. Non-numeric text, a fraction or a
// boolean is "not a whole number" instead. Methods match case-sensitively. A privilege that is
// user, missing or null is refused.
TEST(BrokerRequestValidation, FirstFailingCheckDecides) {
  const Json root = {{"privilege", "root"}};
  struct Case {
    const char* label;
    Json message;
    Expected want;
  };
  const Case cases[] = {
      {"not a map",
       Json::array(),
       {"ValueError", "macOS privileged broker request must be an object"}},
      {"protocol missing",
       {{"method", "exec"}, {"params", root}},
       {"ValueError", "unsupported macOS privileged broker protocol"}},
      {"protocol null",
       {{"protocol", nullptr}, {"method", "exec"}, {"params", root}},
       {"ValueError", "unsupported macOS privileged broker protocol"}},
      {"protocol empty text",
       {{"protocol", ""}, {"method", "exec"}, {"params", root}},
       {"ValueError", "unsupported macOS privileged broker protocol"}},
      {"protocol 2",
       {{"protocol", 2}, {"method", "system_info"}, {"params", 5}},
       {"ValueError", "unsupported macOS privileged broker protocol"}},
      {"protocol -1 text",
       {{"protocol", "-1"}, {"method", "exec"}, {"params", root}},
       {"ValueError", "unsupported macOS privileged broker protocol"}},
      {"protocol words",
       {{"protocol", "one"}, {"method", "exec"}, {"params", root}},
       {"ValueError", "macOS privileged broker protocol must be a whole number"}},
      {"protocol fraction",
       {{"protocol", 1.5}, {"method", "exec"}, {"params", root}},
       {"ValueError", "macOS privileged broker protocol must be a whole number"}},
      {"protocol boolean",
       {{"protocol", true}, {"method", "exec"}, {"params", root}},
       {"ValueError", "macOS privileged broker protocol must be a whole number"}},
      {"system_info",
       {{"protocol", 1}, {"method", "system_info"}, {"params", 5}},
       {"PermissionError", "macOS privileged broker method is not allowed"}},
      {"method case",
       {{"protocol", 1}, {"method", "Exec"}, {"params", root}},
       {"PermissionError", "macOS privileged broker method is not allowed"}},
      {"method missing",
       {{"protocol", 1}, {"params", root}},
       {"PermissionError", "macOS privileged broker method is not allowed"}},
      {"params missing",
       {{"protocol", 1}, {"method", "exec"}},
       {"ValueError", "macOS privileged broker params must be an object"}},
      {"params list",
       {{"protocol", 1}, {"method", "exec"}, {"params", Json::array()}},
       {"ValueError", "macOS privileged broker params must be an object"}},
      {"privilege user",
       {{"protocol", 1}, {"method", "exec"}, {"params", {{"privilege", "user"}}}},
       {"PermissionError",
        "macOS privileged broker accepts only explicit privilege=root requests"}},
      {"privilege missing",
       {{"protocol", 1}, {"method", "exec"}, {"params", Json::object()}},
       {"PermissionError",
        "macOS privileged broker accepts only explicit privilege=root requests"}},
      {"privilege null",
       {{"protocol", 1}, {"method", "exec"}, {"params", {{"privilege", nullptr}}}},
       {"PermissionError",
        "macOS privileged broker accepts only explicit privilege=root requests"}},
  };
  for (const Case& c : cases) {
    expect_failure(failure_of([&] { validate_broker_request(c.message, BrokerPlatform::kMacOS); }),
                   c.want, c.label);
  }
}

TEST(BrokerRequestValidation, AcceptsEveryAllowedMethodAndLeavesPrivilegeAlone) {
  const Json params = {{"privilege", " ROOT "}, {"path", "/etc/hosts"}};
  for (const Json& protocol : {Json(1), Json("1"), Json(" 01 "), Json(1.0), Json(1u)}) {
    for (std::string_view method : ALLOWED_METHODS) {
      const Json message = {
          {"protocol", protocol}, {"method", "  " + std::string(method) + " "}, {"params", params}};
      const BrokerRequest request = validate_broker_request(message, BrokerPlatform::kWindows);
      EXPECT_EQ(request.method, method);
      EXPECT_EQ(request.params, params);
    }
  }
}

// The method is trimmed and protocol is set to 1. A method outside the allowed set raises
// core::PermissionDenied instead.
TEST(BrokerRequestValidation, ClientMessageCarriesTheTrimmedMethod) {
  const Json params = {{"argv", {"id"}}, {"privilege", "root"}};
  EXPECT_EQ(broker_request_message(" exec ", params, BrokerPlatform::kWindows),
            (Json{{"protocol", 1}, {"method", "exec"}, {"params", params}}));
  EXPECT_THROW(
      broker_request_message("system_info", {{"privilege", "root"}}, BrokerPlatform::kWindows),
      core::PermissionDenied);
}

// A success needs a response object with ok exactly true (1 does not count) and an object result;
// otherwise the generic "request failed" OSError is raised. With ok false, the error type picks
// the kind. PermissionError and ValueError keep theirs, TypeError becomes ValueError, and
// ProtocolError, OSError or an unknown type become OSError. An empty message, or an error that is
// not an object, falls back to the generic text. Long messages are cut to 2000 characters.
TEST(BrokerResponseTranslation, ResultOrTypedFailure) {
  const std::string long_message(5000, 'm');
  struct Case {
    const char* label;
    Json response;
    Expected want;
  };
  const Case cases[] = {
      {"not a map", "ok", {"OSError", "Windows privileged broker returned invalid data"}},
      {"ok without result",
       {{"ok", true}},
       {"OSError", "Windows privileged broker request failed"}},
      {"ok with list result",
       {{"ok", true}, {"result", Json::array()}},
       {"OSError", "Windows privileged broker request failed"}},
      {"ok is 1",
       {{"ok", 1}, {"result", Json::object()}},
       {"OSError", "Windows privileged broker request failed"}},
      {"PermissionError",
       {{"ok", false}, {"error", {{"type", "PermissionError"}, {"message", "no"}}}},
       {"PermissionError", "no"}},
      {"ValueError",
       {{"ok", false}, {"error", {{"type", "ValueError"}, {"message", "bad"}}}},
       {"ValueError", "bad"}},
      {"TypeError",
       {{"ok", false}, {"error", {{"type", "TypeError"}, {"message", "bad"}}}},
       {"ValueError", "bad"}},
      {"ProtocolError",
       {{"ok", false}, {"error", {{"type", "ProtocolError"}, {"message", "p"}}}},
       {"OSError", "p"}},
      {"OSError",
       {{"ok", false}, {"error", {{"type", "OSError"}, {"message", "os"}}}},
       {"OSError", "os"}},
      {"unknown type",
       {{"ok", false}, {"error", {{"type", "Weird"}, {"message", "w"}}}},
       {"OSError", "w"}},
      {"empty message",
       {{"ok", false}, {"error", {{"type", "ValueError"}, {"message", ""}}}},
       {"ValueError", "Windows privileged broker request failed"}},
      {"error not a map",
       {{"ok", false}, {"error", "boom"}},
       {"OSError", "Windows privileged broker request failed"}},
      {"long message",
       {{"ok", false}, {"error", {{"type", "OSError"}, {"message", long_message}}}},
       {"OSError", long_message.substr(0, 2000)}},
  };
  for (const Case& c : cases) {
    expect_failure(
        failure_of([&] { result_from_broker_response(c.response, BrokerPlatform::kWindows); }),
        c.want, c.label);
  }
  // A well-formed success returns its result object as it is.
  const Json result = {{"exit_code", 0}, {"privilege", "root"}};
  EXPECT_EQ(
      result_from_broker_response({{"ok", true}, {"result", result}}, BrokerPlatform::kWindows),
      result);
}

// Each é is two bytes, so 2500 of them are 5000 bytes. The expected text is the first 4000 bytes,
// which is 2000 characters, so the limit counts characters. With no error type given, the kind is
// OSError.
TEST(BrokerResponseTranslation, MessagesAreCutByCharactersNotBytes) {
  std::string message;
  for (int i = 0; i < 2500; ++i) message += "\xC3\xA9";  // é
  try {
    result_from_broker_response({{"ok", false}, {"error", {{"message", message}}}},
                                BrokerPlatform::kMacOS);
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(std::string(e.what()), message.substr(0, 4000));
  }
}

// Each id must be exactly 32 lower-case hex digits, and 100 calls must give 100 distinct ids,
// which the set's size confirms.
TEST(BrokerRequestId, IsFreshLowerCaseHex) {
  const std::regex shape("^[0-9a-f]{32}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_request_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tessovar::broker
