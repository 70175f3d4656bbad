/*
 * Runs the command line of a Windows service program. With no arguments it hands control to the
 * service framework's dispatcher, and with one known word it runs that management command through
 * the framework. Any other arguments print the usage text. Off Windows it only prints the given
 * message.
 */
#include "tessovar/core/service_host.h"

#include <exception>
#include <ostream>
#include <utility>

#include "tessovar/core/platform.h"

namespace tessovar::core {

namespace {

constexpr std::pair<std::string_view, ServiceCommand> COMMANDS[] = {
    {"install", ServiceCommand::kInstall}, {"update", ServiceCommand::kUpdate},
    {"remove", ServiceCommand::kRemove},   {"start", ServiceCommand::kStart},
    {"stop", ServiceCommand::kStop},       {"restart", ServiceCommand::kRestart},
    {"debug", ServiceCommand::kDebug},
};

}  // namespace

std::optional<ServiceCommand> parse_service_command(const std::vector<std::string>& arguments) {
  // Exactly one word is accepted, so "start now" gives no command, and the caller prints the usage
  // and returns 2.
  if (arguments.size() != 1) return std::nullopt;
  for (const auto& [word, command] : COMMANDS) {
    if (arguments.front() == word) return command;
  }
  return std::nullopt;
}

std::string service_usage(std::string_view program) {
  std::string usage = "usage: ";
  usage += program;
  usage += " [install | update | remove | start | stop | restart | debug]\n";
  usage += "Without a command the program runs as the service under the service control manager.";
  return usage;
}

int run_service_program(ServiceBase& service, std::string_view program,
                        const std::vector<std::string>& arguments,
                        std::string_view off_windows_message, std::ostream& out,
                        std::ostream& err) {
  // Returns 1 before the framework is touched at all.
  if (platform().platform_class() != PlatformClass::kWindows) {
    err << off_windows_message << '\n';
    return 1;
  }
  ServiceFramework& framework = service.framework();
  if (arguments.empty()) {
    // Exceptions from the dispatcher become one error line and exit code 1.
    try {
      framework.run_service_dispatcher(service);
    } catch (const std::exception& e) {
      err << program << ": " << e.what() << '\n';
      return 1;
    }
    return 0;
  }
  const std::optional<ServiceCommand> command = parse_service_command(arguments);
  if (!command) {
    err << service_usage(program) << '\n';
    return 2;
  }
  // The framework's exit code is returned unchanged.
  return framework.handle_command(service, *command, out, err);
}

}  // namespace tessovar::core
