/*
 * Implements the auto-reset event as a flag under a mutex: Signal sets it, and whichever Wait sees
 * it clears it, so one signal releases one waiter.
 */
#include "platform/sync.h"

#include <chrono>

void PSyncPoint::Wait() {
  std::unique_lock<std::mutex> lock(mutex);
  condition.wait(lock, [this] { return signalled; });
  signalled = false;
}

bool PSyncPoint::Wait(long timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex);
  // A negative timeout only checks for a pending signal, without waiting.
  if (timeoutMs < 0) timeoutMs = 0;
  if (!condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled; }))
    return false;
  signalled = false;
  return true;
}

void PSyncPoint::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = true;
  }
  condition.notify_one();
}
