#include "tessovar/broker/broker_server.h"
#include "tessovar/core/errors.h"

namespace tessovar::broker {

// Placeholder until the request dispatcher is merged: every request is answered as a failure.
BrokerRequestHandler own_agent_core(std::string node_id) {
  return [node_id = std::move(node_id)](const core::Json&) -> core::Json {
    throw core::RuntimeError("request dispatcher is not available in " + node_id);
  };
}

}  // namespace tessovar::broker
