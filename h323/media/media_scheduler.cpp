#include "h323/media/media_scheduler.h"

#include <sched.h>
#include <sys/prctl.h>

#include <algorithm>
#include <thread>

#include "platform/thread.h"

namespace h323 {

namespace {
// The system may merge the wake-ups of the media threads within this time.
constexpr unsigned long kTimerSlackNs = 200000;

unsigned ProcessorsOfProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

class MediaScheduler::Entry {
 public:
  Entry(Job& job, std::chrono::microseconds period) : job(job), period(period) {}

  Job& job;
  const Clock::duration period;
  Clock::time_point due;  // its thread's only
  std::atomic<bool> removeAsked{false};
  std::atomic<bool> finished{false};
};

class MediaScheduler::Worker : public PThread {
 public:
  explicit Worker(MediaScheduler& scheduler)
      : PThread(0, AutoDeleteThread, HighestPriority, "Media"), scheduler(scheduler) {}

  // Under the scheduler's mutex.
  std::vector<std::shared_ptr<Entry>> incoming;
  size_t jobs = 0;
  // The last whole window: the share of it spent working and of its ticks
  // that woke late (per mille), and the latest wake-up (microseconds).
  std::atomic<unsigned> busyPermille{0};
  std::atomic<unsigned> latePermille{0};
  std::atomic<long> latestUs{0};

 protected:
  void Main() override;

 private:
  // Runs the steps that are due at `now`, woken for the tick due at `tick`;
  // the jobs that left are dropped.
  void RunDue(Clock::time_point tick, Clock::time_point now);
  void FinishJob(Entry& entry);

  MediaScheduler& scheduler;
  std::vector<std::shared_ptr<Entry>> entries;  // this thread's only
};

void MediaScheduler::Worker::Main() {
  prctl(PR_SET_TIMERSLACK, kTimerSlackNs);
  const Settings& settings = scheduler.settings;
  auto next = Clock::now();
  auto windowStart = next;
  Clock::duration busy{0}, latest{0};
  unsigned ticks = 0, lateTicks = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(scheduler.mutex);
      for (auto& entry : incoming) {
        entry->due = next;
        entries.push_back(std::move(entry));
      }
      incoming.clear();
      if (entries.empty()) {
        // Nothing to pace: the thread ends (a new job starts another).
        std::erase(scheduler.workers, this);
        scheduler.workersChanged.notify_all();
        return;
      }
    }
    std::this_thread::sleep_until(next);
    const auto woke = Clock::now();
    RunDue(next, woke);
    const auto done = Clock::now();
    busy += done - woke;
    latest = std::max(latest, woke - next);
    ++ticks;
    if (woke - next >= settings.maxLag) ++lateTicks;
    if (done - windowStart >= settings.window) {
      busyPermille = unsigned(1000 * busy / (done - windowStart));
      latePermille = 1000 * lateTicks / ticks;
      latestUs = long(std::chrono::duration_cast<std::chrono::microseconds>(latest).count());
      windowStart = done;
      busy = latest = Clock::duration{0};
      ticks = lateTicks = 0;
    }
    next += settings.tick;
    if (next <= done) {
      // A whole tick late: the ticks that went by are not run at all.
      next += settings.tick * ((done - next) / settings.tick + 1);
    }
  }
}

void MediaScheduler::Worker::RunDue(Clock::time_point tick, Clock::time_point now) {
  const Settings& settings = scheduler.settings;
  size_t left = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = *entries[i];
    bool ended = entry.removeAsked.load();
    if (!ended && entry.due <= now) {
      if (now - entry.due >= settings.maxLag) {
        // Too late to be worth making up: the missed periods go, and the job
        // runs from this tick on, in step with the thread's ticks.
        const auto periods = std::max<long>(1, long((tick - entry.due) / entry.period));
        entry.due = tick;
        entry.job.Skip(unsigned(periods));
        scheduler.NoteSkipped(uint64_t(periods));
      }
      // A job whose period is shorter than the tick gets the steps that fit
      // in the tick, never more.
      const long most = std::max<long>(1, long(settings.tick / entry.period));
      for (long steps = 0; steps < most && entry.due <= now && !ended; ++steps) {
        ended = !entry.job.Step();
        entry.due += entry.period;
      }
    }
    if (ended) {
      FinishJob(entry);
    } else {
      if (left != i) entries[left] = std::move(entries[i]);
      ++left;
    }
  }
  if (left == entries.size()) return;
  const size_t gone = entries.size() - left;
  entries.resize(left);
  std::lock_guard<std::mutex> lock(scheduler.mutex);
  jobs -= gone;
}

void MediaScheduler::Worker::FinishJob(Entry& entry) {
  entry.job.Finish();
  // The job's owner may delete it as soon as it sees this.
  {
    std::lock_guard<std::mutex> lock(scheduler.finishedMutex);
    entry.finished = true;
  }
  scheduler.NoteFinished();
}

// ---------------------------------------------------------------------------

MediaScheduler& MediaScheduler::Instance() {
  static MediaScheduler* const instance = new MediaScheduler(Settings{});
  return *instance;
}

MediaScheduler::MediaScheduler(Settings s)
    : settings(s), maxThreads(s.threads != 0 ? s.threads : ProcessorsOfProcess()) {}

MediaScheduler::~MediaScheduler() {
  std::unique_lock<std::mutex> lock(mutex);
  workersChanged.wait(lock, [&] { return workers.empty(); });
}

std::shared_ptr<MediaScheduler::Entry> MediaScheduler::Add(Job& job, std::chrono::microseconds period) {
  if (period.count() <= 0) return nullptr;
  auto entry = std::make_shared<Entry>(job, period);
  std::lock_guard<std::mutex> lock(mutex);
  Worker* chosen = nullptr;
  for (Worker* w : workers) {
    if (chosen == nullptr || w->jobs < chosen->jobs) chosen = w;
  }
  // Spread the jobs over up to one thread per processor.
  if (chosen == nullptr || (chosen->jobs > 0 && workers.size() < maxThreads)) {
    auto* fresh = new Worker(*this);
    fresh->incoming.push_back(entry);
    fresh->jobs = 1;
    workers.push_back(fresh);
    if (fresh->Resume()) return entry;
    // Refused by the system: a thread that never started is its maker's to delete.
    workers.pop_back();
    delete fresh;
    if (chosen == nullptr) return nullptr;
  }
  chosen->incoming.push_back(entry);
  ++chosen->jobs;
  return entry;
}

void MediaScheduler::Remove(Entry& entry) { entry.removeAsked = true; }

bool MediaScheduler::IsFinished(const Entry& entry) { return entry.finished.load(); }

void MediaScheduler::NoteFinished() { finishedChanged.notify_all(); }

bool MediaScheduler::WaitFinished(Entry& entry, long timeoutMs) {
  std::unique_lock<std::mutex> lock(finishedMutex);
  if (timeoutMs < 0) {
    finishedChanged.wait(lock, [&] { return entry.finished.load(); });
    return true;
  }
  return finishedChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return entry.finished.load(); });
}

MediaScheduler::Load MediaScheduler::GetLoad() const {
  Load load;
  load.periodsSkipped = periodsSkipped.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex);
  load.threads = unsigned(workers.size());
  for (const Worker* w : workers) {
    load.jobs += w->jobs;
    load.busiest = std::max(load.busiest, double(w->busyPermille.load()) / 1000);
    load.lateShare = std::max(load.lateShare, double(w->latePermille.load()) / 1000);
    load.latest = std::max(load.latest, std::chrono::microseconds(w->latestUs.load()));
  }
  load.overloaded = load.busiest > settings.busyLimit;
  return load;
}

}  // namespace h323
