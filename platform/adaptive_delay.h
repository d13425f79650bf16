// Real-time pacing of a loop of frames.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/wakeable_sleep.h"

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
  // The next Delay starts the rhythm afresh, as the first one does: a loop
  // that resumes after a pause is paced from then on rather than let run
  // until it has made up the pause.
  void Restart();
  // From any thread: a Delay that sleeps now returns at once, and so does
  // every later one (the paced loop is ending, as when its channel closes).
  void Interrupt() { sleep.Wake(); }

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;  // started and target
  bool started = false;
  Clock::time_point target;
  platform::WakeableSleep sleep;
};
