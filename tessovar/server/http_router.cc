/*
 * Finds handlers by scanning every route, and builds error responses shaped as {"detail":
 * message}.
 */
#include "tessovar/server/http_router.h"

namespace tessovar::server {

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpResponse HttpResponse::error(int status, std::string_view message) {
  HttpResponse response;
  response.status = status;
  response.body["detail"] = message;
  return response;
}

void HttpRouter::add(std::string method, std::string path, HttpHandler handler) {
  // A second add for the same method and path replaces the earlier handler.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

const HttpHandler* HttpRouter::find(std::string_view method, std::string_view path,
                                    Match& match) const {
  match = Match::kNotFound;
  for (const auto& [key, handler] : routes_) {
    if (key.second != path) continue;
    if (key.first == method) {
      match = Match::kFound;
      return &handler;
    }
    // A route with the same path but another method gives kWrongMethod, unless a later route
    // matches exactly.
    match = Match::kWrongMethod;
  }
  return nullptr;
}

}  // namespace tessovar::server
