#pragma once

// The command line of tessovar-server:
//   serve --listen HOST:PORT --cert PEM --key PEM [--insecure-http]
//   enrollment-code [--ttl SECONDS] [--label L] [--account A] [--group G] [--user U]
//   devices [--account A]
//   revoke NODE
//   access-mode NODE MODE --account A
//   root-access NODE on|off --account A
// Every command accepts --data-dir DIR (the registry database and the audit file live there);
// without it the TESSOVAR_DATA_DIR, TESSOVAR_DEVICE_DB and TESSOVAR_AUDIT_PATH defaults apply.
// The registry commands work on the database directly and print JSON on standard output.

#include <iosfwd>

namespace tessovar::server {

// Runs one command and returns the exit status: 0 on success, 1 after a one-line message on
// `err` ("tessovar-server: <message>"). `serve` returns only when stopped by SIGINT or SIGTERM.
int run_server_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tessovar::server
