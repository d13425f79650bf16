/*
 * Checks that the guard calls Unlock exactly once for every way it can be left: scope end,
 * repeated Reset, move construction, move assignment over a held pointer, a null pointer and a
 * thrown exception. Each case runs on fresh Lockable objects and compares how many times each was
 * unlocked with the numbers in the table.
 */
#include "platform/locked_ptr.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

// Counts its unlocks; a second unlock of one locking would be a fault.
struct Lockable {
  // Bumped by each Unlock call; the cases compare it with the expected count once the guard is
  // gone.
  int unlocks = 0;
  void Unlock() { ++unlocks; }
};

TEST(LockedPtrTest, EveryWayOutUnlocksExactlyOnce) {
  struct Case {
    const char* name;
    void (*use)(Lockable& a, Lockable& b);
    int unlocksOfA;
    int unlocksOfB;
  };
  const Case cases[] = {
      {"scope end", [](Lockable& a, Lockable&) { platform::LockedPtr<Lockable> p(&a); }, 1, 0},
      {"early Reset, then scope end",
       [](Lockable& a, Lockable&) {
         platform::LockedPtr<Lockable> p(&a);
         p.Reset();
         // The second Reset finds nothing held and must not unlock again, so the expected count
         // stays 1.
         p.Reset();
       },
       1, 0},
      {"moved into another guard",
       [](Lockable& a, Lockable&) {
         platform::LockedPtr<Lockable> p(&a);
         platform::LockedPtr<Lockable> q(std::move(p));
         EXPECT_FALSE(p);
         EXPECT_EQ(q.get(), &a);
       },
       1, 0},
      {"assigned over a held one",
       [](Lockable& a, Lockable& b) {
         platform::LockedPtr<Lockable> p(&a);
         platform::LockedPtr<Lockable> q(&b);
         // Move assignment releases a at once, before taking b; b is released when p leaves scope,
         // so both counts end at 1.
         p = std::move(q);
         EXPECT_EQ(a.unlocks, 1) << "the one it held is released at once";
         EXPECT_EQ(b.unlocks, 0);
       },
       1, 1},
      {"nothing found", [](Lockable&, Lockable&) { platform::LockedPtr<Lockable> p(nullptr); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lockable a, b;
    c.use(a, b);
    EXPECT_EQ(a.unlocks, c.unlocksOfA);
    EXPECT_EQ(b.unlocks, c.unlocksOfB);
  }
}

TEST(LockedPtrTest, AnExceptionLeavingTheBlockUnlocks) {
  Lockable a;
  try {
    platform::LockedPtr<Lockable> p(&a);
    // The throw leaves the block, so the guard's destructor runs during unwinding and a is
    // unlocked before the catch.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(a.unlocks, 1);
}

}  // namespace
