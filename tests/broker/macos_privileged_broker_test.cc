/*
 * Tests the macOS privileged broker server and client over a Unix-domain socket in a temporary
 * directory. start builds a server with a handler, runs serve_forever on a BackgroundThread whose
 * stop callback closes the server, and waits until it is listening. stop closes the server, waits
 * for the thread and rethrows whatever it raised; TearDown calls stop so a started server never
 * outlives its test. When startup should be refused, serve_forever instead runs on the test thread
 * through failure_of_serving, which records the error's kind and message. The checks cover socket
 * owner, group and mode, ping handling, client error translation, and refused paths and platforms.
 */
#include "tessovar/broker/macos_privileged_broker.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "broker_test_util.h"
#include "support/fake_platform.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"

namespace tessovar::broker {
namespace {

using core::Json;
using testing::BackgroundThread;
using testing::OTHER_KEY;
using testing::TempDir;
using testing::TEST_KEY;
using testing::write_file;

constexpr double WAIT_SECONDS = 20.0;  // generous bound for anything that should be prompt

// A root-privilege request, used wherever a call has to pass validation.
const Json ROOT_PARAMS = {{"path", "/etc/hostname"}, {"privilege", "root"}};

// lstat examines a symbolic link itself rather than its target. A failed call is recorded as a
// test failure naming the path, and the zeroed struct is returned.
struct stat lstat_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

bool exists_no_follow(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Leaves a socket file behind, as a broker that died would.
void make_stale_socket(const std::string& path) { ListeningSocket::listen_unix(path); }

class MacOSBrokerTest : public ::testing::Test {
 protected:
  // Serves on a background thread until `stop` or the end of the test.
  void start(
      std::string group = {}, BrokerRequestHandler handler = [](const Json&) -> Json {
        // The default handler succeeds with a fixed result object.
        return {{"ok", true}, {"result", {{"served", true}}}};
      }) {
    server_ = std::make_unique<MacOSPrivilegedBrokerServer>(socket_path_, TEST_KEY,
                                                            std::move(group), std::move(handler));
    thread_ = std::make_unique<BackgroundThread>([this] { server_->serve_forever(); },
                                                 [this] { server_->close(); });
    // Clients connect only after the server reports listening, so none can reach the path before
    // the socket exists.
    ASSERT_TRUE(server_->wait_until_listening(WAIT_SECONDS));
  }

  // Once server_ is reset a second call does nothing, so a test may call stop itself and TearDown
  // calls it again. join rethrows whatever serve_forever raised.
  void stop() {
    if (!server_) return;
    server_->close();
    ASSERT_TRUE(thread_->finishes_within(WAIT_SECONDS));
    thread_->join();
    server_.reset();
  }

  void TearDown() override { stop(); }

  // Each call builds a new client from the socket path, a key and a timeout in seconds.
  MacOSPrivilegedBrokerClient client(const std::string& key = TEST_KEY,
                                     double timeout = WAIT_SECONDS) const {
    return MacOSPrivilegedBrokerClient{socket_path_, key, timeout};
  }

  // Runs serve_forever on this thread and notes the kind and message of its failure.
  void failure_of_serving(MacOSPrivilegedBrokerServer& server) {
    // Reset first because one test calls this in a loop. A serve_forever that returns normally
    // leaves kind_ as "none".
    kind_ = "none";
    message_.clear();
    try {
      server.serve_forever();
    } catch (const core::Error& e) {
      kind_ = e.kind();
      message_ = e.what();
    }
  }

  TempDir dir_;
  std::string socket_path_ = dir_.file("broker.sock");
  std::unique_ptr<MacOSPrivilegedBrokerServer> server_;
  std::unique_ptr<BackgroundThread> thread_;
  std::string kind_;
  std::string message_;
};

// umask can only be read by setting it, so it is restored at once. Reading it again at the end
// checks that the server left the process mask as it found it. The socket must be owned by uid 0
// with mode exactly 0660, and must be gone after stop.
TEST_F(MacOSBrokerTest, SocketIsRootOwnedMode0660AndGoneAfterwards) {
  const mode_t mask_before = ::umask(022);
  ::umask(mask_before);
  start();
  const struct stat status = lstat_of(socket_path_);
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0660u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(client().call("file_read", ROOT_PARAMS), (Json{{"served", true}}));
  stop();
  EXPECT_FALSE(exists_no_follow(socket_path_));
  const mode_t mask_after = ::umask(022);
  ::umask(mask_after);
  EXPECT_EQ(mask_after, mask_before);
}

// Skipped where no daemon group exists. Otherwise the socket's group must be that group's gid,
// while owner and mode stay as in the default case.
TEST_F(MacOSBrokerTest, ConfiguredGroupOwnsTheSocket) {
  const group* daemon = ::getgrnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no group daemon on this host";
  const gid_t gid = daemon->gr_gid;
  start("daemon");
  const struct stat status = lstat_of(socket_path_);
  EXPECT_EQ(status.st_gid, gid);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0660u);
}

// An unknown group raises OSError, and no socket file is left at the path.
TEST_F(MacOSBrokerTest, MissingGroupLeavesNoSocketBehind) {
  MacOSPrivilegedBrokerServer server(socket_path_, TEST_KEY, "tessovar-no-such-group");
  failure_of_serving(server);
  EXPECT_EQ(kind_, "OSError");
  EXPECT_EQ(message_, "macOS privileged broker group does not exist: tessovar-no-such-group");
  EXPECT_FALSE(exists_no_follow(socket_path_));
}

// A ping needs protocol 1 (the text "1" counts) and kind exactly "ping". It is answered with
// status ready without calling the handler. Protocol 2, or kind PING, is not a ping: it is
// validated as a request and fails as an unsupported protocol or a disallowed method. The dispatch
// counter stays at 0 throughout.
TEST_F(MacOSBrokerTest, PingIsAnsweredWithoutDispatching) {
  std::atomic<int> dispatched{0};
  start({}, [&](const Json&) -> Json {
    ++dispatched;
    return {{"ok", true}, {"result", Json::object()}};
  });
  EXPECT_TRUE(client().ping());
  EXPECT_EQ(client().exchange({{"protocol", "1"}, {"kind", "ping"}}),
            (Json{{"ok", true}, {"status", "ready"}}));
  // Not quite a ping: these go on to validation.
  EXPECT_EQ(client().exchange({{"protocol", 2}, {"kind", "ping"}}),
            (Json{{"ok", false},
                  {"error",
                   {{"type", "ValueError"},
                    {"message", "unsupported macOS privileged broker protocol"}}}}));
  EXPECT_EQ(client().exchange({{"protocol", 1}, {"kind", "PING"}})["error"]["message"],
            "macOS privileged broker method is not allowed");
  EXPECT_EQ(dispatched.load(), 0);
}

// ping raises when it cannot connect, here core::NotFound with no socket at the path. For a reply
// that is not ok true with status ready, it returns false: status busy, ok false and ok as the
// text "true" are each refused. The fake accepts once per reply because each ping opens a new
// connection and sends exactly the protocol 1 ping map.
TEST_F(MacOSBrokerTest, PingReportsReadinessAndRaisesConnectionFailures) {
  // No broker yet: the connection failure is raised, not turned into false.
  EXPECT_THROW(client().ping(), core::NotFound);

  auto listener = LocalListener::listen_unix(socket_path_, TEST_KEY);
  const Json replies[] = {{{"ok", true}, {"status", "busy"}},
                          {{"ok", false}, {"status", "ready"}},
                          {{"ok", "true"}, {"status", "ready"}}};
  BackgroundThread fake(
      [&] {
        for (const Json& reply : replies) {
          std::optional<LocalConnection> connection = listener->accept();
          ASSERT_TRUE(connection.has_value());
          EXPECT_EQ(connection->receive(), (Json{{"protocol", 1}, {"kind", "ping"}}));
          connection->send(reply);
        }
      },
      [&] { listener->close(); });
  for (std::size_t i = 0; i < std::size(replies); ++i) EXPECT_FALSE(client().ping()) << i;
  fake.join();
}

// The handler sleeps 500 ms only on its first call, so the 0.1-second client times out with the
// broker's timeout message, and the next call gets the error reply. That reply has no type field,
// so the client raises OSError carrying the handler's message. A privilege=user request raises
// PermissionDenied.
TEST_F(MacOSBrokerTest, WrongKeyAndSlowAnswersAreRaised) {
  std::atomic<bool> slow{true};
  start({}, [&](const Json&) -> Json {
    if (slow.load()) {
      slow.store(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return {{"ok", false}, {"error", {{"code", "INVALID_REQUEST"}, {"message", "nope"}}}};
  });
  EXPECT_THROW(client(OTHER_KEY).ping(), core::BrokerAuthenticationError);
  try {
    client(TEST_KEY, 0.1).call("file_read", ROOT_PARAMS);
    FAIL();
  } catch (const core::TimedOut& e) {
    EXPECT_STREQ(e.what(), "macOS privileged broker request timed out");
  }
  try {
    client().call("file_read", ROOT_PARAMS);
    FAIL();
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_STREQ(e.what(), "nope");
  }
  try {
    client().call("file_read", {{"privilege", "user"}});
    FAIL();
  } catch (const core::PermissionDenied& e) {
    EXPECT_STREQ(e.what(), "macOS privileged broker accepts only explicit privilege=root requests");
  }
}

// A socket left at the path by an earlier listener is replaced, and the new server answers a ping.
TEST_F(MacOSBrokerTest, StaleSocketIsReplaced) {
  make_stale_socket(socket_path_);
  ASSERT_TRUE(S_ISSOCK(lstat_of(socket_path_).st_mode));
  start();
  EXPECT_TRUE(client().ping());
}

// close from the test thread must unblock serve_forever so the thread ends, and the socket file
// must be gone once it has.
TEST_F(MacOSBrokerTest, CloseWakesTheBlockedServerAndRemovesTheSocket) {
  start();
  server_->close();
  EXPECT_TRUE(thread_->finishes_within(WAIT_SECONDS));
  thread_->join();
  EXPECT_FALSE(exists_no_follow(socket_path_));
  server_.reset();
}

// Each case must raise ValueError: a relative path, a missing parent, a parent that is a regular
// file, or an existing path that is not itself a socket. A symbolic link counts as not a socket
// even when its target is a live socket or does not exist. Afterwards every one of those paths
// must be unchanged, and the live broker must still answer through its real path.
TEST_F(MacOSBrokerTest, RefusesPathsItMustNotTouch) {
  const std::string regular = dir_.file("regular");
  write_file(regular, "keep me");
  const std::string directory = dir_.file("directory");
  std::filesystem::create_directory(directory);
  // A symbolic link to a live socket is refused too, and the live socket is left alone.
  start();
  const std::string link_to_socket = dir_.file("link-to-socket");
  std::filesystem::create_symlink(socket_path_, link_to_socket);
  const std::string dangling = dir_.file("dangling");
  std::filesystem::create_symlink(dir_.file("nowhere"), dangling);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"relative/broker.sock", "macOS privileged broker socket path must be absolute"},
      {dir_.file("missing/broker.sock"), "macOS privileged broker socket directory does not exist"},
      {regular + "/broker.sock", "macOS privileged broker socket directory does not exist"},
      {regular, "refusing to replace a non-socket broker path"},
      {directory, "refusing to replace a non-socket broker path"},
      {link_to_socket, "refusing to replace a non-socket broker path"},
      {dangling, "refusing to replace a non-socket broker path"},
  };
  for (const Case& c : cases) {
    MacOSPrivilegedBrokerServer server(c.path, TEST_KEY);
    failure_of_serving(server);
    EXPECT_EQ(kind_, "ValueError") << c.path;
    EXPECT_EQ(message_, c.message) << c.path;
  }
  std::string content;
  std::getline(std::ifstream(regular), content);
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_TRUE(std::filesystem::is_symlink(link_to_socket));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
  EXPECT_TRUE(client().ping());  // the live broker behind the link still serves
}

// A stale socket sits at the path. Each fake host must make serve_forever fail with the root
// message: POSIX with uid 501, POSIX with uid -1, and a non-POSIX host with uid 0. The stale
// socket must still be there after each attempt.
TEST_F(MacOSBrokerTest, OnlyRootMayServeAndNothingIsTouchedOtherwise) {
  make_stale_socket(socket_path_);
  // The host as seen by a process that is not root (or not POSIX at all).
  const test_support::FakePlatform platforms[] = {
      test_support::FakePlatform::of(core::PlatformClass::kPosix, "Darwin", 501, "/"),
      test_support::FakePlatform::of(core::PlatformClass::kPosix, "Darwin", -1, "/"),
      test_support::FakePlatform::of(core::PlatformClass::kOther, "Darwin", 0, "/")};
  for (const test_support::FakePlatform& platform : platforms) {
    core::ScopedPlatform scoped(platform);
    MacOSPrivilegedBrokerServer server(socket_path_, TEST_KEY);
    failure_of_serving(server);
    EXPECT_EQ(kind_, "PermissionError");
    EXPECT_EQ(message_, "macOS privileged broker must run as root");
    EXPECT_TRUE(S_ISSOCK(lstat_of(socket_path_).st_mode)) << "stale socket removed";
  }
}

// The socket path is kept as given, and the key file is decoded: 32 'F' digits give 16 bytes of
// 0xFF. The timeout defaults to 70 seconds unless one is passed. A three-character key is too
// short and raises InvalidArgument with the macOS message.
TEST(MacOSBrokerClient, FromAuthFileKeepsThePathAndLoadsTheKey) {
  TempDir dir;
  const std::string key_file = dir.file("broker.key");
  write_file(key_file, std::string(32, 'F'));
  const auto client = MacOSPrivilegedBrokerClient::from_auth_file("/var/run/broker.sock", key_file);
  EXPECT_EQ(client.socket_path, "/var/run/broker.sock");
  EXPECT_EQ(client.authkey, std::string(16, '\xFF'));
  EXPECT_EQ(client.timeout_seconds, 70.0);
  EXPECT_EQ(MacOSPrivilegedBrokerClient::from_auth_file("/s", key_file, 3.0).timeout_seconds, 3.0);
  write_file(key_file, "abc");
  try {
    MacOSPrivilegedBrokerClient::from_auth_file("/s", key_file);
    FAIL();
  } catch (const core::InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "macOS privileged broker auth key is missing or too short");
  }
}

}  // namespace
}  // namespace tessovar::broker
