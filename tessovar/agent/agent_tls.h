#pragma once

// The TLS client context of the agent's WebSocket session: the server certificate must verify
// against the platform's default trust store, plus the CA bundle installed with the agent when
// that file exists. Host-name checking is set per connection, where the host is known.
// The enrollment client does not use this context.

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace tessovar::agent {

// Environment variable that names the CA bundle in place of the installed one.
inline constexpr std::string_view CA_BUNDLE_ENV = "TESSOVAR_CA_BUNDLE";

// The CA bundle path: `TESSOVAR_CA_BUNDLE` when set and not blank, else the path fixed at build
// time. The file may not exist.
std::filesystem::path agent_ca_bundle_path();

// A TLS client context that verifies the peer, trusts the platform defaults and, when the file
// at `agent_ca_bundle_path()` exists, the certificates of that PEM bundle as well.
// Throws core::RuntimeError when the bundle exists but cannot be loaded.
boost::asio::ssl::context create_agent_ssl_context();

// As above with an explicit bundle path (nullopt: platform defaults alone). A path that does
// not name a regular file is skipped.
boost::asio::ssl::context create_agent_ssl_context(
    const std::optional<std::filesystem::path>& ca_bundle);

}  // namespace tessovar::agent
