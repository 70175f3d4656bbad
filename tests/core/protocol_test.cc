/*
 * Checks the wire protocol. The builders hello_message, heartbeat_message, request_message and
 * response_message trim, check and order their fields. decode_message parses text, checks it and
 * rebuilds it from known fields, and validate_message does the same checking and rebuilding on a
 * Json value. encode_message validates before it writes compact UTF-8 text. Most refusals are a
 * ProtocolError with a fixed message, which protocol_error turns into text so cases can be listed
 * as data, and the cases also fix the order in which faults are checked. A bad intent is the
 * exception and raises InvalidArgument.
 */
#include "tessovar/core/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tessovar/core/errors.h"

namespace tessovar::core {
namespace {

// Counts are in units, not bytes: repeat of the two-byte ü 200 times gives 200 characters but 400
// bytes.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// The message of the ProtocolError that `call` raises; fails the test on anything else.
std::string protocol_error(const std::function<void()>& call) {
  // Any other exception comes back marked as unexpected, and a call that does not throw returns
  // "no error". Either way a failed comparison shows a readable message.
  try {
    call();
  } catch (const ProtocolError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("unexpected error: ") + e.what();
  }
  return "no error";
}

// Starts from a hello whose required fields are all filled in, with exec as its only capability,
// and lets the caller change it before it is validated.
Json hello_with(std::function<void(Json&)> change) {
  Json hello = {{"protocol", 1},           {"type", "hello"},
                {"node_id", "node_1"},     {"agent_version", "0.2.2"},
                {"platform", "Linux"},     {"hostname", "h"},
                {"capabilities", {"exec"}}};
  change(hello);
  return hello;
}

// Inputs are trimmed, capabilities are deduplicated after trimming and then sorted, and
// runtime_privilege is lower-cased. A root privilege on Linux gives both modes.
TEST(HelloMessage, BuildsTrimmedSortedMessageInFieldOrder) {
  const Json hello = hello_message(" node_1 ", "0.2.2", " Linux ", "host\u00e9",
                                   Json::array({"system_info", " exec", "exec ", "directory_list"}),
                                   "  alice  ", " ROOT ");
  EXPECT_EQ(encode_message(hello),
            R"({"protocol":1,"type":"hello","node_id":"node_1","agent_version":"0.2.2",)"
            R"("platform":"Linux","hostname":"host)"
            "\u00e9"
            R"(","capabilities":["directory_list","exec","system_info"],"runtime_user":"alice",)"
            R"("runtime_privilege":"root","privilege_modes":["root","user"]})");
  // The derived modes are ["user", "root"]; encoding rebuilds the hello from its fields, and
  // modes that are given come out sorted.
  EXPECT_EQ(hello["privilege_modes"], Json({"user", "root"}));
}

// When no modes are given, Windows with administrator gives root only, with the platform name
// matched after trimming and ignoring case. Linux with root gives user and root, and every other
// case gives user. Given modes override this: they are trimmed, lower-cased, cleared of null and
// empty entries, deduplicated and sorted.
TEST(HelloMessage, PrivilegeModesFollowPlatformAndPrivilegeOrAreSortedWhenGiven) {
  struct Case {
    const char* platform;
    Json runtime_privilege;
    Json privilege_modes;
    Json expected;
  };
  const Case cases[] = {
      {"Linux", "user", nullptr, {"user"}},
      {"Linux", "root", nullptr, {"user", "root"}},
      {"Darwin", "unknown", nullptr, {"user"}},
      {"Windows", "administrator", nullptr, {"root"}},
      {" WINDOWS ", "Administrator", nullptr, {"root"}},
      {"Windows", "user", nullptr, {"user"}},
      {"Linux", "administrator", nullptr, {"user"}},
      {"Linux", "", nullptr, {"user"}},
      {"Linux", nullptr, nullptr, {"user"}},
      {"Linux", "user", {"user", "root"}, {"root", "user"}},
      {"Linux", "user", {" ROOT ", nullptr, "", "root"}, {"root"}},
      {"Windows", "administrator", {"User"}, {"user"}},
  };
  for (const auto& c : cases) {
    const Json hello = hello_message("n", "v", c.platform, "h", {"exec"}, "", c.runtime_privilege,
                                     c.privilege_modes);
    EXPECT_EQ(hello["privilege_modes"], c.expected) << c.platform << " " << c.runtime_privilege;
  }
}

// A runtime_user longer than 128 characters is cut to 128, counted in characters so no two-byte ü
// is split. A null runtime_user becomes empty, and an empty privilege becomes unknown.
TEST(HelloMessage, RuntimeUserIsCutNeverRefused) {
  const Json hello = hello_message("n", "v", "Linux", "h", {"exec"}, repeat("\u00fc", 200));
  EXPECT_EQ(hello["runtime_user"], repeat("\u00fc", 128));
  EXPECT_EQ(hello_message("n", "v", "Linux", "h", {"exec"}, nullptr)["runtime_user"], "");
  EXPECT_EQ(hello_message("n", "v", "Linux", "h", {"exec"}, "")["runtime_privilege"], "unknown");
}

// Capabilities are checked first, then runtime_privilege and privilege_modes, then node_id,
// agent_version, platform and hostname. The first case shows an empty capability list wins over
// four empty strings.
TEST(HelloMessage, RefusesFaultsInCheckOrder) {
  struct Case {
    std::function<Json()> build;
    std::string message;
  };
  const Json caps = {"exec"};
  // An empty modes array, or one holding only null and blank entries, is refused, whereas null
  // modes take the defaults. A blank runtime_privilege is refused, though an empty one becomes
  // unknown.
  const Case cases[] = {
      {[] { return hello_message("", "", "", "", Json::array()); },
       "at least one capability is required"},
      {[] { return hello_message("n", "v", "p", "h", {" "}); },
       "capability must be a non-empty string"},
      {[] { return hello_message("n", "v", "p", "h", {5}); },
       "capability must be a non-empty string"},
      {[] { return hello_message("n", "v", "p", "h", {repeat("c", 101)}); },
       "capability is too long"},
      {[&] { return hello_message("", "v", "p", "h", caps, "", "admin"); },
       "runtime_privilege must be root, administrator, user, or unknown"},
      {[&] { return hello_message("", "v", "p", "h", caps, "", " ", {"user"}); },
       "runtime_privilege must be root, administrator, user, or unknown"},
      {[&] { return hello_message("", "v", "p", "h", caps, "", "user", Json::array()); },
       "privilege_modes must contain only user/root"},
      {[&] {
         return hello_message("", "v", "p", "h", caps, "", "user", {nullptr, " "});
       },
       "privilege_modes must contain only user/root"},
      {[&] {
         return hello_message("", "v", "p", "h", caps, "", "user", {"user", "admin"});
       },
       "privilege_modes must contain only user/root"},
      {[&] { return hello_message(" ", "v", "p", "h", caps); },
       "node_id must be a non-empty string"},
      {[&] { return hello_message(7, "v", "p", "h", caps); }, "node_id must be a non-empty string"},
      {[&] { return hello_message(repeat("n", 129), "", "p", "h", caps); }, "node_id is too long"},
      {[&] { return hello_message("n", "", "p", "h", caps); },
       "agent_version must be a non-empty string"},
      {[&] { return hello_message("n", repeat("v", 65), "p", "h", caps); },
       "agent_version is too long"},
      {[&] { return hello_message("n", "v", nullptr, "h", caps); },
       "platform must be a non-empty string"},
      {[&] { return hello_message("n", "v", repeat("p", 65), "h", caps); }, "platform is too long"},
      {[&] { return hello_message("n", "v", "p", "", caps); },
       "hostname must be a non-empty string"},
      {[&] { return hello_message("n", "v", "p", repeat("h", 256), caps); },
       "hostname is too long"},
  };
  // Each refused length is one past its limit: node_id 128, agent_version 64, platform 64,
  // hostname 255 and capability 100.
  for (const auto& c : cases) EXPECT_EQ(protocol_error([&] { c.build(); }), c.message);
  // Bounds are inclusive and counted in characters.
  EXPECT_NO_THROW(hello_message(repeat("\u00e9", 128), repeat("v", 64), repeat("p", 64),
                                repeat("h", 255), {repeat("c", 100)}));
}

// node_id is trimmed of tabs as well as spaces, and a null node_id is refused.
TEST(HeartbeatMessage, HoldsTheTrimmedNodeId) {
  EXPECT_EQ(encode_message(heartbeat_message(" node_1\t")),
            R"({"protocol":1,"type":"heartbeat","node_id":"node_1"})");
  EXPECT_EQ(protocol_error([] { heartbeat_message(nullptr); }),
            "node_id must be a non-empty string");
}

// params defaults to an empty object and keeps its member order. A string intent becomes an object
// holding the schema and a summary, and an intent holding nothing but the schema is left out
// entirely.
TEST(RequestMessage, DefaultsParamsAndStoresOnlyNonEmptyIntent) {
  EXPECT_EQ(encode_message(request_message(" r1 ", " exec ")),
            R"({"protocol":1,"type":"request","request_id":"r1","method":"exec","params":{}})");
  EXPECT_EQ(
      encode_message(request_message("r1", "exec", {{"b", 1}, {"a", 2}}, "check disk")),
      R"({"protocol":1,"type":"request","request_id":"r1","method":"exec",)"
      R"("params":{"b":1,"a":2},"intent":{"schema":"tessovar.intent.v1","summary":"check disk"}})");
  EXPECT_FALSE(request_message("r1", "exec", nullptr, {{"schema", "tessovar.intent.v1"}})
                   .contains("intent"));
  // Only the fields set on IntentInput are written, after the schema.
  IntentInput intent;
  intent.goal = "free space";
  EXPECT_EQ(request_message("r1", "exec", Json::object(), intent)["intent"],
            Json({{"schema", "tessovar.intent.v1"}, {"goal", "free space"}}));

  // request_id may have up to 128 characters and method up to 100, and params must be an object or
  // null.
  EXPECT_EQ(protocol_error([] { request_message("", "exec"); }),
            "request_id must be a non-empty string");
  EXPECT_EQ(protocol_error([] { request_message(repeat("r", 129), "exec"); }),
            "request_id is too long");
  EXPECT_EQ(protocol_error([] { request_message("r", repeat("m", 101)); }), "method is too long");
  EXPECT_EQ(protocol_error([] { request_message("r", "m", Json::array()); }),
            "request.params must be an object");
  // A bad intent is an invalid argument, not a protocol error.
  EXPECT_EQ(protocol_error([] { request_message("r", "m", nullptr, Json::array()); }),
            "unexpected error: intent must be an object or short string");
}

// Exactly one of result and error must be present, and an empty object counts as present while
// null counts as absent. The request_id is checked after this rule, so an empty id with neither
// part reports the missing part.
TEST(ResponseMessage, CarriesExactlyOneOfResultOrError) {
  EXPECT_EQ(
      encode_message(response_message(" r1 ", {{"z", 1}, {"a", nullptr}})),
      R"({"protocol":1,"type":"response","request_id":"r1","ok":true,"result":{"z":1,"a":null}})");
  EXPECT_EQ(encode_message(response_message("r1", nullptr, {{"code", "C"}, {"message", "m"}})),
            R"({"protocol":1,"type":"response","request_id":"r1","ok":false,)"
            R"("error":{"code":"C","message":"m"}})");
  EXPECT_EQ(encode_message(response_message("r1", Json::object())),
            R"({"protocol":1,"type":"response","request_id":"r1","ok":true,"result":{}})");
  const char* both_or_neither = "response requires exactly one of result or error";
  EXPECT_EQ(protocol_error([] { response_message("r1"); }), both_or_neither);
  EXPECT_EQ(protocol_error([] {
              response_message("r1", {{"a", 1}}, {{"b", 2}});
            }),
            both_or_neither);
  EXPECT_EQ(protocol_error([] { response_message("", nullptr, nullptr); }), both_or_neither);
  EXPECT_EQ(protocol_error([] {
              response_message(" ", {{"a", 1}});
            }),
            "request_id must be a non-empty string");
}

// Every parse fault gives one message: empty text, trailing text, a byte-order mark, ill-formed
// UTF-8, and nesting one level past MAX_MESSAGE_DEPTH. Then comes the shape of the message, then
// the protocol version, then the type.
TEST(DecodeMessage, RefusesMalformedMessagesWithTheirMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // MAX_MESSAGE_DEPTH+1 nested arrays, one level deeper than allowed.
  const std::string deep = repeat("[", MAX_MESSAGE_DEPTH + 1) + repeat("]", MAX_MESSAGE_DEPTH + 1);
  // protocol must be the number 1, and the value found is quoted in the message, with a string in
  // single quotes and an absent member as missing. type is trimmed but keeps its case, so Request
  // is refused while " ping " is reported as ping.
  const Case cases[] = {
      {"", "invalid JSON message"},
      {"not json", "invalid JSON message"},
      {"{\"protocol\":1,", "invalid JSON message"},
      {R"({"protocol":1,"type":"heartbeat","node_id":"n"} {})", "invalid JSON message"},
      {"\xef\xbb\xbf{\"protocol\":1,\"type\":\"heartbeat\",\"node_id\":\"n\"}",
       "invalid JSON message"},
      {"{\"protocol\":1,\"type\":\"heartbeat\",\"node_id\":\"n\xff\"}", "invalid JSON message"},
      {"{\"protocol\":1,\"type\":\"heartbeat\",\"node_id\":\"\xed\xa0\x80\"}",
       "invalid JSON message"},  // an encoded surrogate
      {"{\"protocol\":1,\"type\":\"heartbeat\",\"node_id\":\"\xc0\xae\"}",
       "invalid JSON message"},  // an overlong form
      {deep, "invalid JSON message"},
      {"[1]", "message must be an object"},
      {"\"hello\"", "message must be an object"},
      {"null", "message must be an object"},
      {R"({"type":"heartbeat","node_id":"n"})", "unsupported protocol version: missing"},
      {R"({"protocol":"1","type":"heartbeat","node_id":"n"})", "unsupported protocol version: '1'"},
      {R"({"protocol":2})", "unsupported protocol version: 2"},
      {R"({"protocol":1.5})", "unsupported protocol version: 1.5"},
      {R"({"protocol":-1})", "unsupported protocol version: -1"},
      {R"({"protocol":null})", "unsupported protocol version: null"},
      {R"({"protocol":true})", "unsupported protocol version: true"},
      {R"({"protocol":[1]})", "unsupported protocol version: [1]"},
      {R"({"protocol":{"v":1}})", "unsupported protocol version: {\"v\":1}"},
      {R"({"protocol":1})", "type must be a non-empty string"},
      {R"({"protocol":1,"type":5})", "type must be a non-empty string"},
      {R"({"protocol":1,"type":"  "})", "type must be a non-empty string"},
      {R"({"protocol":1,"type":")" + repeat("t", 33) + "\"}", "type is too long"},
      {R"({"protocol":1,"type":"Request"})", "unsupported message type: Request"},
      {R"({"protocol":1,"type":" ping "})", "unsupported message type: ping"},
      // hello
      {R"({"protocol":1,"type":"hello"})", "hello.capabilities must be a non-empty array"},
      {R"({"protocol":1,"type":"hello","capabilities":[]})",
       "hello.capabilities must be a non-empty array"},
      {R"({"protocol":1,"type":"hello","capabilities":"exec"})",
       "hello.capabilities must be a non-empty array"},
      {R"({"protocol":1,"type":"hello","capabilities":[5]})", "node_id must be a non-empty string"},
      {R"({"protocol":1,"type":"hello","capabilities":[5],"node_id":"n"})",
       "agent_version must be a non-empty string"},
      {R"({"protocol":1,"type":"hello","capabilities":[5],"node_id":"n","agent_version":"v"})",
       "platform must be a non-empty string"},
      {R"({"protocol":1,"type":"hello","capabilities":[5],"node_id":"n","agent_version":"v",)"
       R"("platform":"p","hostname":[]})",
       "hostname must be a non-empty string"},
      {R"({"protocol":1,"type":"hello","capabilities":[5],"node_id":"n","agent_version":"v",)"
       R"("platform":"p","hostname":"h"})",
       "capability must be a non-empty string"},
      {R"({"protocol":1,"type":"hello","capabilities":["exec"],"node_id":"n","agent_version":"v",)"
       R"("platform":"p","hostname":"h","runtime_privilege":"god"})",
       "runtime_privilege must be root, administrator, user, or unknown"},
      {R"({"protocol":1,"type":"hello","capabilities":["exec"],"node_id":"n","agent_version":"v",)"
       R"("platform":"p","hostname":"h","privilege_modes":[]})",
       "privilege_modes must contain only user/root"},
      // heartbeat
      {R"({"protocol":1,"type":"heartbeat"})", "node_id must be a non-empty string"},
      {R"({"protocol":1,"type":"heartbeat","node_id":")" + repeat("n", 129) + "\"}",
       "node_id is too long"},
      // request: params and intent are checked before the texts
      {R"({"protocol":1,"type":"request","params":null})", "request.params must be an object"},
      {R"({"protocol":1,"type":"request","params":[]})", "request.params must be an object"},
      {R"({"protocol":1,"type":"request","intent":5})",
       "request.intent must be an object or short string"},
      {R"({"protocol":1,"type":"request","intent":["x"]})",
       "request.intent must be an object or short string"},
      {R"({"protocol":1,"type":"request","method":"m"})", "request_id must be a non-empty string"},
      {R"({"protocol":1,"type":"request","request_id":"r"})", "method must be a non-empty string"},
      {R"({"protocol":1,"type":"request","request_id":"r","method":")" + repeat("m", 101) + "\"}",
       "method is too long"},
      // response
      {R"({"protocol":1,"type":"response","ok":true,"result":{}})",
       "request_id must be a non-empty string"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":1,"result":{}})",
       "response.ok must be boolean"},
      {R"({"protocol":1,"type":"response","request_id":"r","result":{}})",
       "response.ok must be boolean"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":true,"error":{}})",
       "successful response.result must be an object"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":true,"result":[]})",
       "successful response.result must be an object"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":false,"result":{}})",
       "failed response.error must be an object"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":false,"error":"boom"})",
       "failed response.error must be an object"},
  };
  // For hello, the capabilities array is checked first, then the four texts, then each capability.
  // For request, params and intent come before request_id and method. For response, request_id
  // comes first, then ok, then the part that ok selects.
  for (const auto& c : cases) {
    EXPECT_EQ(protocol_error([&] { decode_message(c.text); }), c.message) << c.text;
  }
}

// An intent object with an unknown field passes the protocol checks but is refused as
// InvalidArgument naming the field, not as a ProtocolError.
TEST(DecodeMessage, BadIntentRaisesInvalidArgumentNotProtocolError) {
  const std::string text =
      R"({"protocol":1,"type":"request","request_id":"r","method":"m","intent":{"why":1}})";
  try {
    decode_message(text);
    FAIL() << "accepted";
  } catch (const ProtocolError&) {
    FAIL() << "reported as a protocol error";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "unsupported intent fields: why");
  }
}

// Decoding rebuilds each message in its fixed field order from known fields only. Extra members
// are dropped, protocol 1.0 is written as 1, texts are trimmed, and the last duplicate wins, even
// inside params. A null intent is dropped, and a response keeps only the part that ok selects.
TEST(ValidateMessage, RebuildsFromKnownFieldsOnly) {
  struct Case {
    std::string received;
    std::string rebuilt;
  };
  const Case cases[] = {
      {R"({"extra":1,"node_id":" n ","type":" heartbeat ","protocol":1.0,"more":[1]})",
       R"({"protocol":1,"type":"heartbeat","node_id":"n"})"},
      {R"({"protocol":1,"type":"heartbeat","node_id":"a","node_id":"b"})",
       R"({"protocol":1,"type":"heartbeat","node_id":"b"})"},
      {R"({"protocol":1,"type":"request","request_id":"r","method":"m"})",
       R"({"protocol":1,"type":"request","request_id":"r","method":"m","params":{}})"},
      {R"({"protocol":1,"type":"request","request_id":"r","method":"m",)"
       R"("params":{"b":1,"a":2,"b":3},"intent":null})",
       R"({"protocol":1,"type":"request","request_id":"r","method":"m","params":{"b":3,"a":2}})"},
      {R"({"protocol":1,"type":"request","request_id":"r","method":"m","intent":" why "})",
       R"({"protocol":1,"type":"request","request_id":"r","method":"m","params":{},)"
       R"("intent":{"schema":"tessovar.intent.v1","summary":"why"}})"},
      {R"({"protocol":1,"type":"request","request_id":"r","method":"m",)"
       R"("intent":{"schema":"tessovar.intent.v1"}})",
       R"({"protocol":1,"type":"request","request_id":"r","method":"m","params":{}})"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":true,"result":{"x":1},"error":{}})",
       R"({"protocol":1,"type":"response","request_id":"r","ok":true,"result":{"x":1}})"},
      {R"({"protocol":1,"type":"response","request_id":"r","ok":false,"result":{},"error":{"c":1}})",
       R"({"protocol":1,"type":"response","request_id":"r","ok":false,"error":{"c":1}})"},
      // hello: duplicate capabilities merged; privilege_modes that are not an array get the
      // defaults; runtime_user of another type becomes its JSON text.
      {R"({"protocol":1,"type":"hello","node_id":"n","agent_version":"v","platform":"Linux",)"
       R"("hostname":"h","capabilities":["exec"," exec "],"privilege_modes":"root",)"
       R"("runtime_privilege":"ROOT","runtime_user":42})",
       R"({"protocol":1,"type":"hello","node_id":"n","agent_version":"v","platform":"Linux",)"
       R"("hostname":"h","capabilities":["exec"],"runtime_user":"42","runtime_privilege":"root",)"
       R"("privilege_modes":["user","root"]})"},
      {R"({"protocol":1,"type":"hello","node_id":"n","agent_version":"v","platform":"Windows",)"
       R"("hostname":"h","capabilities":["exec"],"privilege_modes":null,)"
       R"("runtime_privilege":"administrator","runtime_user":null})",
       R"({"protocol":1,"type":"hello","node_id":"n","agent_version":"v","platform":"Windows",)"
       R"("hostname":"h","capabilities":["exec"],"runtime_user":"","runtime_privilege":)"
       R"("administrator","privilege_modes":["root"]})"},
      {R"({"protocol":1,"type":"hello","node_id":"n","agent_version":"v","platform":"Linux",)"
       R"("hostname":"h","capabilities":["exec"],"runtime_privilege":""})",
       R"({"protocol":1,"type":"hello","node_id":"n","agent_version":"v","platform":"Linux",)"
       R"("hostname":"h","capabilities":["exec"],"runtime_user":"","runtime_privilege":"unknown",)"
       R"("privilege_modes":["user"]})"},
  };
  for (const auto& c : cases) {
    // Comparing text rather than values also checks the member order of the rebuilt message.
    EXPECT_EQ(to_json_text(decode_message(c.received)), c.rebuilt) << c.received;
  }
  // A hello with only its required fields passes validation unchanged in meaning.
  EXPECT_EQ(validate_message(hello_with([](Json&) {}))["capabilities"], Json({"exec"}));
  // validate_message applies the same per-capability check as hello_message.
  EXPECT_EQ(protocol_error(
                [] { validate_message(hello_with([](Json& h) { h["capabilities"] = {""}; })); }),
            "capability must be a non-empty string");
}

// Non-ASCII text, including U+2028 and an astral character, is written raw, and so is DEL. Quote,
// backslash, newline, tab and the 0x01 control byte are escaped. Doubles keep a trailing .0 or use
// exponent form, as to_json_text does.
TEST(EncodeMessage, WritesCompactUtf8JsonByteForByte) {
  Json params = Json::object();
  params["z"] = 1;
  params["a"] = {true, nullptr, -0.5};
  params["whole"] = 2.0;
  params["tenth"] = 0.1;
  params["big"] = 1e300;
  params["text"] = "\u00e9\u20ac\U0001F600/\u2028";
  params["escapes"] = "\"\\\n\t\x01\x7f";
  const std::string expected =
      R"({"protocol":1,"type":"request","request_id":"r1","method":"m","params":{"z":1,)"
      R"("a":[true,null,-0.5],"whole":2.0,"tenth":0.1,"big":1e+300,"text":")"
      "\u00e9\u20ac\U0001F600/\u2028"
      R"(","escapes":"\"\\\n\t\u0001)"
      "\x7f"
      R"("}})";
  EXPECT_EQ(encode_message(request_message("r1", "m", params)), expected);
  // Escaped input comes back as UTF-8, and decoding what was encoded gives the same message.
  const Json decoded = decode_message(expected);
  EXPECT_EQ(encode_message(decoded), expected);
  // The escaped surrogate pair in the input decodes to one astral character, which is written back
  // raw.
  EXPECT_EQ(encode_message(decode_message(
                R"({"protocol":1,"type":"heartbeat","node_id":"\u00e9\ud83d\ude00"})")),
            "{\"protocol\":1,\"type\":\"heartbeat\",\"node_id\":\"\u00e9\U0001F600\"}");
}

// encode_message validates first, so a response missing its result, or a message that is not an
// object, is refused before any text is written.
TEST(EncodeMessage, ValidatesBeforeWriting) {
  EXPECT_EQ(
      protocol_error([] {
        encode_message({{"protocol", 1}, {"type", "response"}, {"request_id", "r"}, {"ok", true}});
      }),
      "successful response.result must be an object");
  EXPECT_EQ(protocol_error([] { encode_message(Json::array()); }), "message must be an object");
  // Extra members never reach the wire.
  Json message = heartbeat_message("n");
  message["secret"] = "s";
  EXPECT_EQ(encode_message(message), R"({"protocol":1,"type":"heartbeat","node_id":"n"})");
}

TEST(DecodeMessage, AcceptsNestingUpToTheBoundAndBracketsInsideStrings) {
  const std::size_t inner = MAX_MESSAGE_DEPTH - 2;  // message object and params take two levels
  // The inner brackets reach exactly the depth bound, and the thousand brackets inside a string
  // value do not count toward it.
  const std::string text = R"({"protocol":1,"type":"request","request_id":"r","method":"m",)"
                           R"("params":{"a":)" +
                           repeat("[", inner) + repeat("]", inner) + R"(,"b":")" +
                           repeat("[{", 1000) + R"("}})";
  EXPECT_NO_THROW(decode_message(text));
}

}  // namespace
}  // namespace tessovar::core
