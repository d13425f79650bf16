// The script classes CTRoad and CTDatabase as a script sees them: argument
// counts with their messages, the running test, how arguments are read and
// what each method returns, on a real menu whose connection belongs to no call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ivr/number_words.h"
#include "menu_fixture.h"

namespace ivrtest {
namespace {

using testing::HasSubstr;

struct MethodCase {
  const char* call;                      // the call, with r a CTRoad and d a CTDatabase
  std::vector<const char*> messages;     // console lines before the result, in order
  const char* result;                    // "type:value" of the first result
};

// Runs one call in a script of its own and gives the console lines and, last,
// "type:value" of its first result.
std::string RunCall(MenuFixture& fixture, const std::string& call) {
  const ScriptOutput output = fixture.Run("local r, d = CTRoad(), CTDatabase()\n"
                                          "local v = " + call + "\n"
                                          "r:Printf(type(v) .. ':' .. tostring(v))\n");
  EXPECT_EQ(output.err, "") << call;
  return output.out;
}

std::string Expected(const MethodCase& c) {
  std::string text;
  for (const char* line : c.messages) text += std::string(line) + "\n";
  return text + c.result + "\n";
}

constexpr const char* kPlayFileCount = "CTRoad::PlayFile has Invalid number of parameters";
constexpr const char* kPlayFileUsage = "-usage : BOOL PlayFile(String filename, BOOL wait)";
constexpr const char* kWaitDigitCount = "CTRoad::WaitDigit has Invalid number of parameters";
constexpr const char* kWaitDigitUsage = "-usage : BOOL WaitDigit(int timeout, int maxdigit, char TerminateChar)";
constexpr const char* kPlayCurrencyCount = "CTRoad::PlayCurrency has Invalid number of parameters";
constexpr const char* kPlayCurrencyUsage = "-usage : BOOL PlayCurrency(String number)";
constexpr const char* kFolderCount = "CTRoad::SetDefaultSoundFolder has Invalid number of parameters";
constexpr const char* kFolderUsage = "-usage : BOOL SetDefaultSoundFolder(String newfolder)";
constexpr const char* kRecordCount = "CTRoad::StartRecording has Invalid number of parameters";
constexpr const char* kRecordUsage = "-usage : BOOL StartRecording(String filename)";
constexpr const char* kTransferCount = "CTRoad::TransferCall has Invalid number of parameters";
constexpr const char* kTransferUsage = "-usage : BOOL TransferCall(String dest_number)";
constexpr const char* kForwardCount = "CTRoad::ForwardCall has Invalid number of parameters";
constexpr const char* kForwardUsage = "-usage : BOOL ForwardCall(String dest_number)";
constexpr const char* kOpenCount = "CTDatabase::Open has Invalid number of parameters";
constexpr const char* kOpenUsage = "-usage : BOOL Open(String dsn, String username, String password)";
constexpr const char* kQueryCount = "CTDatabase::Query has Invalid number of parameters";
constexpr const char* kQueryUsage = "-usage BOOL Query(String queryString)";
constexpr const char* kFieldCount = "CTDatabase::GetRecordField has Invalid number of parameters";
constexpr const char* kFieldUsage = "-usage : String GetRecordField(int index, String valueType)";
constexpr const char* kExecuteCount = "CTDatabase::Execute has Invalud number of parameters";
constexpr const char* kExecuteUsage = "-usage BOOL Execute(String queryString)";

TEST(ScriptMethods, CountsArgumentsAndReadsThemOnARunningCall) {
  const MethodCase cases[] = {
      {"r:PlayFile()", {kPlayFileCount, kPlayFileUsage}, "boolean:false"},
      {"r:PlayFile('a.wav', true, 1)", {kPlayFileCount, kPlayFileUsage}, "boolean:false"},
      {"r:WaitDigit(100, 2)", {kWaitDigitCount, kWaitDigitUsage}, "string:"},
      {"r:WaitDigit(100, 2, '#', 4)", {kWaitDigitCount, kWaitDigitUsage}, "string:"},
      {"r:WaitDigit('soon', 2, '#')", {kWaitDigitUsage}, "string:"},
      {"r:WaitDigit(0, {}, '#')", {kWaitDigitUsage}, "string:"},
      {"r:WaitDigit('0', '1', nil)", {}, "string:"},
      {"r:PlayCurrency()", {kPlayCurrencyCount, kPlayCurrencyUsage}, "boolean:false"},
      {"r:SetDefaultSoundFolder()", {kFolderCount, kFolderUsage}, "boolean:false"},
      {"r:SetDefaultSoundFolder('x', 'y')", {}, "boolean:true"},
      {"r:StartRecording()", {kRecordCount, kRecordUsage}, "boolean:false"},
      {"r:StartRecording('x.wav')", {}, "boolean:true"},  // no record channel: nothing happens
      {"r:StopRecording(1, 2)", {}, "boolean:true"},
      {"r:Sleep()", {}, "boolean:false"},
      {"r:Sleep('soon')", {}, "boolean:true"},
      {"r:IsRunning('x')", {}, "boolean:true"},
      // Without a number the placing methods give no value at all.
      {"r:Bridge()", {}, "nil:nil"},
      {"select('#', r:Bridge())", {}, "number:0"},
      {"r:Call()", {}, "nil:nil"},
      {"select('#', r:Call())", {}, "number:0"},
      {"r:Call('*')", {}, "boolean:false"},  // cannot be placed
      {"r:TransferCall()", {kTransferCount, kTransferUsage}, "boolean:false"},
      {"r:TransferCall('2002@127.0.0.1', 'x')", {}, "boolean:true"},
      {"r:ForwardCall()", {kForwardCount, kForwardUsage}, "boolean:false"},
      {"r:ForwardCall('')", {}, "boolean:true"},  // the forward fails; the script is not told
      // The caller's data of a connection of no call.
      {"r:GetCallerNumber(1, 2)", {}, "string:"},
      {"r:GetCallerName('x')", {}, "string:"},
      {"d:Open('a', 'b')", {kOpenCount, kOpenUsage}, "boolean:false"},
      {"d:Open('a', 'b', 'c', 'd')", {kOpenCount, kOpenUsage}, "boolean:false"},
      {"d:Open('a', 'b', nil)", {}, "boolean:false"},
      {"d:Open('a', {}, 'c')", {}, "boolean:false"},
      {"d:Query()", {kQueryCount, kQueryUsage}, "boolean:false"},
      {"d:Query('a', 'b')", {kQueryCount, kQueryUsage}, "boolean:false"},
      {"d:Query(nil)", {}, "boolean:false"},
      {"d:Query('SELECT 1')", {}, "boolean:false"},  // no database yet
      {"d:Execute()", {kExecuteCount, kExecuteUsage}, "boolean:false"},
      {"d:Execute(true)", {}, "boolean:false"},
      {"d:GetRecordField(0)", {kFieldCount, kFieldUsage}, "nil:nil"},
      {"d:GetRecordField(0, 'int', 1)", {kFieldCount, kFieldUsage}, "nil:nil"},
      {"d:GetRecordField('x', nil)", {}, "string:"},
      {"d:GetRecordField(0, 'int')", {}, "string:"},  // no query result
      {"d:GetRecordCount(1)", {}, "number:0"},
      {"d:Close()", {}, "boolean:true"},
      {"d:Attach()", {}, "boolean:false"},  // the server has no call detail database
  };
  MenuFixture fixture;
  fixture.DropPlayChannel();
  for (const MethodCase& c : cases) EXPECT_EQ(RunCall(fixture, c.call), Expected(c)) << c.call;
  // The messages go to the log as well.
  const std::string log = fixture.Log();
  for (const char* line : {kPlayFileCount, kWaitDigitUsage, kTransferUsage, kForwardCount, kOpenUsage, kExecuteCount,
                           kFieldUsage})
    EXPECT_THAT(log, HasSubstr(std::string(" - ") + line + "\n"));
}

TEST(ScriptMethods, AStoppedCallRefusesSilentlyWhereTheMethodTestsIt) {
  const MethodCase cases[] = {
      {"r:PlayFile()", {}, "boolean:false"},
      {"r:PlayFile('a.wav')", {}, "boolean:false"},
      {"r:WaitDigit()", {}, "string:"},
      {"r:WaitDigit(100, 2, '#')", {}, "string:"},
      {"r:PlayCurrency()", {}, "boolean:false"},
      {"r:PlayCurrency(5)", {}, "boolean:false"},
      {"r:SetDefaultSoundFolder('x')", {}, "boolean:false"},
      {"r:Sleep(100000)", {}, "boolean:false"},
      {"r:StartRecording()", {}, "boolean:false"},
      {"r:StopRecording()", {}, "boolean:false"},
      {"r:IsRunning()", {}, "boolean:false"},
      {"r:Bridge()", {}, "boolean:false"},
      {"r:Bridge('2002@127.0.0.1')", {}, "boolean:false"},
      {"r:Call()", {}, "boolean:false"},
      {"r:Call('2002@127.0.0.1')", {}, "boolean:false"},
      {"r:TransferCall()", {}, "boolean:false"},
      {"r:TransferCall('x')", {}, "boolean:false"},
      {"r:ForwardCall()", {}, "boolean:false"},
      {"r:ForwardCall('x')", {}, "boolean:false"},
      // The caller's data has no running test.
      {"r:GetCallerNumber()", {}, "string:"},
      {"r:GetCallerName()", {}, "string:"},
      {"#r:GetUUID()", {}, "number:36"},
      {"d:Open()", {}, "boolean:false"},
      {"d:Open('a', 'b', 'c')", {}, "boolean:false"},
      // The other database methods have no running test.
      {"d:Query()", {kQueryCount, kQueryUsage}, "boolean:false"},
      {"d:Execute()", {kExecuteCount, kExecuteUsage}, "boolean:false"},
      {"d:GetRecordField()", {kFieldCount, kFieldUsage}, "nil:nil"},
      {"d:GetRecordCount()", {}, "number:0"},
      {"d:Close()", {}, "boolean:true"},
  };
  MenuFixture fixture;
  fixture.menu().Stop();
  for (const MethodCase& c : cases) EXPECT_EQ(RunCall(fixture, c.call), Expected(c)) << c.call;
  EXPECT_THAT(fixture.Log(), testing::Not(HasSubstr("Playing number")));
  EXPECT_THAT(fixture.Log(), testing::Not(HasSubstr("call to number")));
}

TEST(ScriptMethods, PrintfWritesTheTextOfItsArgumentOnTheConsoleOnly) {
  MenuFixture fixture;
  const ScriptOutput output = fixture.Run(R"(
    local r = CTRoad()
    r:Printf()
    r:Printf(nil)
    r:Printf(1/3)
    r:Printf(2^53)
    r:Printf("two", "three")
    r:Printf(select('#', r:Printf("last")))
  )");
  EXPECT_EQ(output.out, "\n\n0.33333333333333\n9.007199254741e+15\ntwo\nlast\n0\n");
  EXPECT_THAT(fixture.Log(), testing::Not(HasSubstr("last")));
}

// What PlayFile hands on shows in the line of a prompt that cannot be opened.
TEST(ScriptMethods, ThePromptFolderGoesInFrontOfEveryFileName) {
  MenuFixture fixture;
  const std::string dir = fixture.menu().AppDir();
  const std::string longAbsolute = "/" + std::string(299, 'a');
  const struct {
    const char* folder;  // the script's argument, nullptr for none
    std::string path;    // the file the menu is given for "none.wav"
  } cases[] = {
      {nullptr, "none.wav"},
      {"'prompts/'", dir + "/prompts/none.wav"},
      {"'prompts'", dir + "/promptsnone.wav"},
      {"'/srv/ivr/prompts/'", "/srv/ivr/prompts/none.wav"},
      {"''", dir + "/none.wav"},
      {"nil", dir + "/none.wav"},
      {"42", dir + "/42none.wav"},
      {"string.rep('a', 299, '')", dir + "/" + std::string(299, 'a').substr(0, 254 - dir.size()) + "none.wav"},
  };
  for (const auto& c : cases) {
    std::string script = "local r = CTRoad()\n";
    if (c.folder != nullptr) script += std::string("r:SetDefaultSoundFolder(") + c.folder + ")\n";
    script += "r:PlayFile('none.wav')\n";
    fixture.Run(script);
    EXPECT_THAT(fixture.Log(), HasSubstr("[" + fixture.Token() + "] Failed to open wav file " + c.path + "\n"))
        << (c.folder != nullptr ? c.folder : "no folder");
  }
  // An absolute folder is kept as given up to 255 characters.
  fixture.Run("local r = CTRoad()\nr:SetDefaultSoundFolder('" + longAbsolute + "')\nr:PlayFile('none.wav')\n");
  EXPECT_THAT(fixture.Log(), HasSubstr("Failed to open wav file " + longAbsolute.substr(0, 255) + "none.wav\n"));
  // Each object has its own folder.
  fixture.Run("local a, b = CTRoad(), CTRoad()\na:SetDefaultSoundFolder('/one/')\nb:PlayFile('two.wav')\n");
  EXPECT_THAT(fixture.Log(), HasSubstr("Failed to open wav file two.wav\n"));
}

// PlayFile waits unless its second argument is the boolean false. The play
// channel is never read here, so a wait ends only with the stop of the menu.
TEST(ScriptMethods, PlayFileWaitsUnlessToldFalse) {
  using Clock = std::chrono::steady_clock;
  const std::string prompt = std::string(KELTO_SOURCE_DIR) + "/dist/script/prompts/beep.wav";
  const struct {
    const char* wait;
    bool waits;
  } cases[] = {{"", true}, {", true", true}, {", false", false}, {", 0", true}, {", nil", true}, {", 'no'", true}};
  for (const auto& c : cases) {
    MenuFixture fixture;
    // Timed from before the stopper starts its 300 ms, so that a wait that
    // lasts until the stop is never measured short.
    const auto start = Clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      fixture.menu().Stop();
    });
    const ScriptOutput output =
        fixture.Run("CTRoad():Printf(tostring(CTRoad():PlayFile('" + prompt + "'" + c.wait + ")))");
    const auto waited = Clock::now() - start;
    stopper.join();
    EXPECT_EQ(output.out, "true\n") << c.wait;
    if (c.waits) {
      EXPECT_GE(waited, std::chrono::milliseconds(300)) << c.wait;
    } else {
      EXPECT_LT(waited, std::chrono::milliseconds(300)) << c.wait;
    }
  }
}

TEST(ScriptMethods, PlayCurrencySpeaksTheTextOfItsArgument) {
  MenuFixture fixture;
  fixture.DropPlayChannel();  // the words pass without sound
  const char* const numbers[] = {"'120045'", "42", "12.5", "2^53", "nil", "'0'"};
  const char* const texts[] = {"120045", "42", "12.5", "9.007199254741e+15", "", "0"};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const ScriptOutput output =
        fixture.Run(std::string("CTRoad():Printf(tostring(CTRoad():PlayCurrency(") + numbers[i] + ")))");
    EXPECT_EQ(output.out, "true\n");
    EXPECT_THAT(fixture.Log(), HasSubstr("[" + fixture.Token() + "] Playing number " +
                                         ivr::NumberToWords(texts[i]) + "\n"))
        << numbers[i];
  }
}

}  // namespace
}  // namespace ivrtest
