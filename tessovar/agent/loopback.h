#pragma once

// The loopback rule shared by every place where the agent may speak unencrypted to its
// server (enrollment over http://, the session over ws://): only a host that is written as
// a loopback host counts, never a name that merely resolves to one.

#include <string_view>

namespace tessovar::agent {

// True for the host part of a URL, as written there, that is a loopback host:
//   - "localhost" in any letter case;
//   - an IPv4 literal in 127.0.0.0/8, four decimal parts without leading zeros;
//   - a bracketed IPv6 literal that is ::1 or maps an IPv4 address of 127.0.0.0/8.
// Anything else (other names, shorthand such as "127.1", percent-encoded names) is not.
bool is_loopback_host(std::string_view host);

}  // namespace tessovar::agent
