// The clock of every media stream in the process: a few threads, at most one
// per processor, each running the paced work of the streams given to it.
//
// A thread wakes once a tick (10 ms) and runs one step of every stream whose
// time has come: a packet's frames to send, or a frame to hand out. A stream
// never gets two steps in one tick to make up for lost time: a thread that
// comes late (the machine is busy) skips the periods it missed, tells the
// stream, and goes on in real time. So a media load that the machine cannot
// carry costs the audio of the late periods, never a thread spinning to catch
// up; and the number of media threads stays that of the processors however
// many calls there are, so they cannot crowd out the threads that set calls
// up and clear them.
//
// Each thread measures how late it wakes and how much of each tick it spends
// working; IsOverloaded() says when the streams already running take nearly
// all of a thread's time (a new call would make every call worse).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace h323 {

class MediaScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // The work of one stream. Step and Skip run on the scheduler's thread of the
  // stream, one at a time; they must not wait for locks that a thread may hold
  // while it waits for a stream to leave (a call's lock), and return within a
  // fraction of the tick.
  class Job {
   public:
    virtual ~Job() = default;
    // One period's work. False: the job has ended and leaves the scheduler.
    virtual bool Step() = 0;
    // The thread came so late that `periods` whole periods went by unworked:
    // the job moves on as if they had passed (no step runs for them).
    virtual void Skip(unsigned periods) = 0;
    // The job has left (it ended, or Remove was asked): the last call the
    // scheduler makes on it, on its thread.
    virtual void Finish() = 0;
  };

  // A job in the scheduler, as its owner holds it.
  class Entry;

  struct Settings {
    unsigned threads = 0;  // at most this many threads; 0: one per processor the process may use
    std::chrono::microseconds tick{10000};
    // A job this late (or later) skips its missed periods.
    std::chrono::milliseconds maxLag{60};
    // Overload: in the last measuring window a thread worked more than this
    // share of the time. (Ticks that woke late while the thread had little
    // to do are the machine's doing, not the calls': they are measured, but
    // refusing calls would not help.)
    double busyLimit = 0.85;
    std::chrono::milliseconds window{1000};
  };

  // What the threads measured over their last whole window.
  struct Load {
    unsigned threads = 0;
    size_t jobs = 0;
    double busiest = 0;                   // the largest share of a window that one thread worked
    double lateShare = 0;                 // the largest share of a thread's ticks that woke maxLag late
    std::chrono::microseconds latest{0};  // the latest a thread woke for its tick
    uint64_t periodsSkipped = 0;          // since the scheduler began
    bool overloaded = false;
  };

  // The process's scheduler, made at the first use and never destroyed (its
  // threads end by themselves when they have no work).
  static MediaScheduler& Instance();

  explicit MediaScheduler(Settings settings);
  // Waits until every thread has ended; only for a scheduler with no jobs left
  // (tests make their own).
  ~MediaScheduler();
  MediaScheduler(const MediaScheduler&) = delete;
  MediaScheduler& operator=(const MediaScheduler&) = delete;

  // Adds a job whose steps come every `period`, the first at the next tick.
  // Null when no thread could take it (the system refused a thread and none
  // runs). The job must stay alive until Finish has returned.
  std::shared_ptr<Entry> Add(Job& job, std::chrono::microseconds period);
  // Asks the job to leave: its Finish runs on its thread within a tick.
  // Any thread, under any lock; never waits.
  static void Remove(Entry& entry);
  // Waits up to timeoutMs (negative: for good) for the job's Finish to have
  // returned. True when it has.
  bool WaitFinished(Entry& entry, long timeoutMs);
  static bool IsFinished(const Entry& entry);

  Load GetLoad() const;
  bool IsOverloaded() const { return GetLoad().overloaded; }

 private:
  class Worker;
  friend class Worker;
  struct Measure;

  void WorkerEnded(Worker* worker);
  void NoteFinished();
  void NoteSkipped(uint64_t periods) { periodsSkipped.fetch_add(periods, std::memory_order_relaxed); }

  const Settings settings;
  const unsigned maxThreads;
  mutable std::mutex mutex;  // workers, and each worker's new jobs and count
  std::condition_variable workersChanged;
  std::vector<Worker*> workers;  // running; each deletes itself when it ends
  std::mutex finishedMutex;
  std::condition_variable finishedChanged;
  std::atomic<uint64_t> periodsSkipped{0};
};

}  // namespace h323
