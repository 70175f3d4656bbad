#pragma once

// The agent-facing HTTP endpoints of the administration server, on the device registry:
//   POST "/agent/enroll": one-time code (and public key) in, device secret out;
//   POST "/agent/key": device secret as bearer credential, public key registered.
// Registry refusals answer 403, invalid input 400, anything else 500 without details. Every
// call, successful or not, leaves one audit record without the code, the secret or the key.

#include "tessovar/server/audit.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/http_router.h"

namespace tessovar::server {

inline constexpr std::string_view ENROLL_ROUTE = "/agent/enroll";
inline constexpr std::string_view KEY_ROUTE = "/agent/key";

// A fresh identifier for one audited operation: "op_" and 24 hexadecimal digits.
std::string new_operation_id();

// Handles the two endpoints. Holds references only: the store and the log must outlive it.
// Thread-safe (both are).
class AgentHttpApi {
 public:
  AgentHttpApi(const DeviceStore& store, AuditLog& audit) : store_(store), audit_(audit) {}

  HttpResponse enroll(const HttpRequest& request) const;
  HttpResponse register_key(const HttpRequest& request) const;

  // Adds both routes; the router then refers to this object.
  void add_routes(HttpRouter& router) const;

 private:
  const DeviceStore& store_;
  AuditLog& audit_;
};

}  // namespace tessovar::server
