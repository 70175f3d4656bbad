#include "tessovar/server/agent_hub.h"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessovar/core/device_keys.h"
#include "tessovar/core/errors.h"
#include "tessovar/core/logging.h"
#include "tessovar/core/protocol.h"
#include "tessovar/core/text.h"
#include "tessovar/server/http_api.h"

// Coroutine code here names every lambda, braced aggregate and conditional expression before
// it reaches a co_await expression: g++ 12 destroys such temporaries twice when they are
// built inside one.

namespace tessovar::server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using core::Json;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view CALL_CLIENT_ID = "tessovar-server";
constexpr std::string_view LOGGER = "tessovar.server.agents";
constexpr std::uint16_t CLOSE_INTERNAL_ERROR = 1011;
constexpr std::uint16_t CLOSE_POLICY = 1008;
constexpr std::size_t NONCE_BYTES = 32;

using ResponseSlot = asio::experimental::channel<void(error_code, Json)>;

template <typename Work>
awaitable<std::invoke_result_t<Work&>> run_work(Work work) {
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    work();
    co_return;
  } else {
    co_return work();
  }
}

// Runs blocking work (registry, audit file) on the pool and resumes on the event loop.
template <typename Work>
awaitable<std::invoke_result_t<Work&>> on_pool(asio::thread_pool& pool, Work work) {
  auto task = run_work(std::move(work));
  co_return co_await asio::co_spawn(pool, std::move(task), use_awaitable);
}

std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw core::RuntimeError("random source failed");
  }
  return core::base64url_encode(std::string_view(raw));
}

// The next message, or nullopt when the connection ended or `limit` passed first.
awaitable<std::optional<std::string>> read_within(std::shared_ptr<WebSocketLink> link,
                                                  std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto reading = link->read();
  auto [order, error, message, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(reading), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)timer_error;
  if (order[0] == 1 || error) co_return std::nullopt;
  co_return message;
}

awaitable<void> close_link(std::shared_ptr<WebSocketLink> link, std::uint16_t code,
                           std::string reason) {
  co_await link->close(code, std::move(reason));
}

Json object_with_type(std::string_view type) {
  Json message = Json::object();
  message["type"] = type;
  return message;
}

// A text member of an object; empty when absent or not a text.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the audit record says about a request's parameters: never file content or
// environment values, only the privilege and what the request is aimed at.
Json call_details(const std::string& request_id, const std::string& method, const Json& params) {
  Json details = Json::object();
  details["request_id"] = request_id;
  std::string privilege = text_member(params, "privilege");
  details["privilege"] = privilege.empty() ? "user" : core::to_lower(core::trim(privilege));
  if (method == "exec") {
    auto argv = params.is_object() ? params.find("argv") : params.end();
    if (params.is_object() && argv != params.end() && argv->is_array() && !argv->empty() &&
        argv->front().is_string()) {
      details["program"] = argv->front();
    }
  } else if (method == "file_read" || method == "file_write" || method == "directory_list") {
    std::string path = text_member(params, "path");
    if (!path.empty()) details["path"] = path;
  }
  return details;
}

// Writes the result record of a call that began at `started`.
awaitable<void> record_result(asio::thread_pool& pool, AuditLog* audit, AuditEvent event,
                              std::chrono::steady_clock::time_point started, bool ok,
                              std::string error_type) {
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
  event.phase = "result";
  event.ok = ok;
  event.duration_ms = elapsed.count();
  if (!error_type.empty()) event.error_type = std::move(error_type);
  auto write = [audit, event] { audit->write_result_best_effort(event); };
  co_await on_pool(pool, std::move(write));
}

CallReply failed_call(std::string_view type, std::string message) {
  Json error = Json::object();
  error["type"] = type;
  error["message"] = std::move(message);
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

}  // namespace

struct AgentHub::Session {
  std::string node_id;
  std::shared_ptr<WebSocketLink> link;
  // Calls waiting for their response, by request id.
  std::map<std::string, std::shared_ptr<ResponseSlot>> pending;
};

AgentCall AgentCall::from_json(const Json& value) {
  if (!value.is_object()) throw core::InvalidArgument("call must be a JSON object");
  AgentCall call;
  call.node_id = core::trim(text_member(value, "node_id"));
  call.method = core::trim(text_member(value, "method"));
  if (call.node_id.empty()) throw core::InvalidArgument("node is required");
  if (call.method.empty()) throw core::InvalidArgument("method is required");
  if (auto it = value.find("params"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) throw core::InvalidArgument("params must be a JSON object");
    call.params = *it;
  }
  if (auto it = value.find("intent"); it != value.end()) call.intent = *it;
  if (auto it = value.find("timeout_seconds"); it != value.end() && !it->is_null()) {
    if (!core::is_json_integer(*it) || it->get<std::int64_t>() < 1 ||
        it->get<std::int64_t>() > MAX_CALL_TIMEOUT_SECONDS) {
      throw core::InvalidArgument("timeout must be a whole number of seconds from 1 to 86400");
    }
    call.timeout = std::chrono::seconds(it->get<std::int64_t>());
  }
  return call;
}

Json AgentCall::to_json() const {
  Json value = Json::object();
  value["node_id"] = node_id;
  value["method"] = method;
  value["params"] = params;
  value["intent"] = intent;
  value["timeout_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  return value;
}

AgentHub::AgentHub(const DeviceStore& store, AuditLog& audit, AgentHubOptions options)
    : store_(store), audit_(audit), options_(options), blocking_(2) {}

AgentHub::~AgentHub() { shutdown(); }

void AgentHub::shutdown() {
  blocking_.join();
  sessions_.clear();
}

void AgentHub::add_routes(HttpRouter& router) {
  router.add_websocket(
      std::string(AGENT_SESSION_ROUTE),
      [this](std::shared_ptr<WebSocketLink> link, HttpRequest request) {
        return serve_session(std::move(link), std::move(request));
      },
      options_.websocket);
}

std::vector<std::string> AgentHub::connected_nodes() const {
  std::vector<std::string> nodes;
  for (const auto& entry : sessions_) nodes.push_back(entry.first);
  return nodes;
}

// Challenge, answer, verification. Returns the authenticated node, or nullopt after closing
// the connection.
awaitable<std::optional<std::string>> AgentHub::authenticate(
    std::shared_ptr<WebSocketLink> shared_link, const HttpRequest& request) {
  WebSocketLink& link = *shared_link;
  const std::string node_id = core::trim(request.header("x-tessovar-node-id"));
  const std::string version = core::trim(request.header("x-tessovar-auth-version"));
  if (node_id.empty() || (version != "2" && version != "3")) {
    co_await link.close(CLOSE_POLICY, "authentication required");
    co_return std::nullopt;
  }

  const std::string nonce = random_token(NONCE_BYTES);
  Json challenge = object_with_type("auth_challenge");
  challenge["nonce"] = nonce;
  if (!co_await link.send_text(core::to_json_text(challenge))) co_return std::nullopt;

  std::optional<std::string> text = co_await read_within(shared_link, options_.auth_timeout);
  std::optional<Json> answer;
  if (text) answer = core::try_parse_json(*text);
  const char* field = version == "3" ? "signature" : "proof";
  bool verified = false;
  if (answer && answer->is_object() && text_member(*answer, "type") == "auth_response" &&
      core::trim(text_member(*answer, "node_id")) == node_id) {
    std::string proof = text_member(*answer, field);
    const DeviceStore* store = &store_;
    auto verify = [store, version, node_id, nonce, proof] {
      return version == "3" ? store->verify_device_signature(node_id, nonce, proof)
                            : store->verify_device_proof(node_id, nonce, proof);
    };
    verified = co_await on_pool(blocking_, std::move(verify));
  }
  if (!verified) {
    if (text) co_await link.send_text(core::to_json_text(object_with_type("auth_failed")));
    co_await link.close(CLOSE_POLICY, "authentication failed");
    co_return std::nullopt;
  }
  Json accepted = object_with_type("auth_ok");
  if (version == "3") accepted["version"] = 3;
  if (!co_await link.send_text(core::to_json_text(accepted))) co_return std::nullopt;
  co_return node_id;
}

awaitable<void> AgentHub::serve_session(std::shared_ptr<WebSocketLink> link, HttpRequest request) {
  std::shared_ptr<Session> session;
  bool failed = false;
  try {
    co_await run_session(link, request, session);
  } catch (const std::exception& error) {
    // A registry failure, say: the agent connects again after its delay.
    core::log_error(LOGGER, "agent session failed", error.what());
    failed = true;
  }
  if (session) end_session(session);
  if (failed) co_await link->close(CLOSE_INTERNAL_ERROR, "server error");
}

awaitable<void> AgentHub::run_session(std::shared_ptr<WebSocketLink> link,
                                      const HttpRequest& request,
                                      std::shared_ptr<Session>& registered) {
  std::optional<std::string> node_id = co_await authenticate(link, request);
  if (!node_id) co_return;

  // The hello must follow, for the authenticated node.
  std::optional<std::string> text = co_await read_within(link, options_.auth_timeout);
  bool said_hello = false;
  if (text) {
    try {
      Json hello = core::decode_message(*text);
      said_hello = hello["type"] == "hello" && hello["node_id"] == *node_id;
    } catch (const core::InvalidArgument&) {
    }
  }
  if (!said_hello) {
    co_await link->close(CLOSE_POLICY, "hello required");
    co_return;
  }
  co_await mark_seen(*node_id);

  auto session = std::make_shared<Session>();
  session->node_id = *node_id;
  session->link = link;
  if (auto it = sessions_.find(*node_id); it != sessions_.end()) {
    std::shared_ptr<Session> replaced = it->second;
    end_session(replaced);
    auto closing = close_link(replaced->link, CLOSE_REPLACED, "replaced by a newer session");
    asio::co_spawn(co_await asio::this_coro::executor, std::move(closing), asio::detached);
  }
  sessions_[*node_id] = session;
  registered = session;

  co_await read_messages(session);
}

// A registry failure here is logged, not fatal: the session itself is sound.
awaitable<void> AgentHub::mark_seen(std::string node_id) {
  const DeviceStore* store = &store_;
  auto seen = [store, node_id] { store->mark_seen(node_id); };
  std::optional<std::string> failure;
  try {
    co_await on_pool(blocking_, std::move(seen));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) core::log_error(LOGGER, "cannot mark device as seen", *failure);
}

awaitable<void> AgentHub::read_messages(std::shared_ptr<Session> session) {
  WebSocketLink& link = *session->link;
  for (;;) {
    std::optional<std::string> text = co_await link.read();
    if (!text) co_return;
    Json message;
    bool valid = true;
    try {
      message = core::decode_message(*text);
    } catch (const core::InvalidArgument&) {
      valid = false;
    }
    if (!valid) {
      co_await link.close(CLOSE_POLICY, "invalid message");
      co_return;
    }
    const std::string type = message["type"].get<std::string>();
    if (type == "response") {
      auto it = session->pending.find(message["request_id"].get<std::string>());
      if (it == session->pending.end()) continue;  // a call that gave up waiting
      it->second->try_send(error_code{}, std::move(message));
      session->pending.erase(it);
    } else if (type == "heartbeat" && message["node_id"] == session->node_id) {
      co_await mark_seen(session->node_id);
    } else {
      co_await link.close(CLOSE_POLICY, "unexpected message");
      co_return;
    }
  }
}

// Forgets the session (unless a newer one already took its place) and fails its waiting
// calls.
void AgentHub::end_session(const std::shared_ptr<Session>& session) {
  if (auto it = sessions_.find(session->node_id); it != sessions_.end() && it->second == session) {
    sessions_.erase(it);
  }
  for (auto& [request_id, slot] : session->pending) {
    slot->try_send(asio::error::connection_reset, Json());
  }
  session->pending.clear();
}

awaitable<CallReply> AgentHub::call_json(Json request, std::string operator_name) {
  AgentCall call_request;
  try {
    call_request = AgentCall::from_json(request);
  } catch (const core::InvalidArgument& error) {
    co_return failed_call("invalid", error.what());
  }
  call_request.operator_name = std::move(operator_name);
  auto calling = call(std::move(call_request));
  co_return co_await std::move(calling);
}

awaitable<CallReply> AgentHub::call(AgentCall request) {
  const auto started = std::chrono::steady_clock::now();
  const std::string operation_id = new_operation_id();
  const std::string request_id = "req_" + new_operation_id().substr(3);
  Json principal = Json::object();
  principal["client_id"] = CALL_CLIENT_ID;
  principal["subject"] = request.operator_name;

  AuditLog* audit = &audit_;
  AuditEvent event;
  event.operation_id = operation_id;
  event.tool = request.method;
  event.principal = principal;
  event.node_id = request.node_id;
  event.details = call_details(request_id, request.method, request.params);

  // The request message; a malformed request or intent goes no further.
  Json message;
  std::optional<std::string> refusal;
  try {
    message = core::request_message(request_id, request.method, request.params, request.intent);
  } catch (const core::InvalidArgument& error) {
    refusal = error.what();
    event.error_type = std::string(error.kind());
  }
  if (refusal) {
    event.phase = "result";
    event.ok = false;
    auto write = [audit, event] { audit->write_result_best_effort(event); };
    co_await on_pool(blocking_, write);
    co_return failed_call("invalid", *refusal);
  }
  if (message.contains("intent")) event.intent = Json(message["intent"]);

  // A request that cannot be recorded is not sent.
  event.phase = "request";
  auto write_request = [audit, event] { audit->write(event); };
  std::optional<std::string> unrecorded;
  try {
    co_await on_pool(blocking_, std::move(write_request));
  } catch (const std::exception& error) {
    unrecorded = error.what();
  }
  if (unrecorded) {
    core::log_error(LOGGER, "audit request record failed; call refused", *unrecorded);
    co_return failed_call("error", "the request could not be recorded in the audit log");
  }

  // Every outcome from here on leaves a result record.

  const DeviceStore* store = &store_;
  auto allowed_check = [store, node = request.node_id, method = request.method,
                        params = message["params"]] {
    return store->operation_allowed(node, method, params);
  };
  std::optional<bool> allowed;
  try {
    allowed = co_await on_pool(blocking_, std::move(allowed_check));
  } catch (const std::exception& error) {
    core::log_error(LOGGER, "access policy check failed", error.what());
  }
  if (!allowed) {
    co_await record_result(blocking_, audit, event, started, false,
                           std::string(core::DatabaseError::KIND));
    co_return failed_call("error", "the access policy could not be checked");
  }
  if (!*allowed) {
    co_await record_result(blocking_, audit, event, started, false,
                           std::string(core::PermissionDenied::KIND));
    co_return failed_call("not_allowed", "operation " + request.method +
                                             " is not allowed for node " + request.node_id);
  }

  auto found = sessions_.find(request.node_id);
  if (found == sessions_.end()) {
    co_await record_result(blocking_, audit, event, started, false, "NotConnected");
    co_return failed_call("not_connected", "node " + request.node_id + " is not connected");
  }
  std::shared_ptr<Session> session = found->second;
  auto executor = co_await asio::this_coro::executor;
  auto slot = std::make_shared<ResponseSlot>(executor, 1);
  session->pending[request_id] = slot;

  const std::string disconnected = "node " + request.node_id + " disconnected before answering";
  if (!co_await session->link->send_text(core::encode_message(message))) {
    session->pending.erase(request_id);
    co_await record_result(blocking_, audit, event, started, false,
                           std::string(core::ConnectionReset::KIND));
    co_return failed_call("disconnected", disconnected);
  }

  asio::steady_timer timer(executor, request.timeout);
  auto [order, receive_error, response, timer_error] =
      co_await asio::experimental::make_parallel_group(slot->async_receive(asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)timer_error;
  if (order[0] == 1) {
    session->pending.erase(request_id);
    co_await record_result(blocking_, audit, event, started, false,
                           std::string(core::TimedOut::KIND));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count();
    co_return failed_call("timeout", "node " + request.node_id + " did not answer within " +
                                         std::to_string(seconds) + " seconds");
  }
  if (receive_error) {
    co_await record_result(blocking_, audit, event, started, false,
                           std::string(core::ConnectionReset::KIND));
    co_return failed_call("disconnected", disconnected);
  }

  // The node's answer: its error code is the error type of a failed operation.
  const bool ok = response["ok"] == true;
  std::string error_type;
  if (!ok) {
    error_type = text_member(response["error"], "code");
    if (error_type.empty()) error_type = "Error";
  }
  co_await record_result(blocking_, audit, event, started, ok, std::move(error_type));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["response"] = std::move(response);
  co_return reply;
}

}  // namespace tessovar::server
