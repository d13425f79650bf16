#include "platform/line_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using platform::LineLimit;
using std::chrono::milliseconds;

// Lines due at these times (ms from the start) under a one-second limit:
// which are written, and what each written one counts as held back.
TEST(LineLimitTest, OneLineASecondWithTheCountOfThoseHeldBack) {
  struct Step {
    int atMs;
    bool written;
    unsigned heldBack;  // when written
  };
  const std::vector<Step> steps = {
      {0, true, 0},      // the first line at once
      {1, false, 0},     {500, false, 0}, {999, false, 0},
      {1000, true, 3},   // a second after the last written, with the three held back
      {1001, false, 0},
      {5000, true, 1},   // long after: written at once
      {5999, false, 0},  {6500, true, 1},
      {6501, false, 0},  {6502, false, 0},
  };
  LineLimit limit;
  const LineLimit::Clock::time_point start{};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.atMs);
    unsigned heldBack = 99;
    EXPECT_EQ(limit.Admit(start + milliseconds(s.atMs), heldBack), s.written);
    if (s.written) {
      EXPECT_EQ(heldBack, s.heldBack);
    }
  }
}

}  // namespace
