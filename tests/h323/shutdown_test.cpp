// A call that arrives while the endpoint stops: its SETUP was taken by a
// listener just before the listeners went, and its connection reaches the
// table only after the clearing of every call has begun.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "call_fixture.h"

namespace {

using h323test::Find;
using h323test::HookEvent;
using h323test::RawPeer;
using h323test::TestEndPoint;
using h323test::ValidSetup;

bool ThreadRuns(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) return true;
  }
  return false;
}

// An endpoint whose CreateConnection holds every incoming call until the
// test lets it go on.
class HoldingEndPoint : public TestEndPoint {
 public:
  using TestEndPoint::TestEndPoint;
  H323Connection* CreateConnection(unsigned reference) override {
    Record({"arriving", "", {}, std::to_string(reference)});
    {
      std::unique_lock<std::mutex> lock(holdMutex);
      released.wait(lock, [&] { return goOn; });
    }
    return TestEndPoint::CreateConnection(reference);
  }
  void GoOn() {
    std::lock_guard<std::mutex> lock(holdMutex);
    goOn = true;
    released.notify_all();
  }

 private:
  std::mutex holdMutex;
  std::condition_variable released;
  bool goOn = false;
};

// ShutDown with a call on its way in: the call is refused (the caller gets
// a RELEASE COMPLETE, never a CONNECT) and ShutDown returns.
TEST(ShutDownTest, ACallArrivingDuringShutDownIsRefusedAndShutDownReturns) {
  HoldingEndPoint callee("callee");
  const std::string address = callee.Listen();
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  peer.Send(ValidSetup(61));
  ASSERT_TRUE(callee.WaitForCount("arriving", 1));

  auto shutDown = std::async(std::launch::async, [&] { callee.ShutDown(); });
  // The call goes on once the clearing of all calls is over or under way:
  // when the cleaner has been stopped (a stack that does not wait for the
  // arriving call gets there at once), else after a while.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (ThreadRuns("cleaner") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  callee.GoOn();

  const bool returned = shutDown.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "ShutDown still waits for the late call";
  H323SignalPDU reply;
  const bool answered = peer.Receive(reply, returned ? 3000 : 0);
  if (!returned) peer.stream.Close();  // ends the late call's thread, so that ShutDown can return
  shutDown.wait();
  ASSERT_TRUE(answered);
  EXPECT_EQ(reply.GetQ931().GetMessageType(), h323::Q931::ReleaseCompleteMsg);
  EXPECT_EQ(reply.GetQ931().GetCallReference(), 61u);
  EXPECT_EQ(reply.GetQ931().GetCause(), unsigned(h323::Q931::TemporaryFailure));
  EXPECT_TRUE(peer.Closed());
  const auto events = callee.Events();
  EXPECT_FALSE(Find(events, "answer")) << "refused before the answer";
  auto cleared = Find(events, "cleared");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->reason, H323Connection::EndedByTemporaryFailure);
  EXPECT_EQ(callee.LogLines("Call refused: the endpoint takes no more calls").size(), 1u);
  EXPECT_EQ(callee.Count("destroyed"), 1u);
  EXPECT_TRUE(callee.GetAllConnections().empty());
}

// The same with the steps of a restart: the listeners go, every call is
// cleared with waiting, a listener starts again. The late call is refused,
// not kept as a call that no one clears; the next call is answered.
TEST(ShutDownTest, ACallArrivingWhileTheListenersGoIsRefusedAndTheNextIsAnswered) {
  HoldingEndPoint callee("callee");
  const std::string address = callee.Listen();
  RawPeer peer;
  ASSERT_TRUE(peer.Connect(address));
  peer.Send(ValidSetup(62));
  ASSERT_TRUE(callee.WaitForCount("arriving", 1));

  auto stop = std::async(std::launch::async, [&] {
    callee.GetListeners().RemoveAll();
    callee.ClearAllCalls(H323Connection::EndedByLocalUser, true);
  });
  // A stack that does not wait for the arriving call has returned long
  // before this.
  stop.wait_for(std::chrono::milliseconds(300));
  callee.GoOn();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(callee.GetAllConnections().empty()) << "no call left over once every call was cleared";
  H323SignalPDU reply;
  ASSERT_TRUE(peer.Receive(reply));
  EXPECT_EQ(reply.GetQ931().GetMessageType(), h323::Q931::ReleaseCompleteMsg);
  EXPECT_TRUE(peer.Closed());
  EXPECT_FALSE(Find(callee.Events(), "answer"));

  EXPECT_TRUE(h323test::SetupIsAnswered(callee.Listen(), 63));
  callee.ShutDown();  // before the derived endpoint's destruction begins
}

}  // namespace
