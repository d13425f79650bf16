// Transfers and forwards between endpoints of the stack on 127.0.0.1: alice
// calls bob; bob transfers (or forwards) the call to carol; alice follows.
// What each end tells its application, how the calls end, and what happens
// when the new call cannot be made.
#include <gtest/gtest.h>

#include "h450/h450_endpoint.h"
#include "platform/socket.h"

namespace {

using h323test::HookEvent;
using h450test::ClosedAddress;
using h450test::H450EndPoint;

bool WaitFor(H450EndPoint& ep, const std::string& hook, const std::string& token = {}, int ms = 8000) {
  return ep.WaitUntil(
      [&](const std::vector<HookEvent>& events) {
        for (const auto& e : events) {
          if (e.hook == hook && (token.empty() || e.token == token)) return true;
        }
        return false;
      },
      ms);
}

std::optional<HookEvent> Event(H450EndPoint& ep, const std::string& hook, const std::string& token) {
  return h323test::Find(ep.EventsOf(token), hook);
}

std::string OnlyToken(H450EndPoint& ep) {
  auto tokens = ep.GetAllConnections();
  return tokens.size() == 1 ? tokens.front() : std::string();
}

// alice calls bob; both tokens once both ends are established.
struct Primary {
  std::string alice, bob;
};
Primary Call(H450EndPoint& alice, H450EndPoint& bob, const std::string& bobAddress) {
  Primary p;
  EXPECT_NE(alice.MakeCall("bob@" + bobAddress, p.alice), nullptr);
  EXPECT_TRUE(WaitFor(alice, "established", p.alice));
  EXPECT_TRUE(WaitFor(bob, "established"));
  p.bob = OnlyToken(bob);
  return p;
}

void Transfer(H450EndPoint& ep, const std::string& token, const std::string& to, const std::string& identity = {}) {
  H323Connection* c = ep.FindConnectionWithLock(token);
  ASSERT_NE(c, nullptr);
  c->TransferCall(to, identity);
  c->Unlock();
}

// carol answers at once, or rings first: her return result comes with her
// first answer, and either completes the transfer.
TEST(TransferCallTest, TheCallerFollowsTheTransferAndThePrimaryCallEnds) {
  for (auto answer : {H323Connection::AnswerCallNow, H323Connection::AnswerCallPending}) {
    SCOPED_TRACE(answer == H323Connection::AnswerCallNow ? "carol answers" : "carol rings");
    H450EndPoint alice("alice"), bob("bob"), carol("carol");
    carol.answer = answer;
    const std::string carolAddress = carol.Listen();
    const Primary primary = Call(alice, bob, bob.Listen());
    ASSERT_FALSE(primary.bob.empty());

    // A name is no call identity: none travels.
    Transfer(bob, primary.bob, "carol@" + carolAddress, "Kelto_IVR");
    ASSERT_TRUE(WaitFor(carol, "answer"));
    ASSERT_TRUE(WaitFor(alice, "transfer-done", primary.alice));
    ASSERT_TRUE(WaitFor(bob, "transfer-done", primary.bob));
    EXPECT_EQ(Event(alice, "follow", primary.alice)->detail, "transfer carol@" + carolAddress);

    // The primary call ends at both ends as a call moved elsewhere.
    ASSERT_TRUE(WaitFor(alice, "destroyed", primary.alice));
    ASSERT_TRUE(WaitFor(bob, "destroyed", primary.bob));
    EXPECT_EQ(Event(alice, "cleared", primary.alice)->reason, H323Connection::EndedByCallForwarded);
    EXPECT_EQ(Event(bob, "cleared", primary.bob)->reason, H323Connection::EndedByCallForwarded);
    // The new call stays.
    const std::string newCall = OnlyToken(alice);
    ASSERT_FALSE(newCall.empty());
    EXPECT_NE(newCall, primary.alice);
    EXPECT_EQ(carol.GetAllConnections().size(), 1u);
    EXPECT_FALSE(Event(alice, "cleared", newCall));
    if (answer == H323Connection::AnswerCallNow) {
      EXPECT_TRUE(WaitFor(alice, "established", newCall));
    }

    // Each step in the log at its call's token.
    EXPECT_TRUE(bob.Logged("[" + primary.bob + "] Transfer to carol@" + carolAddress + ": callTransferInitiate sent"));
    EXPECT_TRUE(bob.Logged("\"Kelto_IVR\" is no call identity: sent none"));
    EXPECT_TRUE(bob.Logged("[" + primary.bob + "] Transfer to carol@" + carolAddress + " done"));
    EXPECT_TRUE(alice.Logged("[" + primary.alice + "] Transfer requested to carol@" + carolAddress));
    EXPECT_TRUE(alice.Logged("[" + primary.alice + "] Transfer to carol@" + carolAddress + ": new call " + newCall));
    EXPECT_TRUE(alice.Logged("[" + newCall + "] Transfer: the transferred-to endpoint took the call"));
    EXPECT_TRUE(carol.Logged("] Transfer: this call is transferred here"));
  }
}

TEST(TransferCallTest, AFailedTransferLeavesThePrimaryCallUp) {
  enum class Carol { Refuses, Silent, Absent };  // Silent: takes the call, says nothing yet
  struct Case {
    const char* name;
    Carol carol;
    bool aliceFollows;
    int ctT3, ctT4;
    std::string bobReason;    // what bob hears
    std::string aliceReason;  // part of what alice hears; empty: alice hears nothing yet
  };
  const Case cases[] = {
      {"nobody listens at the destination", Carol::Absent, true, 10000, 10000, "error establishmentFailure",
       "EndedByConnectFail"},
      {"the destination refuses the call", Carol::Refuses, true, 10000, 10000, "error establishmentFailure",
       "EndedByRefusal"},
      {"the caller does not follow", Carol::Silent, false, 10000, 10000, "error notAvailable", "does not follow"},
      {"the destination says nothing within CT-T4", Carol::Silent, true, 10000, 200, "error establishmentFailure", "CT-T4"},
      {"no answer within CT-T3", Carol::Silent, true, 200, 10000, "CT-T3 expired", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H450EndPoint alice("alice"), bob("bob"), carol("carol");
    alice.follow = c.aliceFollows;
    alice.SetTransferTimers(30000, c.ctT4);
    bob.SetTransferTimers(c.ctT3, 20000);
    carol.answer = c.carol == Carol::Refuses ? H323Connection::AnswerCallDenied : H323Connection::AnswerCallDeferred;
    const std::string to = "carol@" + (c.carol == Carol::Absent ? ClosedAddress() : carol.Listen());
    const Primary primary = Call(alice, bob, bob.Listen());

    Transfer(bob, primary.bob, to);
    ASSERT_TRUE(WaitFor(bob, "transfer-failed", primary.bob));
    EXPECT_EQ(Event(bob, "transfer-failed", primary.bob)->detail, c.bobReason);
    EXPECT_TRUE(bob.Logged("[" + primary.bob + "] Transfer to " + to + " failed"));
    if (!c.aliceReason.empty()) {
      ASSERT_TRUE(WaitFor(alice, "transfer-failed", primary.alice));
      const std::string heard = Event(alice, "transfer-failed", primary.alice)->detail;
      EXPECT_NE(heard.find(c.aliceReason), std::string::npos) << heard;
    }
    // The primary call goes on at both ends.
    EXPECT_TRUE(alice.HasConnection(primary.alice));
    EXPECT_TRUE(bob.HasConnection(primary.bob));
    EXPECT_FALSE(Event(alice, "cleared", primary.alice));
    EXPECT_FALSE(Event(bob, "cleared", primary.bob));
    EXPECT_FALSE(Event(alice, "transfer-done", primary.alice));
  }
}

// The destination a far end names reaches the log escaped: an alias with a
// line end and a terminal's control sequence stays on its call's lines. The
// call placed goes to the destination as it was named.
TEST(TransferCallTest, TheDestinationTheFarEndNamesIsLoggedEscaped) {
  for (bool transfer : {true, false}) {
    SCOPED_TRACE(transfer ? "transfer" : "forward");
    H450EndPoint alice("alice"), bob("bob"), carol("carol");
    const std::string carolAddress = carol.Listen();
    const std::string to = "car\nol\x1b[2J@" + carolAddress;
    const std::string shown = "car\\x0aol\\x1b[2J@" + carolAddress;
    const Primary primary = Call(alice, bob, bob.Listen());
    ASSERT_FALSE(primary.bob.empty());
    if (transfer) {
      Transfer(bob, primary.bob, to);
    } else {
      H323Connection* c = bob.FindConnectionWithLock(primary.bob);
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(c->ForwardCall(to));
      c->Unlock();
    }
    ASSERT_TRUE(WaitFor(carol, "established"));
    ASSERT_TRUE(WaitFor(alice, "destroyed", primary.alice));
    EXPECT_EQ(Event(alice, "follow", primary.alice)->detail, (transfer ? "transfer " : "forward ") + to);
    const std::string newCall = OnlyToken(alice);
    ASSERT_FALSE(newCall.empty());
    if (transfer) {
      EXPECT_TRUE(alice.Logged("[" + primary.alice + "] Transfer requested to " + shown + " (invoke "));
      EXPECT_TRUE(alice.Logged("[" + primary.alice + "] Transfer to " + shown + ": new call " + newCall + " placed"));
    } else {
      EXPECT_TRUE(alice.Logged("[" + primary.alice + "] Forwarded to " + shown + ": new call " + newCall + " placed"));
    }
    for (const auto& e : alice.Events()) {
      if (e.hook != "log") continue;
      EXPECT_EQ(e.detail.find_first_of("\n\x1b"), std::string::npos) << e.detail;
    }
  }
}

// bob forwards the call he was given (answered or not yet): alice releases
// it and calls the party named.
TEST(ForwardCallTest, TheCallerFollowsAForward) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "before the answer");
    H450EndPoint alice("alice"), bob("bob"), carol("carol");
    const std::string to = "carol@" + carol.Listen();
    if (!answered) bob.answer = H323Connection::AnswerCallDeferred;
    std::string primary;
    ASSERT_NE(alice.MakeCall("bob@" + bob.Listen(), primary), nullptr);
    ASSERT_TRUE(WaitFor(bob, answered ? "established" : "answer"));
    const std::string bobSide = OnlyToken(bob);
    H323Connection* c = bob.FindConnectionWithLock(bobSide);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->ForwardCall(to));
    c->Unlock();

    ASSERT_TRUE(WaitFor(carol, "established"));
    EXPECT_EQ(Event(alice, "follow", primary)->detail, "forward " + to);
    ASSERT_TRUE(WaitFor(alice, "destroyed", primary));
    EXPECT_EQ(Event(alice, "cleared", primary)->reason, H323Connection::EndedByCallForwarded);
    ASSERT_TRUE(WaitFor(bob, "destroyed", bobSide));
    EXPECT_EQ(Event(bob, "cleared", bobSide)->reason, H323Connection::EndedByCallForwarded);
    const std::string newCall = OnlyToken(alice);
    ASSERT_FALSE(newCall.empty());
    EXPECT_TRUE(alice.Logged("[" + primary + "] Forwarded to " + to + ": new call " + newCall + " placed"));
  }
}

TEST(ForwardCallTest, AForwardNotFollowedEndsTheCall) {
  H450EndPoint alice("alice"), bob("bob"), carol("carol");
  alice.follow = false;
  const std::string to = "carol@" + carol.Listen();
  std::string primary;
  ASSERT_NE(alice.MakeCall("bob@" + bob.Listen(), primary), nullptr);
  ASSERT_TRUE(WaitFor(bob, "established"));
  H323Connection* c = bob.FindConnectionWithLock(OnlyToken(bob));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ForwardCall(to));
  c->Unlock();
  ASSERT_TRUE(WaitFor(alice, "destroyed", primary));
  EXPECT_EQ(Event(alice, "cleared", primary)->reason, H323Connection::EndedByCallForwarded);
  EXPECT_TRUE(alice.Logged("not followed"));
  EXPECT_TRUE(alice.GetAllConnections().empty());
  EXPECT_EQ(carol.Count("answer"), 0u);
}

}  // namespace
