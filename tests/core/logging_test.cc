/*
 * Checks the logging functions and ScopedLogSink. By default records go to standard error as one
 * escaped line each. A ScopedLogSink installs a sink and puts the previous one back when it ends.
 * set_log_threshold drops records below its level, and an exception thrown by a sink never reaches
 * the code that logged. CollectingSink copies every record it receives into a Captured value under
 * a mutex, so the tests can read the records after logging is over, including when many threads
 * log while sinks are swapped.
 */
#include "tessovar/core/logging.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessovar::core {
namespace {

// Holds owned std::string copies of each LogRecord field, built inside the sink, so they outlive
// the call to the sink.
struct Captured {
  LogLevel level;
  std::string logger;
  std::string message;
  std::string details;
};

// Collects records from any thread.
class CollectingSink {
 public:
  // The returned sink captures this, so the CollectingSink must outlive every place the sink is
  // installed. Each call takes mutex_ because log calls from several threads can reach the same
  // sink at once.
  LogSink sink() {
    return [this](const LogRecord& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(
          {r.level, std::string(r.logger), std::string(r.message), std::string(r.details)});
    };
  }
  // Returns a copy taken under the lock, so a reader never sees the vector while a writer is
  // appending to it.
  std::vector<Captured> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<Captured> records_;
};

// The details follow a second colon with the newline written as \n, which keeps the record on one
// line. The info record is dropped because it is below the default threshold.
TEST(Logging, StandardErrorByDefaultWithOneLinePerRecord) {
  testing::internal::CaptureStderr();
  log_error("tessovar.test", "something failed", "AuditError: line one\nline two");
  log(LogLevel::kInfo, "tessovar.test", "below the default threshold");
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_EQ(output, "ERROR tessovar.test: something failed: AuditError: line one\\nline two\n");
}

TEST(Logging, FormatEscapesControlCharactersAndOmitsEmptyDetails) {
  // Empty details leave no trailing colon. Tab and carriage return use short escapes, other
  // control bytes and DEL become \xNN, and non-ASCII text such as é is kept as it is.
  EXPECT_EQ(format_log_record({LogLevel::kWarning, "a.b", "msg", ""}), "WARNING a.b: msg");
  EXPECT_EQ(format_log_record({LogLevel::kError, "a", "x\ty\r\x01\x7f", "é"}),
            "ERROR a: x\\ty\\r\\x01\\x7f: é");
}

TEST(Logging, InstalledSinkReceivesRecordsAndIsRestored) {
  CollectingSink outer;
  {
    ScopedLogSink scoped(outer.sink());
    log_error("tessovar.server.audit", "failed", "OSError: [Errno 28] No space left on device");
    CollectingSink inner;
    {
      // The nested scope shadows the outer sink and hands it back on exit, so the outer sink sees
      // only the two records logged outside the inner scope.
      ScopedLogSink nested(inner.sink());
      log_error("x", "to the inner sink");
    }
    ASSERT_EQ(inner.records().size(), 1u);
    log_error("x", "back to the outer sink");
  }
  const auto records = outer.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::kError);
  EXPECT_EQ(records[0].logger, "tessovar.server.audit");
  EXPECT_EQ(records[0].message, "failed");
  EXPECT_EQ(records[0].details, "OSError: [Errno 28] No space left on device");
  EXPECT_EQ(records[1].message, "back to the outer sink");

  // With every scope gone the standard-error sink is back.
  testing::internal::CaptureStderr();
  log_error("x", "y");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR x: y\n");
}

TEST(Logging, ThresholdDropsLowerLevels) {
  CollectingSink sink;
  ScopedLogSink scoped(sink.sink());
  set_log_threshold(LogLevel::kDebug);
  log(LogLevel::kDebug, "x", "kept");
  set_log_threshold(LogLevel::kError);
  log(LogLevel::kWarning, "x", "dropped");
  log(LogLevel::kError, "x", "kept too");
  // The threshold is shared state across tests, so it is set back to kWarning before the test
  // ends.
  set_log_threshold(LogLevel::kWarning);
  const auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept");
  EXPECT_EQ(records[1].message, "kept too");
}

TEST(Logging, ThrowingSinkNeverReachesTheCaller) {
  // This sink throws on every record, and log_error must absorb the exception.
  ScopedLogSink scoped([](const LogRecord&) { throw std::runtime_error("sink broke"); });
  EXPECT_NO_THROW(log_error("x", "y"));
}

// The swapper alternates between the two sinks up to 200 times while the writers log. It stops
// early once done is set, which happens after every writer has joined.
TEST(Logging, ManyThreadsLogWhileSinksAreSwapped) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 500;
  CollectingSink first;
  CollectingSink second;
  std::atomic<bool> done{false};
  {
    ScopedLogSink scoped(first.sink());
    std::thread swapper([&] {
      for (int i = 0; i < 200 && !done.load(); ++i) {
        set_log_sink(i % 2 == 0 ? second.sink() : first.sink());
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < PER_THREAD; ++i) {
          log_error("x", std::to_string(t) + ":" + std::to_string(i));
        }
      });
    }
    for (auto& w : writers) w.join();
    done = true;
    swapper.join();
  }
  // Every record reached exactly one of the two sinks, whole.
  std::vector<int> seen(THREADS * PER_THREAD, 0);
  for (auto* sink : {&first, &second}) {
    for (const auto& r : sink->records()) {
      const auto colon = r.message.find(':');
      ASSERT_NE(colon, std::string::npos);
      // Each message is "t:i", so t*PER_THREAD+i names one slot; for example thread 2, record 7
      // lands in slot 1007.
      const int t = std::stoi(r.message.substr(0, colon));
      const int i = std::stoi(r.message.substr(colon + 1));
      ++seen[t * PER_THREAD + i];
    }
  }
  // A count of 0 means a record was lost, and 2 means it was delivered twice.
  for (const int count : seen) EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace tessovar::core
