#pragma once

// The accept loop that both broker servers share: one connection at a time on the serving
// thread, a closed flag, and a listener that `close` wakes from another thread.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tessovar/broker/broker_protocol.h"
#include "tessovar/broker/local_connection.h"

namespace tessovar::broker {

// Thread-safety: `attach`, `serve` and `detach` run on the serving thread; `close`,
// `is_closed` and `wait_until_listening` may be called from any thread at any time.
class BrokerServeLoop {
 public:
  // Records the listener, so that `close` can wake it.
  void attach(std::shared_ptr<LocalListener> listener);

  // Accepts and serves connections on the attached listener until closed. A failure of the
  // listening socket ends the loop with that error, unless the server is closed, in which
  // case the loop ends quietly. Peers that fail the key challenge and failures while one
  // connection is served never end it.
  void serve(const BrokerRequestHandler& handler, BrokerPlatform platform);

  // Forgets the listener; it is closed once no thread uses it any more. Never fails.
  void detach() noexcept;

  // Sets the closed flag for good, then wakes the listener if there is one.
  void close() noexcept;

  bool is_closed() const noexcept { return closed_.load(); }

  // Waits until a listener is attached and returns its port (0 for a Unix-domain socket);
  // nullopt when none was attached within the time limit.
  std::optional<int> wait_until_listening(double timeout_seconds) const;

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable attached_;
  std::shared_ptr<LocalListener> listener_;
};

// The broker's own dispatcher: an AgentCore with the given node id, the built-in command
// runner and no privileged dispatcher, so it runs every request itself under the broker's
// identity.
BrokerRequestHandler own_agent_core(std::string node_id);

// Both servers need a key of at least 16 bytes; raises InvalidArgument
// "{platform} privileged broker auth key is missing or too short" otherwise.
void require_broker_key(const std::string& authkey, BrokerPlatform platform);

}  // namespace tessovar::broker
