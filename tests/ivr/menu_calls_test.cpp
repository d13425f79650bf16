// The menu's placing of calls on a real menu whose own connection belongs to
// no call: the new calls are real, to far ends on 127.0.0.1 that answer at
// once, refuse, ring for a while or ring for ever. A placed ordinary call
// runs the test's script (KELTO_TEST_SCRIPT), which keeps it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "menu_fixture.h"

namespace ivrtest {
namespace {

using calltest::Caller;
using calltest::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

constexpr int kTimeoutMs = 10000;

class MenuPlacingTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("KELTO_TEST_SCRIPT", fixture.server.dir.Write("placed.kel", "CTRoad():Sleep(60000)\n").c_str(), 1);
  }
  void TearDown() override { unsetenv("KELTO_TEST_SCRIPT"); }

  // A far end answering as told, listening on a free port; its address.
  std::string Listening(Caller& far, Caller::Answer answer, int ringMs = -1) {
    far.answer = answer;
    far.ringMs = ringMs;
    return far.Listen();
  }
  // The far end's calls that are still up.
  static size_t LiveCalls(Caller& far) { return far.GetAllConnections().size(); }

  // Places through the menu; the result and how long it took.
  struct Placing {
    bool result;
    Clock::duration took;
  };
  Placing Place(bool bridge, const std::string& number) {
    const auto start = Clock::now();
    const bool result = bridge ? fixture.menu().BridgeCall(number) : fixture.menu().MakeCall(number);
    return {result, Clock::now() - start};
  }

  MenuFixture fixture;
};

// The stack cannot start the call: false at once, and only the first line.
TEST_F(MenuPlacingTest, ANumberThatCannotBePlacedFailsAtOnceWithOnlyItsFirstLine) {
  fixture.call().SetRoomId("before");
  const struct {
    bool bridge;
    const char* number;
    const char* line;
  } cases[] = {
      {false, "*", "[] MakeCall to number *\n"},
      {false, "@127.0.0.1", "[] MakeCall to number @127.0.0.1\n"},
      {true, "*", "[] Bridge call to number *\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Placing placing = Place(c.bridge, c.number);
    EXPECT_FALSE(placing.result);
    EXPECT_LT(placing.took, milliseconds(1000));
    EXPECT_THAT(fixture.Log(), HasSubstr(c.line));
  }
  const std::string log = fixture.Log();
  EXPECT_THAT(log, Not(HasSubstr("failed")));
  EXPECT_THAT(log, Not(HasSubstr("AddMember"))) << "a bridge that was never placed joins no room";
  EXPECT_FALSE(fixture.call().IsBridgeMode());
  EXPECT_EQ(fixture.call().GetRoomId(), fixture.Token()) << "the room id is written first";
}

// Each wait ends for the call just placed: a refused call ends its own at
// once; a call that answered and was hung up afterwards signals the menu
// again, and a call that rings (its media open before the answer) and is
// answered 1500 ms later is still waited for until then.
TEST_F(MenuPlacingTest, AWaitEndsForTheCallJustPlacedOnly) {
  Caller refusing("refusing"), answering("answering"), ringing("ringing");
  const std::string refusingAt = Listening(refusing, Caller::Answer::Refuse);
  const std::string answeringAt = Listening(answering, Caller::Answer::Now);
  const std::string ringingAt = Listening(ringing, Caller::Answer::Ring, 1500);

  Placing placing = Place(false, refusingAt);
  EXPECT_FALSE(placing.result);
  EXPECT_LT(placing.took, milliseconds(5000));
  EXPECT_THAT(fixture.Log(), HasSubstr(" - MakeCall failed\n"));

  placing = Place(false, "2002@" + answeringAt);
  EXPECT_TRUE(placing.result);
  EXPECT_THAT(fixture.Log(), HasSubstr("[] MakeCall connected to 2002@" + answeringAt + ". Now start bridging\n"));
  ASSERT_EQ(LiveCalls(answering), 1u) << "the new call goes on";
  answering.ClearAllCalls(H323Connection::EndedByLocalUser, true);
  // Gone from the server's table once its clearing has signalled the menu.
  ASSERT_TRUE(WaitFor([&] { return fixture.server->GetAllConnections().empty(); }, kTimeoutMs));

  placing = Place(false, ringingAt);
  EXPECT_TRUE(placing.result) << fixture.Log();
  EXPECT_GE(placing.took, milliseconds(1500)) << "the wait ended before the call was answered";
  EXPECT_THAT(fixture.Log(), HasSubstr("[] MakeCall connected to " + ringingAt + ". Now start bridging\n"));
}

// The end of the call ends a placing wait at once (the connection's
// destruction waits for the menu), and the call still ringing is cleared.
TEST_F(MenuPlacingTest, AStopEndsThePlacingWaitAndClearsTheRingingCall) {
  Caller ringing("ringing");
  const std::string address = Listening(ringing, Caller::Answer::Ring);
  std::thread stopper([&] {
    WaitFor([&] { return LiveCalls(ringing) == 1; }, kTimeoutMs);
    fixture.menu().Stop();
  });
  const Placing placing = Place(false, address);
  stopper.join();
  EXPECT_FALSE(placing.result);
  EXPECT_LT(placing.took, milliseconds(5000));
  EXPECT_THAT(fixture.Log(), HasSubstr(" - MakeCall failed\n"));
  EXPECT_TRUE(WaitFor([&] { return LiveCalls(ringing) == 0; }, kTimeoutMs));
}

// A destination that rings and never answers is given up after 30000 ms and
// cleared; its clearing, after that wait, signals the menu once more, and the
// next call, which rings for 1500 ms, is still waited for until it answers.
TEST_F(MenuPlacingTest, ADestinationThatNeverAnswersIsGivenUpAfterThirtySeconds) {
  Caller never("never"), ringing("ringing");
  const std::string neverAt = Listening(never, Caller::Answer::Ring);
  const std::string ringingAt = Listening(ringing, Caller::Answer::Ring, 1500);

  Placing placing = Place(false, neverAt);
  EXPECT_FALSE(placing.result);
  EXPECT_GE(placing.took, milliseconds(CIvrMenu::kPlacingWaitMs));
  EXPECT_LT(placing.took, milliseconds(CIvrMenu::kPlacingWaitMs + 5000));
  EXPECT_THAT(fixture.Log(), HasSubstr(" - MakeCall failed\n"));
  EXPECT_TRUE(WaitFor([&] { return LiveCalls(never) == 0; }, kTimeoutMs)) << "the new call was not cleared";

  placing = Place(false, ringingAt);
  EXPECT_TRUE(placing.result);
  EXPECT_GE(placing.took, milliseconds(1500));
}

// The caller's name is the display part of the remote party name.
TEST(CallerName, IsTheDisplayPartOfTheRemotePartyName) {
  const struct {
    const char* remote;
    const char* name;
  } cases[] = {
      {"Tester [5000]", "Tester"},
      {"Anna Smith \t [anna, 5001]", "Anna Smith"},
      {"5000", ""},
      {"", ""},
      {"[5000]", ""},
      {" [5000]", ""},
      {"a[b] [c]", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CIvrMenu::DisplayPart(c.remote), c.name) << c.remote;
}

// The identifiers: a new one each time, the call's own unchanged by it; both
// also on a stopped menu.
TEST(CallIdentifiers, ANewOneEachTimeAndTheCallsOwnStays) {
  MenuFixture fixture;
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string own = fixture.menu().GetUUID();
  EXPECT_EQ(own, fixture.call().GetCallUUID());
  for (int run = 0; run < 2; ++run) {
    const ScriptOutput output = fixture.Run("local r = CTRoad()\n"
                                            "r:Printf(r:GenerateUUID())\n"
                                            "r:Printf(r:GenerateUUID(1, 2))\n"
                                            "r:Printf(r:GetUUID('x'))\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(output.out, m, std::regex("(\\S+)\n(\\S+)\n(\\S+)\n"))) << output.out;
    EXPECT_TRUE(std::regex_match(m[1].str(), form)) << m[1];
    EXPECT_TRUE(std::regex_match(m[2].str(), form)) << m[2];
    EXPECT_NE(m[1], m[2]);
    EXPECT_NE(m[1], own);
    EXPECT_EQ(m[3], own);
    fixture.menu().Stop();  // the second run on a stopped menu
  }
}

}  // namespace
}  // namespace ivrtest
