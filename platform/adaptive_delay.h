// Real-time pacing of a loop of frames.
#pragma once

#include <chrono>

// Paces a thread to real time without drift. The first Delay records the
// time and returns true at once. Every later Delay(ms) moves an absolute
// target on by ms, sleeps while the target is ahead, and returns true only
// when it was called at least ms milliseconds after the target (a whole frame
// late), else false. A late caller is not made to wait, so it catches up.
class PAdaptiveDelay {
 public:
  bool Delay(int milliseconds);

 private:
  using Clock = std::chrono::steady_clock;
  bool started = false;
  Clock::time_point target;
};
