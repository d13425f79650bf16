// The connection's digit buffer, member buffers, rooms and audio-channel
// hook, in-process: the server's endpoint answers real calls from a caller
// endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "call/wav_channel.h"
#include "h323/asn/gen/h225.h"
#include "h323/asn/gen/h245.h"
#include "h323/h245/capability.h"
#include "h323/media/media_scheduler.h"
#include "h323/signalling/signal_pdu.h"
#include "h323/signalling/tpkt.h"
#include "media/audio_util.h"
#include "platform/locked_ptr.h"
#include "platform/process.h"
#include "call_fixture.h"
#include "server_fixture.h"
#include "ivr/ivr_menu.h"
#include "wav_util.h"

namespace {

using calltest::Caller;
using calltest::ServerEndPoint;
using calltest::TestConnection;
using media_test::Power;
using calltest::WaitFor;

TEST(DigitBufferTest, TakesDigitsInArrivalOrder) {
  ServerEndPoint server;
  auto c = server.Detached();
  struct Step {
    const char* input;  // tones, or a string when it starts with '='
    int max;
    const char* taken;
  };
  const std::vector<std::vector<Step>> cases = {
      {{"12#", 2, "12"}, {"", 2, "#"}, {"", 2, ""}},
      {{"", 5, ""}},                          // empty buffer
      {{"12", 0, ""}, {"", -1, ""}, {"", 9, "12"}},  // max 0 or less takes nothing
      {{"=123#", 10, "123#"}},                // a text is appended at once
      {{"5 ", 9, "5 "}},                      // a signal update is a blank
      {{"=98", 1, "9"}, {"7", 9, "87"}},      // texts and tones in one buffer
  };
  for (const auto& steps : cases) {
    c->ClearDigits();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.input);
      if (step.input[0] == '=') {
        c->OnUserInputString(step.input + 1);
      } else {
        for (const char* t = step.input; *t != '\0'; ++t) c->OnUserInputTone(*t, 100, 0, 0);
      }
      std::string out = "stale";
      c->TakeDigits(step.max, out);
      EXPECT_EQ(out, step.taken);
    }
  }
  c->OnUserInputString("44");
  c->ClearDigits();
  std::string out;
  c->TakeDigits(5, out);
  EXPECT_EQ(out, "");
  EXPECT_NE(server.Log().find("[] Receive user input tone #"), std::string::npos);
  EXPECT_NE(server.Log().find("[] Receive user input string 123#"), std::string::npos);
}

TEST(DigitBufferTest, KeypadDigitsOfACallerReachTheBuffer) {
  ServerEndPoint server;
  Caller caller;
  const std::string callerToken = caller.Call(server.address);
  const auto tokens = server.WaitForEstablished(1);
  ASSERT_EQ(tokens.size(), 1u);
  H323Connection* outgoing = caller.FindConnectionWithLock(callerToken);
  ASSERT_NE(outgoing, nullptr);
  outgoing->Unlock();
  outgoing->SendUserInputString("12");
  outgoing->SendUserInputString("#");
  ASSERT_TRUE(server.WaitForLog("Receive user input string #"));
  MyH323Connection* c = server.Find(tokens[0]);
  ASSERT_NE(c, nullptr);
  std::string out;
  c->TakeDigits(10, out);
  c->Unlock();
  EXPECT_EQ(out, "12#");
}

TEST(MemberBufferTest, MixesEachOtherMembersAudio) {
  ServerEndPoint server;
  auto c = server.Detached();
  std::vector<int16_t> frame(160, 7);

  // No buffers: silence, and a sender without a buffer writes nowhere.
  EXPECT_TRUE(c->WriteMemberBuffer("nobody", frame.data(), 320));
  EXPECT_TRUE(c->MixMemberBuffers("self", frame.data(), 320));
  EXPECT_EQ(frame, std::vector<int16_t>(160, 0));

  c->AddMemberBuffer("a");
  c->AddMemberBuffer("b");
  const std::vector<int16_t> fromA(160, 100), fromB(80, -300);
  c->WriteMemberBuffer("a", fromA.data(), 320);
  c->WriteMemberBuffer("b", fromB.data(), 160);
  c->MixMemberBuffers("self", frame.data(), 320);
  std::vector<int16_t> expected(160, 100);
  std::fill(expected.begin(), expected.begin() + 80, -300);  // larger magnitude wins
  EXPECT_EQ(frame, expected);

  // What was mixed is gone; a replaced buffer starts empty; a removed one is not mixed.
  c->WriteMemberBuffer("a", fromA.data(), 320);
  c->AddMemberBuffer("a");
  c->WriteMemberBuffer("b", fromB.data(), 160);
  c->RemoveMemberBuffer("b");
  c->RemoveMemberBuffer("unknown");
  c->MixMemberBuffers("self", frame.data(), 320);
  EXPECT_EQ(frame, std::vector<int16_t>(160, 0));

  // Without a room the room audio is not available.
  EXPECT_FALSE(c->ReadRoomAudio(frame.data(), 320));
  EXPECT_FALSE(c->WriteRoomAudio(frame.data(), 320));
}

// The last second of what a caller received, once it has that much.
std::vector<int16_t> LastSecond(Caller& caller, const std::string& token) {
  std::vector<int16_t> got;
  WaitFor([&] {
    got = caller.Received(token);
    return got.size() >= 16000;
  });
  if (got.size() > 8000) got.erase(got.begin(), got.end() - 8000);
  return got;
}

// Two answered calls of the server bridged in one room as a bridge does it:
// the first is the calling side (its room id is its own token), the second
// the leg. Caller A plays 440 Hz, caller B 1000 Hz.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    callerA.play = calltest::Tone(8000, 440);
    callerB.play = calltest::Tone(8000, 1000);
    fromA = callerA.Call(server.address);
    auto open = server.WaitForMedia(1);
    ASSERT_EQ(open.size(), 1u);
    tokenA = open[0];
    fromB = callerB.Call(server.address);
    open = server.WaitForMedia(2);
    ASSERT_EQ(open.size(), 2u);
    tokenB = open[0] == tokenA ? open[1] : open[0];
    for (const std::string& token : {tokenA, tokenB}) {
      TestConnection* c = server.Find(token);
      ASSERT_NE(c, nullptr);
      c->SetRoomId(tokenA);
      c->SetBridgeMode();
      c->GetPlayChannel()->SetRoomMode();
      c->GetRecordChannel()->SetRoomMode();
      c->Unlock();
    }
  }

  void Join(const std::string& token) {
    TestConnection* c = server.Find(token);
    ASSERT_NE(c, nullptr);
    server->AddMember(*c);
    c->Unlock();
  }

  ServerEndPoint server;
  Caller callerA{"a"}, callerB{"b"};
  std::string fromA, fromB;    // the callers' tokens
  std::string tokenA, tokenB;  // the server's
};

TEST_F(RoomTest, MembersHearEachOtherAndTheEndOfOneClearsTheOther) {
  // Before they join, the room channels carry silence.
  std::vector<int16_t> heard = LastSecond(callerB, fromB);
  EXPECT_LT(Power(heard, 440), 1.0);

  // The leg joins first: it creates the room; the calling side's joining
  // creates the buffers both ways.
  Join(tokenB);
  Join(tokenA);
  const std::string log = server.Log();
  EXPECT_NE(log.find("AddMember create new room " + tokenA), std::string::npos);
  EXPECT_NE(log.find("AddMember append connection " + tokenB + " to room " + tokenA), std::string::npos);
  EXPECT_NE(log.find("AddMember append connection " + tokenA + " to room " + tokenA), std::string::npos);

  // Each caller hears the other's tone.
  EXPECT_TRUE(WaitFor([&] {
    const auto b = LastSecond(callerB, fromB);
    const auto a = LastSecond(callerA, fromA);
    return Power(b, 440) > 100 * Power(b, 1000) && Power(b, 440) > 1e5 && Power(a, 1000) > 100 * Power(a, 440) &&
           Power(a, 1000) > 1e5;
  }, 10000));

  // The leg ends first: it leaves the room, and its destruction clears the
  // calling side, which deletes the room.
  server->ClearCall(tokenB);
  EXPECT_TRUE(server.WaitGone(tokenB));
  EXPECT_TRUE(server.WaitGone(tokenA));
  const std::string end = server.Log();
  const size_t removed = end.find("RemoveMember delete member token " + tokenA + " from token");
  const size_t hangup = end.find("HangupAllMember token : " + tokenB + ", roomID " + tokenA);
  const size_t deleted = end.find("RemoveMember delete room " + tokenA);
  const size_t secondHangup = end.find("HangupAllMember token : " + tokenA + ", roomID " + tokenA);
  ASSERT_NE(removed, std::string::npos) << end;
  EXPECT_LT(removed, hangup);
  EXPECT_LT(hangup, deleted);
  EXPECT_LT(deleted, secondHangup);
  EXPECT_FALSE(server->HangupAllMember(tokenA, tokenA));  // the room is gone
  EXPECT_FALSE(server->HangupAllMember(tokenA, ""));
}

TEST_F(RoomTest, AMemberAloneRelaysNowhereAndAGoneRoomGivesSilence) {
  Join(tokenA);
  const auto tone = calltest::Tone(160, 440);
  EXPECT_TRUE(server->RelayToRoom(tokenA, tone.data(), 320, tokenA));
  EXPECT_FALSE(server->RelayToRoom(tokenA, tone.data(), 320, "no such room"));
  std::vector<int16_t> frame(160, 5);
  EXPECT_FALSE(server->MixFromRoom(tokenA, frame.data(), 320, "no such room"));
  EXPECT_EQ(frame, std::vector<int16_t>(160, 5));

  // Leaving empties and deletes the room; the channel then plays silence.
  // Like the call's clean-up, leave without holding the call's lock: the
  // rooms' lock comes first, and this call's own media thread holds it while
  // it waits for the call's lock to mix the room.
  TestConnection* c = server.Find(tokenA);
  ASSERT_NE(c, nullptr);
  c->Unlock();  // the call stays up, so the connection stays
  server->RemoveMember(*c);
  EXPECT_NE(server.Log().find("RemoveMember delete room " + tokenA), std::string::npos);
  EXPECT_FALSE(server->MixFromRoom(tokenA, frame.data(), 320, tokenA));
  EXPECT_LT(Power(LastSecond(callerA, fromA), 1000), 1.0);
}

// A peer that closes a channel in the middle of a bridge, the one it sends on
// (CloseLogicalChannel) or the one it receives (RequestChannelClose), gets its
// answer at once, even while another thread holds that call's lock (the room
// mix passes the call over meanwhile, never waiting for it); the closed
// directions' streams leave the media threads on both sides and no thread
// stays behind.
TEST_F(RoomTest, APeerClosingAChannelMidBridgeBlocksNothingAndLeavesNoThread) {
  Join(tokenB);
  Join(tokenA);
  ASSERT_TRUE(WaitFor([&] { return Power(LastSecond(callerB, fromB), 440) > 1e5; }, 10000));
  const size_t threadsBefore = calltest::ThreadCount();
  auto mediaStreams = [] { return h323::MediaScheduler::Instance().GetLoad().jobs; };
  const size_t streamsBefore = mediaStreams();
  struct Case {
    const char* what;
    bool transmit;  // B's own transmit channel, else the one the server sends B
  };
  for (const Case& c : {Case{"B closes the channel it sends on", true},
                        Case{"B asks the server to close the channel B receives", false}}) {
    SCOPED_TRACE(c.what);
    unsigned number = 0;
    callerB.WithH245(fromB, [&](H245Negotiator& n, h323::H245Sender&) {
      if (H323_RTPChannel* channel = n.FindAudioChannel(c.transmit)) number = channel->GetNumber();
    });
    ASSERT_NE(number, 0u);
    auto closed = [&] {
      bool gone = false;
      callerB.WithH245(fromB, [&](H245Negotiator& n, h323::H245Sender&) {
        gone = n.FindChannel(number, !c.transmit) == nullptr;
      });
      return gone;
    };
    // While the test holds B's lock, the room mix of B finds it busy; the
    // request arrives meanwhile.
    TestConnection* held = server.Find(tokenB);
    ASSERT_NE(held, nullptr);
    const auto start = std::chrono::steady_clock::now();
    callerB.WithH245(fromB, [&](H245Negotiator& n, h323::H245Sender&) { n.CloseChannel(number, !c.transmit); });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // room reads of B have met the held lock by now
    held->Unlock();
    EXPECT_TRUE(WaitFor(closed));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  }
  // Each closed direction's stream has left the media threads on both
  // sides (both endpoints run in this process), and no thread stayed behind.
  EXPECT_TRUE(WaitFor([&] { return mediaStreams() <= streamsBefore - 4; }))
      << mediaStreams() << " media streams, " << streamsBefore << " before two channels closed";
  EXPECT_LE(calltest::ThreadCount(), threadsBefore);
  EXPECT_TRUE(callerA.IsEstablished(fromA));
  EXPECT_TRUE(callerB.IsEstablished(fromB));
}

// A peer that pauses the call by an empty capability set and resumes it by a
// full one gets the server's transmit channel again, on the same audio
// channel: a prompt queued after the resume is heard.
TEST(ChannelReopenTest, APromptPlaysAfterThePeerPausedAndResumedTheCall) {
  ServerEndPoint server;
  Caller caller;
  const std::string from = caller.Call(server.address);
  const std::vector<std::string> open = server.WaitForMedia(1);
  ASSERT_EQ(open.size(), 1u);
  auto sendCapabilities = [&](unsigned sequence, bool empty) {
    return caller.WithH245(from, [&](H245Negotiator& n, h323::H245Sender& sender) {
      H245::MultimediaSystemControlMessage m;
      H245::TerminalCapabilitySet& set = m.set_request().set_terminalCapabilitySet();
      set = n.GetLocalCapabilities().BuildTerminalCapabilitySet(sequence);
      if (empty) {
        set.multiplexCapability.reset();
        set.capabilityTable.reset();
        set.capabilityDescriptors.reset();
      }
      sender.SendH245(asn::Encode(m));
    });
  };
  auto receiving = [&] {
    bool running = false;
    caller.WithH245(from, [&](H245Negotiator& n, h323::H245Sender&) { running = n.FindAudioChannel(false) != nullptr; });
    return running;
  };
  ASSERT_TRUE(WaitFor(receiving));
  ASSERT_TRUE(sendCapabilities(100, true));
  ASSERT_TRUE(WaitFor([&] { return !receiving(); }));
  ASSERT_TRUE(sendCapabilities(101, false));
  ASSERT_TRUE(WaitFor(receiving));

  const std::vector<int16_t> tone = calltest::Tone(24000, 700);
  const std::string prompt = server.dir.File("tone.wav");
  calltest::WritePrompt(prompt, std::string(reinterpret_cast<const char*>(tone.data()), tone.size() * 2));
  TestConnection* c = server.Find(open[0]);
  ASSERT_NE(c, nullptr);
  WavChannel* play = c->GetPlayChannel();
  c->Unlock();
  const std::atomic<bool> noStop{false};
  play->QueueFile(prompt, false, noStop);
  EXPECT_TRUE(WaitFor([&] {
    std::vector<int16_t> got = caller.Received(from);
    if (got.size() < 4000) return false;
    got.erase(got.begin(), got.end() - 4000);
    return Power(got, 700) > 1e5;
  }, 10000)) << "the prompt is not heard after the resume";
}

TEST(AudioChannelHookTest, AnOutgoingCallStartsItsMenuAndSignalsThePlacingWait) {
  ServerEndPoint server;
  Caller callee("callee");
  const std::string address = callee.Listen();
  std::string token;
  auto* c = static_cast<TestConnection*>(server->MakeCallLocked(address, token));
  ASSERT_NE(c, nullptr);
  auto sync = std::make_shared<PSyncPoint>();
  c->SetMediaSync(sync);  // as a placing menu does, before the SETUP goes
  c->Unlock();
  EXPECT_TRUE(sync->Wait(5000)) << "the transmit direction signals the placing menu";
  ASSERT_EQ(server.WaitForMedia(1).size(), 1u);
  c = server.Find(token);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Menu()->GetPlayChannel(), c->GetPlayChannel()) << "an ordinary outgoing call runs the script";
  EXPECT_EQ(c->Menu()->GetRecordChannel(), c->GetRecordChannel());
  WavChannel* play = c->GetPlayChannel();
  EXPECT_TRUE(c->OpenDirection(true)) << "a direction opened again";
  EXPECT_EQ(c->GetPlayChannel(), play) << "keeps its channel";
  EXPECT_FALSE(c->IsCounted());
  c->Unlock();
  EXPECT_EQ(server->GetInProgress(), 0);

  // Clearing stops the running script and signals the wait again.
  server->ClearCall(token);
  EXPECT_TRUE(server.WaitGone(token));
  EXPECT_TRUE(sync->Wait(0));
  EXPECT_NE(server.Log().find("[" + token + "] Connection cleared 0"), std::string::npos);  // EndedByLocalUser
  EXPECT_EQ(server->GetInProgress(), 0);
}

// What a menu does with calls it places or finds, through the interfaces it
// sees (MenuEndPoint, MenuConnection) rather than the stack's classes.
TEST(MenuSeamTest, AMenuPlacesFindsAndEndsCallsThroughItsInterface) {
  ServerEndPoint server;
  Caller callee("callee");
  const std::string address = callee.Listen();
  MenuEndPoint& endpoint = *server;
  EXPECT_EQ(&endpoint.GetOptions(), &server.options);

  std::string token;
  MenuConnection* placed = endpoint.MakeCallLocked("2002@" + address, token);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->GetCallToken(), token);
  EXPECT_EQ(&placed->GetMenuEndPoint(), &endpoint);
  placed->SetCallUUID("the caller's identifier");  // set while the call is held locked
  placed->Unlock();
  ASSERT_EQ(server.WaitForEstablished(1).size(), 1u);

  platform::LockedPtr<MenuConnection> found(endpoint.FindConnectionWithLock(token));
  ASSERT_TRUE(found);
  EXPECT_EQ(found.get(), placed) << "one call, one view";
  EXPECT_EQ(found->GetCallUUID(), "the caller's identifier");
  EXPECT_EQ(found->GetRemotePartyNumber(), "2002");
  EXPECT_EQ(found->GetRemotePartyAddress(), address);
  EXPECT_TRUE(found->IsEstablished());
  EXPECT_TRUE(found->EndCall());
  found.Reset();
  EXPECT_TRUE(server.WaitGone(token));
  EXPECT_NE(server.Log().find("[" + token + "] Connection cleared 0"), std::string::npos);  // EndedByLocalUser
  EXPECT_EQ(endpoint.FindConnectionWithLock(token), nullptr);
  EXPECT_EQ(endpoint.FindConnectionWithLock("no such call"), nullptr);
}

TEST(MenuTest, SleepEndsEarlyOnceTheMenuIsStopped) {
  ServerEndPoint server;
  auto c = server.Detached();
  CIvrMenu* menu = c->Menu();
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  menu->Sleep(0);
  menu->Sleep(-5);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5));
  menu->Sleep(30);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(menu->AppDir(), AppDir());

  EXPECT_TRUE(menu->IsRunning()) << "a menu never started runs until it is stopped";
  start = Clock::now();
  std::thread sleeper([&] { menu->Sleep(60000); });
  menu->Stop();  // never started: it only sets the flag
  sleeper.join();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(menu->IsRunning());
}

class TestProcess : public PProcess {
 public:
  TestProcess() : PProcess("Kelto", "IVR Application", 1, 5, ReleaseCode, 5) {}
  void Main() override {}
};

TEST(EndPointTest, VendorIdentificationNamesTheProduct) {
  ServerEndPoint server;
  TestProcess process;
  h323::VendorIdentifier info;
  server->SetVendorIdentifierInfo(info);
  EXPECT_EQ(info.vendor.t35CountryCode, H323EndPoint::kT35CountryCode);
  EXPECT_EQ(info.vendor.manufacturerCode, H323EndPoint::kManufacturerCode);
  const std::string product = "Kelto IVR Application";
  const std::string version = "1.5.5";
  ASSERT_TRUE(info.productId && info.versionId);
  EXPECT_EQ(std::string(info.productId->begin(), info.productId->end()), product + std::string(2, '\0'));
  EXPECT_EQ(std::string(info.versionId->begin(), info.versionId->end()), version + std::string(2, '\0'));
  EXPECT_EQ(server->GetTerminalType(), H323EndPoint::e_MCUWithAudioMP);
}

TEST(EndPointTest, InitialiseSetsAliasesAndAddsTheCodecsOnEveryRun) {
  struct Case {
    const char* name;
    std::vector<std::string> users;
    bool mera, quillmarket;
    std::vector<std::string> aliases;            // "*": the operating system's user
    std::vector<std::string> gatekeeperAliases;  // what RAS messages carry
  };
  const std::vector<Case> cases = {
      {"one user", {"5000"}, false, false, {"5000"}, {"5000"}},
      {"mera: every alias with the password, for the gatekeeper only",
       {"5000", "", "5001"},
       true,
       false,
       {"5000", "5001"},
       {"5000|pw", "5001|pw"}},
      {"quillmarket: an h323 alias, no password", {"5000"}, true, true, {"*", "h323:5000"}, {"*", "h323:5000"}},
      {"empty user", {""}, false, false, {"*"}, {"*"}},
  };
  const std::string osUser = H323EndPoint().GetLocalUserName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IvrOptions options;
    options.listenPort = calltest::FreeTcpPort();
    options.users = c.users;
    options.useMera = c.mera;
    options.quillmarketAlias = c.quillmarket;
    options.gkPassword = "pw";
    MyEndPoint endpoint(&options);
    ASSERT_TRUE(endpoint.Initialise());
    const auto expected = [&](std::vector<std::string> aliases) {
      for (std::string& alias : aliases) {
        if (alias == "*") alias = osUser;
      }
      return aliases;
    };
    EXPECT_EQ(endpoint.GetAliasNames(), expected(c.aliases));
    EXPECT_EQ(endpoint.GetGatekeeperAliasNames(), expected(c.gatekeeperAliases));
    const size_t once = endpoint.GetCapabilities().GetSize();
    ASSERT_TRUE(endpoint.Initialise());
    ASSERT_TRUE(endpoint.Initialise());
    const H323Capabilities capabilities = endpoint.GetCapabilities();
    EXPECT_EQ(capabilities.GetSize(), 3 * once) << "each run appends the codecs again";
    EXPECT_NE(dynamic_cast<const H323_G7231Capability*>(&capabilities[0]), nullptr);
    EXPECT_NE(dynamic_cast<const MicrosoftGSMAudioCapability*>(&capabilities[1]), nullptr);
    EXPECT_NE(dynamic_cast<const H323_GSM0610Capability*>(&capabilities[2]), nullptr);
    EXPECT_EQ(capabilities[2].GetTxFramesInPacket(), 4u);
    const auto* mu = dynamic_cast<const H323_G711Capability*>(&capabilities[3]);
    const auto* a = dynamic_cast<const H323_G711Capability*>(&capabilities[4]);
    ASSERT_TRUE(mu && a);
    EXPECT_EQ(mu->GetMode(), H323_G711Capability::muLaw);
    EXPECT_EQ(a->GetMode(), H323_G711Capability::ALaw);
    EXPECT_EQ(capabilities[5].GetMainType(), H323Capability::e_UserInput);
  }
  logging::ResetLogForTesting();
}

// restart with a call on its way in: its SETUP was taken just before
// StopEndpoint removed the listeners, and its connection is created while
// every call is being cleared. The call is refused (RELEASE COMPLETE), and
// after Initialise no call is left that no one clears or counts.
TEST(EndPointTest, RestartRefusesACallArrivingWhileItStops) {
  class HoldingEndPoint : public calltest::TestServerEndPoint {
   public:
    using TestServerEndPoint::TestServerEndPoint;
    H323Connection* CreateConnection(unsigned reference) override {
      std::unique_lock<std::mutex> lock(holdMutex);
      arrived = true;
      changed.notify_all();
      changed.wait(lock, [&] { return goOn; });
      lock.unlock();
      return TestServerEndPoint::CreateConnection(reference);
    }
    bool WaitArrived() {
      std::unique_lock<std::mutex> lock(holdMutex);
      return changed.wait_for(lock, std::chrono::seconds(5), [&] { return arrived; });
    }
    void GoOn() {
      std::lock_guard<std::mutex> lock(holdMutex);
      goOn = true;
      changed.notify_all();
    }

   private:
    std::mutex holdMutex;
    std::condition_variable changed;
    bool arrived = false, goOn = false;
  };
  IvrOptions options;
  options.listenPort = calltest::FreeTcpPort();
  HoldingEndPoint endpoint(&options, &CIvrMenu::Create);
  ASSERT_TRUE(endpoint.Initialise());
  platform::TcpStream caller;
  ASSERT_TRUE(caller.Connect({platform::IpAddress::Loopback(), options.listenPort}, 2000));
  H323SignalPDU setup;
  setup.Build(h323::Q931::SetupMsg, 71, false);
  auto& body = setup.GetH323UU().h323_message_body.setup();
  body.sourceInfo.terminal.emplace();
  body.conferenceID.assign(16, 0x11);
  body.callIdentifier.emplace().guid.assign(16, 0x22);
  setup.GetQ931().SetBearerCapability();
  ASSERT_TRUE(h323::WriteTpkt(caller, setup.Encode()));
  ASSERT_TRUE(endpoint.WaitArrived());

  auto restart = std::async(std::launch::async, [&] {
    endpoint.StopEndpoint();
    endpoint.Initialise();
  });
  // A stack that does not wait for the arriving call has cleared every call
  // long before this (and is in StopEndpoint's pause).
  restart.wait_for(std::chrono::milliseconds(300));
  endpoint.GoOn();
  std::vector<uint8_t> message;
  ASSERT_EQ(h323::ReadTpkt(caller, message, 5000), h323::TpktStatus::Ok);
  H323SignalPDU reply;
  ASSERT_EQ(reply.Decode(message), H323SignalPDU::ReadStatus::Ok);
  EXPECT_EQ(reply.GetQ931().GetMessageType(), h323::Q931::ReleaseCompleteMsg) << "refused, not answered";
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(endpoint.GetAllConnections().empty()) << "no call left over from before the restart";
  EXPECT_EQ(endpoint.GetInProgress(), 0);
  EXPECT_EQ(endpoint.GetTotalAnswered(), 0u);
  endpoint.ShutDown();
  EXPECT_EQ(endpoint.GetInProgress(), 0);
  logging::ResetLogForTesting();
}

}  // namespace
