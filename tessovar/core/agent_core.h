#pragma once

// The request dispatcher: turns one request message into one response message by routing on
// the method name. It knows nothing of transports, authentication or broker connections.
//
// Thread-safety: immutable after construction; hello() and handle() may run on any thread,
// concurrently.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessovar/core/dispatch.h"
#include "tessovar/core/execution.h"
#include "tessovar/core/json.h"

namespace tessovar::core {

inline constexpr std::string_view AGENT_VERSION = "0.2.2";

// Error codes of a failed response.
inline constexpr std::string_view ERROR_INVALID_REQUEST = "INVALID_REQUEST";
inline constexpr std::string_view ERROR_METHOD_NOT_SUPPORTED = "METHOD_NOT_SUPPORTED";

class AgentCore {
 public:
  // Throws InvalidArgument "node_id is required" for a blank node_id, and "privilege_modes
  // must contain only user/root" for a mode other than user or root (after trimming and
  // lower-casing; blank modes are dropped). An empty executor means the built-in command
  // runner; an empty dispatcher means root requests run in this process. No modes means they
  // are derived each time the hello is composed.
  explicit AgentCore(std::string node_id, Executor executor = {},
                     PrivilegedDispatcher dispatcher = {},
                     std::vector<std::string> privilege_modes = {});

  // The trimmed node identifier.
  const std::string& node_id() const noexcept { return node_id_; }

  // Every method the agent advertises, sorted: directory_list, exec, file_read, file_write,
  // system_info (whatever the method table holds).
  std::vector<std::string> capabilities() const;

  // A hello message built from fresh system information. Throws ProtocolError when the host
  // facts break the hello rules (for instance an empty host name).
  Json hello() const;

  // Validates `message` and answers it. Invalid parameters and operating-system failures of
  // a handler become INVALID_REQUEST responses, unknown methods METHOD_NOT_SUPPORTED ones.
  // Throws ProtocolError or InvalidArgument for a malformed message (bad intent included),
  // ProtocolError "agent accepts request messages only" for a valid message of another
  // type, and lets any other error of a handler escape: no response exists then.
  Json handle(const Json& message) const;

  // What the construction stored, for the handlers that bind them.
  const Executor& executor() const noexcept { return executor_; }
  const PrivilegedDispatcher& privileged_dispatcher() const noexcept { return dispatcher_; }
  // The configured modes, normalised, in the given order; empty when none were configured.
  const std::vector<std::string>& privilege_modes() const noexcept { return privilege_modes_; }

 private:
  using MethodTable = std::map<std::string, MethodHandler, std::less<>>;
  // Builds the table of handlers. Handlers capture what they need by value, never `this`,
  // so an AgentCore may be copied and moved freely.
  static MethodTable make_method_table(const Executor& executor,
                                       const PrivilegedDispatcher& dispatcher);

  std::string node_id_;
  Executor executor_;
  PrivilegedDispatcher dispatcher_;
  std::vector<std::string> privilege_modes_;
  MethodTable methods_;
};

}  // namespace tessovar::core
