#include "tessovar/core/windows_command_line.h"

#include <gtest/gtest.h>

#include "core/host_test_support.h"

namespace tessovar::core {
namespace {

// The split that Windows programs apply to their command line (CommandLineToArgvW): the
// program name up to the first space or tab, or between quotes, without escapes; then
// arguments separated by spaces and tabs, where 2n backslashes before a quote give n
// backslashes and a quote that opens or closes quoting, 2n+1 give n backslashes and a
// literal quote, and backslashes elsewhere are literal.
std::vector<std::string> command_line_to_argv(const std::string& line) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  std::string name;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') name += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') name += line[i++];
  }
  argv.push_back(name);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string argument;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        argument.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          argument += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          argument += '"';  // "" inside quotes: a literal quote (never produced by the join)
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        argument.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
          argument += line[i++];
        }
      }
    }
    argv.push_back(argument);
  }
  return argv;
}

TEST(WindowsCommandLine, ExactFormsOfTypicalVectors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"cmd"}, "cmd"},
      {{"prog", "a", "b"}, "prog a b"},
      {{"prog", "a b"}, "prog \"a b\""},
      {{"prog", ""}, "prog \"\""},
      {{"prog", "C:\\dir\\"}, "prog C:\\dir\\"},
      {{"prog", "C:\\my dir\\"}, "prog \"C:\\my dir\\\\\""},
      {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      {{"prog", "a\\\"b"}, "prog \"a\\\\\\\"b\""},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{"C:\\Program Files\\App\\app.exe", "x"}, "\"C:\\Program Files\\App\\app.exe\" x"},
      {{"C:\\dir\\app.exe", "x"}, "C:\\dir\\app.exe x"},
  };
  for (const auto& [argv, line] : cases) {
    EXPECT_EQ(windows_command_line(argv), line);
  }
}

TEST(WindowsCommandLine, TheWindowsSplitGivesBackEveryVector) {
  const std::vector<std::vector<std::string>> vectors = {
      {"prog",
       "plain",
       "two words",
       "",
       "\"",
       "\\",
       "\\\\",
       "\\\"",
       "a\\\\\"b",
       "trail\\",
       "trail space\\",
       "trail\\\\ space\\\\",
       "\"quoted\"",
       "x\"y\"z",
       "  ",
       "\t",
       "\n",
       "\v",
       "%PATH%",
       "a^b",
       "a&b|c>d",
       "grüße \u2603",
       "*?"},
      {"C:\\Program Files\\a b\\c.exe", "--flag=\"v a l\"", "\\\\server\\share\\"},
      {"", "first program name empty"},
  };
  for (const auto& argv : vectors) {
    const std::string line = windows_command_line(argv);
    EXPECT_EQ(command_line_to_argv(line), argv) << line;
  }
}

TEST(WindowsCommandLine, VectorsThatCannotBeRepresented) {
  using namespace std::string_literals;
  EXPECT_TRUE(test::throws_error([] { windows_command_line({}); }, "ValueError",
                                 "argv must contain an executable"));
  EXPECT_TRUE(test::throws_error(
      [] {
        windows_command_line({"prog", "a\0b"s});
      },
      "ValueError", "embedded null byte"));
  EXPECT_TRUE(test::throws_error([] { windows_command_line({"pro\"g"}); }, "ValueError",
                                 "argv[0] must not contain a double quote on Windows"));
}

}  // namespace
}  // namespace tessovar::core
