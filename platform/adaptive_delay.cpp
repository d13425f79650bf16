/*
 * Moves an absolute target forward under the mutex and sleeps outside it, so other callers are not
 * held up meanwhile.
 */
#include "platform/adaptive_delay.h"

bool PAdaptiveDelay::Delay(int milliseconds) {
  const auto step = std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!started) {
      started = true;
      target = Clock::now();
      return true;
    }
    target += step;
    until = target;
  }
  const auto now = Clock::now();
  if (now < until) {
    sleep.SleepUntil(until);
    return false;
  }
  // With a 20 ms step, a call 25 ms past the target gives true and a call 10 ms past gives false.
  return now - until >= step;
}

void PAdaptiveDelay::Restart() {
  std::lock_guard<std::mutex> lock(mutex);
  started = false;
}
