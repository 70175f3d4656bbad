/*
 * Implements the tessovar-server command line. run_server_cli declares the subcommands with CLI11,
 * all writing into one Options value, and run_command dispatches on the single chosen subcommand.
 * serve wires the registry, audit log, agent API, router and AdminServer together and blocks in
 * run; devices prints the registry without touching the audit log; every other command changes the
 * registry through audited, which writes one result record per change. Any failure, from parsing
 * or from a command, is printed to err as one line prefixed with the program name and gives exit
 * status 1.
 */
#include "tessovar/server/server_cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "tessovar/core/errors.h"
#include "tessovar/core/json.h"
#include "tessovar/core/platform_info.h"
#include "tessovar/core/text.h"
#include "tessovar/server/admin_server.h"
#include "tessovar/server/audit.h"
#include "tessovar/server/data_dir.h"
#include "tessovar/server/device_store.h"
#include "tessovar/server/http_api.h"

namespace tessovar::server {

using core::Json;

namespace {

constexpr std::string_view PROGRAM = "tessovar-server";

// Where the registry database and the audit file live. Empty paths mean the defaults of
// the registry and the audit log (which read their environment variables).
struct DataPaths {
  std::filesystem::path device_db;
  std::filesystem::path audit;
};

DataPaths data_paths(const std::optional<std::string>& data_dir) {
  // No --data-dir gives empty paths, so the registry and the audit log pick their own defaults; a
  // value that is blank after trimming is refused instead of meaning the current directory.
  if (!data_dir) return {};
  std::filesystem::path dir = expand_home(core::trim(*data_dir));
  if (dir.empty()) throw core::InvalidArgument("--data-dir must not be empty");
  return {dir / DEVICE_DB_FILE_NAME, dir / AUDIT_FILE_NAME};
}

void print_json(std::ostream& out, const Json& value) {
  out << core::to_json_text(value) << '\n' << std::flush;
}

// The --ttl text as the registry should judge it: an integer when it is written as one,
// otherwise the text itself (which the registry refuses as not an integer).
Json ttl_value(const std::string& text) {
  std::int64_t number = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // Examples: "600" gives 600; "10s", "+600", " 600" and "" stay text because from_chars stops
  // before the end or fails; "99999999999999999999" overflows and becomes INT64_MAX, and with a
  // leading minus INT64_MIN, so an overlong number still arrives as an integer.
  auto [stop, ec] = std::from_chars(begin, end, number);
  if (!text.empty() && stop == end) {
    if (ec == std::errc()) return number;
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? INT64_MIN : INT64_MAX;
  }
  return text;
}

bool on_off(const std::string& text) {
  // Trimmed and case-insensitive, so " On " counts as on.
  std::string value = core::to_lower(core::trim(text));
  if (value == "on") return true;
  if (value == "off") return false;
  throw core::InvalidArgument("root access must be on or off");
}

// Runs one registry change and leaves an audit record of it, successful or not.
template <class Change>
Json audited(AuditLog& audit, std::string_view tool, const std::string& node_id, Json details,
             Change&& change) {
  auto started = std::chrono::steady_clock::now();
  // The principal is the program and the system user running it, not the agent client id used by
  // the HTTP records.
  Json principal = {{"client_id", PROGRAM}, {"subject", core::get_system_info().runtime_user}};
  // record captures details by reference, so keys that the change adds before returning or
  // throwing appear in the record.
  auto record = [&](bool ok, std::string error_type) {
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    AuditEvent event{.operation_id = new_operation_id(),
                     .phase = "result",
                     .tool = std::string(tool),
                     .principal = principal,
                     .node_id = node_id,
                     .details = details,
                     .ok = ok,
                     .duration_ms = elapsed.count()};
    // error_type is set only on failure; a successful record keeps the event's default.
    if (!error_type.empty()) event.error_type = std::move(error_type);
    audit.write_result_best_effort(event);
  };
  try {
    Json result = change(details);
    record(true, {});
    return result;
  } catch (const core::Error& error) {
    record(false, std::string(error.kind()));
    throw;
  }
}

struct Options {
  std::optional<std::string> data_dir;
  // serve
  std::string listen;
  std::string cert;
  std::string key;
  bool insecure_http = false;
  // registry commands
  std::optional<std::string> ttl;
  std::string label;
  // The default serves enrollment-code; access-mode and root-access mark --account as required, so
  // their users always give one.
  std::string account = std::string(LEGACY_ACCOUNT_ID);
  // Kept apart from account so that devices lists every account when --account is absent.
  std::optional<std::string> account_filter;
  std::string group;
  std::string user;
  std::string node_id;
  std::string mode;
  std::string switch_value;
};

int serve(const Options& options, std::ostream& out) {
  AdminServerOptions server_options;
  server_options.listen = parse_listen_address(options.listen);
  server_options.insecure_http = options.insecure_http;
  // Without --insecure-http both files are required; with it they are ignored even when given.
  if (!options.insecure_http) {
    if (options.cert.empty() || options.key.empty()) {
      throw core::InvalidArgument("--cert and --key are required unless --insecure-http is given");
    }
    server_options.cert_file = options.cert;
    server_options.key_file = options.key;
  }
  server_options.stop_on_signals = true;

  // store and audit are declared before api and server, so they are destroyed after them, as
  // AgentHttpApi's references need.
  DataPaths paths = data_paths(options.data_dir);
  DeviceStore store(paths.device_db);
  AuditLog audit(paths.audit);
  AgentHttpApi api(store, audit);
  HttpRouter router;
  // Routes are added before the router is moved into the server, keeping the router's rule of
  // being filled before start.
  api.add_routes(router);
  AdminServer server(std::move(server_options), std::move(router));

  std::string host = options.listen.substr(0, options.listen.rfind(':'));
  print_json(out, {{"listen", host + ":" + std::to_string(server.port())},
                   {"tls", !options.insecure_http}});
  server.run();
  return 0;
}

int run_command(const CLI::App& app, const Options& options, std::ostream& out) {
  // front() always has an element because require_subcommand(1, 1) makes parsing fail without
  // exactly one subcommand.
  const CLI::App* command = app.get_subcommands().front();
  const std::string& name = command->get_name();
  if (name == "serve") return serve(options, out);

  DataPaths paths = data_paths(options.data_dir);
  DeviceStore store(paths.device_db);
  if (name == "devices") {
    Json devices = Json::array();
    std::optional<std::string_view> account;
    if (options.account_filter) account = *options.account_filter;
    for (const DeviceRecord& device : store.list_devices(account)) {
      devices.push_back(device.to_json());
    }
    print_json(out, devices);
    return 0;
  }

  // Opened only for the commands that change the registry; the read-only devices command has
  // already returned.
  AuditLog audit(paths.audit);
  Json result;
  if (name == "enrollment-code") {
    CreateEnrollmentArgs args;
    if (options.ttl) args.ttl_seconds = ttl_value(*options.ttl);
    args.label = options.label;
    args.account_id = options.account;
    args.group_id = options.group;
    args.assigned_user_id = options.user;
    result = audited(audit, "registry.enrollment_code", "", Json::object(), [&](Json& details) {
      EnrollmentRecord record = store.create_enrollment(args);
      // Everything but the code itself.
      details = {{"ttl_seconds", record.ttl_seconds},
                 {"expires_at", record.expires_at},
                 {"label", record.label},
                 {"account_id", record.account_id},
                 {"group_id", record.group_id},
                 {"assigned_user_id", record.assigned_user_id}};
      return record.to_json();
    });
  } else if (name == "revoke") {
    // The node id becomes the record's node_id and revoked keeps the store's answer, so the record
    // is ok even when revoked is false.
    result = audited(audit, "registry.revoke", options.node_id, Json::object(), [&](Json& details) {
      bool revoked = store.revoke_device(options.node_id);
      details["revoked"] = revoked;
      return Json{{"node_id", options.node_id}, {"revoked", revoked}};
    });
  } else if (name == "access-mode") {
    result = audited(
        audit, "registry.access_mode", options.node_id,
        {{"account_id", options.account}, {"access_mode", options.mode}}, [&](Json&) {
          return store.set_access_mode(options.account, options.node_id, options.mode).to_json();
        });
  } else if (name == "root-access") {
    // Parsed outside audited, so a bad switch such as "yes" fails without an audit record.
    bool enabled = on_off(options.switch_value);
    result =
        audited(audit, "registry.root_access", options.node_id,
                {{"account_id", options.account}, {"root_access", enabled}}, [&](Json&) {
                  return store.set_root_access(options.account, options.node_id, enabled).to_json();
                });
  }
  print_json(out, result);
  return 0;
}

// The message of an error on one line.
std::string one_line(std::string text) {
  // For example "bad\r\nvalue " becomes "bad  value" after the replacement and the trim.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return core::trim(text);
}

}  // namespace

int run_server_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Options options;
  CLI::App app{
      "Reference administration server of Tessovar: the agents' enrollment and key "
      "registration endpoints, and the device registry commands.",
      std::string(PROGRAM)};
  app.require_subcommand(1, 1);
  auto data_dir = [&](CLI::App* command) {
    command->add_option("--data-dir", options.data_dir,
                        "directory of the registry database and the audit file (overrides "
                        "TESSOVAR_DATA_DIR, TESSOVAR_DEVICE_DB and TESSOVAR_AUDIT_PATH)");
  };

  CLI::App* serve_command =
      app.add_subcommand("serve", "answer POST /agent/enroll and /agent/key on one TLS port");
  serve_command->add_option("--listen", options.listen, "HOST:PORT to listen on")->required();
  serve_command->add_option("--cert", options.cert, "PEM certificate chain of the server");
  serve_command->add_option("--key", options.key, "PEM private key of the certificate");
  serve_command->add_flag("--insecure-http", options.insecure_http,
                          "development only: plain HTTP, on a loopback address only");
  data_dir(serve_command);

  CLI::App* code = app.add_subcommand("enrollment-code", "issue a one-time enrollment code");
  code->add_option("--ttl", options.ttl, "lifetime in seconds (60 to 86400; default 600)");
  code->add_option("--label", options.label, "label of the device that redeems the code");
  code->add_option("--account", options.account, "account of the device (default acct_owner)");
  code->add_option("--group", options.group, "group of the device");
  code->add_option("--user", options.user, "user the device is assigned to");
  data_dir(code);

  CLI::App* devices = app.add_subcommand("devices", "list the devices as a JSON array");
  devices->add_option("--account", options.account_filter, "only the devices of this account");
  data_dir(devices);

  CLI::App* revoke = app.add_subcommand("revoke", "revoke a device");
  revoke->add_option("NODE", options.node_id, "node identifier")->required();
  data_dir(revoke);

  CLI::App* mode = app.add_subcommand("access-mode", "set a device's access mode");
  mode->add_option("NODE", options.node_id, "node identifier")->required();
  mode->add_option("MODE", options.mode, "manage, read_only or disabled")->required();
  mode->add_option("--account", options.account, "account of the device")->required();
  data_dir(mode);

  CLI::App* root =
      app.add_subcommand("root-access", "allow or forbid requests with privilege root");
  root->add_option("NODE", options.node_id, "node identifier")->required();
  root->add_option("SWITCH", options.switch_value, "on or off")->required();
  root->add_option("--account", options.account, "account of the device")->required();
  data_dir(root);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports --help as a ParseError with exit code 0; the help goes to out and the program
    // ends with success.
    if (error.get_exit_code() == 0) {  // --help
      out << app.help();
      return 0;
    }
    err << PROGRAM << ": " << one_line(error.what()) << '\n';
    return 1;
  }

  try {
    // Any std::exception from a command, including the registry's, is printed as one line with
    // exit status 1; for a core::Error inside audited, the record was written before the rethrow.
    return run_command(app, options, out);
  } catch (const std::exception& error) {
    err << PROGRAM << ": " << one_line(error.what()) << '\n';
    return 1;
  }
}

}  // namespace tessovar::server
