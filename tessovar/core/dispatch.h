#pragma once

// The types by which the request dispatcher reaches its method handlers and, for root
// requests, an optional privileged dispatcher (a broker client).

#include <functional>
#include <string>

#include "tessovar/core/json.h"

namespace tessovar::core {

// Takes a method name and the request's params map exactly as received; returns a result map.
// Reports failures as InvalidArgument or OsError kinds (which become INVALID_REQUEST
// responses); any other error ends the session.
using PrivilegedDispatcher = std::function<Json(const std::string& method, const Json& params)>;

// A method handler: takes the request's params map, returns the result map.
using MethodHandler = std::function<Json(const Json& params)>;

}  // namespace tessovar::core
