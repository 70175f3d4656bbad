#pragma once

// Joining an argument vector into one Windows command line. Windows passes a program a single
// text; the program's runtime (CommandLineToArgvW, or the Microsoft C runtime's equivalent)
// splits it again. The join here is the exact inverse of that split, so every argument reaches
// the program unchanged, with no shell in between.

#include <string>
#include <vector>

namespace tessovar::core {

// Returns the command line for argv (UTF-8 in, UTF-8 out; the separator and quoting
// characters are ASCII, so converting the result to UTF-16 keeps the inverse property).
// The program name, argv[0], is split without escapes (up to the next space or tab, or
// between a pair of quotes), so it is quoted without escapes. Later arguments follow the
// backslash rules: backslashes are literal unless they precede a double quote.
// Throws InvalidArgument "argv must contain an executable" for an empty vector,
// "embedded null byte" for a NUL anywhere, and
// "argv[0] must not contain a double quote on Windows" when the name cannot be represented.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace tessovar::core
