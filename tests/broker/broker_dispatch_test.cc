// Root requests through real brokers with their own dispatchers, from an agent dispatcher that
// holds the broker client as its privileged dispatcher.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "broker_test_util.h"
#include "tessovar/broker/macos_privileged_broker.h"
#include "tessovar/broker/windows_privileged_broker.h"
#include "tessovar/core/agent_core.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/protocol.h"

namespace tessovar::broker {
namespace {

using core::AgentCore;
using core::Json;
using testing::BackgroundThread;
using testing::OTHER_KEY;
using testing::TempDir;
using testing::TEST_KEY;

constexpr double WAIT_SECONDS = 20.0;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A Windows broker with its default dispatcher on 127.0.0.1, served on a background thread.
class RealBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::make_unique<BackgroundThread>([this] { server_.serve_forever(); },
                                                 [this] { server_.close(); });
    const std::optional<int> port = server_.wait_until_listening(WAIT_SECONDS);
    ASSERT_TRUE(port.has_value());
    client_ = WindowsPrivilegedBrokerClient{"127.0.0.1", *port, TEST_KEY, WAIT_SECONDS};
  }

  void TearDown() override {
    server_.close();
    ASSERT_TRUE(thread_->finishes_within(WAIT_SECONDS));
    thread_->join();
  }

  Json agent_request(const std::string& method, const Json& params) {
    return core::request_message("req-1", method, params);
  }

  TempDir dir_;
  WindowsPrivilegedBrokerServer server_{"127.0.0.1", 0, TEST_KEY};
  std::unique_ptr<BackgroundThread> thread_;
  WindowsPrivilegedBrokerClient client_;
};

TEST_F(RealBrokerTest, RootExecRunsInTheBrokerAndComesBackAsRoot) {
  const Json result = client_.call("exec", {{"argv", {"id", "-u"}}, {"privilege", "root"}});
  EXPECT_EQ(result["argv"], (Json{"id", "-u"}));
  EXPECT_EQ(result["exit_code"], 0);
  EXPECT_EQ(result["stdout"], "0\n");
  EXPECT_EQ(result["privilege"], "root");
}

TEST_F(RealBrokerTest, AgentHandsRootRequestsToTheBroker) {
  const AgentCore agent("node_test", {}, client_.dispatcher());
  const std::string path = dir_.file("written.txt");

  const Json written = agent.handle(agent_request(
      "file_write", {{"path", path}, {"content", "from the broker\n"}, {"privilege", "root"}}));
  ASSERT_EQ(written["ok"], true) << written.dump();
  EXPECT_EQ(written["request_id"], "req-1");
  EXPECT_EQ(written["result"]["bytes"], 16);
  EXPECT_EQ(written["result"]["privilege"], "root");
  EXPECT_EQ(read_file(path), "from the broker\n");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);

  // A failure inside the broker reaches the agent's caller as INVALID_REQUEST.
  const Json missing = agent.handle(
      agent_request("file_read", {{"path", dir_.file("absent")}, {"privilege", "root"}}));
  EXPECT_EQ(missing["ok"], false);
  EXPECT_EQ(missing["error"]["code"], "INVALID_REQUEST");
  EXPECT_EQ(missing["error"]["message"], "file_read.path must reference a regular file");
}

TEST_F(RealBrokerTest, ConnectionFailuresReachTheAgentByKind) {
  // The broker refuses another key: that ends the agent's handling (no response).
  WindowsPrivilegedBrokerClient wrong_key = client_;
  wrong_key.authkey = OTHER_KEY;
  const AgentCore refused("node_test", {}, wrong_key.dispatcher());
  EXPECT_THROW(refused.handle(agent_request("exec", {{"argv", {"true"}}, {"privilege", "root"}})),
               core::BrokerAuthenticationError);

  // A broker that is not running is a failed request.
  server_.close();
  ASSERT_TRUE(thread_->finishes_within(WAIT_SECONDS));
  const AgentCore agent("node_test", {}, client_.dispatcher());
  const Json response =
      agent.handle(agent_request("exec", {{"argv", {"true"}}, {"privilege", "root"}}));
  EXPECT_EQ(response["ok"], false);
  EXPECT_EQ(response["error"]["code"], "INVALID_REQUEST");
}

TEST(RealMacOSBroker, RootFileWriteThroughTheUnixSocket) {
  TempDir dir;
  MacOSPrivilegedBrokerServer server(dir.file("broker.sock"), TEST_KEY);
  BackgroundThread thread([&] { server.serve_forever(); }, [&] { server.close(); });
  ASSERT_TRUE(server.wait_until_listening(WAIT_SECONDS));
  const MacOSPrivilegedBrokerClient client{dir.file("broker.sock"), TEST_KEY, WAIT_SECONDS};
  EXPECT_TRUE(client.ping());
  const std::string path = dir.file("out.txt");
  const Json result =
      client.call("file_write", {{"path", path}, {"content", "x"}, {"privilege", "root"}});
  EXPECT_EQ(result["privilege"], "root");
  EXPECT_EQ(read_file(path), "x");
  server.close();
  ASSERT_TRUE(thread.finishes_within(WAIT_SECONDS));
  thread.join();
}

}  // namespace
}  // namespace tessovar::broker
