#include "h323/media/media_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using h323::MediaScheduler;
using namespace std::chrono_literals;

// A job that notes when its steps ran, what it was told to skip and where it
// finished; `onStep` may make a step slow or end the job.
class Recorder : public MediaScheduler::Job {
 public:
  std::function<bool(size_t step)> onStep = [](size_t) { return true; };

  bool Step() override {
    size_t n;
    {
      std::lock_guard lock(mutex);
      steps.push_back(Clock::now());
      n = steps.size();
    }
    return onStep(n);
  }
  void Skip(unsigned periods) override {
    std::lock_guard lock(mutex);
    skipped += periods;
  }
  void Finish() override {
    std::lock_guard lock(mutex);
    finishedOn = std::this_thread::get_id();
    ++finishes;
  }

  std::vector<Clock::time_point> Steps() {
    std::lock_guard lock(mutex);
    return steps;
  }
  unsigned Skipped() {
    std::lock_guard lock(mutex);
    return skipped;
  }

  std::mutex mutex;
  std::vector<Clock::time_point> steps;
  unsigned skipped = 0;
  unsigned finishes = 0;
  std::thread::id finishedOn;
};

// The most steps that fell within any span of the given length.
size_t MostStepsWithin(const std::vector<Clock::time_point>& steps, Clock::duration span) {
  size_t most = 0;
  for (size_t first = 0, last = 0; last < steps.size(); ++last) {
    while (steps[last] - steps[first] >= span) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// The threads started through the platform's threads (a sanitizer's own
// thread is not one of them).
size_t ProcessThreads() { return platform::RunningThreadCount(); }

bool WaitUntil(const std::function<bool()>& done, Clock::duration limit = 5s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  return done();
}

MediaScheduler::Settings Settings(unsigned threads) {
  MediaScheduler::Settings s;
  s.threads = threads;
  s.window = 200ms;
  return s;
}

TEST(MediaSchedulerTest, StepsComeOncePerPeriodInRealTime) {
  MediaScheduler scheduler(Settings(1));
  Recorder job;
  auto entry = scheduler.Add(job, 20ms);
  ASSERT_TRUE(entry);
  std::this_thread::sleep_for(1s);
  MediaScheduler::Remove(*entry);
  ASSERT_TRUE(scheduler.WaitFinished(*entry, 5000));
  const auto steps = job.Steps();
  // Fifty periods in a second, each either run or (on a busy machine) skipped.
  EXPECT_GE(steps.size() + job.Skipped(), 45u);
  EXPECT_LE(steps.size() + job.Skipped(), 55u);
  // Never a burst: one step a tick at most (a job a little behind catches up
  // at twice its rate), so eleven steps in any 100 ms at the very most.
  EXPECT_LE(MostStepsWithin(steps, 100ms), 11u);
}

// A thread held up for 300 ms (as by a busy machine) goes on in real time:
// the periods it missed are skipped and told to each of its jobs, never run
// late in a burst.
TEST(MediaSchedulerTest, ALateThreadSkipsWhatItMissedInsteadOfCatchingUp) {
  MediaScheduler scheduler(Settings(1));
  Recorder slow, other;
  slow.onStep = [](size_t step) {
    if (step == 5) std::this_thread::sleep_for(300ms);
    return true;
  };
  auto a = scheduler.Add(slow, 20ms);
  auto b = scheduler.Add(other, 20ms);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitUntil([&] { return slow.Steps().size() >= 15; }));
  for (auto* entry : {&a, &b}) MediaScheduler::Remove(**entry);
  ASSERT_TRUE(scheduler.WaitFinished(*a, 5000));
  ASSERT_TRUE(scheduler.WaitFinished(*b, 5000));
  for (Recorder* job : {&slow, &other}) {
    const auto steps = job->Steps();
    EXPECT_GE(job->Skipped(), 10u) << "the 300 ms hold-up was not skipped";
    EXPECT_LE(MostStepsWithin(steps, 100ms), 11u) << "steps came in a burst after the hold-up";
  }
  EXPECT_GE(scheduler.GetLoad().periodsSkipped, 20u);
}

TEST(MediaSchedulerTest, AJobLeavesWhenItEndsOrIsRemovedAndFinishesOnItsThread) {
  MediaScheduler scheduler(Settings(2));
  Recorder ending, removed;
  ending.onStep = [](size_t step) { return step < 3; };
  auto a = scheduler.Add(ending, 20ms);
  auto b = scheduler.Add(removed, 20ms);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(scheduler.WaitFinished(*a, 5000));
  EXPECT_EQ(ending.Steps().size(), 3u);
  EXPECT_FALSE(MediaScheduler::IsFinished(*b));
  MediaScheduler::Remove(*b);
  ASSERT_TRUE(scheduler.WaitFinished(*b, 5000));
  for (Recorder* job : {&ending, &removed}) {
    EXPECT_EQ(job->finishes, 1u);
    EXPECT_NE(job->finishedOn, std::this_thread::get_id());
  }
  const size_t steps = removed.Steps().size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(removed.Steps().size(), steps) << "a step ran after Finish";
}

// However many jobs, the threads are at most the ones allowed; they end once
// they have no job left.
TEST(MediaSchedulerTest, ThreadsStayFewAndEndWithTheirJobs) {
  const size_t before = ProcessThreads();
  MediaScheduler scheduler(Settings(3));
  std::vector<Recorder> jobs(30);
  std::vector<std::shared_ptr<MediaScheduler::Entry>> entries;
  for (Recorder& job : jobs) {
    entries.push_back(scheduler.Add(job, 20ms));
    ASSERT_TRUE(entries.back());
  }
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(jobs.begin(), jobs.end(), [](Recorder& j) { return j.Steps().size() >= 3; });
  }));
  EXPECT_EQ(scheduler.GetLoad().threads, 3u);
  EXPECT_EQ(scheduler.GetLoad().jobs, 30u);
  EXPECT_LE(ProcessThreads(), before + 3);
  for (auto& entry : entries) MediaScheduler::Remove(*entry);
  for (auto& entry : entries) ASSERT_TRUE(scheduler.WaitFinished(*entry, 5000));
  EXPECT_TRUE(WaitUntil([&] { return scheduler.GetLoad().threads == 0 && ProcessThreads() == before; }));
}

// Jobs that take nearly all of their thread's time make it overloaded within
// a window or two; once they are gone, it is not.
TEST(MediaSchedulerTest, OverloadIsSeenWhileTheJobsTakeMoreThanTheThreadHas) {
  MediaScheduler scheduler(Settings(1));
  Recorder busy;
  busy.onStep = [](size_t) {
    for (const auto until = Clock::now() + 19ms; Clock::now() < until;) {
    }
    return true;
  };
  auto entry = scheduler.Add(busy, 20ms);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(WaitUntil([&] { return scheduler.IsOverloaded(); }));
  const MediaScheduler::Load load = scheduler.GetLoad();
  EXPECT_GT(load.busiest, 0.85);
  MediaScheduler::Remove(*entry);
  ASSERT_TRUE(scheduler.WaitFinished(*entry, 5000));
  EXPECT_TRUE(WaitUntil([&] { return !scheduler.IsOverloaded(); }));
}

// A thread that waits until told to end, so that the thread count the test
// cap is based on is never 0 (a cap of 0 is no cap).
class Waiter : public PThread {
 public:
  Waiter() : PThread(0, NoAutoDeleteThread) { Resume(); }
  ~Waiter() override {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    changed.notify_all();
    WaitForTermination();
  }

 protected:
  void Main() override {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

// Without a thread (the system refuses one) a job is refused, not queued; a
// job whose new thread is refused shares a thread there is.
TEST(MediaSchedulerTest, AJobNoThreadCanTakeIsRefused) {
  Waiter waiter;
  MediaScheduler scheduler(Settings(2));
  Recorder job, second;
  platform::SetThreadLimitForTests(platform::RunningThreadCount());
  EXPECT_EQ(scheduler.Add(job, 20ms), nullptr);
  platform::SetThreadLimitForTests(0);
  auto entry = scheduler.Add(job, 20ms);
  ASSERT_TRUE(entry);
  platform::SetThreadLimitForTests(platform::RunningThreadCount());
  auto shared = scheduler.Add(second, 20ms);
  platform::SetThreadLimitForTests(0);
  ASSERT_TRUE(shared);
  EXPECT_EQ(scheduler.GetLoad().threads, 1u);
  EXPECT_TRUE(WaitUntil([&] { return second.Steps().size() >= 2; }));
  for (auto* e : {&entry, &shared}) MediaScheduler::Remove(**e);
  EXPECT_TRUE(scheduler.WaitFinished(*entry, 5000));
  EXPECT_TRUE(scheduler.WaitFinished(*shared, 5000));
}

}  // namespace
