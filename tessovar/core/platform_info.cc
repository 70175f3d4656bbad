/*
 * Gathers host facts and the process's user and privilege from the selected Platform into a
 * SystemInfo, then turns it into JSON for the system_info method. runtime_identity picks a
 * strategy by platform class. POSIX uses the effective uid and the account database. Windows and
 * other systems take the user from environment variables, and Windows also asks the admin query
 * for the privilege.
 */
#include "tessovar/core/platform_info.h"

#include <optional>
#include <string_view>
#include <utility>

#include "tessovar/core/errors.h"
#include "tessovar/core/platform.h"

namespace tessovar::core {

namespace {

struct Identity {
  std::string user;
  std::string privilege;
};

std::string user_from_environment(const Platform& host) {
  // Checked in this order; a variable that is set but empty is skipped, and "unknown" results when
  // none has a value.
  for (const char* name : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    std::optional<std::string> value = host.environment_variable(name);
    if (value && !value->empty()) return *value;
  }
  return "unknown";
}

Identity runtime_identity(const Platform& host) {
  switch (host.platform_class()) {
    case PlatformClass::kPosix: {
      const long uid = host.effective_uid();
      // A negative uid means it could not be read, so both fields are "unknown".
      if (uid < 0) return {"unknown", "unknown"};
      std::optional<std::string> name = host.user_name(uid);
      // Without an account entry the decimal uid becomes the name, e.g. uid 1000 gives "1000";
      // only uid 0 counts as root.
      return {name ? std::move(*name) : std::to_string(uid), uid == 0 ? "root" : "user"};
    }
    case PlatformClass::kWindows: {
      std::string user = user_from_environment(host);
      const std::optional<bool> admin = host.is_user_an_admin();
      // A failed admin query gives "unknown" rather than assuming "user".
      return {std::move(user), !admin ? "unknown" : (*admin ? "administrator" : "user")};
    }
    case PlatformClass::kOther:
      break;
  }
  // kOther, and any value outside the enum, ends here with the environment user and an unknown
  // privilege.
  return {user_from_environment(host), "unknown"};
}

}  // namespace

std::string runtime_version() {
#if defined(__clang__)
  // Tested before __GNUC__ because clang also defines the GCC macros.
  const long parts[] = {__clang_major__, __clang_minor__, __clang_patchlevel__};
#elif defined(__GNUC__)
  const long parts[] = {__GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__};
#elif defined(_MSC_FULL_VER)
  // _MSC_FULL_VER is MMmmBBBBB: major, minor, build.
  const long parts[] = {_MSC_FULL_VER / 10000000, _MSC_FULL_VER / 100000 % 100,
                        _MSC_FULL_VER % 100000};
#else
  // Unknown compilers report "0.0.0".
  const long parts[] = {0, 0, 0};
#endif
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

Json SystemInfo::to_dict() const {
  Json dict = Json::object();
  dict["hostname"] = hostname;
  dict["os"] = os;
  dict["os_release"] = os_release;
  dict["architecture"] = architecture;
  dict["python_version"] = python_version;
  dict["runtime_user"] = runtime_user;
  dict["runtime_privilege"] = runtime_privilege;
  return dict;
}

SystemInfo get_system_info() {
  const Platform& host = platform();
  Identity identity = runtime_identity(host);
  SystemInfo info;
  info.hostname = host.hostname();
  info.os = host.system_name();
  // An empty system name is reported as "Unknown"; release and machine may stay empty.
  if (info.os.empty()) info.os = "Unknown";
  info.os_release = host.release();
  info.architecture = host.machine();
  info.python_version = runtime_version();
  info.runtime_user = std::move(identity.user);
  info.runtime_privilege = std::move(identity.privilege);
  return info;
}

Json handle_system_info(const Json& params) {
  // A null or empty params value is accepted; anything else is rejected before any system query
  // runs.
  if (!params.is_null() && !params.empty()) {
    throw InvalidArgument("system_info does not accept parameters");
  }
  return get_system_info().to_dict();
}

}  // namespace tessovar::core
