// Call scripts end to end: kelto-ivr from a temporary program directory on a
// free port, called by kelto-call over G.711 µ-law. Prompts, barge-in, spoken
// numbers and recordings reach the wire; failing scripts end only their call;
// a hang-up ends a sleeping script; the demo script answers; a script works
// on both test databases; a script bridges its caller with a listening
// kelto-call, places a call that runs the script itself, transfers and
// forwards its caller to a listening kelto-call, and reads the caller's data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "audio_match.h"
#include "call/server_fixture.h"
#include "call/wav_util.h"
#include "media/audio_util.h"
#include "database/db_test_support.h"
#include "h323/kelto_call_process.h"
#include "platform/temp_dir.h"
#include "platform/wavfile.h"

namespace ivrtest {
namespace {

using media_test::Power;
using calltest::ServerProcess;
using calltest::SqliteRow;
using calltest::WaitFor;
using testing::HasSubstr;

constexpr int kTimeoutMs = 20000;

std::string Dist(const std::string& relative) { return std::string(KELTO_SOURCE_DIR) + "/dist/" + relative; }

// The text with each placeholder replaced by its value.
std::string Filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

// A second of a tone into a WAV file; its path.
std::string WriteTone(const std::string& path, double hz) {
  const std::vector<int16_t> samples = calltest::Tone(8000, hz);
  calltest::WritePrompt(path, std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
  return path;
}

// The two seconds before the last half second of a recording (its end may
// hold the clearing).
std::vector<int16_t> BeforeTheEnd(const std::string& recording) {
  std::vector<int16_t> samples = WavSamples(recording);
  if (samples.size() < 20000) return {};
  return std::vector<int16_t>(samples.end() - 20000, samples.end() - 4000);
}

// Whether the tone of hz outweighs the other one by far in the samples.
bool Hears(const std::vector<int16_t>& samples, double hz, double other) {
  return Power(samples, hz) > 1e5 && Power(samples, hz) > 100 * Power(samples, other);
}

class ServerScriptTest : public testing::Test {
 protected:
  // kelto-call with G.711 µ-law and these options; its status once it ended.
  int CallAndWait(std::vector<std::string> options) {
    options.insert(options.begin(), {"--codec", "pcmu"});
    caller = server.Call(options);
    const std::optional<int> status = caller->WaitForExit(kTimeoutMs);
    return status.value_or(-1);
  }
  // Until the server has written text on standard error.
  bool WaitForErrorOutput(const std::string& text) {
    return WaitFor([&] {
      server.Process().WaitForOutputFrom(server.Output().size(), "\x01", 20);  // reads what came
      return server.Process().Stderr().find(text) != std::string::npos;
    }, kTimeoutMs);
  }

  // A listening kelto-call that plays 1000 Hz and records what it hears into
  // Prog()/<name>-heard.wav; its address.
  std::string ListeningFarEnd(std::unique_ptr<Subprocess>& far, const std::string& name) {
    const std::string prog = server.Prog();
    const std::string address = keltocalltest::StartListener(
        far, {"--codec", "pcmu", "--play", WriteTone(prog + "/" + name + ".wav", 1000), "--loop", "--record",
              prog + "/" + name + "-heard.wav"});
    EXPECT_FALSE(address.empty()) << far->Stderr();
    return address;
  }
  // A caller at 440 Hz, recording into Prog()/heard.wav, with these options.
  int CallPlayingAndRecording(std::vector<std::string> options) {
    options.insert(options.end(), {"--play", WriteTone(server.Prog() + "/caller.wav", 440), "--loop", "--record",
                                   server.Prog() + "/heard.wav"});
    return CallAndWait(options);
  }
  // The far end and the caller heard each other's tone until shortly before
  // the end; callerHeard: the caller's recording of that call.
  void ExpectBothHeardEachOther(const std::string& name, const std::string& callerHeard = "heard.wav") {
    EXPECT_TRUE(Hears(BeforeTheEnd(server.Prog() + "/" + callerHeard), 1000, 440))
        << "the caller does not hear " << name;
    EXPECT_TRUE(Hears(BeforeTheEnd(server.Prog() + "/" + name + "-heard.wav"), 440, 1000))
        << name << " does not hear the caller";
  }

  ServerProcess server;
  std::unique_ptr<Subprocess> caller;
};

TEST_F(ServerScriptTest, AScriptPlaysCollectsDigitsSpeaksANumberAndRecords) {
  const std::string heard = server.Prog() + "/heard.wav";
  const std::string recorded = server.Prog() + "/recorded.wav";
  server.WriteScript(Filled(R"(
    local r = CTRoad()
    r:SetDefaultSoundFolder("script/prompts/")
    r:PlayFile("menu.wav", false)            -- the digits cut it off
    local digits = r:WaitDigit(10000, 5, "#")
    r:Printf("digits=" .. digits)
    r:PlayFile("welcome.wav")
    r:PlayCurrency(digits)
    r:StartRecording("$RECORDED")
    r:Sleep(1500)
    r:StopRecording()
    r:Printf("script done")
  )", {{"$RECORDED", recorded}}));
  // The caller plays a tone for the recording.
  const std::string tone = WriteTone(server.Prog() + "/tone.wav", 440);
  server.StartReady();
  EXPECT_EQ(CallAndWait({"--dtmf", "42#", "--dtmf-delay", "700", "--play", tone, "--loop", "--record", heard,
                         "--duration", "30"}),
            0)
      << caller->Stdout();
  // The script's end ended the call.
  EXPECT_THAT(caller->Stdout(), HasSubstr("released reason=EndedByRemoteUser"));
  ASSERT_TRUE(server.Expect("digits=42\n")) << server.Rest();
  ASSERT_TRUE(server.Expect("script done\n")) << server.Rest();
  EXPECT_TRUE(server.WaitForLog("] Digit found '42'\n"));
  EXPECT_TRUE(server.WaitForLog("] Playing number fourty two\n"));

  // What the caller heard: the menu prompt cut off, the whole welcome, then
  // forty and two.
  const std::vector<int16_t> got = WavSamples(heard);
  const std::vector<int16_t> menu = HeardPrompt("script/prompts/menu.wav");
  const std::vector<int16_t> welcome = HeardPrompt("script/prompts/welcome.wav");
  const auto menuAt = LocatePrompt(got, menu);
  const auto welcomeAt = LocatePrompt(got, welcome);
  const auto fortyAt = LocatePrompt(got, HeardPrompt("sounds/40.wav"));
  const auto twoAt = LocatePrompt(got, HeardPrompt("sounds/2.wav"));
  ASSERT_TRUE(menuAt && welcomeAt && fortyAt && twoAt) << "a prompt is missing from what the caller heard";
  EXPECT_LT(*welcomeAt - *menuAt, 4 * 8000u) << "the menu prompt was not cut off";
  EXPECT_FALSE(Locate(got, menu, menu.size() - 8000));
  EXPECT_TRUE(Locate(got, welcome, welcome.size() - 2000)) << "the welcome prompt was not played whole";
  EXPECT_LT(*welcomeAt, *fortyAt);
  EXPECT_LT(*fortyAt, *twoAt);

  // The recording: a valid WAV file of about 1.5 s of the caller's tone.
  PWAVFile header(recorded, PWAVFile::ReadOnly);
  ASSERT_TRUE(header.IsOpen());
  EXPECT_EQ(header.GetFormat(), 1u);
  EXPECT_EQ(header.GetChannels(), 1u);
  EXPECT_EQ(header.GetSampleRate(), 8000u);
  EXPECT_EQ(header.GetSampleSize(), 16u);
  const std::vector<int16_t> mine = WavSamples(recorded);
  EXPECT_GT(mine.size(), 8000u);
  EXPECT_LT(mine.size(), 2 * 8000u);
  const int16_t loudest = *std::max_element(mine.begin(), mine.end());
  EXPECT_GT(loudest, 4000) << "the caller's tone is not in the recording";
}

// A script that cannot be loaded, that fails, or that is missing ends its
// call; the server takes the next call as before.
TEST_F(ServerScriptTest, AFailingScriptEndsOnlyItsCall) {
  const std::string script = server.Prog() + "/script/inbound.kel";
  const struct {
    const char* name;
    const char* text;  // nullptr: no script file
    std::string out;   // expected on standard output
    std::string err;   // expected on standard error
  } cases[] = {
      {"syntax error", "local x = = 1\n", "", script + ":1: unexpected symbol near '='\n"},
      {"an error reported to _ALERT",
       "function _ALERT(m) CTRoad():Printf('alert: ' .. m) end\nerror('boom')\n", "alert: " + script + ":2: boom\n",
       ""},
      {"missing script", nullptr, "", "cannot open " + script + ": No such file or directory\n"},
  };
  server.StartReady();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text != nullptr)
      server.WriteScript(c.text);
    else
      std::filesystem::remove(script);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CallAndWait({"--duration", "15"}), 0) << caller->Stdout();
    EXPECT_THAT(caller->Stdout(), HasSubstr("released reason=EndedByRemoteUser"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    if (!c.out.empty()) {
      EXPECT_TRUE(server.Expect(c.out)) << server.Rest();
    }
    if (!c.err.empty()) {
      EXPECT_TRUE(WaitForErrorOutput(c.err)) << server.Process().Stderr();
    }
  }
  server.Exit();
}

TEST_F(ServerScriptTest, HangingUpEndsASleepingScriptAtOnce) {
  server.WriteScript(R"(
    local r = CTRoad()
    r:Printf("sleeping")
    r:Sleep(60000)
    r:Printf("awake " .. tostring(r:IsRunning()) .. " " .. tostring(r:PlayFile("x.wav")) .. " " ..
             tostring(r:Sleep(5)))
  )");
  server.StartReady();
  // The caller hangs up a second after the call connected.
  EXPECT_EQ(CallAndWait({"--duration", "1"}), 0) << caller->Stdout();
  ASSERT_TRUE(server.Expect("sleeping\n")) << server.Rest();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.Expect("awake false false false\n", 5000)) << server.Rest();
  EXPECT_TRUE(server.WaitForLog("] Connection destroyed\n", 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  server.Exit();
}

TEST_F(ServerScriptTest, TheDemoScriptWelcomesTheCallerAndHangsUpOnHash) {
  std::filesystem::copy_file(Dist("script/inbound.kel"), server.Prog() + "/script/inbound.kel",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string heard = server.Prog() + "/heard.wav";
  server.StartReady();
  // The hash comes during the menu prompt, after the welcome.
  EXPECT_EQ(CallAndWait({"--dtmf", "#", "--dtmf-delay", "4000", "--record", heard, "--duration", "30"}), 0)
      << caller->Stdout();
  EXPECT_THAT(caller->Stdout(), HasSubstr("released reason=EndedByRemoteUser"));
  const std::vector<int16_t> got = WavSamples(heard);
  const auto welcomeAt = LocatePrompt(got, HeardPrompt("script/prompts/welcome.wav"));
  const auto menuAt = LocatePrompt(got, HeardPrompt("script/prompts/menu.wav"));
  const auto goodbyeAt = LocatePrompt(got, HeardPrompt("script/prompts/goodbye.wav"));
  ASSERT_TRUE(welcomeAt && menuAt && goodbyeAt) << "a prompt is missing from what the caller heard";
  EXPECT_LT(*welcomeAt, *menuAt);
  EXPECT_LT(*menuAt, *goodbyeAt);
  EXPECT_TRUE(server.WaitForLog("] Digit found '#'\n"));
}

// The caller A (440 Hz) is bridged by the script with B, a listening
// kelto-call (1000 Hz): each hears the other; A hangs up and B is cleared.
// The caller's call detail row, keyed by the script's GetUUID, holds the
// leg's connected time, number and address.
TEST_F(ServerScriptTest, BridgeJoinsTheCallerWithTheCalledPartyUntilTheCallerHangsUp) {
  const std::string prog = server.Prog();
  std::unique_ptr<Subprocess> b;
  const std::string bAt = ListeningFarEnd(b, "b");
  ASSERT_FALSE(bAt.empty());
  server.SetUpDataSource();
  server.WriteConfig("[h323]\nport=" + std::to_string(server.port) +
                     "\n[database]\ndsn=kelto\nusername=kelto\npassword=kelto\n[main]\nwritecdr=yes\n");
  server.WriteScript(Filled(R"(
    local r = CTRoad()
    r:Printf("uuid " .. r:GetUUID())
    r:Printf("bridged " .. tostring(r:Bridge("operator@$B")))
    r:Sleep(60000)
  )", {{"$B", bAt}}));
  server.Start({});
  ASSERT_TRUE(server.Expect("Kelto IVR is running.")) << server.Output();

  EXPECT_EQ(CallPlayingAndRecording({"--user", "5000", "--duration", "4"}), 0) << caller->Stdout();
  EXPECT_EQ(b->WaitForExit(kTimeoutMs), 0) << b->Stdout();
  EXPECT_THAT(b->Stdout(), HasSubstr("released reason=EndedByRemoteUser")) << "B was not cleared by the server";
  ASSERT_TRUE(server.Expect("bridged true\n")) << server.Rest();
  std::smatch uuid;
  const std::string output = server.Output();
  ASSERT_TRUE(std::regex_search(output, uuid, std::regex("uuid (\\S+)\n"))) << output;
  EXPECT_TRUE(server.WaitForLog("] Call connected to operator@" + bAt + ". Now start bridging\n"));
  EXPECT_TRUE(server.WaitForLog(" - SetCallingPartyNumber 5000\n"));

  ExpectBothHeardEachOther("b");

  // The row is complete once both sides' disconnect times are in.
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
  const std::regex complete("5000\\|" + time + "\\|operator\\|" + std::regex_replace(bAt, std::regex("\\."), "\\.") +
                            "\\|" + time + "\n");
  std::string row;
  EXPECT_TRUE(WaitFor([&] {
    row = SqliteRow(prog + "/data/kelto.db", "SELECT anumber, connectedTime, bnumber, baddress, disconnectedTime "
                                             "FROM cdr WHERE callToken = '" + uuid[1].str() + "'");
    return std::regex_match(row, complete);
  }, kTimeoutMs)) << row;
  server.Exit();
}

// The reverse: the leg's end clears the bridged caller, here the far end's
// process going away (a listening kelto-call never hangs up by itself), long
// before the caller would hang up.
TEST_F(ServerScriptTest, TheEndOfTheBridgeLegClearsTheCaller) {
  std::unique_ptr<Subprocess> b;
  const std::string bAt = ListeningFarEnd(b, "b");
  ASSERT_FALSE(bAt.empty());
  server.WriteScript(Filled(R"(
    local r = CTRoad()
    r:Printf("bridged " .. tostring(r:Bridge("operator@$B")))
    r:Sleep(60000)
  )", {{"$B", bAt}}));
  server.StartReady();
  caller = server.Call({"--codec", "pcmu", "--duration", "60"});
  ASSERT_TRUE(server.Expect("bridged true\n")) << server.Rest();
  b->Signal(SIGKILL);
  ASSERT_EQ(caller->WaitForExit(kTimeoutMs), 0) << caller->Stdout();
  EXPECT_THAT(caller->Stdout(), HasSubstr("released reason=EndedByRemoteUser"));
  server.Exit();
}

// The script hands its call on to a listening kelto-call, by a transfer
// (the caller's endpoint is asked to call it itself) or by a forward (a
// FACILITY naming it): the caller follows, its call with the server ends as
// moved elsewhere, and caller and new party hear each other.
TEST_F(ServerScriptTest, TheCallerFollowsTheScriptsTransferOrForward) {
  std::unique_ptr<Subprocess> toTransfer, toForward;
  const std::string transferAt = "c@" + ListeningFarEnd(toTransfer, "transferred");
  const std::string forwardAt = "c@" + ListeningFarEnd(toForward, "forwarded");
  server.WriteScript(Filled(R"(
    local r = CTRoad()
    local who, handedOn = r:GetCallerNumber()
    if who == "5001" then handedOn = r:TransferCall("$T") else handedOn = r:ForwardCall("$F") end
    r:Printf(who .. " handed on " .. tostring(handedOn))
    r:Sleep(60000)
    r:Printf(who .. " running " .. tostring(r:IsRunning()))
  )", {{"$T", transferAt}, {"$F", forwardAt}}));
  server.StartReady();
  const struct {
    const char* user;
    Subprocess* far;
    const char* name;
    std::vector<std::string> callerLines;
  } cases[] = {
      {"5001", toTransfer.get(), "transferred", {"transfer-requested to=" + transferAt, "transfer-done"}},
      {"5002", toForward.get(), "forwarded", {"forwarded to=" + forwardAt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(CallPlayingAndRecording({"--user", c.user, "--duration", "3"}), 0) << caller->Stdout();
    EXPECT_EQ(c.far->WaitForExit(kTimeoutMs), 0) << c.far->Stdout();
    const std::string& a = caller->Stdout();
    for (const std::string& line : c.callerLines) EXPECT_THAT(a, HasSubstr(line));
    EXPECT_THAT(a, HasSubstr("released reason=EndedByCallForwarded")) << "the call with the server goes on";
    EXPECT_TRUE(server.Expect(std::string(c.user) + " handed on true\n")) << server.Rest();
    EXPECT_TRUE(server.Expect(std::string(c.user) + " running false\n")) << server.Rest();
    ExpectBothHeardEachOther(c.name, "heard-2.wav");
  }
  EXPECT_TRUE(server.WaitForLog("] Transfer to " + transferAt + " done: "));
  server.Exit();
}

// A transfer to an address where nobody listens fails at the caller's
// endpoint: the server's call and its script go on (the script's prompt
// reaches the caller after the transfer), and the failure is in the log.
TEST_F(ServerScriptTest, AFailedTransferLeavesTheCallAndTheScriptGoingOn) {
  const std::string nobody = "c@127.0.0.1:" + std::to_string(kelto::test::FreeTcpPort());
  server.WriteScript(Filled(R"(
    local r = CTRoad()
    r:Printf("transfer " .. tostring(r:TransferCall("$C")))
    r:SetDefaultSoundFolder("script/prompts/")
    r:PlayFile("welcome.wav")
    r:Printf("still running " .. tostring(r:IsRunning()))
    r:Sleep(60000)
  )", {{"$C", nobody}}));
  server.StartReady();
  const std::string prog = server.Prog();
  // Status 1: one of the caller's calls, the new one, did not connect.
  EXPECT_EQ(CallAndWait({"--record", prog + "/heard.wav", "--duration", "5"}), 1) << caller->Stdout();
  EXPECT_THAT(caller->Stdout(), HasSubstr("transfer-failed reason="));
  EXPECT_THAT(caller->Stdout(), HasSubstr("released reason=EndedByLocalUser")) << "the call did not last";
  EXPECT_TRUE(server.Expect("transfer true\n")) << server.Rest();
  EXPECT_TRUE(server.Expect("still running true\n")) << server.Rest();
  EXPECT_TRUE(server.WaitForLog("] Transfer to " + nobody + " failed: return error establishmentFailure"));
  // The first of the caller's two calls (the second, to nobody, failed).
  EXPECT_TRUE(LocatePrompt(WavSamples(prog + "/heard-1.wav"), HeardPrompt("script/prompts/welcome.wav")));
  server.Exit();
}

// A caller that asks the server to transfer its call elsewhere is refused:
// otherwise anyone could have the server place calls to any address. The
// call and its script go on, and nothing reaches the named party.
TEST_F(ServerScriptTest, ACallerCannotHaveTheServerPlaceACall) {
  std::unique_ptr<Subprocess> target;
  const std::string targetAt = "c@" + ListeningFarEnd(target, "target");
  server.WriteScript(R"(
    local r = CTRoad()
    r:Sleep(60000)
    r:Printf("running " .. tostring(r:IsRunning()))
  )");
  server.StartReady();
  CallAndWait({"--transfer-to", targetAt, "--transfer-after", "0", "--duration", "3"});
  EXPECT_THAT(caller->Stdout(), HasSubstr("transfer-failed reason="));
  EXPECT_THAT(caller->Stdout(), HasSubstr("released reason=EndedByLocalUser")) << "the call did not last";
  EXPECT_TRUE(server.Expect("running false\n")) << server.Rest();
  EXPECT_TRUE(server.WaitForLog("refused (invoke "));
  EXPECT_TRUE(server.WaitForLog("the application does not follow it; return error sent"));
  EXPECT_THAT(target->Stdout(), testing::Not(HasSubstr("incoming"))) << "the server placed a call for its caller";
  server.Exit();
}

// The script's Call places an ordinary call, which runs the call script
// itself: its prompt is heard by the called kelto-call.
TEST_F(ServerScriptTest, ACallPlacedByTheScriptRunsTheScriptItself) {
  const std::string heard = server.Prog() + "/b-heard.wav";
  std::unique_ptr<Subprocess> b;
  const std::string bAt = keltocalltest::StartListener(b, {"--codec", "pcmu", "--record", heard});
  ASSERT_FALSE(bAt.empty()) << b->Stderr();
  server.WriteScript(Filled(R"(
    local r = CTRoad()
    if r:GetCallerNumber() == "5000" then
      r:Printf("called " .. tostring(r:Call("b@$B")))
      r:Sleep(60000)
    else
      r:SetDefaultSoundFolder("script/prompts/")
      r:PlayFile("welcome.wav")
      r:Printf("the placed call played to " .. r:GetCallerNumber())
    end
  )", {{"$B", bAt}}));
  server.StartReady();
  EXPECT_EQ(CallAndWait({"--user", "5000", "--duration", "6"}), 0) << caller->Stdout();
  EXPECT_EQ(b->WaitForExit(kTimeoutMs), 0) << b->Stdout();
  EXPECT_TRUE(server.Expect("called true\n")) << server.Rest();
  EXPECT_TRUE(server.WaitForLog("] MakeCall connected to b@" + bAt + ". Now start bridging\n"));
  EXPECT_THAT(server.Output(), HasSubstr("the placed call played to b\n"));
  EXPECT_THAT(b->Stdout(), HasSubstr("released reason=EndedByRemoteUser")) << "its script's end ends the call";
  EXPECT_TRUE(LocatePrompt(WavSamples(heard), HeardPrompt("script/prompts/welcome.wav")))
      << "the called party did not hear the placed call's prompt";
  server.Exit();
}

// What the script reads of its caller: the number, the display name (empty
// when the caller sent none), the signalling address; new identifiers differ.
TEST_F(ServerScriptTest, AScriptReadsItsCallersData) {
  server.WriteScript(R"(
    local r = CTRoad()
    r:Printf("number=" .. r:GetCallerNumber() .. " name=" .. r:GetCallerName() .. " address=" ..
             r:GetCallerAddress() .. " new=" .. tostring(r:GenerateUUID() ~= r:GenerateUUID()))
  )");
  server.StartReady();
  const struct {
    std::vector<std::string> options;
    const char* line;  // up to the address's port
  } cases[] = {
      {{"--user", "5000", "--display", "Tester"}, "number=5000 name=Tester address=127.0.0.1:"},
      {{"--user", "5001"}, "number=5001 name= address=127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--duration", "10"});
    EXPECT_EQ(CallAndWait(options), 0) << caller->Stdout();
    EXPECT_TRUE(server.Expect(c.line)) << server.Rest();
    const std::string rest = server.Rest();
    EXPECT_TRUE(std::regex_search(rest, std::regex(R"(^\d+ new=true\n)"))) << rest;
  }
  server.Exit();
}

// The demo script's choices 5 and 6 take the caller (440 Hz) to the operator,
// a listening kelto-call (1000 Hz) at the address set at the top of the
// script: 5 bridges the two, 6 transfers the caller, who then calls the
// operator itself (a recording of its own for each of its calls).
TEST_F(ServerScriptTest, TheDemoScriptTakesTheCallerToTheOperator) {
  const std::string demo = TempDir::Read(Dist("script/inbound.kel"));
  const std::string operatorLine = "local OPERATOR = \"operator@127.0.0.1:1750\"";
  const size_t at = demo.find(operatorLine);
  ASSERT_NE(at, std::string::npos);
  server.StartReady();
  const struct {
    const char* choice;
    const char* prompt;
    const char* promptHeard;    // the caller's recording with the prompt
    const char* operatorHeard;  // and the one with the operator
  } cases[] = {
      {"5", "connecting.wav", "heard.wav", "heard.wav"},
      {"6", "transferring.wav", "heard-1.wav", "heard-2.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    std::unique_ptr<Subprocess> op;
    const std::string opAt = ListeningFarEnd(op, "operator");
    ASSERT_FALSE(opAt.empty());
    std::string script = demo;
    server.WriteScript(script.replace(at, operatorLine.size(), "local OPERATOR = \"operator@" + opAt + "\""));
    EXPECT_EQ(CallPlayingAndRecording({"--dtmf", c.choice, "--dtmf-delay", "3000", "--duration", "9"}), 0)
        << caller->Stdout();
    EXPECT_EQ(op->WaitForExit(kTimeoutMs), 0) << op->Stdout();
    EXPECT_THAT(op->Stdout(), HasSubstr("released reason=EndedByRemoteUser"));
    EXPECT_TRUE(LocatePrompt(WavSamples(server.Prog() + "/" + c.promptHeard),
                             HeardPrompt(std::string("script/prompts/") + c.prompt)));
    ExpectBothHeardEachOther("operator", c.operatorHeard);
  }
  server.Exit();
}

// A script's own data source and the borrowed call detail database on one
// call, for each test database.
TEST(ServerScriptDatabase, AScriptReadsBothDatabasesOnACall) {
  for (const dbtest::Backend* backend : {&dbtest::kSqlite, &dbtest::kPostgres}) {
    SCOPED_TRACE(backend->name);
    ServerProcess process;
    std::filesystem::copy_file(KELTO_BINARY_DIR "/testdb/odbc.ini", process.Prog() + "/odbc.ini");
    process.WriteConfig(Filled("[h323]\nport=$PORT\n[database]\ndsn=$DSN\nusername=$USER\npassword=$PASSWORD\n"
                               "[main]\nwritecdr=true\n",
                               {{"$PORT", std::to_string(process.port)}, {"$DSN", backend->dsn},
                                {"$USER", backend->user}, {"$PASSWORD", backend->password}}));
    process.WriteScript(Filled(R"(
      local r, d = CTRoad(), CTDatabase()
      r:Printf("open " .. tostring(d:Open("$DSN", "$USER", "$PASSWORD")))
      d:Query("SELECT balance FROM accounts WHERE number = '1001'")
      local balance = d:GetRecordField(0, "double")
      r:Printf("balance " .. balance)
      r:PlayCurrency(math.floor(tonumber(balance)))
      r:Printf("attach " .. tostring(d:Attach()))
      d:Query("SELECT count(*) FROM cdr WHERE acceptedTime IS NOT NULL")
      r:Printf("call detail rows " .. tostring(tonumber(d:GetRecordField(0, "int")) > 0))
      r:Printf("close " .. tostring(d:Close()))
    )", {{"$DSN", backend->dsn}, {"$USER", backend->user}, {"$PASSWORD", backend->password}}));
    process.Start({});
    ASSERT_TRUE(process.Expect("Kelto IVR is running.")) << process.Output();
    auto call = process.Call({"--codec", "pcmu", "--duration", "30"});
    EXPECT_EQ(call->WaitForExit(kTimeoutMs), 0) << call->Stdout();
    EXPECT_TRUE(process.Expect("open true\n")) << process.Rest();
    EXPECT_TRUE(process.Expect("balance 125.500000\n")) << process.Rest();
    EXPECT_TRUE(process.Expect("attach true\n")) << process.Rest();
    EXPECT_TRUE(process.Expect("call detail rows true\n")) << process.Rest();
    EXPECT_TRUE(process.Expect("close true\n")) << process.Rest();
    EXPECT_TRUE(process.WaitForLog("] Playing number one hundred and twenty five\n"));
    if (std::string(backend->password) != backend->user) {
      EXPECT_THAT(process.Log(), testing::Not(HasSubstr(backend->password)));
      EXPECT_THAT(process.Output(), testing::Not(HasSubstr(backend->password)));
    }
    process.Exit();
  }
}

}  // namespace
}  // namespace ivrtest
