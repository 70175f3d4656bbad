#pragma once

// Plain HTTP requests of the administration server as the rest of the server sees them:
// a parsed request in, a JSON response out, routed by method and path. Nothing here knows
// about sockets or TLS; the network side lives in admin_server.cc.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessovar/core/json.h"

namespace tessovar::server {

struct HttpRequest {
  std::string method;                          // "POST", "GET", ...
  std::string path;                            // the target without its query
  std::map<std::string, std::string> headers;  // names in lower case; repeated fields joined
  std::string body;
  std::string remote_address;  // the peer's IP address, for the audit record

  // The header's value, or "" when absent. `name` must be lower case.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  core::Json body = core::Json::object();

  // {"detail": message} with the given status.
  static HttpResponse error(int status, std::string_view message);
};

// Runs on a worker thread, never on the event loop: it may block (database, audit file).
// It should turn its own failures into responses; anything it throws becomes a 500 without
// details.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Exact matches of method and path. Filled before the server starts; read-only afterwards,
// so lookups need no lock.
class HttpRouter {
 public:
  void add(std::string method, std::string path, HttpHandler handler);

  enum class Match { kFound, kWrongMethod, kNotFound };
  // The handler for the request, or nullptr with the reason in `match`.
  const HttpHandler* find(std::string_view method, std::string_view path, Match& match) const;

 private:
  std::map<std::pair<std::string, std::string>, HttpHandler, std::less<>> routes_;
};

}  // namespace tessovar::server
