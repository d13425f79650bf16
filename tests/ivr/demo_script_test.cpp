// Every branch of the demo call script, run at full speed: a menu without a
// play channel passes over its prompts at once, and the caller's keys come
// as each wait for digits begins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "ivr/number_words.h"
#include "menu_fixture.h"
#include "platform/temp_dir.h"

namespace ivrtest {
namespace {

using testing::HasSubstr;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(DemoScript, EveryMenuChoiceRunsToItsEnd) {
  // The embedded data source "kelto" with the demo accounts, as make run sets it up.
  TempDir prog;
  ASSERT_EQ(std::system((std::string(KELTO_SOURCE_DIR) + "/scripts/setup-odbc.sh " + prog.Path()).c_str()), 0);
  setenv("ODBCINI", prog.File("odbc.ini").c_str(), 1);

  MenuFixture fixture;
  fixture.DropPlayChannel();
  // The keys of each wait for digits, given once the wait before has ended:
  // 1 and the number 42; 3, the time; 2, a message ended by 9; 4 and account
  // 1001; 4 and the unknown account 1234; 7, no such choice; 6, a transfer
  // (which this connection of no call cannot make: the call ends meanwhile).
  const std::vector<std::string> keys = {"1", "42#", "3", "2", "9", "4", "1001#", "4", "1234#", "7", "6"};
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (size_t i = 0; i <= keys.size() && !done; ++i) {
      calltest::WaitFor([&] { return done || Count(fixture.Log(), "Digit found") >= i; });
      if (i < keys.size()) {
        fixture.call().OnUserInputString(keys[i]);
      } else if (!done) {
        fixture.menu().Stop();  // the call ends while the script waits for the transfer
      }
    }
  });
  const ScriptOutput output = fixture.Run(TempDir::Read(std::string(KELTO_SOURCE_DIR) + "/dist/script/inbound.kel"));
  done = true;
  caller.join();
  EXPECT_EQ(output.err, "");
  EXPECT_THAT(output.out, HasSubstr("Message recorded: recordings/message-"));
  EXPECT_THAT(output.out, HasSubstr("OpenDatabase dsn : kelto, user : kelto \n"));
  EXPECT_THAT(output.out, HasSubstr("Transferring the call to operator@127.0.0.1:1750\n"));

  const std::string log = fixture.Log();
  const std::string found = "[" + fixture.Token() + "] Digit found ";
  const std::string number = "[" + fixture.Token() + "] Playing number ";
  // In the order the caller goes through the menu.
  const std::string expected[] = {
      found + "'1'",    found + "'42'",   number + "fourty two",
      found + "'3'",
      found + "'2'",    found + "'9'",
      found + "'4'",    found + "'1001'", number + "one hundred and twenty five", number + "fivety",
      found + "'4'",    found + "'1234'",
      found + "'7'",    found + "'6'",
  };
  size_t at = 0;
  for (const std::string& line : expected) {
    const size_t next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << "no \"" << line << "\" after:\n" << log.substr(at);
    at = next + line.size();
  }
  EXPECT_EQ(log.find(number, at), std::string::npos) << "a number spoken for the unknown account";
}

// Every prompt the script names is installed with the program.
TEST(DemoScript, EveryPromptItNamesIsInstalled) {
  const std::string script = TempDir::Read(std::string(KELTO_SOURCE_DIR) + "/dist/script/inbound.kel");
  const std::pair<std::regex, std::string> uses[] = {
      {std::regex(R"re(Prompt\("([^"]+)")re"), "/script/prompts/"},      // Prompt("name"): name.wav
      {std::regex(R"re(numbers:PlayFile\("([^"]+)"\))re"), "/sounds/"},  // a number prompt file
  };
  size_t named = 0;
  for (const auto& [use, folder] : uses) {
    for (std::sregex_iterator it(script.begin(), script.end(), use), end; it != end; ++it) {
      std::string file = (*it)[1];
      if (file.find('.') == std::string::npos) file += ".wav";
      EXPECT_TRUE(std::filesystem::exists(std::string(KELTO_PROG_DIR) + folder + file)) << file;
      ++named;
    }
  }
  EXPECT_GT(named, 10u);
}

}  // namespace
}  // namespace ivrtest
