/*
 * Tests PSyncPoint as a signal that is kept until one wait takes it, and PMutex as a mutex its
 * owner may take again. ElapsedMs measures on the steady clock so changes to the wall clock cannot
 * affect the timeout check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - since).count());
}

TEST(PSyncPointTest, SignalWithoutWaiterStaysSetForOneWait) {
  PSyncPoint sync;
  // Wait(0) only polls: false while nothing has been signalled.
  EXPECT_FALSE(sync.Wait(0));
  sync.Signal();
  sync.Signal();  // still one signal: it is an event, not a counter
  EXPECT_TRUE(sync.Wait(0));
  // The successful wait took the signal, so the next poll finds nothing.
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
  // ready shows the waiter thread is running before go is signalled.
  ASSERT_TRUE(ready.Wait(5000));
  go.Signal();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(PSyncPointTest, TimedWaitTimesOut) {
  PSyncPoint sync;
  const auto start = Clock::now();
  EXPECT_FALSE(sync.Wait(30));
  // 29 rather than 30 allows for duration_cast rounding down to whole milliseconds.
  EXPECT_GE(ElapsedMs(start), 29);
}

TEST(PMutexTest, OwnerMayTakeItAgainOthersWaitUntilFullyReleased) {
  PMutex mutex;
  mutex.Wait();
  {
    PWaitAndSignal again(mutex);  // recursive for its owner
  }
  bool otherGotIt = true;
  // Try from another thread fails while the owner still holds its outer level.
  std::thread([&] { otherGotIt = mutex.Try(); }).join();
  EXPECT_FALSE(otherGotIt);
  // One Signal per Wait; the inner level was already released by PWaitAndSignal's destructor.
  mutex.Signal();
  std::thread([&] {
    otherGotIt = mutex.Try();
    if (otherGotIt) mutex.Signal();
  }).join();
  EXPECT_TRUE(otherGotIt);
}

}  // namespace
