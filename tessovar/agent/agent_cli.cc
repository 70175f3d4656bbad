/*
 * Turns the environment and the command line into the agent's options, then into a validated
 * configuration, then runs the agent on an event loop and maps how it ended to an exit status.
 * Environment variables are read first and serve as defaults that options given on the command
 * line replace. Numeric options are held as text until CLI11 has accepted them with the validators
 * here. run_until_stopped ties the agent coroutine to a signal set so that whichever finishes
 * first cancels the other, and agent_main re-raises the stopping signal only after the loop is
 * gone.
 */
#include "tessovar/agent/agent_cli.h"

#include <CLI/CLI.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "tessovar/agent/identity.h"
#include "tessovar/build_config.h"
#include "tessovar/core/errors.h"

namespace tessovar::agent {

namespace {

namespace asio = boost::asio;

// nullopt keeps an unset variable apart from one set to the empty string, which the broker port
// and the state directory treat differently.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Empty or all-blank text gives an empty view; otherwise the span from the first to the last
// non-blank character, e.g. " 42\n" gives "42".
std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(SPACE);
  return text.substr(first, last - first + 1);
}

// A decimal integer with an optional sign and surrounding blanks; nullopt for anything else,
// including values outside the 64-bit range.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim_ascii_space(text);
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped here; a lone
  // "+" is left empty and refused on the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values give result_out_of_range, and trailing characters leave end short of the
  // text's end, e.g. "12ab" stops at 'a' and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal number (fixed or scientific notation, "inf" and "nan" too) with an optional sign
// and surrounding blanks; nullopt for anything else, hexadecimal forms included.
std::optional<double> parse_decimal(std::string_view text) {
  text = trim_ascii_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0;
  // The default general format takes fixed and scientific forms; "0x10" parses as 0 and stops at
  // 'x', so the end check refuses it.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A CLI11 validator accepts with an empty string and refuses with the message it returns.
const CLI::Validator DECIMAL_NUMBER(
    [](std::string& text) {
      return parse_decimal(text) ? std::string() : "not a decimal number: " + text;
    },
    "");

const CLI::Validator INTEGER(
    [](std::string& text) {
      return parse_integer(text) ? std::string() : "not an integer: " + text;
    },
    "");

// The one place where failures become the program's answer: a message and status 1.
int report_failure(const std::exception_ptr& failure, std::ostream& err) {
  // Rethrowing is how the stored exception's type is tested; handlers are tried in order, so a
  // more specific type must stay above any base it derives from.
  try {
    std::rethrow_exception(failure);
  } catch (const core::InvalidArgument& error) {  // protocol errors are invalid arguments
    err << error.what() << "\n";
  } catch (const core::RuntimeError& error) {
    err << error.what() << "\n";
  } catch (const core::Error& error) {
    err << error.kind() << ": " << error.what() << "\n";
  } catch (const boost::system::system_error& error) {
    // Boost system errors, such as socket or file failures, are labelled as OS errors.
    err << "OSError: " << error.what() << "\n";
  } catch (const std::exception& error) {
    err << "Error: " << error.what() << "\n";
  } catch (...) {
    err << "Error: unknown failure\n";
  }
  return EXIT_FAILURE_STATUS;
}

// Only a Boost system error carrying operation_aborted counts; any other type or code is a real
// failure.
bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// How a run of the agent ended.
struct RunOutcome {
  int exit_status = EXIT_OK;
  int stop_signal = 0;  // the signal that stopped the agent, 0 when none did
};

// Runs the agent on a fresh event loop until it fails or SIGINT/SIGTERM cancels it. Every
// object of the loop is gone when this returns.
RunOutcome run_until_stopped(AgentRuntimeConfig config, std::ostream& err) {
  // Everything the loop uses is local, so it is destroyed before return, after io.run() has
  // drained every handler.
  asio::io_context io;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  RunOutcome outcome;

  // The completion handler runs when the coroutine finishes, with or without an exception;
  // cancelling the signal wait leaves the loop without work, so io.run() returns.
  asio::co_spawn(io, run_agent(std::move(config)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   failure = std::move(error);
                   signals.cancel();
                 }));
  signals.async_wait([&](const boost::system::error_code& error, int number) {
    // signals.cancel() completes this wait with operation_aborted, which lands here.
    if (error) return;  // the agent ended first
    outcome.stop_signal = number;
    // The coroutine then ends with operation_aborted, which the check below treats as an ordinary
    // stop.
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.run();

  // A failure that is not the cancellation we asked for is reported even after a signal:
  // start-up work finishes before a cancellation takes effect, and its errors matter.
  if (failure && !(outcome.stop_signal != 0 && is_cancellation(failure))) {
    outcome.exit_status = report_failure(failure, err);
    // Clearing the signal makes agent_main return status 1 instead of re-raising the signal.
    outcome.stop_signal = 0;
  }
  return outcome;
}

// Ends the process by the signal that stopped it, with its default action.
int end_by_signal(int number) {
  // The signal's default action ends the process without flushing the standard streams, so pending
  // output is written out first.
  std::cout.flush();
  std::cerr.flush();
  // Restores the default disposition so the raise is not caught by any handler still installed.
  std::signal(number, SIG_DFL);
  std::raise(number);
  // The shell convention, e.g. SIGTERM (15) gives 143.
  return 128 + number;  // only if the signal did not end the process
}

}  // namespace

ParsedCommandLine parse_agent_command_line(int argc, const char* const* argv, std::ostream& out,
                                           std::ostream& err) {
  // The environment is read once, before any option is looked at.
  AgentOptions options;
  // An unset variable becomes empty; CLI11 writes to the bound variable only when its option is
  // given, so the environment value stands otherwise.
  options.server = env_value("TESSOVAR_SERVER_URL").value_or("");
  const std::optional<std::string> state_dir_env = env_value("TESSOVAR_STATE_DIR");
  options.enrollment_code_file = env_value("TESSOVAR_ENROLLMENT_CODE_FILE").value_or("");
  // Only the exact value "1" switches a permission on; "true" or "yes" does not.
  const bool enrollment_env = env_value("TESSOVAR_DEV_ALLOW_INSECURE_AGENT_ENROLLMENT") == "1";
  const bool transport_env = env_value("TESSOVAR_DEV_ALLOW_INSECURE_AGENT_TRANSPORT") == "1";
  options.privileged_broker_host = env_value("TESSOVAR_PRIVILEGED_BROKER_HOST").value_or("");
  if (const auto port = env_value("TESSOVAR_PRIVILEGED_BROKER_PORT")) {
    // An empty variable counts as 0, the same as unset; " 8443 " is accepted through the trimming
    // in parse_integer.
    if (port->empty()) {
      options.privileged_broker_port = 0;
    } else if (const auto value = parse_integer(*port)) {
      // The range is not checked here; validate applies MIN_BROKER_PORT and MAX_BROKER_PORT when a
      // TCP broker is configured.
      options.privileged_broker_port = *value;
    } else {
      throw core::InvalidArgument("TESSOVAR_PRIVILEGED_BROKER_PORT must be an integer");
    }
  }
  options.privileged_broker_auth_file =
      env_value("TESSOVAR_PRIVILEGED_BROKER_AUTH_FILE").value_or("");
  options.privileged_broker_socket = env_value("TESSOVAR_PRIVILEGED_BROKER_SOCKET").value_or("");

  CLI::App app("Tessovar host-administration agent", std::string(AGENT_PROGRAM_NAME));
  // On a parse error the full help is printed, not just the message.
  app.failure_message(CLI::FailureMessage::help);
  app.set_version_flag("--version",
                       std::string(AGENT_PROGRAM_NAME) + " " + tessovar::build::VERSION);
  std::string state_dir;
  // Bound as text and converted by the same parser their validator uses, so exactly the text the
  // validator accepted is converted.
  std::string reconnect_seconds;
  std::string heartbeat_seconds;
  std::string broker_port;
  app.add_option("--server", options.server)->type_name("URL");
  CLI::Option* state_dir_option = app.add_option("--state-dir", state_dir)->type_name("PATH");
  app.add_option("--enrollment-code-file", options.enrollment_code_file)->type_name("PATH");
  // A flag can only switch its permission on: no "--flag=false".
  CLI::Option* enrollment_flag =
      app.add_flag("--allow-insecure-loopback-enrollment")->disable_flag_override();
  CLI::Option* transport_flag =
      app.add_flag("--allow-insecure-loopback-transport")->disable_flag_override();
  CLI::Option* reconnect_option = app.add_option("--reconnect-seconds", reconnect_seconds)
                                      ->check(DECIMAL_NUMBER)
                                      ->type_name("SECONDS");
  CLI::Option* heartbeat_option = app.add_option("--heartbeat-seconds", heartbeat_seconds)
                                      ->check(DECIMAL_NUMBER)
                                      ->type_name("SECONDS");
  app.add_option("--privileged-broker-host", options.privileged_broker_host)->type_name("HOST");
  CLI::Option* port_option =
      app.add_option("--privileged-broker-port", broker_port)->check(INTEGER)->type_name("PORT");
  app.add_option("--privileged-broker-auth-file", options.privileged_broker_auth_file)
      ->type_name("PATH");
  app.add_option("--privileged-broker-socket", options.privileged_broker_socket)->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints help or the version to out and errors to err; its 0 stays 0 and anything
    // else becomes the usage status 2.
    const int status = app.exit(error, out, err);
    return ParsedCommandLine{std::nullopt, status == 0 ? EXIT_OK : EXIT_USAGE};
  }

  // The environment and the flag can each only switch a permission on; neither can turn off what
  // the other set.
  options.allow_insecure_loopback_enrollment = enrollment_env || enrollment_flag->count() > 0;
  options.allow_insecure_loopback_transport = transport_env || transport_flag->count() > 0;
  // The dereference cannot meet nullopt, because the validator already accepted this same text.
  if (reconnect_option->count() > 0) options.reconnect_seconds = *parse_decimal(reconnect_seconds);
  if (heartbeat_option->count() > 0) options.heartbeat_seconds = *parse_decimal(heartbeat_seconds);
  // Replaces any environment port, e.g. "--privileged-broker-port 0" clears a port set by
  // TESSOVAR_PRIVILEGED_BROKER_PORT.
  if (port_option->count() > 0) options.privileged_broker_port = *parse_integer(broker_port);
  // Precedence is option, then environment variable, then the platform default.
  if (state_dir_option->count() > 0) {
    options.state_dir = state_dir;
  } else if (state_dir_env) {
    options.state_dir = *state_dir_env;  // taken unchanged: no "~" expansion, "" is the cwd
  } else {
    options.state_dir = default_state_dir();
  }
  return ParsedCommandLine{std::move(options), EXIT_OK};
}

AgentRuntimeConfig config_from_args(const AgentOptions& options) {
  if (options.server.empty()) {
    throw core::InvalidArgument("TESSOVAR_SERVER_URL or --server is required");
  }
  AgentRuntimeConfig config;
  config.server_url = options.server;
  config.state_dir = options.state_dir;
  // Empty strings become absent optionals, so an empty path means none rather than a path "".
  if (!options.enrollment_code_file.empty()) {
    config.enrollment_code_file = options.enrollment_code_file;
  }
  config.allow_insecure_loopback_enrollment = options.allow_insecure_loopback_enrollment;
  config.allow_insecure_loopback_transport = options.allow_insecure_loopback_transport;
  config.reconnect_seconds = options.reconnect_seconds;
  config.heartbeat_seconds = options.heartbeat_seconds;
  config.privileged_broker_host = options.privileged_broker_host;
  config.privileged_broker_port = options.privileged_broker_port;
  if (!options.privileged_broker_auth_file.empty()) {
    config.privileged_broker_auth_file = options.privileged_broker_auth_file;
  }
  if (!options.privileged_broker_socket.empty()) {
    config.privileged_broker_socket = options.privileged_broker_socket;
  }
  // The returned reference is not needed; only the exception matters.
  config.validate();
  return config;
}

int agent_main(int argc, const char* const* argv) {
  RunOutcome outcome;
  try {
    ParsedCommandLine parsed = parse_agent_command_line(argc, argv, std::cout, std::cerr);
    // No options means help, the version or a usage error has already been printed.
    if (!parsed.options) return parsed.exit_status;
    outcome = run_until_stopped(config_from_args(*parsed.options), std::cerr);
  } catch (...) {
    // Covers exceptions thrown outside the event loop, such as a non-integer port variable or a
    // configuration that validate refuses; all give status 1.
    return report_failure(std::current_exception(), std::cerr);
  }
  // Reached only after the event loop and the agent are torn down, so nothing is left running when
  // the signal is raised.
  if (outcome.stop_signal != 0) return end_by_signal(outcome.stop_signal);
  return outcome.exit_status;
}

}  // namespace tessovar::agent
