/*
 * Refused lines are counted, stopping at the largest unsigned value; the next admitted line takes
 * the count and resets it.
 */
#include "platform/line_limit.h"

namespace platform {

bool LineLimit::Admit(Clock::time_point now, unsigned& heldBack) {
  std::lock_guard<std::mutex> lock(mutex);
  if (written && now - lastWritten < interval) {
    if (held < ~0u) ++held;
    return false;
  }
  written = true;
  lastWritten = now;
  heldBack = held;
  held = 0;
  return true;
}

}  // namespace platform
