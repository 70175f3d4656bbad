/*
 * Builds the TLS client context for the agent: TLS 1.2 or later, peer verification against the
 * system's default trust store, and also a CA bundle file when one is present. The bundle's path
 * comes from the CA_BUNDLE_ENV variable when it holds non-blank text, otherwise from the build
 * configuration.
 */
#include "tessovar/agent/agent_tls.h"

#include <openssl/ssl.h>

#include <string>
#include <system_error>

#include <boost/system/system_error.hpp>

#include "tessovar/build_config.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"
#include "tessovar/core/text.h"

namespace tessovar::agent {

namespace ssl = boost::asio::ssl;

std::filesystem::path agent_ca_bundle_path() {
  if (auto value = core::platform().environment_variable(std::string(CA_BUNDLE_ENV))) {
    std::string path = core::trim(*value);
    if (!path.empty()) return std::filesystem::path(path);
  }
  return std::filesystem::path(build::CA_BUNDLE_PATH);
}

ssl::context create_agent_ssl_context() { return create_agent_ssl_context(agent_ca_bundle_path()); }

ssl::context create_agent_ssl_context(const std::optional<std::filesystem::path>& ca_bundle) {
  ssl::context context(ssl::context::tls_client);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.set_verify_mode(ssl::verify_peer);
  context.set_default_verify_paths();

  if (ca_bundle) {
    std::error_code status_error;
    // A path that is missing or is not a regular file is skipped silently, leaving only the
    // default paths; a file that exists but fails to load throws.
    if (std::filesystem::is_regular_file(*ca_bundle, status_error)) {
      boost::system::error_code load_error;
      context.load_verify_file(ca_bundle->string(), load_error);
      if (load_error) {
        throw core::RuntimeError("agent CA bundle cannot be loaded: " + ca_bundle->string());
      }
    }
  }
  return context;
}

}  // namespace tessovar::agent
