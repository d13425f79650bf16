// Real-time pacing of a loop of frames.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Paces a thread to real time without drift. The first Delay records the
// time and returns true at once. Every later Delay(ms) moves an absolute
// target on by ms, sleeps while the target is ahead, and returns true only
// when it was called at least ms milliseconds after the target (a whole frame
// late), else false. A late caller is not made to wait, so it catches up.
// Threads may share one delay (a channel read by a media thread that is
// ending and by the one that replaces it): each call moves the target once.
class PAdaptiveDelay {
 public:
  bool Delay(int milliseconds);

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  bool started = false;
  Clock::time_point target;
};
