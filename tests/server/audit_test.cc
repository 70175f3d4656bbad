/*
 * Tests the audit log, first the sanitising rules and then the log files. bounded_text,
 * safe_principal and safe_details reduce arbitrary JSON to bounded text and fixed shapes, and
 * build_audit_record turns an event into one record. AuditLog writes each record as one JSON line,
 * owner-only, refuses records over MAX_RECORD_BYTES, and rotates into numbered generations before
 * a file would pass its size limit. fixed_clock pins the timestamp so records can be compared byte
 * for byte. event_of_size pads an event to an exact encoded length for tests at size boundaries.
 */
#include "tessovar/server/audit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tessovar/core/errors.h"
#include "tessovar/core/logging.h"
#include "tessovar/core/text.h"

namespace tessovar::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The fraction makes the timestamp a float, so records show how ts is written.
constexpr double FIXED_TS = 1700000000.5;
// This is what safe_principal returns for absent or unusable input, with its members in the order
// client_id, subject, scopes.
const char* const EMPTY_PRINCIPAL = R"({"client_id":"","subject":"","scopes":[]})";

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessovar-audit-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the created name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ScopedEnv {
 public:
  // Any previous value is saved first; a nullopt value unsets the variable for the scope.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again rather than left with the test's value.
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes exactly as written, so comparisons see every line feed.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Every regular file of a directory with its content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  // Only direct entries are read, keyed by file name, so comparing two snapshots proves an
  // operation left the directory unchanged.
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_file(entry.path());
  }
  return files;
}

// A trailing piece without a line feed still becomes a line, so a torn record shows up; empty
// content yields no lines.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));  // unterminated: a split record
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // Only the permission, setuid, setgid and sticky bits are kept, dropping the file type bits.
  return status.st_mode & 07777;
}

// Every record written with these options has ts equal to FIXED_TS.
AuditLogOptions fixed_clock(std::int64_t max_file_bytes = DEFAULT_MAX_FILE_BYTES,
                            int keep_files = DEFAULT_KEEP_FILES) {
  return {
      .max_file_bytes = max_file_bytes, .keep_files = keep_files, .clock = [] { return FIXED_TS; }};
}

std::size_t encoded_length(const AuditEvent& event) {
  // The length counts the line feed that follows each record, matching what the log measures.
  return core::to_json_text(build_audit_record(event, FIXED_TS)).size() + 1;
}

// An event whose encoded line, line feed included, is exactly `target` bytes at FIXED_TS.
AuditEvent event_of_size(std::size_t target, const std::string& id = "op") {
  AuditEvent event{.operation_id = id, .phase = "result", .tool = "exec"};
  event.details = Json::object();
  // Each round adds an empty key and measures. If the room left is at most 1024, that key takes
  // room x characters and the event is returned; otherwise it takes 1000 and another key is added.
  // Each x is one byte and stays within the 1024 code points a details text may hold.
  for (int k = 0;; ++k) {
    const std::string key = "p" + std::to_string(k);
    event.details[key] = "";
    const std::size_t length = encoded_length(event);
    // The target is smaller than the event with one empty key, so it cannot be reached.
    if (length > target) throw std::logic_error("target below the smallest record");
    const std::size_t room = target - length;
    if (room <= 1024) {
      event.details[key] = std::string(room, 'x');
      return event;
    }
    event.details[key] = std::string(1000, 'x');
  }
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sanitising rules

TEST(AuditBoundedText, FollowsTheRuleForEveryKindOfValue) {
  struct Case {
    Json value;
    std::size_t limit;
    std::string expected;
  };
  const std::string ellipsis = "\u2026";
  // A text over the limit keeps limit minus one code points plus an ellipsis, so 1025 a's at 1024
  // become 1023 a's and the ellipsis. Null, false, zero, empty text and empty containers give
  // empty text. true gives True, 2.0 keeps its point, and containers give compact JSON.
  const Case cases[] = {
      {repeat("a", 1025), 1024, repeat("a", 1023) + ellipsis},
      {repeat("b", 1024), 1024, repeat("b", 1024)},
      {repeat("p", 33), 32, repeat("p", 31) + ellipsis},
      {repeat("p", 32), 32, repeat("p", 32)},
      // Limits count code points: 1024 two-byte characters stay whole.
      {repeat("é", 1024), 1024, repeat("é", 1024)},
      {repeat("日", 130), 128, repeat("日", 127) + ellipsis},
      {repeat("😀", 40), 32, repeat("😀", 31) + ellipsis},
      {nullptr, 128, ""},
      {false, 128, ""},
      {0, 128, ""},
      {0.0, 128, ""},
      {"", 128, ""},
      {Json::array(), 128, ""},
      {Json::object(), 128, ""},
      {true, 128, "True"},
      {42, 128, "42"},
      {-7, 128, "-7"},
      {18446744073709551615u, 128, "18446744073709551615"},
      {1.5, 128, "1.5"},
      {2.0, 128, "2.0"},
      {Json::array({1, "a"}), 128, R"([1,"a"])"},
      {Json{{"k", 1}}, 128, R"({"k":1})"},
      {"  spaced  ", 128, "  spaced  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(bounded_text(c.value, c.limit), c.expected);
  }
  // Ill-formed UTF-8 is repaired, so a record can always be encoded.
  EXPECT_EQ(bounded_text(std::string_view("ab\xff"), 128), "ab\uFFFD");
  // The literal is split so the escape ends after ff. Under limit 3, the replacement character
  // counts as one of five code points, giving ab and the ellipsis.
  EXPECT_EQ(bounded_text(std::string_view("ab\xff"
                                          "cd"),
                         3),
            "ab\u2026");
}

TEST(AuditSafePrincipal, KeepsTheThreeMembersInOrder) {
  struct Case {
    const char* name;
    Json principal;
    Json expected;
  };
  Json forty = Json::array();
  Json first_32 = Json::array();
  // Scopes are added in descending order. The expected 32 are the lowest after sorting, so sorting
  // happens before the cap.
  for (int i = 39; i >= 0; --i) forty.push_back("scope" + std::to_string(100 + i));
  for (int i = 0; i < 32; ++i) first_32.push_back("scope" + std::to_string(100 + i));
  // Only the three members survive, in fixed order. Scopes drop empties and duplicates, sort by
  // code point and are each bounded to 128. Subjects are bounded to 256, non-text values become
  // text, and a single scope string is discarded.
  const Case cases[] = {
      {"absent", nullptr, Json::parse(EMPTY_PRINCIPAL)},
      {"not a map", Json::array({"x"}), Json::parse(EMPTY_PRINCIPAL)},
      {"duplicates and empty scopes",
       {{"subject", "ann"},
        {"client_id", "cli"},
        {"scopes", {"write", "", "read", "write"}},
        {"token", "dropped"}},
       {{"client_id", "cli"}, {"subject", "ann"}, {"scopes", {"read", "write"}}}},
      {"forty scopes",
       {{"scopes", forty}},
       {{"client_id", ""}, {"subject", ""}, {"scopes", first_32}}},
      {"scopes as one text", {{"scopes", "read write"}}, Json::parse(EMPTY_PRINCIPAL)},
      {"code-point order and bounded scopes",
       {{"scopes", {"b", "B", "é", "a", repeat("s", 130), 7}}},
       {{"client_id", ""},
        {"subject", ""},
        {"scopes", {"7", "B", "a", "b", repeat("s", 127) + "\u2026", "é"}}}},
      {"non-text fields",
       {{"client_id", 12}, {"subject", repeat("ü", 300)}},
       {{"client_id", "12"}, {"subject", repeat("ü", 255) + "\u2026"}, {"scopes", Json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json safe = safe_principal(c.principal);
    EXPECT_EQ(core::to_json_text(safe), core::to_json_text(c.expected));
  }
}

// Numbers, booleans and null stay as they are. Arrays become lists of text capped at 32 items of
// 256 code points each, using the bounded_text falsy rule. Nested objects become dict, text is
// bounded to 1024 and NaN becomes nan.
TEST(AuditSafeDetails, RecordsEachKindOfValue) {
  Json numbers = Json::array();
  Json expected_numbers = Json::array();
  for (int i = 1; i <= 40; ++i) numbers.push_back(i);
  for (int i = 1; i <= 32; ++i) expected_numbers.push_back(std::to_string(i));

  Json details = Json::object();
  details["count"] = 3;
  details["flag"] = true;
  details["none"] = nullptr;
  details["ratio"] = 0.25;
  details["numbers"] = numbers;
  details["mixed"] = Json::array({0, false, true, "x", 1.5, nullptr, repeat("l", 300)});
  details["nested"] = Json{{"a", 1}};
  details["text"] = repeat("t", 1025);
  details["nan"] = std::nan("");

  Json expected = Json::object();
  expected["count"] = 3;
  expected["flag"] = true;
  expected["none"] = nullptr;
  expected["ratio"] = 0.25;
  expected["numbers"] = expected_numbers;
  expected["mixed"] = Json::array({"", "", "True", "x", "1.5", "", repeat("l", 255) + "\u2026"});
  expected["nested"] = "dict";
  expected["text"] = repeat("t", 1023) + "\u2026";
  expected["nan"] = "nan";

  EXPECT_EQ(core::to_json_text(safe_details(details)), core::to_json_text(expected));
  // A missing or non-object input gives an empty object.
  EXPECT_EQ(safe_details(nullptr), Json::object());
  EXPECT_EQ(safe_details(Json::array({1})), Json::object());
}

TEST(AuditSafeDetails, KeysThatBoundAlikeKeepTheFirstPlaceAndTheLastValue) {
  const std::string stem = repeat("k", 127);
  Json details = Json::object();
  details[stem + "first"] = 1;
  details["middle"] = 2;
  details[stem + "second"] = 3;
  // Both long keys are cut to the same 127 k's plus an ellipsis, and the merged entry keeps the
  // later value, 3.
  EXPECT_EQ(core::to_json_text(safe_details(details)), "{\"" + stem + "\u2026\":3,\"middle\":2}");
}

// ---------------------------------------------------------------------------------------------
// Records on disk

class AuditLogTest : public testing::Test {
 protected:
  // Each test gets a new fixture and so a fresh directory holding this path.
  fs::path log_path() const { return dir_.path() / "audit.jsonl"; }
  std::string current() const { return read_file(log_path()); }

  TempDir dir_;
};

TEST_F(AuditLogTest, WritesTheExactBytesOfAFullRecord) {
  AuditLog log(log_path(), fixed_clock());
  Json principal = {{"subject", "ann@exämple.org"},
                    {"client_id", "console"},
                    {"scopes", {"write", "read"}},
                    {"password", "hunter2"}};
  Json details = Json::object();
  details["argv"] = Json::array({"systemctl", "restart", "nginx"});
  details["exit_code"] = 0;
  details["privilege"] = "root";
  details["quote"] = "say \"hi\"\\\n";
  // The principal drops password and sorts its scopes. The intent gains its schema tag and its
  // reason is written as <redacted-secret>. The duration is rounded to three places, 12.34567 to
  // 12.346, and non-ASCII text stays unescaped.
  log.write({.operation_id = "op_1",
             .phase = "result",
             .tool = "exec",
             .principal = principal,
             .node_id = "node_0123",
             .details = details,
             .intent = Json{{"summary", "Neustart des Webservers"}, {"reason", "token=abc123"}},
             .ok = true,
             .duration_ms = 12.34567,
             .error_type = "TimeoutError"});
  EXPECT_EQ(current(),
            R"({"schema":1,"ts":1700000000.5,"operation_id":"op_1","phase":"result",)"
            R"("tool":"exec","principal":{"client_id":"console","subject":"ann@exämple.org",)"
            R"("scopes":["read","write"]},"node_id":"node_0123","details":{"argv":)"
            R"(["systemctl","restart","nginx"],"exit_code":0,"privilege":"root",)"
            R"("quote":"say \"hi\"\\\n"},"intent":{"schema":"tessovar.intent.v1",)"
            R"("summary":"Neustart des Webservers","reason":"<redacted-secret>"},"ok":true,)"
            R"("duration_ms":12.346,"error_type":"TimeoutError"})"
            "\n");
  // A newly created log file has mode 0600.
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

TEST_F(AuditLogTest, AbsentMembersAndOptionalTail) {
  struct Case {
    const char* name;
    AuditEvent event;
    std::string tail;  // what follows "intent":{}
  };
  // The fields left unset appear in every record as empty text, the empty principal and empty
  // details and intent.
  const std::string head = R"({"schema":1,"ts":1700000000.5,"operation_id":"","phase":"",)"
                           R"("tool":"","principal":)" +
                           std::string(EMPTY_PRINCIPAL) + R"(,"node_id":"","details":{},)";
  // ok, duration_ms and error_type appear only when given. Negative, NaN and infinite durations
  // become 0.0, and rounding follows the stored binary value: 1.0005 gives 1.0 and 2.0005 gives
  // 2.001. An empty error type is left out.
  const Case cases[] = {
      {"nothing given", {}, R"("intent":{}})"},
      {"ok false", {.ok = false}, R"("intent":{},"ok":false})"},
      {"negative duration", {.duration_ms = -5}, R"("intent":{},"duration_ms":0.0})"},
      {"NaN duration", {.duration_ms = std::nan("")}, R"("intent":{},"duration_ms":0.0})"},
      {"whole duration", {.duration_ms = 7}, R"("intent":{},"duration_ms":7.0})"},
      {"rounding of the exact binary value",
       {.duration_ms = 1.0005},
       R"("intent":{},"duration_ms":1.0})"},
      {"half way rounds up when above",
       {.duration_ms = 2.0005},
       R"("intent":{},"duration_ms":2.001})"},
      {"large duration", {.duration_ms = 1e300}, R"("intent":{},"duration_ms":1e+300})"},
      {"infinite duration", {.duration_ms = HUGE_VAL}, R"("intent":{},"duration_ms":0.0})"},
      {"empty error type left out", {.error_type = ""}, R"("intent":{}})"},
      {"long error type",
       {.error_type = repeat("E", 130)},
       R"("intent":{},"error_type":")" + repeat("E", 127) + "\u2026\"}"},
      {"intent that normalises to nothing", {.intent = Json::object()}, R"("intent":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes a new log and removes the file, so the single record written is the whole
    // content.
    AuditLog log(log_path(), fixed_clock());
    fs::remove(log_path());
    log.write(c.event);
    EXPECT_EQ(current(), head + c.tail + "\n");
  }
}

TEST_F(AuditLogTest, BoundsEveryTopLevelText) {
  AuditLog log(log_path(), fixed_clock());
  // Limits are 128 code points for operation_id, tool and node_id and 32 for phase. The 128
  // three-byte characters of tool stay whole, since code points are counted rather than bytes.
  log.write({.operation_id = repeat("o", 129),
             .phase = repeat("p", 33),
             .tool = repeat("ツ", 128),
             .node_id = repeat("n", 200)});
  const Json record = Json::parse(current());
  EXPECT_EQ(record["operation_id"], repeat("o", 127) + "\u2026");
  EXPECT_EQ(record["phase"], repeat("p", 31) + "\u2026");
  EXPECT_EQ(record["tool"], repeat("ツ", 128));
  EXPECT_EQ(record["node_id"], repeat("n", 127) + "\u2026");
}

TEST_F(AuditLogTest, SystemClockStampsSecondsWithFraction) {
  AuditLog log(log_path());
  const auto before = std::chrono::system_clock::now();
  log.write({.operation_id = "op"});
  const auto after = std::chrono::system_clock::now();
  const Json record = Json::parse(current());
  ASSERT_TRUE(record["ts"].is_number_float());
  const double ts = record["ts"].get<double>();
  // ts must be float seconds since the epoch, within a millisecond of the calls that bracket the
  // write.
  EXPECT_GE(ts, std::chrono::duration<double>(before.time_since_epoch()).count() - 0.001);
  EXPECT_LE(ts, std::chrono::duration<double>(after.time_since_epoch()).count() + 0.001);
}

TEST_F(AuditLogTest, RecordOfExactlyTheBoundIsWrittenAndOneByteMoreIsRefused) {
  // The file limit equals the record bound, so the exact record alone fills a fresh file. The
  // bound includes the line feed.
  AuditLog log(log_path(), fixed_clock(MAX_RECORD_BYTES));
  const AuditEvent exact = event_of_size(MAX_RECORD_BYTES, "exact");
  ASSERT_EQ(encoded_length(exact), MAX_RECORD_BYTES);
  log.write(exact);
  const std::string content = current();
  EXPECT_EQ(content.size(), MAX_RECORD_BYTES);
  EXPECT_EQ(content, core::to_json_text(build_audit_record(exact, FIXED_TS)) + "\n");

  // The file is now full, so an accepted next record would rotate. The refusal must come before
  // any rotation or partial write.
  const auto before = snapshot(dir_.path());
  try {
    log.write(event_of_size(MAX_RECORD_BYTES + 1, "over"));
    FAIL() << "an oversized record was accepted";
  } catch (const core::AuditError& e) {
    EXPECT_STREQ(e.what(), "audit record exceeds maximum encoded size");
  }
  EXPECT_EQ(snapshot(dir_.path()), before);  // no rotation, no partial record
}

TEST_F(AuditLogTest, RefusedIntentLeavesTheFilesUntouched) {
  struct Case {
    Json intent;
    std::string message;
  };
  // Unknown intent fields are all named in sorted order. An array intent is refused, and a summary
  // over 1000 characters is refused.
  const Case cases[] = {
      {Json{{"bogus", 1}, {"also", 2}}, "unsupported intent fields: also, bogus"},
      {Json::array({"x"}), "intent must be an object or short string"},
      {Json{{"summary", repeat("s", 1001)}}, "intent.summary exceeds 1000 characters"},
  };
  AuditLog log(log_path(), fixed_clock());
  log.write({.operation_id = "kept"});
  // An existing generation shows that a refused intent starts no rotation either.
  write_file(dir_.path() / "audit.jsonl.1", "older\n");
  const auto before = snapshot(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      log.write({.operation_id = "refused", .intent = c.intent});
      ADD_FAILURE() << "the intent was accepted";
    } catch (const core::InvalidArgument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(snapshot(dir_.path()), before);
  }
}

TEST_F(AuditLogTest, NonAsciiTextIsWrittenAsUtf8) {
  AuditLog log(log_path(), fixed_clock());
  Json details = Json::object();
  details["pfad"] = "/srv/Ünïcødé/日本/😀";
  log.write({.tool = "file_read", .details = details});
  const std::string content = current();
  EXPECT_NE(content.find("\"pfad\":\"/srv/Ünïcødé/日本/😀\""), std::string::npos);
  EXPECT_EQ(content.find("\\u"), std::string::npos);
  EXPECT_TRUE(core::is_valid_utf8(content));
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(AuditLogTest, ConstructorChecksItsSettings) {
  struct Case {
    std::int64_t max_file_bytes;
    int keep_files;
    const char* message;  // nullptr: accepted
  };
  // max_file_bytes must be at least 16384 and keep_files from 1 to 20, both bounds inclusive.
  const Case cases[] = {
      {16383, 4, "max_file_bytes must be at least 16384"},
      {-1, 4, "max_file_bytes must be at least 16384"},
      {16384, 0, "keep_files must be between 1 and 20"},
      {16384, 21, "keep_files must be between 1 and 20"},
      {16384, 1, nullptr},
      {16384, 20, nullptr},
      {DEFAULT_MAX_FILE_BYTES, DEFAULT_KEEP_FILES, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_file_bytes) + "/" + std::to_string(c.keep_files));
    // The log is built and dropped at once, so only the constructor's checks run.
    const auto make = [&] {
      AuditLog log(log_path(), {.max_file_bytes = c.max_file_bytes, .keep_files = c.keep_files});
    };
    if (c.message == nullptr) {
      EXPECT_NO_THROW(make());
      continue;
    }
    try {
      make();
      ADD_FAILURE() << "accepted";
    } catch (const core::InvalidArgument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  AuditLog defaults(log_path());
  EXPECT_EQ(defaults.max_file_bytes(), 10000000);
  EXPECT_EQ(defaults.keep_files(), 4);
}

TEST_F(AuditLogTest, ConstructorCreatesMissingParentsAndNoFile) {
  const fs::path nested = dir_.path() / "a" / "b" / "audit.jsonl";
  // Missing parent directories are created, but the log file itself waits for the first write.
  AuditLog log(nested);
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  EXPECT_FALSE(fs::exists(nested));
  AuditLog again(nested);  // existing directories are fine

  write_file(dir_.path() / "plain", "x");
  // A parent that is a regular file cannot become a directory, so construction fails with OsError.
  EXPECT_THROW(AuditLog(dir_.path() / "plain" / "audit.jsonl"), core::OsError);
}

TEST_F(AuditLogTest, DefaultPathFollowsTheEnvironment) {
  const fs::path data_dir = dir_.path() / "data";
  ScopedEnv data("TESSOVAR_DATA_DIR", data_dir.string());
  // HOME is pinned so a path starting with ~ expands to a known directory.
  ScopedEnv home("HOME", (dir_.path() / "home").string());
  {
    ScopedEnv audit("TESSOVAR_AUDIT_PATH", std::nullopt);
    EXPECT_EQ(default_audit_path(), data_dir / "audit.jsonl");
  }
  {
    // Blank text is trimmed to nothing and falls back to the data directory's audit.jsonl.
    // Non-blank values are trimmed before use.
    ScopedEnv audit("TESSOVAR_AUDIT_PATH", " \t ");
    EXPECT_EQ(default_audit_path(), data_dir / "audit.jsonl");
    AuditLog log;  // an absent path settles on the default and makes its directory
    EXPECT_EQ(log.path(), data_dir / "audit.jsonl");
    EXPECT_TRUE(fs::is_directory(data_dir));
  }
  {
    ScopedEnv audit("TESSOVAR_AUDIT_PATH", "  /srv/audit/a.jsonl\n");
    EXPECT_EQ(default_audit_path(), fs::path("/srv/audit/a.jsonl"));
  }
  {
    ScopedEnv audit("TESSOVAR_AUDIT_PATH", "~/logs/audit.jsonl");
    EXPECT_EQ(default_audit_path(), dir_.path() / "home" / "logs" / "audit.jsonl");
  }
}

// ---------------------------------------------------------------------------------------------
// Files, modes and rotation

TEST_F(AuditLogTest, FilesAreOwnerOnly) {
  // With umask 0, the 0600 result shows the log sets the mode itself instead of relying on the
  // umask.
  const mode_t old_umask = ::umask(0);
  AuditLog log(log_path(), fixed_clock());
  log.write({.operation_id = "a"});
  ::umask(old_umask);
  EXPECT_EQ(mode_of(log_path()), 0600u);

  ::chmod(log_path().c_str(), 0644);
  log.write({.operation_id = "b"});
  EXPECT_EQ(mode_of(log_path()), 0600u);
}

TEST_F(AuditLogTest, RotatesOnlyWhenTheRecordWouldExceedTheLimit) {
  AuditLog log(log_path(), fixed_clock(16384));
  const std::string existing(16000, '#');
  write_file(log_path(), existing);

  // 16000 + 300 = 16300 fits within 16384, so the record is appended and no generation appears.
  log.write(event_of_size(300, "fits"));
  EXPECT_FALSE(fs::exists(log.generation_path(1)));
  EXPECT_EQ(fs::file_size(log_path()), 16300u);

  // 16300 + 400 = 16700 would pass 16384, so the current file becomes generation 1 and the record
  // starts a new 400-byte file.
  log.write(event_of_size(400, "rotates"));
  EXPECT_EQ(fs::file_size(log.generation_path(1)), 16300u);
  EXPECT_EQ(read_file(log.generation_path(1)).substr(0, 16000), existing);
  EXPECT_EQ(fs::file_size(log_path()), 400u);
  EXPECT_EQ(Json::parse(current())["operation_id"], "rotates");
  EXPECT_EQ(mode_of(log_path()), 0600u);

  // A record that makes the file exactly full is appended without rotating.
  const std::string generation_1 = read_file(log.generation_path(1));
  write_file(log_path(), existing);
  // 16000 + 384 = 16384 exactly; the limit is inclusive, so this appends and generation 1 stays as
  // it was.
  log.write(event_of_size(384, "exactly full"));
  EXPECT_EQ(fs::file_size(log_path()), 16384u);
  EXPECT_EQ(read_file(log.generation_path(1)), generation_1);
  EXPECT_FALSE(fs::exists(log.generation_path(2)));
}

struct RotationCase {
  const char* name;
  int keep_files;
  // The listed generations exist before the rotation.
  std::vector<int> present;  // generations present before the rotation
};

class AuditRotationTest : public AuditLogTest, public testing::WithParamInterface<RotationCase> {};

TEST_P(AuditRotationTest, ShiftsOnlyThePresentGenerations) {
  const RotationCase& c = GetParam();
  AuditLog log(log_path(), fixed_clock(16384, c.keep_files));
  for (const int g : c.present)
    write_file(log.generation_path(g), "generation " + std::to_string(g));
  // A full current file makes any next record rotate.
  write_file(log_path(), std::string(16384, '#'));  // full: the next record rotates

  log.write({.operation_id = "new"});

  std::map<std::string, std::string> expected;
  expected["audit.jsonl"] = current();
  expected["audit.jsonl.1"] = std::string(16384, '#');
  // Each present generation g moves to g + 1 if g < keep_files and is dropped otherwise. Gaps stay
  // gaps: with keep 4, generations 1 and 3 become 2 and 4.
  for (const int g : c.present) {
    if (g < c.keep_files) {
      expected["audit.jsonl." + std::to_string(g + 1)] = "generation " + std::to_string(g);
    }
  }
  EXPECT_EQ(snapshot(dir_.path()), expected);
  EXPECT_EQ(Json::parse(current())["operation_id"], "new");
}

INSTANTIATE_TEST_SUITE_P(
    Generations, AuditRotationTest,
    testing::Values(RotationCase{"four_full", 4, {1, 2, 3, 4}},
                    RotationCase{"four_with_gaps", 4, {1, 3}},
                    RotationCase{"only_the_oldest", 4, {4}}, RotationCase{"none_yet", 4, {}},
                    RotationCase{"one_generation", 1, {1}},
                    RotationCase{"twenty_full", 20, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
                    RotationCase{"twenty_with_gaps", 20, {2, 5, 19, 20}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(AuditLogTest, ManyRotationsKeepAtMostKeepFilesGenerations) {
  for (const int keep : {1, 20}) {
    SCOPED_TRACE(keep);
    // The directory is cleared between the two rounds so generations from keep 1 do not affect
    // keep 20.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    AuditLog log(log_path(), fixed_clock(16384, keep));
    // 4096-byte records: four per file, so 4 * (keep + 3) records rotate keep + 2 times.
    const int records = 4 * (keep + 3);
    for (int i = 0; i < records; ++i) log.write(event_of_size(4096, std::to_string(i)));
    const auto files = snapshot(dir_.path());
    // Only the current file and keep generations remain; older ones are deleted rather than kept.
    EXPECT_EQ(files.size(), static_cast<std::size_t>(keep + 1));
    for (int g = 1; g <= keep; ++g) {
      const auto lines = lines_of(files.at("audit.jsonl." + std::to_string(g)));
      ASSERT_EQ(lines.size(), 4u);
      // Generation g holds the records that the current file held g rotations ago.
      const int first = records - 4 * (g + 1);
      EXPECT_EQ(Json::parse(lines[0])["operation_id"], std::to_string(first));
    }
    EXPECT_FALSE(fs::exists(log.generation_path(keep + 1)));
  }
}

TEST_F(AuditLogTest, ConcurrentWritersKeepEveryRecordWholeAcrossRotations) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 60;
  constexpr int KEEP = 20;
  // About 240 KB in 16 KB files: a dozen or more rotations, while 20 generations keep it all.
  AuditLog log(log_path(), {.max_file_bytes = 16384, .keep_files = KEEP});
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        Json details = Json::object();
        // The pad length varies by thread and record from 0 to 699; for t = 1 and i = 2 it is (131
        // + 74) % 700 = 205.
        details["pad"] = std::string(static_cast<std::size_t>((t * 131 + i * 37) % 700), 'x');
        log.write({.operation_id = std::to_string(t) + "-" + std::to_string(i),
                   .tool = "exec",
                   .details = details,
                   .ok = true});
      }
    });
  }
  for (auto& w : writers) w.join();

  std::vector<int> next(THREADS, 0);  // per thread, the index expected next
  int total = 0;
  int generations = 0;
  // Generations are read from the highest number down to 1, then the current file, so each
  // thread's records are seen in write order.
  for (int g = KEEP; g >= 0; --g) {  // oldest first
    const fs::path file = g == 0 ? log_path() : log.generation_path(g);
    if (!fs::exists(file)) continue;
    if (g > 0) ++generations;
    const std::string content = read_file(file);
    EXPECT_LE(content.size(), 16384u) << file;
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n') << file;
    EXPECT_EQ(mode_of(file), 0600u);
    for (const std::string& line : lines_of(content)) {
      const auto record = core::try_parse_json(line);
      ASSERT_TRUE(record && record->is_object()) << line.substr(0, 80);
      EXPECT_EQ((*record)["schema"], 1);
      const std::string id = (*record)["operation_id"];
      const int t = std::stoi(id.substr(0, id.find('-')));
      const int i = std::stoi(id.substr(id.find('-') + 1));
      // Every thread's indexes must appear as 0, 1, 2 and so on, so a lost, duplicated or
      // reordered record fails here.
      EXPECT_EQ(i, next[t]) << "record lost or out of order for thread " << t;
      next[t] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, THREADS * PER_THREAD);
  // At least five generations show the writes crossed several rotations.
  EXPECT_GE(generations, 5);
}

// ---------------------------------------------------------------------------------------------
// Failures

// Collects what the logging facility receives during a test.
class LogCapture {
 public:
  // The sink can be called from any thread, so entries are recorded under the mutex.
  LogCapture()
      : scoped_([this](const core::LogRecord& r) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(
              {std::string(r.logger), std::string(r.message), std::string(r.details)});
        }) {}
  struct Entry {
    std::string logger, message, details;
  };
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> records_;
  // Declared after the mutex and vector, so the sink is installed after they exist and removed
  // before they are destroyed.
  core::ScopedLogSink scoped_;
};

TEST_F(AuditLogTest, BestEffortLogsEveryFailureAndReturns) {
  LogCapture capture;
  AuditLog log(log_path(), fixed_clock());

  // Each of the three failures must be logged once and must not throw. An unknown intent field, an
  // oversized record and an unopenable file each leave the log file absent.
  log.write_result_best_effort({.operation_id = "bad", .intent = Json{{"bogus", 1}}});
  EXPECT_FALSE(fs::exists(log_path()));

  log.write_result_best_effort(event_of_size(MAX_RECORD_BYTES + 10));
  EXPECT_FALSE(fs::exists(log_path()));

  // A directory at the log path makes opening the file fail.
  fs::create_directory(log_path());  // the current file cannot be opened for writing
  log.write_result_best_effort({.operation_id = "blocked"});
  fs::remove(log_path());

  log.write_result_best_effort({.operation_id = "good", .ok = true});
  EXPECT_EQ(lines_of(current()).size(), 1u);

  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.logger, "tessovar.server.audit");
    EXPECT_EQ(e.message, "failed to write Tessovar audit result record");
  }
  EXPECT_EQ(entries[0].details, "ValueError: unsupported intent fields: bogus");
  EXPECT_EQ(entries[1].details, "AuditError: audit record exceeds maximum encoded size");
  // The details name the error kind followed by its message, here with the errno and the path.
  EXPECT_EQ(entries[2].details,
            "IsADirectoryError: [Errno 21] Is a directory: '" + log_path().string() + "'");
}

TEST_F(AuditLogTest, FailedAppendLeavesNoPartOfItsRecordAndReleasesTheLock) {
  AuditLog log(log_path(), fixed_clock());
  log.write({.operation_id = "first"});
  const std::string before = current();

  // Limit the size of files this process may write to just past the current end, so the
  // next append is cut short part-way and then refused with EFBIG.
  struct sigaction ignore {};
  struct sigaction previous {};
  // The default action of SIGXFSZ ends the process, so it is ignored and the write sees EFBIG
  // instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // Only 100 bytes of room remain, so the 600-byte record can be written only in part.
  limited.rlim_cur = before.size() + 100;
  ::setrlimit(RLIMIT_FSIZE, &limited);
  bool failed = false;
  try {
    log.write(event_of_size(600, "second"));
  } catch (const core::OsError& e) {
    failed = true;
    EXPECT_EQ(e.error_number(), EFBIG);
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_TRUE(failed);
  // The partial bytes must be removed, leaving the file exactly as before the failed write.
  EXPECT_EQ(current(), before);
  log.write({.operation_id = "third"});  // the lock was released
  EXPECT_EQ(lines_of(current()).size(), 2u);
}

}  // namespace
}  // namespace tessovar::server
