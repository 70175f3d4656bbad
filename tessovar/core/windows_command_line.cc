/*
 * Builds one Windows command line from an argument vector. windows_command_line rejects an empty
 * vector or any NUL byte, then passes the program name to append_program_name and each later
 * argument, after a space, to append_argument. The name is quoted only when it is empty or holds a
 * space or tab. Later arguments are quoted when they are empty or hold whitespace or a quote.
 */
#include "tessovar/core/windows_command_line.h"

#include <string_view>

#include "tessovar/core/errors.h"

namespace tessovar::core {

namespace {

void append_program_name(std::string& line, std::string_view name) {
  if (name.find('"') != std::string_view::npos) {
    throw InvalidArgument("argv[0] must not contain a double quote on Windows");
  }
  if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos) {
    line += name;
    return;
  }
  line += '"';
  line += name;
  line += '"';
}

void append_argument(std::string& line, std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += argument;
    return;
  }
  line += '"';
  // Each pass takes a run of backslashes and the character after it. For the argument `say "hi"`
  // the result is `"say \"hi\""`, and for `a b\` it is `"a b\\"`.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      // Doubled, so that the closing quote stays a delimiter.
      line.append(backslashes * 2, '\\');
      break;
    }
    if (argument[i] == '"') {
      line.append(backslashes * 2 + 1, '\\');
      line += '"';
    } else {
      line.append(backslashes, '\\');
      line += argument[i];
    }
  }
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) throw InvalidArgument("argv must contain an executable");
  for (const std::string& argument : argv) {
    if (argument.find('\0') != std::string::npos) throw InvalidArgument("embedded null byte");
  }
  std::string line;
  append_program_name(line, argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += ' ';
    append_argument(line, argv[i]);
  }
  return line;
}

}  // namespace tessovar::core
