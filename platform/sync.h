// Mutexes and sync points.
#pragma once

#include <condition_variable>
#include <mutex>

// A mutex that its owner may take again; it is free once every Wait has its Signal.
class PMutex {
 public:
  PMutex() = default;
  PMutex(const PMutex&) = delete;
  PMutex& operator=(const PMutex&) = delete;

  void Wait() { mutex.lock(); }
  bool Try() { return mutex.try_lock(); }
  void Signal() { mutex.unlock(); }

  // So that std::lock_guard and std::unique_lock work on it too.
  void lock() { mutex.lock(); }
  bool try_lock() { return mutex.try_lock(); }
  void unlock() { mutex.unlock(); }

 private:
  std::recursive_mutex mutex;
};

// Holds a mutex for the life of a block.
class PWaitAndSignal {
 public:
  explicit PWaitAndSignal(PMutex& m) : mutex(m) { mutex.Wait(); }
  ~PWaitAndSignal() { mutex.Signal(); }
  PWaitAndSignal(const PWaitAndSignal&) = delete;
  PWaitAndSignal& operator=(const PWaitAndSignal&) = delete;

 private:
  PMutex& mutex;
};

// An auto-reset event. Signal wakes one waiter; a signal that finds no waiter
// stays set and lets the next Wait through at once. Each wait that returns
// true consumes the signal.
class PSyncPoint {
 public:
  PSyncPoint() = default;
  PSyncPoint(const PSyncPoint&) = delete;
  PSyncPoint& operator=(const PSyncPoint&) = delete;

  void Wait();
  // Waits at most timeoutMs milliseconds; true when signalled.
  bool Wait(long timeoutMs);
  void Signal();

 private:
  std::mutex mutex;
  std::condition_variable condition;
  bool signalled = false;
};
