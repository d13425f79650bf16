#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/adaptive_delay.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

TEST(PSyncPointTest, SignalWithoutWaiterStaysSetForOneWait) {
  PSyncPoint sync;
  EXPECT_FALSE(sync.Wait(0));
  sync.Signal();
  sync.Signal();  // still one signal: it is an event, not a counter
  EXPECT_TRUE(sync.Wait(0));
  EXPECT_FALSE(sync.Wait(0));
}

TEST(PSyncPointTest, SignalWakesWaiterOnAnotherThread) {
  PSyncPoint ready;
  PSyncPoint go;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    ready.Signal();
    go.Wait();
    woke = true;
  });
  ASSERT_TRUE(ready.Wait(5000));
  go.Signal();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(PSyncPointTest, TimedWaitTimesOut) {
  PSyncPoint sync;
  const auto start = Clock::now();
  EXPECT_FALSE(sync.Wait(30));
  EXPECT_GE(ElapsedMs(start), 29);
}

TEST(PMutexTest, OwnerMayTakeItAgainOthersWaitUntilFullyReleased) {
  PMutex mutex;
  mutex.Wait();
  {
    PWaitAndSignal again(mutex);  // recursive for its owner
  }
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = mutex.Try(); }).join();
  EXPECT_FALSE(otherGotIt);
  mutex.Signal();
  std::thread([&] {
    otherGotIt = mutex.Try();
    if (otherGotIt) mutex.Signal();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(PAdaptiveDelayTest, FirstCallReturnsAtOnce) {
  PAdaptiveDelay delay;
  const auto start = Clock::now();
  EXPECT_TRUE(delay.Delay(200));
  EXPECT_LT(ElapsedMs(start), 100);
}

TEST(PAdaptiveDelayTest, EarlyCallSleepsToTheTargetAndIsNotLate) {
  PAdaptiveDelay delay;
  delay.Delay(20);
  const auto start = Clock::now();
  EXPECT_FALSE(delay.Delay(20));
  EXPECT_GE(ElapsedMs(start), 19);
}

TEST(PAdaptiveDelayTest, ReportsLatenessOnlyForAWholeFrame) {
  struct Case {
    int stallMs;  // time spent before the second call
    bool late;
  };
  // Steps of 40 ms: a stall of 50 ms is 10 ms late, one of 100 ms is 60 ms late.
  for (const Case c : {Case{50, false}, Case{100, true}}) {
    PAdaptiveDelay delay;
    delay.Delay(40);
    std::this_thread::sleep_for(milliseconds(c.stallMs));
    const auto start = Clock::now();
    EXPECT_EQ(delay.Delay(40), c.late) << c.stallMs;
    EXPECT_LT(ElapsedMs(start), 30) << "a late caller does not wait";
  }
}

TEST(PAdaptiveDelayTest, AfterAPauseARestartPacesAtOnceWhereALateLoopWouldRunFree) {
  for (const bool restart : {false, true}) {
    PAdaptiveDelay delay;
    delay.Delay(20);
    std::this_thread::sleep_for(milliseconds(200));  // the loop pauses
    if (restart) delay.Restart();
    const auto start = Clock::now();
    for (int frame = 0; frame < 6; ++frame) delay.Delay(20);
    if (restart) {
      EXPECT_GE(ElapsedMs(start), 95) << "five paced steps after the fresh first one";
    } else {
      EXPECT_LT(ElapsedMs(start), 60) << "the pause is made up first";
    }
  }
}

TEST(PAdaptiveDelayTest, InterruptEndsTheSleepNowAndEveryLaterOne) {
  PAdaptiveDelay delay;
  delay.Delay(2000);
  std::atomic<bool> asleep{false};
  std::thread interrupter([&] {
    while (!asleep.load()) std::this_thread::yield();
    delay.Interrupt();
  });
  const auto start = Clock::now();
  asleep = true;
  EXPECT_FALSE(delay.Delay(2000));
  interrupter.join();
  EXPECT_FALSE(delay.Delay(2000));
  EXPECT_LT(ElapsedMs(start), 1000);
}

TEST(PAdaptiveDelayTest, PacingDoesNotDrift) {
  // Each frame does some work first; the delay absorbs it, so the total is
  // frames x step, not frames x (step + work).
  PAdaptiveDelay delay;
  const auto start = Clock::now();
  delay.Delay(5);
  for (int frame = 0; frame < 40; ++frame) {
    std::this_thread::sleep_for(milliseconds(2));
    delay.Delay(5);
  }
  const long elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, 200);
  EXPECT_LT(elapsed, 260);
}

}  // namespace
