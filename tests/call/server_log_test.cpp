// What a caller sends reaches the server's log and console only escaped: a
// display name, an alias or a user input string that holds a line end and a
// made-up log line, or a terminal's control sequence, stays on the one line
// of its call and sends nothing to the operator's terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace {

using calltest::ServerProcess;
using calltest::WaitFor;

// The lines of the text that contain part.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(from, end - from);
    if (line.find(part) != std::string::npos) lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// Control bytes other than the line ends and the tabs of the server's own
// lines.
bool HasControlBytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
  });
}

TEST(ServerLogTest, ACallersTextStaysEscapedOnTheLinesOfItsCall) {
  ServerProcess server;
  // The script waits for three digits (logged as found), then keeps the call.
  server.WriteScript(
      "local r = CTRoad()\n"
      "r:WaitDigit(10000, 3, '#')\n"
      "while true do\n"
      "  os.execute(\"sleep 0.02\")\n"
      "  for i = 1, 1000 do end\n"
      "end\n");
  server.StartReady();

  // A display name that would make up a log line of its own and clear the
  // operator's screen, an alias that would colour it, and digits sent as
  // user input strings, one of them a line end.
  const std::string forged = "01-01-2026 00:00:00 - [x] Connection established from remote 'admin'";
  const std::string display = "\n" + forged + "\x1b[2J\x1b]0;t\x07";
  const std::string alias = "bob\x1b[31m";
  auto caller = server.Call({"--codec", "pcmu", "--display", display, "--user", alias, "--dtmf-mode", "alphanumeric",
                             "--dtmf", "1\n2", "--dtmf-delay", "60", "--duration", "1"});
  EXPECT_EQ(caller->WaitForExit(ServerProcess::kTimeoutMs), 0) << caller->Stdout();
  ASSERT_TRUE(server.WaitForLog("] Connection destroyed")) << server.Log();
  const std::string log = server.Log();

  const std::string shownName = "\\x0a" + forged + "\\x1b[2J\\x1b]0;t\\x07 [bob\\x1b[31m]";
  const std::vector<std::string> accepted = LinesWith(log, "] Accepting connection from ");
  ASSERT_EQ(accepted.size(), 1u) << log;
  EXPECT_NE(accepted[0].find("] Accepting connection from " + shownName), std::string::npos) << accepted[0];
  const std::vector<std::string> established = LinesWith(log, "] Connection established from remote '\\x0a");
  ASSERT_EQ(established.size(), 1u) << log;
  EXPECT_NE(established[0].find("] Connection established from remote '" + shownName + "' and number ''"),
            std::string::npos)
      << established[0];
  // The made-up line is no line of its own: it stays inside those two.
  EXPECT_EQ(LinesWith(log, forged).size(), 2u) << log;
  for (const std::string& line : LinesWith(log, forged)) EXPECT_NE(line.rfind("01-01-2026 00:00:00", 0), 0u) << line;

  // The user input strings, and the digits the script found.
  EXPECT_EQ(LinesWith(log, "] Receive user input string \\x0a").size(), 1u) << log;
  EXPECT_EQ(LinesWith(log, "] Digit found '1\\x0a2'").size(), 1u) << log;

  EXPECT_FALSE(HasControlBytes(log)) << log;
  EXPECT_FALSE(HasControlBytes(server.Output())) << server.Output();
  server.Exit();
}

}  // namespace
