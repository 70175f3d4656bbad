#pragma once

// Plain HTTP requests of the administration server as the rest of the server sees them:
// a parsed request in, a JSON response out, routed by method and path. Nothing here knows
// about sockets or TLS; the network side lives in admin_server.cc.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tessovar/core/json.h"
#include "tessovar/server/websocket_link.h"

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

// Runs on the event loop for the whole life of one WebSocket connection, from the moment the
// upgrade has been accepted; `request` is the opening request (without a body). It must not
// block: blocking work goes to a pool of its own. Copies of the link may outlive the handler;
// once it has returned, the connection is closed and every operation on the link fails at once.
using WebSocketHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<WebSocketLink> link, HttpRequest request)>;

// Exact matches of method and path. Filled before the server starts; read-only afterwards,
// so lookups need no lock.
class HttpRouter {
 public:
  void add(std::string method, std::string path, HttpHandler handler);

  enum class Match { kFound, kWrongMethod, kNotFound };
  // The handler for the request, or nullptr with the reason in `match`.
  const HttpHandler* find(std::string_view method, std::string_view path, Match& match) const;

  // A WebSocket route: a GET upgrade request for exactly this path.
  struct WebSocketRoute {
    WebSocketHandler handler;
    WebSocketSettings settings;
  };
  void add_websocket(std::string path, WebSocketHandler handler, WebSocketSettings settings = {});
  const WebSocketRoute* find_websocket(std::string_view path) const;

 private:
  std::map<std::pair<std::string, std::string>, HttpHandler, std::less<>> routes_;
  std::map<std::string, WebSocketRoute, std::less<>> websocket_routes_;
};

}  // namespace tessovar::server
