// Threads with an overridable body, names and priorities.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

// A thread whose body is Main(). The thread starts when Resume() is called:
// a derived class calls it at the end of its constructor (start at
// construction) or later.
//
// An AutoDeleteThread deletes its object when Main returns; nobody else may
// then delete or wait for it. A NoAutoDeleteThread belongs to whoever made
// it; deleting it waits for Main to return first.
//
// The system may refuse a new thread (a thread or memory limit): Resume then
// returns false and Main never runs. Whoever started the thread decides what
// fails with it (a call, a channel); nothing ends the process.
//
// Priorities map onto the thread's nice value, relative to the process's
// nice value at start (Lowest +19, Low +5, Normal 0, High -5, Highest -10).
// Raising one needs the right to do so; without it the thread keeps running
// at the priority it has.
class PThread {
 public:
  enum AutoDeleteFlag { AutoDeleteThread, NoAutoDeleteThread };
  enum Priority { LowestPriority, LowPriority, NormalPriority, HighPriority, HighestPriority };

  // stackSize: bytes; anything below the platform's default thread stack gets
  // the default.
  PThread(size_t stackSize, AutoDeleteFlag deletion, Priority priority = NormalPriority,
          const std::string& name = "");
  virtual ~PThread();
  PThread(const PThread&) = delete;
  PThread& operator=(const PThread&) = delete;

  // Starts the thread; false when it could not be started. Then the thread
  // counts as terminated (waits return at once) and an auto-delete object is
  // not deleted: its maker still holds it and deletes it. A second call
  // returns what the first did.
  bool Resume();
  // Resume has started the thread (it may have ended since).
  bool HasStarted() const;

  bool IsTerminated() const;
  // Waits until Main has returned. On the thread itself it returns at once.
  void WaitForTermination() const;
  // As above, at most timeoutMs milliseconds; true when Main has returned.
  bool WaitForTermination(long timeoutMs) const;

  const std::string& GetThreadName() const { return name; }
  Priority GetPriority() const { return priority; }

  // Suspends the calling thread.
  static void Sleep(long milliseconds);
  // Sets the priority of the calling thread (for example the main thread).
  static void SetCurrentThreadPriority(Priority priority);

 protected:
  virtual void Main() = 0;

 private:
  static void* Run(void* self);
  bool IsCurrent() const;

  const size_t stackSize;
  const AutoDeleteFlag deletion;
  const Priority priority;
  const std::string name;

  mutable std::mutex stateMutex;
  mutable std::condition_variable stateChanged;
  bool resumed = false;
  bool started = false;
  bool terminated = false;
  bool joined = false;
  pthread_t handle{};
};

namespace platform {

// The threads started through PThread that are still running.
size_t RunningThreadCount();
// For tests: at most `count` threads started through PThread run at once
// (0: no limit); a Resume beyond it fails as a refusal of the system would.
void SetThreadLimitForTests(size_t count);

}  // namespace platform
