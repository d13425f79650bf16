// A sleep that another thread can end early.
#pragma once

#include <atomic>
#include <chrono>

namespace platform {

// Sleeps until a time of the monotonic clock unless woken. Wake, from any
// thread, ends a sleep in progress and every later one at once: it is meant
// for loops that are ending (a closed channel, a stopped media thread). A
// sleep costs what a plain sleep costs (one system call), so thousands of
// paced threads may use it every frame.
class WakeableSleep {
 public:
  using Clock = std::chrono::steady_clock;

  // False when woken (before or during the sleep), true when the time came.
  bool SleepUntil(Clock::time_point until);
  void Wake();

 private:
  std::atomic<int> woken{0};
  static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
};

}  // namespace platform
