/*
 * Wraps one const AgentCore, built for the given node id, in a request handler, so every copy of
 * the handler shares that one core.
 */
#include <memory>

#include "tessovar/broker/broker_server.h"
#include "tessovar/core/agent_core.h"

namespace tessovar::broker {

BrokerRequestHandler own_agent_core(std::string node_id) {
  auto core = std::make_shared<const core::AgentCore>(std::move(node_id));
  return [core](const core::Json& request) { return core->handle(request); };
}

}  // namespace tessovar::broker
