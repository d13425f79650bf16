// The connection's digit buffer, member buffers, rooms and audio-channel
// hook, in-process: the server's endpoint answers real calls from a caller
// endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call/wav_channel.h"
#include "call_fixture.h"
#include "ivr/ivr_menu.h"
#include "wav_util.h"

namespace {

using calltest::Caller;
using calltest::ServerEndPoint;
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

// Two answered calls of the server bridged in one room, as a bridge sets
// them up: the first is the calling side (its room id is its own token), the
// second the leg.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caller.Call(server.address);
    caller.Call(server.address);
    tokens = server.WaitForEstablished(2);
    ASSERT_EQ(tokens.size(), 2u);
    for (const std::string& token : tokens) {
      MyH323Connection* c = server.Find(token);
      ASSERT_NE(c, nullptr);
      c->SetRoomId(tokens[0]);
      c->SetBridgeMode();
      c->Unlock();
    }
  }

  // Joins the member and opens both directions through the audio-channel hook.
  void Join(const std::string& token) {
    calltest::TestConnection* c = server.Find(token);
    ASSERT_NE(c, nullptr);
    server->AddMember(*c);
    EXPECT_TRUE(c->OpenDirection(true));
    EXPECT_TRUE(c->OpenDirection(false));
    play[token] = c->GetPlayChannel();
    record[token] = c->GetRecordChannel();
    c->Unlock();
  }

  // Frames read from the member's play channel until one holds audio.
  std::vector<int16_t> Hear(const std::string& token) {
    std::vector<int16_t> frame(160, 0);
    for (int i = 0; i < 5; ++i) {
      std::fill(frame.begin(), frame.end(), 0);
      EXPECT_TRUE(play[token]->Read(frame.data(), 320));
      if (frame != std::vector<int16_t>(160, 0)) break;
    }
    return frame;
  }

  void TearDown() override {
    for (const std::string& token : tokens) server->ClearCall(token);
    for (const std::string& token : tokens) EXPECT_TRUE(server.WaitGone(token));
  }

  ServerEndPoint server;
  Caller caller;
  std::vector<std::string> tokens;
  std::map<std::string, WavChannel*> play, record;
};

TEST_F(RoomTest, MembersHearEachOtherAndTheEndOfOneClearsTheOther) {
  // The leg joins first: it creates the room; the calling side's joining
  // creates the buffers both ways.
  Join(tokens[1]);
  Join(tokens[0]);
  for (const std::string& t : tokens) {
    EXPECT_TRUE(play[t]->IsRoomMode());
    EXPECT_TRUE(record[t]->IsRoomMode());
  }
  const std::string log = server.Log();
  EXPECT_NE(log.find("AddMember create new room " + tokens[0]), std::string::npos);
  EXPECT_NE(log.find("AddMember append connection " + tokens[1] + " to room " + tokens[0]), std::string::npos);
  EXPECT_NE(log.find("AddMember append connection " + tokens[0] + " to room " + tokens[0]), std::string::npos);

  const auto toneA = calltest::Tone(160, 440);
  const auto toneB = calltest::Tone(160, 1000, 3000);
  EXPECT_TRUE(record[tokens[0]]->Write(toneA.data(), 320));
  EXPECT_TRUE(record[tokens[1]]->Write(toneB.data(), 320));
  EXPECT_EQ(Hear(tokens[1]), toneA);
  EXPECT_EQ(Hear(tokens[0]), toneB);

  // The leg ends first: it leaves the room, and its destruction clears the
  // calling side, which deletes the room.
  server->ClearCall(tokens[1]);
  EXPECT_TRUE(server.WaitGone(tokens[1]));
  EXPECT_TRUE(server.WaitGone(tokens[0]));
  const std::string end = server.Log();
  const size_t removed = end.find("RemoveMember delete member token " + tokens[0] + " from token");
  const size_t hangup = end.find("HangupAllMember token : " + tokens[1] + ", roomID " + tokens[0]);
  const size_t deleted = end.find("RemoveMember delete room " + tokens[0]);
  const size_t secondHangup = end.find("HangupAllMember token : " + tokens[0] + ", roomID " + tokens[0]);
  ASSERT_NE(removed, std::string::npos) << end;
  EXPECT_LT(removed, hangup);
  EXPECT_LT(hangup, deleted);
  EXPECT_LT(deleted, secondHangup);
  EXPECT_FALSE(server->HangupAllMember(tokens[0], tokens[0]));  // the room is gone
  EXPECT_FALSE(server->HangupAllMember(tokens[0], ""));
}

TEST_F(RoomTest, AMemberAloneRelaysNowhereAndAGoneRoomGivesSilence) {
  Join(tokens[0]);
  const auto tone = calltest::Tone(160, 440);
  EXPECT_TRUE(server->RelayToRoom(tokens[0], tone.data(), 320, tokens[0]));
  EXPECT_FALSE(server->RelayToRoom(tokens[0], tone.data(), 320, "no such room"));
  std::vector<int16_t> frame(160, 5);
  EXPECT_FALSE(server->MixFromRoom(tokens[0], frame.data(), 320, "no such room"));
  EXPECT_EQ(frame, std::vector<int16_t>(160, 5));

  // Leaving empties and deletes the room; the channel then plays silence.
  MyH323Connection* c = server.Find(tokens[0]);
  ASSERT_NE(c, nullptr);
  server->RemoveMember(*c);
  c->Unlock();
  EXPECT_NE(server.Log().find("RemoveMember delete room " + tokens[0]), std::string::npos);
  std::vector<int16_t> heard(160, 5);
  play[tokens[0]]->Read(heard.data(), 320);  // the first read of a room channel keeps the frame
  play[tokens[0]]->Read(heard.data(), 320);
  EXPECT_EQ(heard, std::vector<int16_t>(160, 0));
}

TEST(AudioChannelHookTest, TransmitStartsTheMenuAndSignalsThePlacingWait) {
  ServerEndPoint server;
  Caller caller;
  caller.Call(server.address);
  const auto tokens = server.WaitForEstablished(1);
  ASSERT_EQ(tokens.size(), 1u);
  calltest::TestConnection* c = server.Find(tokens[0]);
  ASSERT_NE(c, nullptr);
  auto sync = std::make_shared<PSyncPoint>();
  c->SetMediaSync(sync);
  EXPECT_TRUE(c->OpenDirection(false));
  EXPECT_EQ(c->GetMenu()->GetRecordChannel(), c->GetRecordChannel());
  EXPECT_FALSE(sync->Wait(0)) << "the receive direction signals nothing";
  EXPECT_TRUE(c->OpenDirection(true));
  WavChannel* play = c->GetPlayChannel();
  EXPECT_EQ(c->GetMenu()->GetPlayChannel(), play);
  // A direction opened again keeps its channel.
  EXPECT_TRUE(c->OpenDirection(true));
  EXPECT_EQ(c->GetPlayChannel(), play);
  c->Unlock();
  EXPECT_TRUE(sync->Wait(0)) << "the transmit direction signals the placing menu";

  // The menu runs the call script, which does not exist here: the script's
  // end clears the call, and the clearing signals the wait again.
  EXPECT_TRUE(server.WaitGone(tokens[0]));
  EXPECT_TRUE(sync->Wait(0));
  EXPECT_NE(server.Log().find("[" + tokens[0] + "] Connection cleared 0"), std::string::npos);  // EndedByLocalUser
  EXPECT_NE(server.Log().find("[" + tokens[0] + "] Connection destroyed"), std::string::npos);
}

}  // namespace
