#pragma once

// Facts about the host and about the identity under which this process runs: the hello
// message, the system_info method and the enrollment request report them. Nothing is cached;
// every call asks the system again. Safe to call from any thread.

#include <string>

#include "tessovar/core/json.h"

namespace tessovar::core {

struct SystemInfo {
  std::string hostname;
  std::string os;              // "Windows", "Darwin", "Linux", ...; "Unknown" when unnamed
  std::string os_release;      // may be empty
  std::string architecture;    // may be empty
  std::string python_version;  // dotted version of the runtime the agent is built with
  std::string runtime_user;
  std::string runtime_privilege;  // "root", "administrator", "user" or "unknown"

  // The members in wire order: hostname, os, os_release, architecture, python_version,
  // runtime_user, runtime_privilege.
  Json to_dict() const;
};

// Queries the system afresh. Never fails: identity queries fall back to "unknown".
SystemInfo get_system_info();

// The dotted version (major.minor.patch) of the C++ compiler this agent was built with.
std::string runtime_version();

// The system_info method: params must be empty (InvalidArgument "system_info does not accept
// parameters" otherwise); returns get_system_info().to_dict(). Never handed to a privileged
// dispatcher; its result has no "privilege" member.
Json handle_system_info(const Json& params);

}  // namespace tessovar::core
