// What the stack does when a resource runs out or a peer holds on to one:
// threads the system refuses, threads that outlive a call's clean-up, and
// connections that never send their SETUP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "call_fixture.h"
#include "h323/media/h323_codec.h"
#include "h323/media/raw_channels.h"
#include "platform/thread.h"
#include "server/subprocess.h"

namespace {

using h323test::Find;
using h323test::HookEvent;
using h323test::RawPeer;
using h323test::TestEndPoint;
using h323test::ValidSetup;
using h323test::Connect;
using h323test::SetupIsAnswered;

// The process's threads of one name (as the kernel keeps it).
std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) tids.push_back(pid_t(std::stol(entry.path().filename().string())));
  }
  return tids;
}

// Waits (up to 5 s) until `count` threads of the name run and every one is
// inside an unlimited poll, a read waiting for its peer; their ids. The kernel tells no
// one when a thread gets there: it is looked at.
std::vector<pid_t> ThreadsWaitingInPoll(const std::string& name, size_t count) {
  auto inPoll = [](pid_t tid) {
    // "number fds nfds timeout ...": a poll without a time limit is the
    // read loop's (a connect or accept waits with one).
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string fds, nfds, timeout;
    if (!(syscall >> number >> fds >> nfds >> timeout)) return false;
    return (number == SYS_poll && timeout == "0xffffffff") || (number == SYS_ppoll && timeout == "0x0");
  };
  for (int i = 0; i < 5000; ++i) {
    std::vector<pid_t> tids = ThreadsNamed(name);
    if (tids.size() == count && std::all_of(tids.begin(), tids.end(), inPoll)) return tids;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
  return n;
}

// Caps the threads started through PThread for one scope: `more` beyond
// those running now.
class ThreadCap {
 public:
  explicit ThreadCap(size_t more) { platform::SetThreadLimitForTests(platform::RunningThreadCount() + more); }
  ~ThreadCap() { platform::SetThreadLimitForTests(0); }
};

// ---------------------------------------------------------------------------
// Threads the system refuses

// An incoming call whose signalling thread cannot start is refused with
// "resource unavailable"; the endpoint goes on and answers the next call.
TEST(ThreadRefusal, AnIncomingCallWithoutAThreadIsRefusedAndTheNextIsAnswered) {
  TestEndPoint callee("callee");
  const std::string address = callee.Listen();
  {
    ThreadCap none(0);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(address));
    peer.Send(ValidSetup(21));
    H323SignalPDU reply;
    ASSERT_TRUE(peer.ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
    EXPECT_EQ(reply.GetQ931().GetCallReference(), 21u);
    EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::ResourceUnavailable));
    EXPECT_TRUE(peer.Closed());
  }
  EXPECT_EQ(callee.Count("create"), 0u);
  EXPECT_EQ(callee.LogLines("refused: no thread").size(), 1u);
  EXPECT_TRUE(SetupIsAnswered(address, 22));
}

// An outgoing call without a thread is not placed: MakeCall says so, and
// the connection still ends through its hooks.
TEST(ThreadRefusal, AnOutgoingCallWithoutAThreadIsNotPlaced) {
  TestEndPoint callee("callee"), caller("caller");
  const std::string address = callee.Listen();
  std::string token = "unchanged";
  {
    ThreadCap none(0);
    EXPECT_EQ(caller.MakeCall(address, token), nullptr);
  }
  EXPECT_TRUE(token.empty());
  ASSERT_TRUE(caller.WaitForCount("destroyed", 1));
  auto cleared = Find(caller.Events(), "cleared");
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->reason, H323Connection::EndedByLocalCongestion);
  EXPECT_EQ(caller.LogLines("Call not placed: no thread").size(), 1u);
  EXPECT_EQ(callee.Count("create"), 0u);
  Connect(caller, callee, address);  // and the next one is
}

// Calls that open their audio channels (silence out, nothing kept in).
class AudioConnection : public h323test::TestConnection {
 public:
  using TestConnection::TestConnection;
  bool OpenAudioChannel(bool isEncoding, unsigned, H323AudioCodec& codec) override {
    if (isEncoding) return codec.AttachChannel(&silence, false);
    return codec.AttachChannel(&sink, false);
  }

 private:
  h323::PlayChannel silence{std::vector<int16_t>(160), true};
  h323::RecordingChannel sink;
};

class AudioEndPoint : public TestEndPoint {
 public:
  using TestEndPoint::TestEndPoint;
  // The stack is shut down before this part goes (its hooks are this part's).
  ~AudioEndPoint() override { ShutDown(); }
  H323Connection* CreateConnection(unsigned reference) override {
    Record({"create", "", {}, std::to_string(reference)});
    return new AudioConnection(*this, reference);
  }
};

// A call whose audio cannot open (no media thread could take its channel)
// is ended with "resource unavailable" and a log line, rather than left up in
// silence for as long as its caller stays.
TEST(ThreadRefusal, ACallWhoseAudioCannotOpenIsEndedWithACause) {
  AudioEndPoint callee("callee"), caller("caller");
  for (TestEndPoint* ep : {&callee, &caller}) ep->SetCapability(0, 0, new H323_G711Capability());
  const std::string address = callee.Listen();
  {
    ThreadCap signallingOnly(2);  // the two sides' signalling threads, no media thread
    std::string token;
    ASSERT_NE(caller.MakeCall(address, token), nullptr);
    ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
    ASSERT_TRUE(caller.WaitForCount("destroyed", 1));
  }
  auto calleeEnd = Find(callee.Events(), "cleared");
  auto callerEnd = Find(caller.Events(), "cleared");
  ASSERT_TRUE(calleeEnd && callerEnd);
  // Whichever side failed first ended the call with cause 47; the other was told.
  for (const auto* end : {&*calleeEnd, &*callerEnd}) {
    EXPECT_TRUE(end->reason == H323Connection::EndedByLocalCongestion ||
                end->reason == H323Connection::EndedByRemoteCongestion)
        << H323Connection::CallEndReasonName(end->reason);
    EXPECT_EQ(end->detail, "47");
  }
  const size_t lines = callee.LogLines("Call ended: its audio could not open: no media thread").size() +
                       caller.LogLines("Call ended: its audio could not open: no media thread").size();
  EXPECT_GE(lines, 1u);
  Connect(caller, callee, address);  // with threads again, the next call has its audio
}

// A call whose separate H.245 connection gets no thread ends with
// "resource unavailable"; the peer learns why. Room for one H.245 thread:
// the callee's (it listens first, for the address in its CONNECT), so the
// caller's connecting thread is the one refused.
TEST(ThreadRefusal, ACallWithoutAThreadForItsH245ConnectionEnds) {
  TestEndPoint callee("callee"), caller("caller");
  for (TestEndPoint* ep : {&callee, &caller}) {
    ep->SetCapability(0, 0, new H323_G711Capability());
    ep->DisableFastStart(true);
    ep->DisableH245Tunneling(true);
  }
  const std::string address = callee.Listen();
  std::string token;
  {
    ThreadCap signallingAndOneH245(3);
    ASSERT_NE(caller.MakeCall(address, token), nullptr);
    ASSERT_TRUE(caller.WaitForCount("destroyed", 1));
    ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
  }
  auto refused = Find(caller.Events(), "cleared");
  auto told = Find(callee.Events(), "cleared");
  ASSERT_TRUE(refused && told);
  EXPECT_EQ(refused->reason, H323Connection::EndedByLocalCongestion);
  EXPECT_EQ(refused->detail, "47");
  EXPECT_EQ(told->reason, H323Connection::EndedByRemoteCongestion);
  EXPECT_EQ(told->detail, "47");
  EXPECT_EQ(caller.LogLines("no thread for its h245 connection").size(), 1u);
  EXPECT_TRUE(callee.LogLines("no thread").empty());
}

// ---------------------------------------------------------------------------
// Threads that outlive a call's clean-up

// Freezes threads where they are (a signal whose handler waits) and lets
// them go again; the stack's waits retry after the interruption.
class Freezer {
 public:
  Freezer() {
    EXPECT_EQ(pipe(release), 0);
    EXPECT_EQ(pipe(entered), 0);
    self = this;
    struct sigaction action {};
    action.sa_handler = &Freezer::Handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
  }
  ~Freezer() {
    Thaw();
    sigaction(SIGUSR1, &previous, nullptr);
    for (int fd : {release[0], release[1], entered[0], entered[1]}) close(fd);
  }
  // True once every thread is inside the handler.
  bool Freeze(const std::vector<pid_t>& tids) {
    for (pid_t tid : tids) {
      if (syscall(SYS_tgkill, getpid(), tid, SIGUSR1) != 0) return false;
      ++frozen;
    }
    for (size_t i = 0; i < tids.size(); ++i) {
      char c;
      if (read(entered[0], &c, 1) != 1) return false;
    }
    return true;
  }
  void Thaw() {
    for (; frozen > 0; --frozen) {
      char c = 1;
      if (write(release[1], &c, 1) != 1) break;
    }
  }

 private:
  static void Handler(int) {
    char c = 1;
    (void)!write(self->entered[1], &c, 1);
    while (read(self->release[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  static inline Freezer* self = nullptr;
  int release[2] = {-1, -1};
  int entered[2] = {-1, -1};
  size_t frozen = 0;
  struct sigaction previous {};
};

// A thread of the call that has not ended when the clean-up has waited its
// time keeps the connection alive: it is cleared (hooks, table) but deleted
// only once the thread has ended, and the log says so. Meanwhile other calls
// clear as usual.
TEST(ThreadOverrun, AConnectionIsDeletedOnlyOnceItsThreadsHaveEnded) {
  AudioEndPoint callee("callee"), caller("caller");
  for (TestEndPoint* ep : {&callee, &caller}) {
    ep->SetCapability(0, 0, new H323_G711Capability());
    ep->DisableFastStart(true);
    ep->DisableH245Tunneling(true);
    auto t = ep->GetTimeouts();
    t.cleanUp = 200;
    ep->SetTimeouts(t);
  }
  const std::string address = callee.Listen();
  const std::string token = Connect(caller, callee, address);
  // Each side's H.245 thread, frozen while it waits for the peer's next
  // message, holding no lock.
  const std::vector<pid_t> h245 = ThreadsWaitingInPoll("h245", 2);
  ASSERT_EQ(h245.size(), 2u);
  Freezer freezer;
  ASSERT_TRUE(freezer.Freeze(h245));

  ASSERT_TRUE(caller.ClearCall(token));
  ASSERT_TRUE(callee.WaitForCount("cleared", 1));
  ASSERT_TRUE(callee.WaitForLog("still runs after its clean-up wait"));
  EXPECT_TRUE(callee.GetAllConnections().empty()) << "out of the table";
  // Another call clears in the meantime.
  ASSERT_TRUE(SetupIsAnswered(address, 31));
  const std::string otherToken = callee.GetAllConnections().at(0);
  ASSERT_TRUE(callee.ClearCall(otherToken));
  ASSERT_TRUE(callee.WaitUntil([&](const std::vector<HookEvent>& ev) {
    for (auto& e : ev)
      if (e.hook == "destroyed" && e.token == otherToken) return true;
    return false;
  }));
  EXPECT_EQ(callee.Count("destroyed"), 1u) << "the frozen call's connection is still there";
  EXPECT_EQ(caller.Count("destroyed"), 0u);

  freezer.Thaw();
  ASSERT_TRUE(callee.WaitForCount("destroyed", 2));
  ASSERT_TRUE(caller.WaitForCount("destroyed", 1));
  EXPECT_TRUE(callee.WaitForLog("threads have ended"));
}

// ---------------------------------------------------------------------------
// Connections that never send their SETUP

// A keep-alive does not extend the wait for the first message, and idle
// connections cost no thread.
TEST(SetupWait, KeepAlivesDoNotExtendTheWaitAndIdleConnectionsTakeNoThread) {
  TestEndPoint callee("callee");
  auto t = callee.GetTimeouts();
  t.firstMessage = 300;
  callee.SetTimeouts(t);
  const std::string address = callee.Listen();
  const size_t threadsBefore = ThreadCount();
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(idle.back()->Connect(address));
  }
  const auto start = std::chrono::steady_clock::now();
  RawPeer alive;
  ASSERT_TRUE(alive.Connect(address));
  EXPECT_LE(ThreadCount(), threadsBefore) << "no thread for a connection without a SETUP";
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    alive.SendRaw({0x03, 0x00, 0x00, 0x04});
    closed = alive.Closed(50);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  for (auto& peer : idle) EXPECT_TRUE(peer->Closed(1000));
  EXPECT_EQ(callee.Count("create"), 0u);
}

// Beyond the caps the connections that have waited longest are closed, so
// that a real caller, from the same address as the idle ones or not, is
// answered; the log says so (once a second at most).
TEST(SetupWait, IdleConnectionsBeyondTheCapsDoNotStopARealCall) {
  TestEndPoint callee("callee");
  const std::string address = callee.Listen();
  std::vector<std::unique_ptr<RawPeer>> idle;
  size_t closed = 0;
  // Opens `count` idle connections, then a call that must be answered;
  // counts the idle ones that were closed.
  auto floodThenCall = [&](int count, unsigned callReference) {
    idle.clear();
    for (int i = 0; i < count; ++i) {
      idle.push_back(std::make_unique<RawPeer>());
      ASSERT_TRUE(idle.back()->Connect(address));
    }
    RawPeer caller;
    ASSERT_TRUE(caller.Connect(address));
    caller.Send(ValidSetup(callReference));
    H323SignalPDU reply;
    ASSERT_TRUE(caller.ReceiveType(h323::Q931::ConnectMsg, reply));
    closed = 0;
    for (auto& peer : idle) closed += peer->Closed(100);
  };

  callee.SetSetupWaitLimits(12, 5);
  ASSERT_NO_FATAL_FAILURE(floodThenCall(40, 41));
  EXPECT_GE(closed, 40u - 5);
  EXPECT_FALSE(idle.back()->Closed(0)) << "the newest idle connections remain";
  EXPECT_GE(callee.LogLines("sent no SETUP: more than 5 waited at once from 127.0.0.1").size(), 1u);

  // The total cap, with a per-address cap above it.
  callee.SetSetupWaitLimits(6, 100);
  ASSERT_NO_FATAL_FAILURE(floodThenCall(20, 42));
  EXPECT_GE(closed, 20u - 6);
}

// The server's descriptors are few (a process with a low limit): a flood of
// connections that send nothing but keep-alives leaves room for a real
// caller.
TEST(SetupWait, AFloodOfIdleConnectionsLeavesDescriptorsForARealCaller) {
  const std::string tool = std::string(KELTO_PROG_DIR) + "/kelto-call";
  Subprocess listener("/bin/sh", {"-c", "ulimit -n 64 && exec \"$0\" --listen --port 0 --calls 1 --duration 1", tool},
                      {});
  ASSERT_TRUE(listener.WaitForOutput("listening address=", 5000) && listener.WaitForOutput("\n", 1000))
      << listener.Stderr();
  const std::string out = listener.Stdout();
  const size_t at = out.find("listening address=") + 18;
  const std::string address = out.substr(at, out.find_first_of(" \n", at) - at);

  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawPeer>());
    ASSERT_TRUE(idle.back()->Connect(address));
    idle.back()->SendRaw({0x03, 0x00, 0x00, 0x04});
  }
  RawPeer caller;
  ASSERT_TRUE(caller.Connect(address));
  caller.Send(ValidSetup(51));
  H323SignalPDU reply;
  EXPECT_TRUE(caller.ReceiveType(h323::Q931::ConnectMsg, reply)) << listener.Stdout() << listener.Stderr();
}

// ---------------------------------------------------------------------------
// Overload: calls the server cannot take are refused at once with a cause,
// never queued or answered late

class OverloadableEndPoint : public TestEndPoint {
 public:
  using TestEndPoint::TestEndPoint;
  ~OverloadableEndPoint() override { ShutDown(); }
  bool IsOverloaded(std::string& why) const override {
    if (!overloaded) return false;
    why = "as the test says";
    return true;
  }
  std::atomic<bool> overloaded{false};
};

// The SETUP of a refused call gets RELEASE COMPLETE with cause 42 and no
// connection is made for it.
void ExpectRefusedWithCongestion(const std::string& address, unsigned reference) {
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  peer.Send(ValidSetup(reference));
  H323SignalPDU reply;
  ASSERT_TRUE(peer.ReceiveType(h323::Q931::ReleaseCompleteMsg, reply));
  EXPECT_EQ(reply.GetQ931().GetCallReference(), reference);
  EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::Congestion));
  // The caller knows its call by the identifier its SETUP named.
  ASSERT_TRUE(reply.HasUserInformation() && reply.GetH323UU().h323_message_body.is_releaseComplete());
  const auto& id = reply.GetH323UU().h323_message_body.releaseComplete().callIdentifier;
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->guid, std::vector<uint8_t>(16, 0x22));
  EXPECT_TRUE(peer.Closed());
}

TEST(Overload, CallsAreRefusedWithCause42WhileOverloadedWithALogLineASecond) {
  OverloadableEndPoint callee("callee");
  const std::string address = callee.Listen();
  callee.overloaded = true;
  for (unsigned reference = 1; reference <= 5; ++reference) ExpectRefusedWithCongestion(address, reference);
  EXPECT_EQ(callee.Count("create"), 0u);
  // A flood does not flood the log: at most a line a second.
  EXPECT_TRUE(callee.WaitForLog("refused (cause 42): the server is overloaded, as the test says"));
  EXPECT_LT(callee.LogLines("refused (cause 42): the server is overloaded").size(), 5u);

  callee.overloaded = false;
  EXPECT_TRUE(SetupIsAnswered(address, 6));
}

// A SETUP that waited longer than the caller's own timer before the server
// got to it is refused, not answered.
TEST(Overload, ASetupHandledTooLateIsRefusedWithCause42) {
  TestEndPoint callee("callee");
  H323EndPoint::Timeouts t = callee.GetTimeouts();
  t.lateSetup = -1;  // every SETUP is late
  callee.SetTimeouts(t);
  const std::string address = callee.Listen();
  ExpectRefusedWithCongestion(address, 7);
  EXPECT_TRUE(callee.WaitForLog("refused (cause 42): its SETUP waited"));
  EXPECT_EQ(callee.Count("create"), 0u);
}

// The wait counts from when the SETUP was read: a caller that is slow to
// send it finds an idle server, not a congested one.
TEST(Overload, ACallerSlowToSendItsSetupIsAnswered) {
  TestEndPoint callee("callee");
  H323EndPoint::Timeouts t = callee.GetTimeouts();
  t.lateSetup = 300;
  callee.SetTimeouts(t);
  const std::string address = callee.Listen();
  EXPECT_TRUE(SetupIsAnswered(address, 9, std::chrono::milliseconds(600)));
  EXPECT_TRUE(callee.LogLines("refused (cause 42)").empty());
}

// A caller that gave up (closed its connection) before its SETUP was handled
// is not answered: no call is set up only to be cleared.
TEST(Overload, ACallerThatClosedBeforeTheAnswerIsNotAnswered) {
  TestEndPoint callee("callee");
  const std::string address = callee.Listen();
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  peer.Send(ValidSetup(8));
  peer.stream.ShutdownWrite();
  H323SignalPDU reply;
  EXPECT_FALSE(peer.Receive(reply)) << "answered with " << h323::Q931::MessageTypeName(reply.GetQ931().GetMessageType());
  EXPECT_TRUE(callee.WaitForLog("dropped: its caller closed the connection"));
  EXPECT_EQ(callee.Count("create"), 0u);
}

}  // namespace
