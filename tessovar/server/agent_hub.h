#pragma once

// The server's side of the agents' WebSocket sessions, and the operator's way to reach them:
//   - each connection on the "/agent" route is challenged (a fresh random nonce), verified
//     against the device registry (version 3 signature or version 2 proof), answered
//     "auth_ok", and must then say hello; hello and every heartbeat mark the device as seen;
//   - one live session per node: a newly authenticated session replaces the older one;
//   - `call` sends one request to a node's live session and waits for its response, after the
//     registry's access policy has allowed it; every call leaves a request and a result
//     record in the audit log.
//
// Everything runs on the server's event loop; registry and audit calls (which block) run on
// a small pool of the hub's own. The hub must outlive the server whose routes it serves.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tessovar/core/json.h"
#include "tessovar/server/audit.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/http_router.h"
#include "tessovar/server/websocket_link.h"

namespace tessovar::server {

// The WebSocket route of the agents.
inline constexpr std::string_view AGENT_SESSION_ROUTE = "/agent";
inline constexpr std::int64_t DEFAULT_CALL_TIMEOUT_SECONDS = 120;
inline constexpr std::int64_t MAX_CALL_TIMEOUT_SECONDS = 86400;
// Close status for a session that a newer one of the same node replaced.
inline constexpr std::uint16_t CLOSE_REPLACED = 4001;

struct AgentHubOptions {
  // Each wait of the handshake: for the answer to the challenge, and for the hello.
  std::chrono::milliseconds auth_timeout{std::chrono::seconds(15)};
  WebSocketSettings websocket;
};

// One operator request for a node.
struct AgentCall {
  std::string node_id;
  std::string method;
  core::Json params = nullptr;  // an object, or null for none
  core::Json intent = nullptr;  // anything the intent rules accept
  std::chrono::milliseconds timeout{std::chrono::seconds(DEFAULT_CALL_TIMEOUT_SECONDS)};
  // Who asked, for the audit record (the server fills it in; it never comes from the request).
  std::string operator_name;

  // Reads {"node_id", "method", "params", "intent", "timeout_seconds"}. Throws
  // InvalidArgument for a missing node or method, params that are not an object, or a timeout
  // outside 1..86400 seconds.
  static AgentCall from_json(const core::Json& value);
  core::Json to_json() const;
};

// How a call ended: {"ok": true, "response": <the node's response message>} or
// {"ok": false, "error": {"type": ..., "message": ...}} with type "invalid", "not_allowed",
// "not_connected", "timeout" or "disconnected".
using CallReply = core::Json;

class AgentHub {
 public:
  AgentHub(const DeviceStore& store, AuditLog& audit, AgentHubOptions options = {});
  ~AgentHub();
  AgentHub(const AgentHub&) = delete;
  AgentHub& operator=(const AgentHub&) = delete;

  // Waits for the registry and audit work in progress and forgets the sessions. Call it once
  // the server's event loop has stopped and before the server is destroyed: pool work ends
  // on that loop, and the sessions refer to its connections.
  void shutdown();

  // Adds the "/agent" WebSocket route; the router then refers to this hub.
  void add_routes(HttpRouter& router);

  // The whole server side of one agent connection. Runs on the event loop.
  boost::asio::awaitable<void> serve_session(std::shared_ptr<WebSocketLink> link,
                                             HttpRequest request);

  // One operator call. Runs on the event loop (the one of the sessions); never throws for a
  // failed call, which its reply describes.
  boost::asio::awaitable<CallReply> call(AgentCall request);

  // `call` for a request as the admin socket carries it (see AgentCall::from_json); a
  // malformed one is answered with error type "invalid".
  boost::asio::awaitable<CallReply> call_json(core::Json request, std::string operator_name);

  // The nodes with a live session, sorted. Event loop only.
  std::vector<std::string> connected_nodes() const;

 private:
  struct Session;

  boost::asio::awaitable<std::optional<std::string>> authenticate(
      std::shared_ptr<WebSocketLink> link, const HttpRequest& request);
  boost::asio::awaitable<void> run_session(std::shared_ptr<WebSocketLink> link,
                                           const HttpRequest& request,
                                           std::shared_ptr<Session>& registered);
  boost::asio::awaitable<void> read_messages(std::shared_ptr<Session> session);
  boost::asio::awaitable<void> mark_seen(std::string node_id);
  void end_session(const std::shared_ptr<Session>& session);

  const DeviceStore& store_;
  AuditLog& audit_;
  AgentHubOptions options_;
  boost::asio::thread_pool blocking_;  // registry and audit calls
  std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;  // event loop only
};

}  // namespace tessovar::server
