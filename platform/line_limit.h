// The pace of a log line that can recur without end (a failure repeated by
// every call): at most one line an interval, and the next line written tells
// how many were held back meanwhile.
#pragma once

#include <chrono>
#include <mutex>

namespace platform {

class LineLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineLimit(Clock::duration interval = std::chrono::seconds(1)) : interval(interval) {}
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  // Whether the line due at `now` is written: the first one is, later ones
  // once the interval has passed since the last line written. When it is,
  // heldBack := the lines held back since that last line. Any thread; the
  // lock is a leaf.
  bool Admit(Clock::time_point now, unsigned& heldBack);

 private:
  const Clock::duration interval;
  std::mutex mutex;
  bool written = false;        // a line was written, at lastWritten
  Clock::time_point lastWritten;
  unsigned held = 0;
};

}  // namespace platform
