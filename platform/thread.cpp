#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// The process's nice value when it started; priorities are relative to it.
const int baseNice = [] {
  errno = 0;
  int value = getpriority(PRIO_PROCESS, 0);
  return errno == 0 ? value : 0;
}();

int NiceFor(PThread::Priority priority) {
  int offset = 0;
  switch (priority) {
    case PThread::LowestPriority: offset = 19; break;
    case PThread::LowPriority: offset = 5; break;
    case PThread::NormalPriority: offset = 0; break;
    case PThread::HighPriority: offset = -5; break;
    case PThread::HighestPriority: offset = -10; break;
  }
  return std::clamp(baseNice + offset, -20, 19);
}

std::atomic<size_t> runningThreads{0};
std::atomic<size_t> threadLimit{0};

}  // namespace

size_t platform::RunningThreadCount() { return runningThreads.load(); }

void platform::SetThreadLimitForTests(size_t count) { threadLimit = count; }

PThread::PThread(size_t stack, AutoDeleteFlag del, Priority prio, const std::string& threadName)
    : stackSize(stack), deletion(del), priority(prio), name(threadName) {}

PThread::~PThread() {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (!started || deletion == AutoDeleteThread || joined || IsCurrent()) return;
  joined = true;
  lock.unlock();
  pthread_join(handle, nullptr);
}

bool PThread::Resume() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (resumed) return started;
  resumed = true;

  // A thread counts from here, so that the test limit holds however many
  // threads start at once.
  const size_t limit = threadLimit.load();
  if (runningThreads.fetch_add(1) >= limit && limit != 0) {
    runningThreads.fetch_sub(1);
    terminated = true;
    return false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t defaultStackSize = 0;  // a new attribute holds the platform's default
  pthread_attr_getstacksize(&attr, &defaultStackSize);
  if (stackSize > defaultStackSize) pthread_attr_setstacksize(&attr, stackSize);
  if (deletion == AutoDeleteThread) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&handle, &attr, &PThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    runningThreads.fetch_sub(1);
    terminated = true;
    return false;
  }
  started = true;
  return true;
}

bool PThread::HasStarted() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return started;
}

void* PThread::Run(void* arg) {
  auto* self = static_cast<PThread*>(arg);
  if (!self->name.empty()) {
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), self->name.substr(0, 15).c_str());
  }
  SetCurrentThreadPriority(self->priority);

  self->Main();
  // Uncounted before anyone can see the thread as ended: whoever waited for
  // it finds the room it left.
  runningThreads.fetch_sub(1);

  if (self->deletion == AutoDeleteThread) {
    delete self;
  } else {
    std::lock_guard<std::mutex> lock(self->stateMutex);
    self->terminated = true;
    self->stateChanged.notify_all();
  }
  return nullptr;
}

bool PThread::IsCurrent() const { return started && pthread_equal(handle, pthread_self()); }

bool PThread::IsTerminated() const {
  std::lock_guard<std::mutex> lock(stateMutex);
  return terminated;
}

void PThread::WaitForTermination() const {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (IsCurrent()) return;
  stateChanged.wait(lock, [this] { return terminated; });
}

bool PThread::WaitForTermination(long timeoutMs) const {
  std::unique_lock<std::mutex> lock(stateMutex);
  if (IsCurrent()) return false;
  return stateChanged.wait_for(lock, std::chrono::milliseconds(std::max(0L, timeoutMs)),
                               [this] { return terminated; });
}

void PThread::Sleep(long milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void PThread::SetCurrentThreadPriority(Priority priority) {
  // On Linux the nice value belongs to each thread; the thread id selects it.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  setpriority(PRIO_PROCESS, tid, NiceFor(priority));  // not permitted: keep the current one
}
