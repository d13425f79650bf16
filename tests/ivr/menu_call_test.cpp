// The menu on real calls in-process: the server's endpoint on 127.0.0.1 runs
// each test's own call script (named by KELTO_TEST_SCRIPT) for a caller
// endpoint that records what it hears.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio_match.h"
#include "call/call_fixture.h"
#include "call/wav_util.h"
#include "media/audio_util.h"
#include "platform/temp_dir.h"

namespace {

using calltest::Caller;
using media_test::Power;
using calltest::ServerEndPoint;
using calltest::WaitFor;
using ivrtest::HeardPrompt;
using ivrtest::Locate;

constexpr int kTimeoutMs = 10000;

class MenuCallTest : public testing::Test {
 protected:
  // The call script of the next call.
  void UseScript(const std::string& text) { setenv("KELTO_TEST_SCRIPT", dir.Write("call.kel", text).c_str(), 1); }
  void TearDown() override { unsetenv("KELTO_TEST_SCRIPT"); }

  std::string Prompt(const std::string& name) const {
    return std::string(KELTO_SOURCE_DIR) + "/dist/script/prompts/" + name;
  }

  TempDir dir;
  ServerEndPoint server;
  Caller caller;
};

// The first digit cuts off the playing menu prompt, and the beep comes at
// once, whether it was queued behind the menu prompt or right after the digit.
TEST_F(MenuCallTest, TheFirstDigitCutsOffThePlayingPrompt) {
  const std::string menuFile = Prompt("menu.wav");
  const std::string beepFile = Prompt("beep.wav");
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"queued behind", "local r = CTRoad()\n"
                        "r:PlayFile('" + menuFile + "', false)\n"
                        "r:PlayFile('" + beepFile + "', false)\n"
                        "r:WaitDigit(10000, 3, '#')\n"
                        "r:Sleep(60000)\n"},
      {"queued after the digit", "local r = CTRoad()\n"
                                 "r:PlayFile('" + menuFile + "', false)\n"
                                 "r:WaitDigit(10000, 3, '#')\n"
                                 "r:PlayFile('" + beepFile + "', false)\n"
                                 "r:Sleep(60000)\n"},
  };
  const std::vector<int16_t> menu = HeardPrompt("script/prompts/menu.wav");
  const std::vector<int16_t> beep = HeardPrompt("script/prompts/beep.wav");
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    UseScript(script);
    const std::string token = caller.Call(server.address);
    ASSERT_FALSE(token.empty());

    // Half a second into the menu prompt the caller types 1, 2 and #.
    std::optional<size_t> menuAt;
    ASSERT_TRUE(WaitFor([&] {
      const std::vector<int16_t> heard = caller.Received(token);
      menuAt = Locate(heard, menu, 0, 800);
      return menuAt && heard.size() >= *menuAt + 4000;
    }, kTimeoutMs));
    H323Connection* call = caller.FindConnectionWithLock(token);
    ASSERT_NE(call, nullptr);
    const size_t typedAt = caller.Received(token).size();
    call->SendUserInputString("12#");
    call->Unlock();

    std::optional<size_t> beepAt;
    ASSERT_TRUE(WaitFor([&] {
      beepAt = Locate(caller.Received(token), beep, 0, 800);
      return beepAt.has_value();
    }, kTimeoutMs));
    EXPECT_GT(*beepAt, typedAt);
    EXPECT_LT(*beepAt, typedAt + 8000) << "more than a second from the digits to the next prompt";
    EXPECT_FALSE(Locate(caller.Received(token), menu, menu.size() - 8000, 800)) << "the menu prompt played on";
    caller.ClearCall(token, H323Connection::EndedByLocalUser);
  }
  EXPECT_TRUE(server.WaitForLog("] Digit found '12'\n"));
}

// The last half second of what a call received; nothing before it has that much.
std::vector<int16_t> LastHalfSecond(Caller& endpoint, const std::string& token) {
  std::vector<int16_t> got = endpoint.Received(token);
  if (got.size() < 4000) return {};
  got.erase(got.begin(), got.end() - 4000);
  return got;
}

// A script bridges its caller (440 Hz) with a far end (1000 Hz): each hears
// the other through the room, and the end of either clears the other. A far
// end that refuses fails the bridge, and the leg's end clears the caller too,
// since the leg had joined the room with its SETUP.
TEST_F(MenuCallTest, ABridgeLastsUntilEitherEndHangsUp) {
  Caller far("far");
  const std::string farAt = far.Listen();
  far.play = calltest::Tone(8000, 1000);
  caller.play = calltest::Tone(8000, 440);
  UseScript("CTRoad():Bridge('" + farAt + "')\nCTRoad():Sleep(60000)\n");
  const struct {
    const char* name;
    Caller::Answer answer;
    bool farHangsUp;
  } cases[] = {
      {"the far end hangs up", Caller::Answer::Now, true},
      {"the caller hangs up", Caller::Answer::Now, false},
      {"the far end refuses", Caller::Answer::Refuse, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    far.answer = c.answer;
    const size_t logFrom = server.Log().size();
    const std::string fromCaller = caller.Call(server.address);
    ASSERT_FALSE(fromCaller.empty());
    if (c.answer == Caller::Answer::Refuse) {
      EXPECT_TRUE(server.WaitForLog(" - Bridge Call failed\n", kTimeoutMs));
      EXPECT_TRUE(WaitFor([&] { return !caller.HasConnection(fromCaller); }, kTimeoutMs)) << "the caller stays";
      continue;
    }
    std::vector<std::string> atFar;
    ASSERT_TRUE(WaitFor([&] { return (atFar = far.GetAllConnections()).size() == 1; }, kTimeoutMs));
    EXPECT_TRUE(WaitFor([&] {
      const auto heard = LastHalfSecond(caller, fromCaller);
      const auto farHeard = LastHalfSecond(far, atFar[0]);
      return Power(heard, 1000) > 1e5 && Power(heard, 1000) > 100 * Power(heard, 440) &&
             Power(farHeard, 440) > 1e5 && Power(farHeard, 440) > 100 * Power(farHeard, 1000);
    }, kTimeoutMs)) << "caller and far end do not hear each other";
    EXPECT_NE(server.Log().find("] Call connected to " + farAt + ". Now start bridging\n", logFrom),
              std::string::npos);
    if (c.farHangsUp) {
      far.ClearCall(atFar[0], H323Connection::EndedByLocalUser);
      EXPECT_TRUE(WaitFor([&] { return !caller.HasConnection(fromCaller); }, kTimeoutMs));
    } else {
      caller.ClearCall(fromCaller, H323Connection::EndedByLocalUser);
      EXPECT_TRUE(WaitFor([&] { return !far.HasConnection(atFar[0]); }, kTimeoutMs));
    }
    EXPECT_TRUE(WaitFor([&] { return server->GetAllConnections().empty(); }, kTimeoutMs));
  }
  // Counted down when the last connection is destroyed, once its menu thread
  // has ended, which may come a little after the caller has gone.
  EXPECT_TRUE(WaitFor([&] { return server->GetInProgress() == 0; }, kTimeoutMs)) << server->GetInProgress();
}

// A script that never calls the menu ends once the call does: the connection
// is destroyed well within the stop's wait, and nothing else clears the call.
TEST_F(MenuCallTest, ABusyScriptEndsWithItsCall) {
  UseScript("while true do end\n");
  const std::string token = caller.Call(server.address);
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> calls = server.WaitForMedia(1);
  ASSERT_EQ(calls.size(), 1u);
  caller.ClearCall(token, H323Connection::EndedByLocalUser);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.WaitGone(calls[0], kTimeoutMs));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(server->GetInProgress(), 0);
}

// A prompt or a recording that a script names may be a FIFO that nobody
// opens at the other end: it never holds up the script. The prompt is
// refused as a file that cannot be opened, which clears the call at once; the
// recording records nothing and the script goes on (here to a missing
// prompt, which clears the call).
TEST_F(MenuCallTest, AFifoNeverHoldsUpTheScript) {
  const std::string fifo = dir.File("fifo.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.File("missing.wav");
  const struct {
    const char* name;
    std::string script;
    std::string refused;  // the prompt of the "Failed to open" line
  } cases[] = {
      {"prompt", "local r = CTRoad()\nr:PlayFile('" + fifo + "')\nr:Sleep(60000)\n", fifo},
      {"recording",
       "local r = CTRoad()\nr:StartRecording('" + fifo + "')\nr:PlayFile('" + missing + "')\nr:Sleep(60000)\n",
       missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseScript(c.script);
    const auto start = std::chrono::steady_clock::now();
    const std::string token = caller.Call(server.address);
    ASSERT_FALSE(token.empty());
    const std::string line = "] Failed to open wav file " + c.refused + "\n";
    const bool refused = server.WaitForLog(line, 5000);
    EXPECT_TRUE(refused) << server.Log();
    if (!refused) {
      // A script stuck in the FIFO's open is let go, so that the call can end.
      WaitFor([&] {
        for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
          const int other = ::open(fifo.c_str(), flags);
          if (other >= 0) ::close(other);
        }
        return server.Log().find(line) != std::string::npos;
      }, kTimeoutMs);
    }
    EXPECT_TRUE(WaitFor([&] { return server->GetAllConnections().empty(); }, kTimeoutMs)) << "the call is cleared";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
  }
}

// A script that allocates without bound reaches its call's memory ceiling,
// gets "not enough memory" and ends, which clears its call only: another
// call's script goes on.
TEST(MenuMemoryTest, AScriptBeyondItsCeilingEndsOnlyItsOwnCall) {
  TempDir dir;
  IvrOptions options;
  options.scriptMemoryMb = 4;
  ServerEndPoint server(options);
  Caller caller;
  // The first call to run the script keeps its call; every later one eats memory.
  const std::string first = dir.File("first");
  setenv("KELTO_TEST_SCRIPT",
         dir.Write("call.kel", "local r = CTRoad()\n"
                               "local f = io.open('" + first + "', 'r')\n"
                               "if f == nil then\n"
                               "  f = io.open('" + first + "', 'w') f:close()\n"
                               "  r:Sleep(60000)\n"
                               "else\n"
                               "  f:close()\n"
                               "  local list, n = nil, 0\n"
                               "  while true do list = {list, string.rep('x', 1000) .. n} n = n + 1 end\n"
                               "end\n")
             .c_str(),
         1);
  testing::internal::CaptureStderr();  // where the script's uncaught error goes
  const std::string keeps = caller.Call(server.address);
  ASSERT_FALSE(keeps.empty());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(first); }, kTimeoutMs));
  const std::string eats = caller.Call(server.address);
  ASSERT_FALSE(eats.empty());

  // The server clears the hungry call itself once its script has ended.
  EXPECT_TRUE(server.WaitForLog("] Connection destroyed", kTimeoutMs)) << server.Log();
  EXPECT_NE(server.Log().find("] Connection cleared 0"), std::string::npos) << "cleared as ended by us";
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("not enough memory"), std::string::npos) << errors;
  EXPECT_TRUE(caller.IsEstablished(keeps));
  EXPECT_EQ(server->GetInProgress(), 1);
  unsetenv("KELTO_TEST_SCRIPT");
}

}  // namespace
