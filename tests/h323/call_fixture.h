// Test endpoints that record every hook with its thread, and helpers to wait
// for what they record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h323/endpoint.h"
#include "h323/signalling/signal_pdu.h"
#include "h323/signalling/tpkt.h"
#include "platform/socket.h"

namespace h323test {

struct HookEvent {
  std::string hook;  // "create", "answer", "setup", "alerting", "established", "input",
                     // "cleanup", "cleared", "destroyed"
  std::string token;
  std::thread::id thread;
  std::string detail;
  H323Connection::CallEndReason reason = H323Connection::NumCallEndReasons;
};

class TestEndPoint;

class TestConnection : public H323Connection {
 public:
  TestConnection(TestEndPoint& ep, unsigned reference);
  ~TestConnection() override;

  bool OnSendSignalSetup(H323SignalPDU& setup) override;
  bool OnAlerting(const H323SignalPDU& alerting, const std::string& user) override;
  void CleanUpOnCallEnd() override;
  void OnCleared() override;

  std::string presetBeforeSetup;  // set by a placing thread while it holds the lock

 private:
  TestEndPoint& owner;
};

class TestEndPoint : public H323EndPoint {
 public:
  explicit TestEndPoint(const std::string& name = "tester") {
    SetLogSink([this](const std::string& line) { Record({"log", "", {}, line}); });
    SetLocalUserName(name);
    Timeouts t = GetTimeouts();
    t.connect = 3000;
    t.setupResponse = 3000;
    t.firstMessage = 3000;
    t.cleanUp = 3000;
    SetTimeouts(t);
  }
  // Every thread of the stack has ended before this object's parts go (the
  // hooks and the log sink record into them).
  ~TestEndPoint() override { ShutDown(); }

  // Listens on 127.0.0.1 at a free port; returns "127.0.0.1:port".
  std::string Listen() {
    EXPECT_TRUE(StartListener("127.0.0.1:0"));
    auto addresses = GetListeners().GetLocalAddresses();
    return addresses.empty() ? std::string() : addresses.back().ToString();
  }

  void Record(HookEvent e) {
    std::lock_guard<std::mutex> lock(mutex);
    e.thread = std::this_thread::get_id();
    events.push_back(std::move(e));
    changed.notify_all();
  }
  std::vector<HookEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::vector<HookEvent> EventsOf(const std::string& token) {
    std::vector<HookEvent> out;
    for (auto& e : Events()) {
      if (e.token == token) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& hook) {
    size_t n = 0;
    for (auto& e : Events()) n += e.hook == hook;
    return n;
  }
  // Waits until pred holds for the recorded events (up to ms).
  bool WaitUntil(const std::function<bool(const std::vector<HookEvent>&)>& pred, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return pred(events); });
  }
  bool WaitForCount(const std::string& hook, size_t n, int ms = 5000) {
    return WaitUntil(
        [&](const std::vector<HookEvent>& ev) {
          size_t c = 0;
          for (auto& e : ev) c += e.hook == hook;
          return c >= n;
        },
        ms);
  }

  H323Connection* CreateConnection(unsigned reference) override {
    auto* c = new TestConnection(*this, reference);
    Record({"create", "", {}, std::to_string(reference)});
    return c;
  }
  H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& c, const std::string& caller,
                                                  const H323SignalPDU& /*setup*/, H323SignalPDU& /*connect*/) override {
    Record({"answer", c.GetCallToken(), {}, caller});
    return answer.load();
  }
  void OnConnectionEstablished(H323Connection& c, const std::string& token) override {
    Record({"established", token, {}, c.GetRemotePartyName()});
  }
  void OnConnectionCleared(H323Connection& c, const std::string& token) override {
    HookEvent e{"cleared", token, {}, std::to_string(c.GetQ931Cause())};
    e.reason = c.GetCallEndReason();
    Record(e);
  }
  void OnUserInputString(H323Connection& c, const std::string& value) override {
    Record({"input", c.GetCallToken(), {}, value});
  }
  // The log lines that hold the text.
  std::vector<std::string> LogLines(const std::string& holding) { return LogLinesIn(Events(), holding); }
  static std::vector<std::string> LogLinesIn(const std::vector<HookEvent>& events, const std::string& holding) {
    std::vector<std::string> out;
    for (auto& e : events)
      if (e.hook == "log" && e.detail.find(holding) != std::string::npos) out.push_back(e.detail);
    return out;
  }
  bool WaitForLog(const std::string& holding, int ms = 5000) {
    return WaitUntil([&](const std::vector<HookEvent>& ev) { return !LogLinesIn(ev, holding).empty(); }, ms);
  }

  std::atomic<H323Connection::AnswerCallResponse> answer{H323Connection::AnswerCallNow};

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HookEvent> events;
};

inline TestConnection::TestConnection(TestEndPoint& ep, unsigned reference) : H323Connection(ep, reference), owner(ep) {}

inline TestConnection::~TestConnection() { owner.Record({"destroyed", GetCallToken(), {}, ""}); }

inline bool TestConnection::OnSendSignalSetup(H323SignalPDU& setup) {
  owner.Record({"setup", GetCallToken(), {}, presetBeforeSetup});
  return H323Connection::OnSendSignalSetup(setup);
}

inline bool TestConnection::OnAlerting(const H323SignalPDU& alerting, const std::string& user) {
  owner.Record({"alerting", GetCallToken(), {}, user});
  return H323Connection::OnAlerting(alerting, user);
}

inline void TestConnection::CleanUpOnCallEnd() {
  owner.Record({"cleanup", GetCallToken(), {}, ""});
  H323Connection::CleanUpOnCallEnd();
}

inline void TestConnection::OnCleared() {
  owner.Record({"cleared-connection", GetCallToken(), {}, ""});
  H323Connection::OnCleared();
}

// A copy of the first event of the hook (events come as copies: a pointer
// into a temporary list would dangle).
inline std::optional<HookEvent> Find(const std::vector<HookEvent>& events, const std::string& hook) {
  for (const auto& e : events) {
    if (e.hook == hook) return e;
  }
  return std::nullopt;
}

inline std::vector<std::string> Hooks(const std::vector<HookEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.hook);
  return out;
}

// A peer that speaks Q.931 over TPKT by hand: what an endpoint of the stack
// would not send, or what another endpoint sent.
class RawPeer {
 public:
  bool Connect(const std::string& address) {
    auto a = platform::SocketAddress::Parse(address);
    return a && stream.Connect(*a, 2000);
  }
  void Send(const h323::Bytes& q931) {
    if (watch) watch(q931, true);
    ASSERT_TRUE(h323::WriteTpkt(stream, q931));
  }
  void SendRaw(const h323::Bytes& bytes) { ASSERT_TRUE(stream.WriteAll(bytes.data(), bytes.size(), 2000)); }
  // The next message, decoded; false at the end of the stream or on time-out.
  bool Receive(H323SignalPDU& pdu, int ms = 3000) {
    h323::Bytes message;
    if (h323::ReadTpkt(stream, message, ms) != h323::TpktStatus::Ok) return false;
    if (watch) watch(message, false);
    return pdu.Decode(message) == H323SignalPDU::ReadStatus::Ok;
  }
  // Reads until a message of the type arrives.
  bool ReceiveType(h323::Q931::MsgType type, H323SignalPDU& pdu) {
    for (int i = 0; i < 10; ++i) {
      if (!Receive(pdu)) return false;
      if (pdu.GetQ931().GetMessageType() == type) return true;
    }
    return false;
  }
  bool Closed(int ms = 3000) {
    uint8_t b;
    return stream.ReadSome(&b, 1, ms).status == platform::IoStatus::Closed;
  }
  platform::TcpStream stream;
  // Sees every message as it goes (sent) or comes, as its Q.931 octets.
  std::function<void(const h323::Bytes& q931, bool sent)> watch;
};

// A SETUP with what a call needs and nothing more.
inline h323::Bytes ValidSetup(unsigned callReference) {
  H323SignalPDU setup;
  setup.Build(h323::Q931::SetupMsg, callReference, false);
  auto& body = setup.GetH323UU().h323_message_body.setup();
  body.sourceInfo.terminal.emplace();
  body.conferenceID.assign(16, 0x11);
  body.callIdentifier.emplace().guid.assign(16, 0x22);
  setup.GetQ931().SetBearerCapability();
  return setup.Encode();
}

// A SETUP on a new connection to the address is answered with CONNECT.
inline bool SetupIsAnswered(const std::string& address, unsigned callReference,
                            std::chrono::milliseconds pauseBeforeSetup = std::chrono::milliseconds(0)) {
  RawPeer peer;
  if (!peer.Connect(address)) return false;
  std::this_thread::sleep_for(pauseBeforeSetup);
  peer.Send(ValidSetup(callReference));
  H323SignalPDU reply;
  return peer.ReceiveType(h323::Q931::ConnectMsg, reply);
}

// Places a call from caller to callee and waits until both are established.
inline std::string Connect(TestEndPoint& caller, TestEndPoint& callee, const std::string& address) {
  std::string token;
  size_t before = callee.Count("established");
  EXPECT_NE(caller.MakeCall(address, token), nullptr);
  EXPECT_TRUE(caller.WaitUntil([&](const std::vector<HookEvent>& ev) {
    for (auto& e : ev)
      if (e.hook == "established" && e.token == token) return true;
    return false;
  }));
  EXPECT_TRUE(callee.WaitForCount("established", before + 1));
  return token;
}

}  // namespace h323test
