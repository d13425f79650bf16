// Calls between two endpoints of the stack on 127.0.0.1, and a raw peer that
// sends what a broken or silent endpoint would.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "call_fixture.h"
#include "h323/asn/gen/h245.h"
#include "h323/signalling/remote_party.h"
#include "h323/signalling/tpkt.h"
#include "platform/socket.h"

namespace {

using h323test::Find;
using h323test::HookEvent;
using h323test::Hooks;
using h323test::RawPeer;
using h323test::TestConnection;
using h323test::TestEndPoint;
using h323test::ValidSetup;
using h323test::Connect;

// Counts the process's threads as the entries under /proc/self/task, which Linux keeps as one
// directory per thread, so the count includes the test thread and gtest's own.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

// The process is back to a thread count (the stack's threads delete
// themselves just after they signal their end).
bool ThreadsBackTo(size_t count) {
  // Polls up to 500 times with 10 ms pauses, giving exiting threads about five seconds; "at most
  // count" rather than "equal" lets threads that were running before the baseline end without
  // failing the check.
  for (int i = 0; i < 500; ++i) {
    if (ThreadCount() <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The "cleared" event that OnConnectionCleared recorded for this token, or empty if that hook has
// not run yet; callers dereference the result directly, so they call this only after WaitCleared
// has returned true.
std::optional<HookEvent> Cleared(TestEndPoint& ep, const std::string& token) {
  return Find(ep.EventsOf(token), "cleared");
}

// Waits for "destroyed" rather than "cleared" because the destructor records last for a call; once
// it is seen, every hook of that token is in the list and Cleared and EventsOf can be read without
// waiting further.
bool WaitCleared(TestEndPoint& ep, const std::string& token) {
  return ep.WaitUntil([&](const std::vector<HookEvent>& ev) {
    for (auto& e : ev)
      if (e.hook == "destroyed" && e.token == token) return true;
    return false;
  });
}

// Gives the token only when the endpoint holds exactly one connection; with none or several it
// returns an empty string, which makes the following ASSERT or FindConnectionWithLock fail instead
// of picking an arbitrary call.
std::string OnlyToken(TestEndPoint& ep) {
  auto tokens = ep.GetAllConnections();
  return tokens.size() == 1 ? tokens.front() : std::string();
}

TEST(CallTest, CallRunsHooksInOrderOnTheirThreads) {
  TestEndPoint callee("callee"), caller("5000");
  caller.SetDefaultDisplayName("Alice");
  std::string address = callee.Listen();
  // The "ivr@" form puts an alias in front of the address; the caller later reports that alias as
  // its remote party number.
  std::string token = Connect(caller, callee, "ivr@" + address);
  std::string calleeToken = OnlyToken(callee);
  ASSERT_FALSE(calleeToken.empty());

  // What each side learnt of the other.
  H323Connection* in = callee.FindConnectionWithLock(calleeToken);
  // FindConnectionWithLock hands back the connection locked; each successful lookup here is paired
  // with Unlock, because while it is held another lookup of that token waits, as
  // FindWithLockWaitsForTheHolder shows.
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->GetRemotePartyNumber(), "5000");
  // The callee combines the caller's display name with its user name in brackets: "Alice" and
  // "5000" give "Alice [5000]".
  EXPECT_EQ(in->GetRemotePartyName(), "Alice [5000]");
  EXPECT_EQ(in->GetRemotePartyAddress().rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(in->GetCallToken(), "ip$" + in->GetRemotePartyAddress() + "/" + std::to_string(in->GetCallReference()));
  EXPECT_EQ(in->GetConnectionState(), H323Connection::EstablishedConnection);
  EXPECT_FALSE(in->IsOriginating());
  // 36 characters is a GUID written as 32 hex digits with four hyphens.
  EXPECT_EQ(in->GetCallIdentifier().AsString().size(), 36u);
  in->Unlock();
  H323Connection* out = caller.FindConnectionWithLock(token);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetRemotePartyNumber(), "ivr");
  EXPECT_EQ(out->GetRemotePartyAddress(), address);
  EXPECT_EQ(out->GetRemotePartyName(), "callee");
  // The lambda takes and releases the callee's lock itself while the caller's connection is still
  // locked; the two locks belong to different endpoints, and both sides must carry the identifier
  // the SETUP sent.
  EXPECT_EQ(out->GetCallIdentifier(), [&] {
    H323Connection* c = callee.FindConnectionWithLock(calleeToken);
    auto id = c->GetCallIdentifier();
    c->Unlock();
    return id;
  }());
  out->Unlock();

  // The hooks of the clearing run on other threads, so the order and thread checks below only
  // start after both sides have recorded "destroyed".
  ASSERT_TRUE(caller.ClearCall(token));
  ASSERT_TRUE(WaitCleared(caller, token));
  ASSERT_TRUE(WaitCleared(callee, calleeToken));

  auto outEvents = caller.EventsOf(token);
  // "create" is recorded with an empty token by CreateConnection, so it never appears in EventsOf
  // and is looked up in the whole event list further down.
  EXPECT_EQ(Hooks(outEvents),
            (std::vector<std::string>{"setup", "established", "cleanup", "cleared-connection", "cleared", "destroyed"}));
  auto inEvents = callee.EventsOf(calleeToken);
  EXPECT_EQ(Hooks(inEvents),
            (std::vector<std::string>{"answer", "established", "cleanup", "cleared-connection", "cleared", "destroyed"}));

  // Incoming: creation and answer on the signalling thread; clean-up,
  // clearing and destruction together on another (the cleaner).
  auto create = Find(callee.Events(), "create");
  ASSERT_TRUE(create.has_value());
  // The callee has one call, so the first "create" over all its events is this connection's.
  EXPECT_EQ(create->thread, Find(inEvents, "answer")->thread);
  EXPECT_EQ(Find(inEvents, "established")->thread, Find(inEvents, "answer")->thread);
  EXPECT_NE(Find(inEvents, "cleanup")->thread, Find(inEvents, "answer")->thread);
  EXPECT_EQ(Find(inEvents, "cleanup")->thread, Find(inEvents, "destroyed")->thread);
  EXPECT_EQ(Find(inEvents, "cleared")->thread, Find(inEvents, "destroyed")->thread);
  // Outgoing: created on the placing thread (this one); SETUP on its own thread.
  EXPECT_EQ(Find(caller.Events(), "create")->thread, std::this_thread::get_id());
  EXPECT_NE(Find(outEvents, "setup")->thread, std::this_thread::get_id());
  EXPECT_NE(Find(outEvents, "cleanup")->thread, std::this_thread::get_id());

  EXPECT_EQ(Cleared(caller, token)->reason, H323Connection::EndedByLocalUser);
  EXPECT_EQ(Cleared(callee, calleeToken)->reason, H323Connection::EndedByRemoteUser);
  // The detail of "cleared" is GetQ931Cause as a decimal string; a normal user clearing and a busy
  // clearing (in CalledSideClears) give different numbers.
  EXPECT_EQ(Cleared(callee, calleeToken)->detail, "16");
  EXPECT_FALSE(caller.HasConnection(token));
  // Once destroyed, the lookup returns null, so there is nothing to Unlock.
  EXPECT_EQ(caller.FindConnectionWithLock(token), nullptr);
}

TEST(CallTest, CalledSideClears) {
  TestEndPoint callee("callee"), caller("caller");
  std::string token = Connect(caller, callee, callee.Listen());
  std::string calleeToken = OnlyToken(callee);
  H323Connection* in = callee.FindConnectionWithLock(calleeToken);
  ASSERT_NE(in, nullptr);
  // The reason maps across sides: local busy at the callee is seen as remote busy by the caller.
  EXPECT_TRUE(in->ClearCall(H323Connection::EndedByLocalBusy));
  in->Unlock();
  ASSERT_TRUE(WaitCleared(caller, token));
  EXPECT_EQ(Cleared(caller, token)->reason, H323Connection::EndedByRemoteBusy);
  EXPECT_EQ(Cleared(caller, token)->detail, "17");
  ASSERT_TRUE(WaitCleared(callee, calleeToken));
  EXPECT_EQ(Cleared(callee, calleeToken)->reason, H323Connection::EndedByLocalBusy);
}

TEST(CallTest, AnswerDecisions) {
  // Refused: the caller hears "call rejected".
  {
    TestEndPoint callee("callee"), caller("caller");
    // answer is atomic because OnAnswerCall reads it on the callee's signalling thread; it is set
    // before Listen so the first incoming call already sees it.
    callee.answer = H323Connection::AnswerCallDenied;
    std::string token;
    ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
    ASSERT_TRUE(WaitCleared(caller, token));
    EXPECT_EQ(Cleared(caller, token)->reason, H323Connection::EndedByRefusal);
    // With a single call the first "destroyed" means its "cleared" event has been recorded.
    ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
    auto cleared = Find(callee.Events(), "cleared");
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->reason, H323Connection::EndedByAnswerDenied);
    EXPECT_EQ(caller.Count("established"), 0u);
  }
  // Pending: ALERTING first, the answer later from another thread.
  {
    TestEndPoint callee("callee"), caller("caller");
    callee.answer = H323Connection::AnswerCallPending;
    std::string token;
    ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
    // AnswerCallPending makes the callee send ALERTING, which the caller's OnAlerting override
    // records; no CONNECT has come yet.
    ASSERT_TRUE(caller.WaitForCount("alerting", 1));
    EXPECT_EQ(caller.Count("established"), 0u);
    std::string calleeToken = OnlyToken(callee);
    H323Connection* in = callee.FindConnectionWithLock(calleeToken);
    ASSERT_NE(in, nullptr);
    // The connection stays in AwaitingLocalAnswer until AnsweringCall is called, here from the
    // test thread while it holds the lock.
    EXPECT_EQ(in->GetConnectionState(), H323Connection::AwaitingLocalAnswer);
    in->AnsweringCall(H323Connection::AnswerCallNow);
    in->Unlock();
    EXPECT_TRUE(caller.WaitForCount("established", 1));
    EXPECT_TRUE(callee.WaitForCount("established", 1));
  }
}

TEST(CallTest, PlacingThreadSetsFieldsBeforeTheSetupGoes) {
  TestEndPoint callee("callee"), caller("caller");
  std::string address = callee.Listen();
  std::string token;
  H323Connection* c = caller.MakeCallLocked(address, token);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetCallToken(), token);
  // The call's thread cannot send its SETUP while we hold the lock.
  EXPECT_FALSE(caller.WaitForCount("setup", 1, 200));
  // Only the lock orders this write against the read in OnSendSignalSetup; it must happen before
  // Unlock for the "setup" event to carry "room-7".
  static_cast<TestConnection*>(c)->presetBeforeSetup = "room-7";
  c->Unlock();
  ASSERT_TRUE(caller.WaitForCount("setup", 1));
  EXPECT_EQ(Find(caller.Events(), "setup")->detail, "room-7");
  EXPECT_TRUE(caller.WaitForCount("established", 1));
}

TEST(CallTest, FindWithLockWaitsForTheHolder) {
  TestEndPoint callee("callee"), caller("caller");
  std::string token = Connect(caller, callee, callee.Listen());
  H323Connection* held = caller.FindConnectionWithLock(token);
  ASSERT_NE(held, nullptr);
  std::atomic<bool> found{false};
  std::thread other([&] {
    H323Connection* c = caller.FindConnectionWithLock(token);
    found = c != nullptr;
    if (c) c->Unlock();
  });
  // No hook named "never" is ever recorded, so this is a 100 ms pause during which the other
  // thread must stay blocked in its lookup.
  EXPECT_FALSE(caller.WaitForCount("never", 1, 100));
  EXPECT_FALSE(found.load());
  held->Unlock();
  other.join();
  EXPECT_TRUE(found.load());
  // An unknown token yields null from the lookup and false from ClearCall, without starting
  // anything.
  EXPECT_EQ(caller.FindConnectionWithLock("ip$1.2.3.4:1720/1"), nullptr);
  EXPECT_FALSE(caller.ClearCall("ip$1.2.3.4:1720/1"));
}

TEST(CallTest, UnreachableAndBadPartiesFail) {
  TestEndPoint caller("caller");
  std::string token;
  // A bare number is no host (the resolver would make 0.0.19.136 of it).
  for (const char* bad : {"", "   ", "@127.0.0.1", "alias@", "*:1720", "no.such.host.invalid", "5000", "10.1:1720",
                          "tcp$5000", "tcp$10.1:1720"}) {
    // Each bad party is refused by MakeCall itself, with a null result and no call started.
    EXPECT_EQ(caller.MakeCall(bad, token), nullptr) << bad;
  }
  // A port where nobody listens.
  platform::TcpListener probe;
  // Port 0 lets the system choose a free port; closing the listener leaves an address where nobody
  // listens, so MakeCall succeeds but the connect attempt fails later with EndedByConnectFail.
  ASSERT_TRUE(probe.Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
  std::string address = probe.GetLocalAddress().ToString();
  probe.Close();
  ASSERT_NE(caller.MakeCall(address, token), nullptr);
  ASSERT_TRUE(WaitCleared(caller, token));
  EXPECT_EQ(Cleared(caller, token)->reason, H323Connection::EndedByConnectFail);
}

TEST(CallTest, RemotePartyForms) {
  const struct {
    const char* text;
    const char* address;
    const char* alias;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:1720", ""},
      {"127.0.0.1:1740", "127.0.0.1:1740", ""},
      {"5000@127.0.0.1", "127.0.0.1:1720", "5000"},
      {"h323:bob@127.0.0.1:1741", "127.0.0.1:1741", "bob"},
      {"h323:127.0.0.2", "127.0.0.2:1720", ""},
      {" ip$127.0.0.1:99 ", "127.0.0.1:99", ""},
      {"localhost:1750", "127.0.0.1:1750", ""},
  };
  // The cases cover the default port 1720 when none is given, a "h323:" scheme, an "ip$" prefix,
  // surrounding spaces and a host name resolved to 127.0.0.1.
  for (const auto& c : cases) {
    auto party = h323::ParseRemoteParty(c.text);
    ASSERT_TRUE(party.has_value()) << c.text;
    EXPECT_EQ(party->address.ToString(), c.address) << c.text;
    EXPECT_EQ(party->alias, c.alias) << c.text;
    // With a gatekeeper to resolve aliases, a party that names an address
    // is still that address.
    auto viaGatekeeper = h323::ParseRemoteParty(c.text, true);
    ASSERT_TRUE(viaGatekeeper.has_value()) << c.text;
    EXPECT_EQ(viaGatekeeper->address.ToString(), c.address) << c.text;
  }
  // What names no address is an alias for the gatekeeper.
  const std::pair<const char*, const char*> aliases[] = {
      {"5000", "5000"}, {" 5000 ", "5000"}, {"h323:ivr", "ivr"}, {"gw.example.org", "gw.example.org"}};
  // Without an address, even a dotted host name is kept as an alias and its address stays empty.
  for (const auto& [text, alias] : aliases) {
    auto party = h323::ParseRemoteParty(text, true);
    ASSERT_TRUE(party.has_value()) << text;
    EXPECT_TRUE(party->address.IsEmpty()) << text;
    EXPECT_EQ(party->alias, alias);
  }
  // These stay invalid even when a gatekeeper could resolve aliases.
  for (const char* bad : {"", "@127.0.0.1", "alias@", "10.1:1720"}) {
    EXPECT_FALSE(h323::ParseRemoteParty(bad, true).has_value()) << bad;
  }
}

TEST(CallTest, FiftyCallsAtOnceThenClearAll) {
  // The baseline is taken before either endpoint exists, so the final check covers every thread
  // both endpoints started and their destructors ended.
  const size_t threadsBefore = ThreadCount();
  {
    TestEndPoint callee("callee"), caller("caller");
    std::string address = callee.Listen();
    constexpr int kCalls = 50;
    std::vector<std::string> tokens(kCalls);
    for (auto& token : tokens) ASSERT_NE(caller.MakeCall(address, token), nullptr);
    // Fifty MakeCall results must give fifty distinct tokens.
    EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), size_t(kCalls));
    ASSERT_TRUE(caller.WaitForCount("established", kCalls, 20000));
    ASSERT_TRUE(callee.WaitForCount("established", kCalls, 20000));
    EXPECT_EQ(callee.GetAllConnections().size(), size_t(kCalls));
    // The true argument makes ClearAllCalls wait: right after it returns, all fifty connections
    // are destroyed, which is checked without waiting.
    callee.ClearAllCalls(H323Connection::EndedByLocalUser, true);
    EXPECT_EQ(callee.Count("destroyed"), size_t(kCalls));
    EXPECT_TRUE(callee.GetAllConnections().empty());
    ASSERT_TRUE(caller.WaitForCount("destroyed", kCalls, 20000));
    for (auto& e : caller.Events()) {
      // Every caller-side call sees the callee's clearing as EndedByRemoteUser.
      if (e.hook == "cleared") { EXPECT_EQ(e.reason, H323Connection::EndedByRemoteUser); }
    }
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";
}

// A connection whose destruction takes a while, as one that stops its
// call script does.
class SlowConnection : public TestConnection {
 public:
  // alive counts SlowConnections that are constructed and not yet fully destroyed; it is
  // decremented after the 200 ms sleep, so it reaches zero only when every destructor has
  // finished.
  SlowConnection(TestEndPoint& ep, unsigned reference, std::atomic<int>& alive)
      : TestConnection(ep, reference), alive(alive) {
    ++alive;
  }
  ~SlowConnection() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slow work itself
    --alive;
  }

 private:
  std::atomic<int>& alive;
};

class SlowEndPoint : public TestEndPoint {
 public:
  using TestEndPoint::TestEndPoint;
  // Replaces TestConnection so every call of this endpoint, incoming or outgoing, is a
  // SlowConnection sharing this endpoint's counter.
  H323Connection* CreateConnection(unsigned reference) override { return new SlowConnection(*this, reference, alive); }
  std::atomic<int> alive{0};
};

TEST(CallTest, ClearAllCallsWaitsUntilEveryConnectionIsDestroyed) {
  TestEndPoint callee("callee");
  SlowEndPoint caller("caller");
  std::string address = callee.Listen();
  std::string token;
  for (int i = 0; i < 3; ++i) ASSERT_NE(caller.MakeCall(address, token), nullptr);
  ASSERT_TRUE(caller.WaitForCount("established", 3));
  // The cleaner starts on the first call while this thread clears them all.
  ASSERT_TRUE(caller.ClearCall(token));
  // ClearAllCalls must also wait for the call already handed to the cleaner by ClearCall; alive
  // being zero right after it returns shows that all three destructors, each 200 ms long,
  // finished.
  caller.ClearAllCalls(H323Connection::EndedByLocalUser, true);
  EXPECT_EQ(caller.alive.load(), 0);
  EXPECT_TRUE(caller.GetAllConnections().empty());
}

TEST(CallTest, KeypadReachesTheOtherSide) {
  TestEndPoint callee("callee"), caller("caller");
  std::string token = Connect(caller, callee, callee.Listen());
  H323Connection* c = caller.FindConnectionWithLock(token);
  ASSERT_NE(c, nullptr);
  // In Q.931 mode the string and the tone each arrive as their own "input" event on the callee,
  // hence the wait for two.
  c->SetSendUserInputMode(H323Connection::SendUserInputAsQ931);
  c->SendUserInputString("12");
  c->SendUserInputTone('#');
  c->Unlock();
  ASSERT_TRUE(callee.WaitForCount("input", 2));
  std::string got;
  // The concatenation assumes the string arrives before the tone, the order in which they were
  // sent.
  for (auto& e : callee.Events())
    if (e.hook == "input") got += e.detail;
  EXPECT_EQ(got, "12#");
}

// ---------------------------------------------------------------------------
// A raw peer

TEST(CallTest, BadInputFromAPeer) {
  // The baseline is taken before the endpoint exists, so the final check also covers the threads
  // started for the raw peers' connections.
  const size_t threadsBefore = ThreadCount();
  {
    TestEndPoint callee("callee");
    std::string address = callee.Listen();

    // A first message that is not a SETUP: refused with "invalid call reference".
    {
      RawPeer peer;
      ASSERT_TRUE(peer.Connect(address));
      H323SignalPDU connect;
      // A CONNECT as the first message, with call reference 9; the callee refuses it and then
      // closes the TCP connection.
      connect.Build(h323::Q931::ConnectMsg, 9, false);
      peer.Send(connect.Encode());
      H323SignalPDU reply;
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
      EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::InvalidCallReference));
      EXPECT_TRUE(peer.Closed());
    }
    // A SETUP whose user-user element does not decode: "invalid element contents".
    {
      RawPeer peer;
      ASSERT_TRUE(peer.Connect(address));
      h323::Q931 q;
      q.BuildMessage(h323::Q931::SetupMsg, 10, false);
      // Built with Q931 directly rather than H323SignalPDU so the user-user element can hold
      // octets that do not decode.
      q.SetUserUser({0xFF, 0xFF, 0xFF});
      peer.Send(q.Encode());
      H323SignalPDU reply;
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
      EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::InvalidIEContents));
    }
    // During a call: unknown message type, garbled user-user, a message out of
    // place: each answered with STATUS and its cause; the call goes on.
    {
      RawPeer peer;
      ASSERT_TRUE(peer.Connect(address));
      // The callee answers at once with the default AnswerCallNow; its CONNECT is flagged as from
      // the destination and keeps the reference 11.
      peer.Send(ValidSetup(11));
      H323SignalPDU reply;
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::ConnectMsg, reply));
      EXPECT_TRUE(reply.GetQ931().IsFromDestination());
      EXPECT_EQ(reply.GetQ931().GetCallReference(), 11u);

      // Hand-written Q.931 octets, still framed in TPKT by Send.
      peer.Send({0x08, 0x02, 0x00, 0x0B, 0x44});
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::StatusMsg, reply));
      EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::MessageTypeNonexistent));

      h323::Q931 garbled;
      garbled.BuildMessage(h323::Q931::FacilityMsg, 11, false);
      garbled.SetUserUser({0xFF, 0x00});
      peer.Send(garbled.Encode());
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::StatusMsg, reply));
      EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::InvalidIEContents));

      // ALERTING after CONNECT does not fit an active call.
      H323SignalPDU alerting;
      alerting.Build(h323::Q931::AlertingMsg, 11, false);
      peer.Send(alerting.Encode());
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::StatusMsg, reply));
      EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::MessageNotCompatibleWithCallState));

      H323SignalPDU enquiry;
      enquiry.Build(h323::Q931::StatusEnquiryMsg, 11, false);
      peer.Send(enquiry.Encode());
      ASSERT_TRUE(peer.ReceiveType(h323::Q931::StatusMsg, reply));
      // STATUS ENQUIRY is also answered with STATUS; the one connection still present shows that
      // none of these messages ended the call.
      EXPECT_EQ(reply.GetQ931().GetCause(), 30u);
      EXPECT_EQ(callee.GetAllConnections().size(), 1u);

      // Then a broken TPKT header: the call ends.
      peer.SendRaw({0x07, 0x00, 0x00, 0x08, 1, 2, 3, 4});
      ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
      auto cleared = Find(callee.Events(), "cleared");
      ASSERT_TRUE(cleared.has_value());
      EXPECT_EQ(cleared->reason, H323Connection::EndedByTransportFail);
    }
    // The call was destroyed after the broken header, so the endpoint holds no connection even
    // before this block ends.
    EXPECT_TRUE(callee.GetAllConnections().empty());
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";
}

// Our RELEASE COMPLETE ends the call at once even when the peer keeps the
// connection open: the clearing does not wait for the peer, whose connection
// is still read until it closes (a second at most) by a thread that no
// longer belongs to the call.
TEST(CallTest, APeerThatKeepsTheConnectionOpenDoesNotHoldUpTheClearing) {
  const size_t threadsBefore = ThreadCount();
  {
    TestEndPoint callee("callee");
    const std::string address = callee.Listen();
    // The peers are never closed by the test until the block ends; they hold their connections
    // open throughout the clearing.
    std::vector<std::unique_ptr<RawPeer>> peers;
    // Four calls, with references 20 to 23, each answered with CONNECT before clearing starts.
    for (unsigned reference = 20; reference < 24; ++reference) {
      peers.push_back(std::make_unique<RawPeer>());
      ASSERT_TRUE(peers.back()->Connect(address));
      peers.back()->Send(ValidSetup(reference));
      H323SignalPDU reply;
      ASSERT_TRUE(peers.back()->ReceiveType(h323::Q931::ConnectMsg, reply));
    }
    const auto start = std::chrono::steady_clock::now();
    // Clearing with waiting must return well within two seconds for four peers that never close
    // their side.
    callee.ClearAllCalls(H323Connection::EndedByLocalUser, true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));  // was a second per peer
    EXPECT_EQ(callee.Count("destroyed"), peers.size());
    for (auto& peer : peers) {
      H323SignalPDU reply;
      // Each peer still receives RELEASE COMPLETE and then sees the stack close the connection
      // within three seconds.
      EXPECT_TRUE(peer->ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
      EXPECT_TRUE(peer->Closed(3000));
    }
  }
  EXPECT_TRUE(ThreadsBackTo(threadsBefore)) << ThreadCount() << " threads, " << threadsBefore << " before";
}

// Our tunnelled H.245 waits for our first answer; a message of another call
// reference meanwhile is refused with a RELEASE COMPLETE of its own that
// carries none of it.
TEST(CallTest, ARefusalOfAnotherCallReferenceCarriesNoneOfOurH245) {
  TestEndPoint callee("callee");
  // AnswerCallDeferred leaves the call unanswered after OnAnswerCall, so the callee has no first
  // answer yet to carry its tunnelled H.245.
  callee.answer = H323Connection::AnswerCallDeferred;
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(callee.Listen()));
  H323SignalPDU setup;
  ASSERT_EQ(setup.Decode(ValidSetup(14)), H323SignalPDU::ReadStatus::Ok);
  H245::MultimediaSystemControlMessage msd;
  auto& request = msd.set_request().set_masterSlaveDetermination();
  request.terminalType = 50;
  request.statusDeterminationNumber = 1234;
  setup.GetH323UU().h245Tunneling = true;
  // The master/slave determination request travels encoded inside the SETUP's h245Control, with
  // tunnelling turned on.
  setup.GetH323UU().h245Control.emplace().push_back(asn::Encode(msd));
  peer.Send(setup.Encode());
  ASSERT_TRUE(callee.WaitForCount("answer", 1));

  H323SignalPDU enquiry;
  // Reference 99 belongs to no call on this connection.
  enquiry.Build(h323::Q931::StatusEnquiryMsg, 99, false);
  peer.Send(enquiry.Encode());
  H323SignalPDU reply;
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
  EXPECT_EQ(reply.GetQ931().GetCallReference(), 99u);
  EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::InvalidCallReference));
  EXPECT_FALSE(reply.GetH323UU().h245Control.has_value());

  H323Connection* c = callee.FindConnectionWithLock(OnlyToken(callee));
  ASSERT_NE(c, nullptr);
  // Answering from the test thread releases the held H.245; the CONNECT then carries it.
  c->AnsweringCall(H323Connection::AnswerCallNow);
  c->Unlock();
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::ConnectMsg, reply));
  ASSERT_TRUE(reply.GetH323UU().h245Control.has_value());  // our capabilities and master/slave answer
  EXPECT_FALSE(reply.GetH323UU().h245Control->empty());
}

TEST(CallTest, ForwardSendsAFacilityWithTheNewParty) {
  TestEndPoint callee("callee");
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(callee.Listen()));
  peer.Send(ValidSetup(13));
  H323SignalPDU reply;
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::ConnectMsg, reply));
  H323Connection* c = callee.FindConnectionWithLock(OnlyToken(callee));
  ASSERT_NE(c, nullptr);
  // ForwardCall rejects an empty party and an alias with no address, and accepts a full one.
  EXPECT_FALSE(c->ForwardCall(""));
  EXPECT_FALSE(c->ForwardCall("bob@"));
  EXPECT_TRUE(c->ForwardCall("bob@127.0.0.1:1999"));
  c->Unlock();
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::FacilityMsg, reply));
  const auto& body = reply.GetH323UU().h323_message_body;
  ASSERT_TRUE(body.is_facility());
  EXPECT_TRUE(body.facility().reason.is_callForwarded());
  ASSERT_TRUE(body.facility().alternativeAddress.has_value());
  EXPECT_EQ(H323SignalPDU::TransportAddressText(*body.facility().alternativeAddress), "127.0.0.1:1999");
  ASSERT_TRUE(body.facility().alternativeAliasAddress.has_value());
  EXPECT_EQ(H323SignalPDU::AliasText(body.facility().alternativeAliasAddress->at(0)), "bob");
  EXPECT_EQ(callee.Count("cleared"), 0u);  // forwarding does not end the call
}

TEST(CallTest, SilentPeersEndTheCall) {
  // A peer that accepts the connection and never answers the SETUP.
  platform::TcpListener silent;
  ASSERT_TRUE(silent.Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
  TestEndPoint caller("caller");
  // Lowering setupResponse to 300 ms makes the silent peer end the call quickly instead of after
  // the 3000 ms the fixture sets.
  auto t = caller.GetTimeouts();
  t.setupResponse = 300;
  caller.SetTimeouts(t);
  std::string token;
  ASSERT_NE(caller.MakeCall(silent.GetLocalAddress().ToString(), token), nullptr);
  platform::TcpStream accepted;
  // Accepting makes the TCP connection complete; accepted stays open without reading, so only the
  // SETUP response time-out can end the call, with EndedByUnreachable.
  ASSERT_EQ(silent.Accept(accepted, 3000), platform::IoStatus::Ok);
  ASSERT_TRUE(WaitCleared(caller, token));
  EXPECT_EQ(Cleared(caller, token)->reason, H323Connection::EndedByUnreachable);

  // An established call whose peer stops answering STATUS ENQUIRY.
  TestEndPoint callee("callee");
  auto ct = callee.GetTimeouts();
  // With probes every 100 ms and a limit of 2, a peer that never answers STATUS ENQUIRY ends the
  // call with EndedByTransportFail, and the peer still receives RELEASE COMPLETE afterwards.
  ct.idleProbe = 100;
  ct.probeLimit = 2;
  callee.SetTimeouts(ct);
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(callee.Listen()));
  peer.Send(ValidSetup(12));
  H323SignalPDU reply;
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::ConnectMsg, reply));
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::StatusEnquiryMsg, reply));
  ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
  EXPECT_EQ(Find(callee.Events(), "cleared")->reason, H323Connection::EndedByTransportFail);
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
}

}  // namespace
