// At most one log line an interval for an event that may repeat thousands
// of times a second (a flood of refused calls), with the count since the last.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace platform {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval = std::chrono::seconds(1)) : interval(interval) {}

  // Counts one event. True when a line may be written for it now: `count`
  // then holds the events since the last line, this one included. Any thread.
  bool Pass(size_t& count, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex);
    ++held;
    if (passedOnce && now - last < interval) return false;
    passedOnce = true;
    last = now;
    count = held;
    held = 0;
    return true;
  }

 private:
  const Clock::duration interval;
  std::mutex mutex;
  bool passedOnce = false;
  Clock::time_point last{};
  size_t held = 0;
};

}  // namespace platform
