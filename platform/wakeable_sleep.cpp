#include "platform/wakeable_sleep.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace platform {

namespace {

// The futex word of the flag (std::atomic<int> holds a plain int).
int* Word(std::atomic<int>& flag) { return reinterpret_cast<int*>(&flag); }

}  // namespace

bool WakeableSleep::SleepUntil(Clock::time_point until) {
  // The steady clock is CLOCK_MONOTONIC, the clock of an absolute futex wait.
  const auto since = until.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(seconds.count());
  deadline.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  while (woken.load() == 0) {
    // Sleeps only while the word is still 0, so a Wake just before cannot be missed.
    if (syscall(SYS_futex, Word(woken), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, &deadline, nullptr,
                FUTEX_BITSET_MATCH_ANY) == -1 &&
        errno == ETIMEDOUT) {
      return true;
    }
    // Woken, interrupted by a signal, or the word changed: look again.
  }
  return false;
}

void WakeableSleep::Wake() {
  woken.store(1);
  syscall(SYS_futex, Word(woken), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform
