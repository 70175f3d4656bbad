#include "tessovar/agent/agent_main.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tessovar/core/errors.h"

namespace tessovar::agent {
namespace {

AgentRuntimeConfig base_config() {
  AgentRuntimeConfig config;
  config.server_url = "wss://server.example/agent";
  config.state_dir = "/nonexistent/state";
  return config;
}

struct ValidationCase {
  const char* name;
  std::function<void(AgentRuntimeConfig&)> change;
  const char* message;  // nullptr: the configuration is valid
};

std::string validation_outcome(const AgentRuntimeConfig& config) {
  try {
    const AgentRuntimeConfig& same = config.validate();
    return &same == &config ? "" : "<validate returned another record>";
  } catch (const core::InvalidArgument& error) {
    return error.what();
  }
}

TEST(AgentRuntimeConfigTest, ValidationRulesInOrder) {
  constexpr const char* RECONNECT = "reconnect_seconds must be positive";
  constexpr const char* HEARTBEAT = "heartbeat_seconds must be positive";
  constexpr const char* BOTH = "configure either TCP or Unix privileged broker, not both";
  constexpr const char* HOST = "privileged broker host must be loopback";
  constexpr const char* PORT = "privileged broker port is invalid";
  constexpr const char* AUTH = "privileged broker auth file is required";
  constexpr const char* ABSOLUTE = "privileged broker socket path must be absolute";
  constexpr const char* ENDPOINT =
      "privileged broker endpoint is required when auth file is configured";
  auto tcp = [](const char* host, std::int64_t port) {
    return [=](AgentRuntimeConfig& c) {
      c.privileged_broker_host = host;
      c.privileged_broker_port = port;
      c.privileged_broker_auth_file = "/etc/tessovar/broker.key";
    };
  };
  const std::vector<ValidationCase> cases = {
      {"defaults", [](AgentRuntimeConfig&) {}, nullptr},
      {"reconnect 0", [](AgentRuntimeConfig& c) { c.reconnect_seconds = 0; }, RECONNECT},
      {"reconnect negative", [](AgentRuntimeConfig& c) { c.reconnect_seconds = -1; }, RECONNECT},
      {"reconnect NaN", [](AgentRuntimeConfig& c) { c.reconnect_seconds = std::nan(""); },
       RECONNECT},
      {"reconnect tiny", [](AgentRuntimeConfig& c) { c.reconnect_seconds = 0.001; }, nullptr},
      {"heartbeat negative", [](AgentRuntimeConfig& c) { c.heartbeat_seconds = -0.5; }, HEARTBEAT},
      {"heartbeat 0", [](AgentRuntimeConfig& c) { c.heartbeat_seconds = 0; }, HEARTBEAT},
      {"reconnect checked before heartbeat",
       [](AgentRuntimeConfig& c) { c.reconnect_seconds = c.heartbeat_seconds = 0; }, RECONNECT},
      {"tcp localhost", tcp("localhost", 18766), nullptr},
      {"tcp ::1", tcp("::1", 18766), nullptr},
      {"tcp 127.0.0.1", tcp("127.0.0.1", 18766), nullptr},
      {"tcp 127.0.0.2", tcp("127.0.0.2", 18766), HOST},
      {"tcp LOCALHOST", tcp("LOCALHOST", 18766), HOST},
      {"tcp 0.0.0.0", tcp("0.0.0.0", 18766), HOST},
      {"tcp port without host", tcp("", 18766), HOST},
      {"tcp host checked before port", tcp("example.com", 1), HOST},
      {"tcp port 1023", tcp("127.0.0.1", 1023), PORT},
      {"tcp port 1024", tcp("127.0.0.1", 1024), nullptr},
      {"tcp port 65535", tcp("127.0.0.1", 65535), nullptr},
      {"tcp port 65536", tcp("127.0.0.1", 65536), PORT},
      {"tcp port 0", tcp("127.0.0.1", 0), PORT},
      {"tcp port negative", tcp("127.0.0.1", -18766), PORT},
      {"tcp port 80", tcp("127.0.0.1", 80), PORT},
      {"tcp without auth file",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_host = "127.0.0.1";
         c.privileged_broker_port = 18766;
       },
       AUTH},
      {"tcp port checked before auth file",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_host = "127.0.0.1";
         c.privileged_broker_port = 80;
       },
       PORT},
      {"tcp and unix",
       [&](AgentRuntimeConfig& c) {
         tcp("127.0.0.1", 18766)(c);
         c.privileged_broker_socket = "/var/run/tessovar-broker.sock";
       },
       BOTH},
      {"tcp port alone and unix",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_port = 18766;
         c.privileged_broker_socket = "/var/run/tessovar-broker.sock";
       },
       BOTH},
      {"unix",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_socket = "/var/run/tessovar-broker.sock";
         c.privileged_broker_auth_file = "relative/key/is/fine";
       },
       nullptr},
      {"unix relative",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_socket = "run/broker.sock";
         c.privileged_broker_auth_file = "/etc/key";
       },
       ABSOLUTE},
      {"unix empty path",
       [](AgentRuntimeConfig& c) {
         c.privileged_broker_socket = "";
         c.privileged_broker_auth_file = "/etc/key";
       },
       ABSOLUTE},
      {"unix without auth file",
       [](AgentRuntimeConfig& c) { c.privileged_broker_socket = "/run/broker.sock"; }, AUTH},
      {"auth file alone", [](AgentRuntimeConfig& c) { c.privileged_broker_auth_file = "/etc/key"; },
       ENDPOINT},
      {"intervals checked before brokers",
       [](AgentRuntimeConfig& c) {
         c.heartbeat_seconds = 0;
         c.privileged_broker_auth_file = "/etc/key";
       },
       HEARTBEAT},
  };
  for (const ValidationCase& c : cases) {
    AgentRuntimeConfig config = base_config();
    c.change(config);
    EXPECT_EQ(validation_outcome(config), c.message ? c.message : "") << c.name;
  }
}

}  // namespace
}  // namespace tessovar::agent
