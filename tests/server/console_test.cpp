/*
 * Tests server::ReadLine by reading a string stream until ReadLine returns no value and comparing
 * the collected lines against a table. The cases cover an empty input, CRLF endings, empty and
 * unterminated lines, and lines at, one past, and far past kMaxConsoleLine, where the expected
 * result is a line cut to the limit with the rest up to its line feed dropped.
 */
#include "server/console.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using server::kMaxConsoleLine;
using server::ReadLine;

// Every line the console would read from the input, in order.
std::vector<std::string> Lines(const std::string& input) {
  std::istringstream stream(input);
  std::vector<std::string> lines;
  while (std::optional<std::string> line = ReadLine(stream)) lines.push_back(*line);
  return lines;
}

TEST(ConsoleLineTest, LinesAreReadWholeUpToTheLimitAndTheRestOfALongerLineIsDropped) {
  const std::string limit(kMaxConsoleLine, 'x');
  // Eight mebibytes is far past the limit, so the case shows the excess is discarded rather than
  // returned as further lines.
  const std::string huge(8 * 1024 * 1024, 'y');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing", "", {}},
      {"one line", "stat\n", {"stat"}},
      {"a carriage return before the line feed", "stat\r\nhelp\r\n", {"stat", "help"}},
      {"an empty line", "\nstat\n", {"", "stat"}},
      {"the last line without its line feed", "stat\nexit", {"stat", "exit"}},
      {"a line of just the limit", limit + "\nstat\n", {limit, "stat"}},
      {"one character over the limit", limit + "z\nstat\n", {limit, "stat"}},
      {"a huge line", huge + "\nstat\n", {std::string(kMaxConsoleLine, 'y'), "stat"}},
      {"a huge line at the end of input", "stat\n" + huge, {"stat", std::string(kMaxConsoleLine, 'y')}},
      {"a carriage return cut off with the rest", limit + "\r\n", {limit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = Lines(c.input);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Lengths are compared first and equality through EXPECT_TRUE, so a failure does not print
      // strings of several mebibytes.
      EXPECT_EQ(lines[i].size(), c.lines[i].size()) << "line " << i;
      EXPECT_TRUE(lines[i] == c.lines[i]) << "line " << i;
    }
  }
}

}  // namespace
