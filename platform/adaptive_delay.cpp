#include "platform/adaptive_delay.h"

#include <thread>

bool PAdaptiveDelay::Delay(int milliseconds) {
  if (!started) {
    started = true;
    target = Clock::now();
    return true;
  }
  const auto step = std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0);
  target += step;
  const auto now = Clock::now();
  if (now < target) {
    std::this_thread::sleep_until(target);
    return false;
  }
  return now - target >= step;
}
