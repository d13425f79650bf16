// The H.245 carriage of the call signalling: tunnelled in H.225.0 messages,
// in the SETUP, or on a separate connection; fast-start elements both ways.
// A test handler exchanges marked messages so that each path shows.
#include <gtest/gtest.h>

#include "call_fixture.h"

namespace {

using h323test::TestEndPoint;

// Octets and Text convert between strings and H.245 payloads byte for byte, so the handlers can
// build marked messages and the journal can match them as plain text.
h323::H245Octets Octets(const std::string& text) { return h323::H245Octets(text.begin(), text.end()); }
std::string Text(const h323::H245Octets& octets) { return std::string(octets.begin(), octets.end()); }

// What the handlers of one endpoint saw, in order.
class Journal {
 public:
  // Add wakes every waiter after each entry, and WaitFor's predicate searches the whole list, so
  // an entry added before the wait began still counts at once.
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(entry);
    changed.notify_all();
  }
  // Gives false when the entry has not appeared within ms milliseconds (five seconds by default);
  // Has only looks at the list as it stands now.
  bool WaitFor(const std::string& entry, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return std::find(entries.begin(), entries.end(), entry) != entries.end(); });
  }
  bool Has(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  }
  // Joins all entries with "; " so that a failed expectation prints everything this endpoint saw.
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (auto& e : entries) out += e + "; ";
    return out;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
};

// Every payload it makes ends with its endpoint's name, so the other side's journal shows which
// end sent it. In fast start the caller offers two proposals, the callee journals each and answers
// with a single choice, and the caller journals that choice as accepted.
class MarkingHandler : public h323::H245Handler {
 public:
  MarkingHandler(const std::string& name, h323::H245Sender& sender, Journal& journal)
      : name(name), sender(sender), journal(journal) {}

  std::vector<h323::H245Octets> GetFastStartProposals() override {
    return {Octets("proposal-1:" + name), Octets("proposal-2:" + name)};
  }
  std::vector<h323::H245Octets> OnFastStartProposals(const std::vector<h323::H245Octets>& proposals) override {
    for (auto& p : proposals) journal.Add("proposed " + Text(p));
    return {Octets("choice:" + name)};
  }
  void OnFastStartAccepted(const std::vector<h323::H245Octets>& choice) override {
    for (auto& c : choice) journal.Add("accepted " + Text(c));
  }
  void OnFastStartRefused() override { journal.Add("refused"); }
  // Each side sends hello once H.245 is up; only a hello is answered with an ack, so acks are
  // never answered and the exchange stops after four messages.
  void OnH245Started() override {
    journal.Add("started");
    sender.SendH245(Octets("hello:" + name));
  }
  void OnH245Message(const h323::H245Octets& message) override {
    std::string text = Text(message);
    journal.Add("got " + text);
    if (text.rfind("hello:", 0) == 0) sender.SendH245(Octets("ack:" + name));
  }
  void CloseMedia() override { journal.Add("media closed"); }
  void OnCallEnding() override { sender.SendH245(Octets("end:" + name)); }

 private:
  std::string name;
  h323::H245Sender& sender;
  Journal& journal;
};

class H245EndPoint : public TestEndPoint {
 public:
  explicit H245EndPoint(const std::string& name) : TestEndPoint(name), name(name) {}
  // The calls end before the journal their handlers write goes.
  ~H245EndPoint() override { ClearAllCalls(H323Connection::EndedByLocalUser, true); }
  // Each connection gets its own handler, but all handlers of one endpoint write into that
  // endpoint's single journal.
  std::unique_ptr<h323::H245Handler> CreateH245Handler(H323Connection& /*c*/, h323::H245Sender& sender) override {
    return std::make_unique<MarkingHandler>(name, sender, journal);
  }
  Journal journal;

 private:
  std::string name;
};

struct Mode {
  bool fastStart, tunnel, inSetup;
};

// Six combinations, with H.245 in SETUP only ever tried together with tunnelling; both endpoints
// are given the same three settings.
TEST(H245TransportTest, EveryCombinationCarriesH245BothWays) {
  for (Mode mode : {Mode{true, true, true}, Mode{true, true, false}, Mode{true, false, false},
                    Mode{false, true, true}, Mode{false, true, false}, Mode{false, false, false}}) {
    SCOPED_TRACE(testing::Message() << "fastStart=" << mode.fastStart << " tunnel=" << mode.tunnel
                                    << " inSetup=" << mode.inSetup);
    // The callee is built first, so the caller is destroyed first and clears its calls before the
    // callee goes.
    H245EndPoint callee("callee"), caller("caller");
    for (H245EndPoint* ep : {&callee, &caller}) {
      ep->DisableFastStart(!mode.fastStart);
      ep->DisableH245Tunneling(!mode.tunnel);
      ep->DisableH245inSetup(!mode.inSetup);
    }
    std::string token;
    ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
    ASSERT_TRUE(caller.WaitForCount("established", 1));
    // Each side must see the other's hello and also the ack to its own hello, which proves H.245
    // travelled both ways whatever the transport.
    EXPECT_TRUE(callee.journal.WaitFor("got hello:caller")) << callee.journal.All();
    EXPECT_TRUE(caller.journal.WaitFor("got hello:callee")) << caller.journal.All();
    EXPECT_TRUE(callee.journal.WaitFor("got ack:caller")) << callee.journal.All();
    EXPECT_TRUE(caller.journal.WaitFor("got ack:callee")) << caller.journal.All();
    // Both proposals must reach the callee, and its choice must come back to the caller, exactly
    // when fast start is enabled.
    EXPECT_EQ(callee.journal.Has("proposed proposal-1:caller"), mode.fastStart);
    EXPECT_EQ(callee.journal.Has("proposed proposal-2:caller"), mode.fastStart);
    EXPECT_EQ(caller.journal.Has("accepted choice:callee"), mode.fastStart);

    // The connection comes back locked and must be unlocked before the call is cleared.
    H323Connection* c = caller.FindConnectionWithLock(token);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->IsH245Tunneling(), mode.tunnel);
    EXPECT_EQ(c->IsFastStartActive(), mode.fastStart);
    c->Unlock();

    ASSERT_TRUE(caller.ClearCall(token));
    // Media is closed on the caller by the time the callee has destroyed its side of the call.
    ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
    EXPECT_TRUE(caller.journal.Has("media closed"));
  }
}

// Only the callee refuses tunnelling while the caller still offers it; H.245 must still run both
// ways, and the caller's connection must end up not tunnelling.
TEST(H245TransportTest, TunnellingRefusedByTheCalledSideFallsBackToAConnection) {
  H245EndPoint callee("callee"), caller("caller");
  callee.DisableH245Tunneling(true);
  caller.DisableFastStart(true);
  std::string token;
  ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
  EXPECT_TRUE(callee.journal.WaitFor("got ack:caller")) << callee.journal.All();
  EXPECT_TRUE(caller.journal.WaitFor("got ack:callee")) << caller.journal.All();
  H323Connection* c = caller.FindConnectionWithLock(token);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->IsH245Tunneling());
  c->Unlock();
}

// The caller proposes fast start and the callee refuses it: the caller's handler must be told, the
// callee's handler is never given the proposals, and H.245 still starts.
TEST(H245TransportTest, RefusedFastStartIsReported) {
  H245EndPoint callee("callee"), caller("caller");
  callee.DisableFastStart(true);
  std::string token;
  ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
  EXPECT_TRUE(caller.journal.WaitFor("refused")) << caller.journal.All();
  EXPECT_FALSE(callee.journal.Has("proposed proposal-1:caller"));
  EXPECT_TRUE(caller.journal.WaitFor("got ack:callee"));
}

}  // namespace
