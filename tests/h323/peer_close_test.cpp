// A peer that closes its signalling (or H.245) connection without a RELEASE
// COMPLETE, in each state of a call: the call is cleared at once, as a
// transport failure, and our socket goes (no CLOSE-WAIT is left behind).
// Each case prints how long the clearing and the socket took.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "h323/signalling/h225_fields.h"
#include "tests/support/test_gatekeeper.h"

namespace {

using h323test::Find;
using h323test::HookEvent;
using h323test::RawPeer;
using h323test::TestEndPoint;
using h323test::ValidSetup;
using kelto::test::TestGatekeeper;
using Clock = std::chrono::steady_clock;
using Q931 = h323::Q931;

// ---------------------------------------------------------------------------
// The process's TCP sockets, as the kernel lists them

struct TcpEntry {
  uint16_t local = 0, remote = 0;
  int state = 0;  // 1 ESTABLISHED, 8 CLOSE_WAIT, ...
  unsigned long inode = 0;
};

std::vector<TcpEntry> TcpTable() {
  std::vector<TcpEntry> out;
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    TcpEntry e;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> e.inode))
      continue;
    e.local = uint16_t(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    e.remote = uint16_t(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
    e.state = int(std::stoul(state, nullptr, 16));
    out.push_back(e);
  }
  return out;
}

constexpr int kEstablished = 1, kCloseWait = 8;

// A connection of ours is still there: established, or waiting for us to
// close it after the peer did (CLOSE-WAIT).
bool StillOpen(uint16_t ours, uint16_t peers) {
  for (const TcpEntry& e : TcpTable()) {
    if (e.local == ours && e.remote == peers && (e.state == kEstablished || e.state == kCloseWait)) return true;
  }
  return false;
}

// The descriptor of this process's socket with those ports; -1 when none.
int DescriptorOf(uint16_t local, uint16_t remote) {
  unsigned long inode = 0;
  for (const TcpEntry& e : TcpTable()) {
    if (e.local == local && e.remote == remote) inode = e.inode;
  }
  if (inode == 0) return -1;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == wanted)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// How the peer lets go of a connection.
enum class Close {
  Fin,  // ends its sending (a FIN); it still reads
  Rst,  // closes with a reset
};

void CloseStream(platform::TcpStream& stream, Close how) {
  if (how == Close::Fin) {
    stream.ShutdownWrite();
    return;
  }
  const int fd = DescriptorOf(stream.GetLocalAddress().GetPort(), stream.GetPeerAddress().GetPort());
  ASSERT_GE(fd, 0);
  linger abort{1, 0};
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  stream.Close();
}

// ---------------------------------------------------------------------------
// The endpoint under test

class CloseTestEndPoint : public TestEndPoint {
 public:
  using TestEndPoint::TestEndPoint;
  // When set, the answer decision: it may take its time.
  std::function<H323Connection::AnswerCallResponse()> decide;

  H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& c, const std::string& caller, const H323SignalPDU& setup,
                                                  H323SignalPDU& connect) override {
    H323Connection::AnswerCallResponse response = TestEndPoint::OnAnswerCall(c, caller, setup, connect);
    return decide ? decide() : response;
  }
};

// A gate the test opens once (the slow answer decision waits at it).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
};

// A raw SETUP as ValidSetup, tunnelling H.245 when asked.
h323::Bytes Setup(unsigned callReference, bool tunnelling) {
  H323SignalPDU setup;
  if (setup.Decode(ValidSetup(callReference)) != H323SignalPDU::ReadStatus::Ok) return {};
  setup.GetH323UU().h245Tunneling = tunnelling;
  return setup.Encode();
}

// ---------------------------------------------------------------------------
// One case: what it sets up, and what is looked at once the peer has closed.

struct World {
  std::unique_ptr<TestGatekeeper> gatekeeper;  // outlives the endpoints
  std::unique_ptr<CloseTestEndPoint> under;    // the endpoint whose call must clear
  std::unique_ptr<CloseTestEndPoint> other;    // a stack peer, when the case has one
  RawPeer peer;                                 // a raw peer's signalling
  platform::TcpStream peerH245;                 // its H.245 connection, when apart
  platform::TcpListener rawListener;            // a raw called party
  platform::TcpStream rawCalled;                // the call it accepted
  platform::TcpListener target;                 // where a transfer goes
  platform::TcpStream targetCall;
  Gate gate;
  std::thread sender;
  std::atomic<bool> sending{false};

  ~World() {
    sending = false;
    gate.Open();
    if (sender.joinable()) sender.join();
    if (under) under->ShutDown();
    if (other) other->ShutDown();
  }
};

struct Scene {
  std::function<void()> close;  // the peer's close
  // Our connections the peer closed or whose call ends (our port, the peer's port).
  std::vector<std::pair<uint16_t, uint16_t>> ours;
  bool answered = true;  // whether the call had been answered before the close
};

struct Case {
  const char* name;
  std::function<Scene(World&)> setUp;
};

uint16_t PortOf(const std::string& address) {
  auto a = platform::SocketAddress::Parse(address);
  return a ? a->GetPort() : 0;
}

// An incoming call from the raw peer, answered as the endpoint decides.
void CallIn(World& w, bool tunnelling) {
  const std::string address = w.under->Listen();
  ASSERT_TRUE(w.peer.Connect(address));
  w.peer.Send(Setup(81, tunnelling));
}

std::pair<uint16_t, uint16_t> SignallingOf(World& w) {
  return {w.peer.stream.GetPeerAddress().GetPort(), w.peer.stream.GetLocalAddress().GetPort()};
}

Scene IncomingBeforeAnswer(World& w, H323Connection::AnswerCallResponse answer, Close how) {
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  w.under->answer = answer;
  CallIn(w, true);
  EXPECT_TRUE(w.under->WaitForCount("answer", 1));
  if (answer == H323Connection::AnswerCallPending) {
    H323SignalPDU alerting;
    EXPECT_TRUE(w.peer.ReceiveType(Q931::AlertingMsg, alerting));
  }
  return {[&w, how] { CloseStream(w.peer.stream, how); }, {SignallingOf(w)}, false};
}

Scene WaitingForAdmission(World& w, Close how) {
  w.gatekeeper = std::make_unique<TestGatekeeper>(TestGatekeeper::Options{});
  EXPECT_TRUE(w.gatekeeper->Start());
  w.gatekeeper->SetSilent(H225::RasMessage::Tag::admissionRequest, true);
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  h323::ras::Timers timers;
  timers.requestTimeoutMs = 4000;  // the admission gives up after 8 s
  timers.tries = 2;
  w.under->SetGatekeeperTimers(timers);
  const std::string address = w.under->Listen();
  EXPECT_TRUE(w.under->UseGatekeeper(w.gatekeeper->Address().ToString()));
  EXPECT_TRUE(w.peer.Connect(address));
  w.peer.Send(Setup(82, true));
  EXPECT_TRUE(w.gatekeeper->WaitFor(H225::RasMessage::Tag::admissionRequest));
  return {[&w, how] { CloseStream(w.peer.stream, how); }, {SignallingOf(w)}, false};
}

Scene SlowAnswerDecision(World& w) {
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  w.under->decide = [&w] {
    w.gate.Pass();
    return H323Connection::AnswerCallNow;
  };
  CallIn(w, true);
  EXPECT_TRUE(w.under->WaitForCount("answer", 1));
  return {[&w] {
            CloseStream(w.peer.stream, Close::Fin);
            w.gate.Open();  // the decision comes after the caller has gone
          },
          {SignallingOf(w)},
          false};
}

Scene Established(World& w, Close how) {
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  CallIn(w, true);
  H323SignalPDU connect;
  EXPECT_TRUE(w.peer.ReceiveType(Q931::ConnectMsg, connect));
  return {[&w, how] { CloseStream(w.peer.stream, how); }, {SignallingOf(w)}};
}

// An established call whose H.245 has its own connection, which the raw
// peer opens to the address of our CONNECT.
Scene EstablishedH245Apart(World& w, bool closeSignalling) {
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  w.under->DisableFastStart(true);
  w.under->SetCapability(0, 0, new H323_G711Capability());
  CallIn(w, false);
  H323SignalPDU connect;
  EXPECT_TRUE(w.peer.ReceiveType(Q931::ConnectMsg, connect));
  const auto& body = connect.GetH323UU().h323_message_body.connect();
  EXPECT_TRUE(body.h245Address.has_value());
  if (body.h245Address) {
    EXPECT_TRUE(w.peerH245.Connect(h323::PeerAddress(*body.h245Address), 2000));
  }
  const std::pair<uint16_t, uint16_t> h245{w.peerH245.GetPeerAddress().GetPort(), w.peerH245.GetLocalAddress().GetPort()};
  auto close = closeSignalling ? std::function<void()>([&w] { CloseStream(w.peer.stream, Close::Fin); })
                               : std::function<void()>([&w] { CloseStream(w.peerH245, Close::Fin); });
  return {close, {SignallingOf(w), h245}};
}

// Our call to a raw called party, which has our SETUP (and rang when asked).
Scene Outgoing(World& w, bool ringing) {
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  EXPECT_TRUE(w.rawListener.Listen({platform::IpAddress::Loopback(), 0}));
  std::string token;
  EXPECT_NE(w.under->MakeCall(w.rawListener.GetLocalAddress().ToString(), token), nullptr);
  EXPECT_EQ(w.rawListener.Accept(w.rawCalled, 3000), platform::IoStatus::Ok);
  std::vector<uint8_t> message;
  EXPECT_EQ(h323::ReadTpkt(w.rawCalled, message, 3000), h323::TpktStatus::Ok);
  H323SignalPDU setup;
  EXPECT_EQ(setup.Decode(message), H323SignalPDU::ReadStatus::Ok);
  if (ringing) {
    H323SignalPDU alerting;
    alerting.Build(Q931::AlertingMsg, setup.GetQ931().GetCallReference(), true);
    EXPECT_TRUE(h323::WriteTpkt(w.rawCalled, alerting.Encode()));
    EXPECT_TRUE(w.under->WaitForCount("alerting", 1));
  }
  return {[&w] { CloseStream(w.rawCalled, Close::Fin); },
          {{w.rawCalled.GetPeerAddress().GetPort(), w.rawCalled.GetLocalAddress().GetPort()}},
          false};
}

// We asked the raw caller to transfer its call (callTransferInitiate sent,
// its answer awaited).
Scene TransferringTheCaller(World& w) {
  Scene scene = Established(w, Close::Fin);
  const std::vector<std::string> calls = w.under->GetAllConnections();
  EXPECT_EQ(calls.size(), 1u);
  if (calls.empty()) return scene;
  H323Connection* c = w.under->FindConnectionWithLock(calls[0]);
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return scene;
  c->TransferCall("127.0.0.1:9");
  c->Unlock();
  H323SignalPDU facility;
  EXPECT_TRUE(w.peer.ReceiveType(Q931::FacilityMsg, facility));
  return scene;
}

// The far end (a stack peer) asked us to transfer our call to it; our new
// call to the transfer's target has gone and waits for its answer. The far
// end's side of the first call then ends its sending.
Scene TransferredByTheFarEnd(World& w) {
  w.under = std::make_unique<CloseTestEndPoint>("ivr");
  w.other = std::make_unique<CloseTestEndPoint>("far");
  const std::string farAddress = w.other->Listen();
  const std::string token = h323test::Connect(*w.under, *w.other, farAddress);
  EXPECT_TRUE(w.target.Listen({platform::IpAddress::Loopback(), 0}));
  const std::vector<std::string> farCalls = w.other->GetAllConnections();
  EXPECT_EQ(farCalls.size(), 1u);
  if (farCalls.empty()) return {};
  H323Connection* c = w.other->FindConnectionWithLock(farCalls[0]);
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return {};
  const uint16_t ourPort = PortOf(c->GetRemotePartyAddress());
  c->TransferCall(w.target.GetLocalAddress().ToString());
  c->Unlock();
  EXPECT_EQ(w.target.Accept(w.targetCall, 3000), platform::IoStatus::Ok);
  std::vector<uint8_t> setup;
  EXPECT_EQ(h323::ReadTpkt(w.targetCall, setup, 3000), h323::TpktStatus::Ok);
  const uint16_t farPort = PortOf(farAddress);
  return {[farPort, ourPort] {
            const int fd = DescriptorOf(farPort, ourPort);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
          },
          {{ourPort, farPort}}};
}

// An established call on which our side keeps sending (user input, each a
// FACILITY) when the peer closes with data of ours still unread: the peer's
// stack answers our next segments with a reset.
Scene SendingWhenThePeerCloses(World& w) {
  Scene scene = Established(w, Close::Fin);
  const std::vector<std::string> calls = w.under->GetAllConnections();
  if (calls.empty()) return scene;
  w.sending = true;
  w.sender = std::thread([&w, token = calls[0]] {
    while (w.sending) {
      H323Connection* c = w.under->FindConnectionWithLock(token);
      if (c == nullptr) break;
      c->SendUserInputString("1234567890");
      c->Unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  H323SignalPDU facility;
  EXPECT_TRUE(w.peer.ReceiveType(Q931::FacilityMsg, facility)) << "our side sends";
  scene.close = [&w] { w.peer.stream.Close(); };  // unread data: the close resets
  return scene;
}

TEST(PeerCloseTest, TheCallIsClearedAtOnceAndItsSocketGoesInEveryState) {
  using R = H323Connection::AnswerCallResponse;
  const std::vector<Case> cases = {
      {"incoming, waiting for the gatekeeper's admission (FIN)", [](World& w) { return WaitingForAdmission(w, Close::Fin); }},
      {"incoming, waiting for the gatekeeper's admission (RST)", [](World& w) { return WaitingForAdmission(w, Close::Rst); }},
      {"incoming, answer deferred", [](World& w) { return IncomingBeforeAnswer(w, R::AnswerCallDeferred, Close::Fin); }},
      {"incoming, ringing (ALERTING sent)", [](World& w) { return IncomingBeforeAnswer(w, R::AnswerCallPending, Close::Fin); }},
      {"incoming, ringing (RST)", [](World& w) { return IncomingBeforeAnswer(w, R::AnswerCallPending, Close::Rst); }},
      {"incoming, an answer decision that takes its time", SlowAnswerDecision},
      {"incoming, established (FIN)", [](World& w) { return Established(w, Close::Fin); }},
      {"incoming, established (RST)", [](World& w) { return Established(w, Close::Rst); }},
      {"incoming, established, H.245 apart: signalling closed, H.245 kept",
       [](World& w) { return EstablishedH245Apart(w, true); }},
      {"incoming, established, H.245 apart: H.245 closed, signalling kept",
       [](World& w) { return EstablishedH245Apart(w, false); }},
      {"outgoing, SETUP sent", [](World& w) { return Outgoing(w, false); }},
      {"outgoing, ringing", [](World& w) { return Outgoing(w, true); }},
      {"incoming, our transfer request awaits the caller's answer", TransferringTheCaller},
      {"outgoing, the far end's transfer in progress (new call unanswered)", TransferredByTheFarEnd},
      {"incoming, established, our side sending as the peer closes", SendingWhenThePeerCloses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const Scene scene = c.setUp(w);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_TRUE(scene.close && w.under);
    const size_t clearedBefore = w.under->Count("cleared");
    const auto start = Clock::now();
    scene.close();
    // Every timer of the stack that could end these calls is far longer.
    const bool cleared = w.under->WaitForCount("cleared", clearedBefore + 1, 3000);
    const auto clearedAt = Clock::now();
    bool socketsGone = false;
    while (!socketsGone && Clock::now() - start < std::chrono::seconds(3)) {
      socketsGone = true;
      for (const auto& [ours, peers] : scene.ours) socketsGone = socketsGone && !StillOpen(ours, peers);
      if (!socketsGone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto goneAt = Clock::now();
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
    std::printf("%-70s cleared %s %7.1f ms, sockets %s %7.1f ms\n", c.name, cleared ? "after" : "NOT in", ms(clearedAt),
                socketsGone ? "gone after" : "LEFT after", ms(goneAt));
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(socketsGone) << "a socket of ours is left open (CLOSE-WAIT)";
    const std::vector<HookEvent> events = w.under->Events();
    std::optional<HookEvent> clearing;  // the first clearing after the close
    size_t seen = 0;
    for (const HookEvent& e : events) {
      if (e.hook == "cleared" && seen++ == clearedBefore) clearing = e;
    }
    if (clearing) {
      EXPECT_EQ(clearing->reason, H323Connection::EndedByTransportFail)
          << H323Connection::CallEndReasonName(clearing->reason);
    }
    if (!scene.answered) {
      EXPECT_FALSE(Find(events, "established")) << "a caller that has gone is not answered";
    }
  }
}

}  // namespace
