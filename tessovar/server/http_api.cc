/*
 * Serves the two agent endpoints over the device registry. Each handler opens an AuditScope first,
 * runs its parsing and registry call inside run_call, which turns every exception into an Outcome
 * holding an HTTP response and a failure kind, and then passes that Outcome to AuditScope::finish,
 * so each request writes exactly one result record. The scope gathers non-secret details and the
 * node id while the call runs, so a request that fails halfway still leaves a record with whatever
 * was learned before the failure.
 */
#include "tessovar/server/http_api.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>

#include "tessovar/core/errors.h"
#include "tessovar/core/text.h"

namespace tessovar::server {

using core::Json;

namespace {

// Tool names of the audit records; AuditScope keeps only a view of them, which holds because these
// constants have static storage.
constexpr std::string_view ENROLL_TOOL = "agent.enroll";
constexpr std::string_view KEY_TOOL = "agent.register_key";
constexpr std::string_view AGENT_CLIENT_ID = "tessovar-agent";

// A request that the endpoint refuses before the registry is asked.
struct BadRequest {
  std::string message;
};

// Text that does not parse, or parses to an array, string, number or other non-object, ends as a
// 400 through run_call.
Json object_body(const HttpRequest& request) {
  std::optional<Json> body = core::try_parse_json(request.body);
  if (!body || !body->is_object()) throw BadRequest{"request body must be a JSON object"};
  return std::move(*body);
}

// A text member of the body; absent or null counts as empty.
std::string text_member(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  // A wrong type, such as {"node_id": 7}, is refused with 400 "node_id must be a string" rather
  // than converted.
  if (!it->is_string()) throw BadRequest{std::string(key) + " must be a string"};
  return it->get<std::string>();
}

// The credential of "Authorization: Bearer <secret>"; empty when the header is missing or
// uses another scheme.
std::string bearer_secret(const HttpRequest& request) {
  std::string value = request.header("authorization");
  constexpr std::string_view SCHEME = "bearer ";
  // The scheme match ignores case and needs the space after it, so "bearer x" and "BEARER x" both
  // give "x", while "Bearer" alone or "Basic x" give empty; surrounding blanks are stripped, so
  // "Bearer  abc " gives "abc".
  if (value.size() < SCHEME.size()) return {};
  for (std::size_t i = 0; i < SCHEME.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != SCHEME[i]) return {};
  }
  std::size_t begin = value.find_first_not_of(" \t", SCHEME.size());
  if (begin == std::string::npos) return {};
  return value.substr(begin, value.find_last_not_of(" \t") - begin + 1);
}

// What one call came to, for the response and the audit record.
struct Outcome {
  HttpResponse response;
  std::string error_type;  // the failure's kind name; empty on success
};

// Runs one registry call and maps its failures: the registry's refusals to 403 with their
// fixed message, invalid input to 400, anything else to 500 without details.
template <class Call>
Outcome run_call(Call&& call) {
  // Clauses are tried top to bottom, so a failure matched by an earlier clause never reaches the
  // generic 500 branches; a BadRequest is recorded under the InvalidArgument kind, like invalid
  // input the registry reports.
  try {
    return {call(), {}};
  } catch (const BadRequest& bad) {
    return {HttpResponse::error(400, bad.message), std::string(core::InvalidArgument::KIND)};
  } catch (const core::PermissionDenied& denied) {
    return {HttpResponse::error(403, denied.what()), std::string(denied.kind())};
  } catch (const core::InvalidArgument& invalid) {
    return {HttpResponse::error(400, invalid.what()), std::string(invalid.kind())};
  } catch (const core::Error& error) {
    return {HttpResponse::error(500, "internal server error"), std::string(error.kind())};
  } catch (const std::exception&) {
    return {HttpResponse::error(500, "internal server error"), "Exception"};
  }
}

class AuditScope {
 public:
  AuditScope(AuditLog& log, std::string_view tool, const HttpRequest& request)
      : log_(log), tool_(tool), started_(std::chrono::steady_clock::now()) {
    details_["remote_address"] = request.remote_address;
  }

  Json& details() { return details_; }
  void set_node(std::string node_id) { node_id_ = std::move(node_id); }

  // Writes the result record; never fails.
  void finish(const Outcome& outcome) {
    details_["status"] = outcome.response.status;
    // Only 400 and 403 record the detail text as the reason; success has none and a 500 carries
    // only the fixed message.
    if (outcome.response.status != 200 && outcome.response.status != 500) {
      details_["reason"] = outcome.response.body.value("detail", "");
    }
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started_;
    Json principal = {{"client_id", AGENT_CLIENT_ID}, {"subject", node_id_}};
    log_.write_result_best_effort({
        .operation_id = new_operation_id(),
        .phase = "result",
        .tool = std::string(tool_),
        .principal = principal,
        .node_id = node_id_,
        .details = details_,
        .ok = outcome.error_type.empty(),
        .duration_ms = elapsed.count(),
        .error_type = outcome.error_type,
    });
  }

 private:
  AuditLog& log_;
  std::string_view tool_;
  std::chrono::steady_clock::time_point started_;
  Json details_ = Json::object();
  std::string node_id_;
};

}  // namespace

// Twelve bytes from OpenSSL's generator, each printed as two lower-case hex digits into a
// three-char buffer that leaves room for the terminator; if the generator fails, the id is the
// fixed "op_unknown" and the audited call goes on.
std::string new_operation_id() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "op_unknown";
  std::string id = "op_";
  char hex[3];
  for (unsigned char byte : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    id += hex;
  }
  return id;
}

HttpResponse AgentHttpApi::enroll(const HttpRequest& request) const {
  // Opened before the body is parsed, so even an unreadable body leaves a record, with an empty
  // node id.
  AuditScope audit(audit_, ENROLL_TOOL, request);
  Outcome outcome = run_call([&] {
    Json body = object_body(request);
    EnrollDeviceArgs args;
    args.node_id = text_member(body, "node_id");
    // Set right after node_id is read, before any later step can fail, so a refused enrollment is
    // still recorded under its node.
    audit.set_node(core::trim(args.node_id));
    audit.details()["platform"] = text_member(body, "platform");
    audit.details()["hostname"] = text_member(body, "hostname");
    // The enrollment code and the public key go to the registry but never into the audit details;
    // only whether a key was given is kept.
    args.enrollment_code = text_member(body, "enrollment_code");
    args.public_key = text_member(body, "device_public_key");
    audit.details()["public_key_given"] = !args.public_key.empty();
    EnrollmentResult result = store_.enroll_device(args);
    audit.details()["account_id"] = result.account_id;
    audit.details()["device_auth_version"] = result.device_auth_version;
    HttpResponse response;
    response.body = result.to_json();
    return response;
  });
  audit.finish(outcome);
  return outcome.response;
}

HttpResponse AgentHttpApi::register_key(const HttpRequest& request) const {
  AuditScope audit(audit_, KEY_TOOL, request);
  Outcome outcome = run_call([&] {
    Json body = object_body(request);
    std::string node_id = text_member(body, "node_id");
    audit.set_node(core::trim(node_id));
    // An absent header skips the check; a present one must equal node_id after both are trimmed,
    // so " n1 " matches "n1".
    std::string header_node = request.header("x-tessovar-node-id");
    if (!header_node.empty() && core::trim(header_node) != core::trim(node_id)) {
      throw BadRequest{"X-Tessovar-Node-ID does not match node_id"};
    }
    std::string public_key = text_member(body, "device_public_key");
    KeyRegistrationResult result =
        store_.register_device_public_key(node_id, bearer_secret(request), public_key);
    HttpResponse response;
    response.body = result.to_json();
    return response;
  });
  audit.finish(outcome);
  return outcome.response;
}

void AgentHttpApi::add_routes(HttpRouter& router) const {
  router.add("POST", std::string(ENROLL_ROUTE),
             [this](const HttpRequest& request) { return enroll(request); });
  router.add("POST", std::string(KEY_ROUTE),
             [this](const HttpRequest& request) { return register_key(request); });
}

}  // namespace tessovar::server
