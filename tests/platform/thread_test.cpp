#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace {

// Runs a function as its Main; starts at construction.
class FunctionThread final : public PThread {
 public:
  FunctionThread(std::function<void()> body, AutoDeleteFlag deletion, Priority priority = NormalPriority,
                 const std::string& name = "")
      : PThread(1000, deletion, priority, name), body(std::move(body)) {
    started = Resume();  // last: the object is complete
  }
  bool started;

 protected:
  void Main() override { body(); }

 private:
  std::function<void()> body;
};

int CurrentNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))); }

TEST(PThreadTest, WaitForTerminationWithAndWithoutTimeout) {
  PSyncPoint release;
  FunctionThread thread([&] { release.Wait(); }, PThread::NoAutoDeleteThread);
  EXPECT_FALSE(thread.WaitForTermination(20));
  EXPECT_FALSE(thread.IsTerminated());
  release.Signal();
  EXPECT_TRUE(thread.WaitForTermination(5000));
  thread.WaitForTermination();
  EXPECT_TRUE(thread.IsTerminated());
}

// Signals when the thread object is deleted. The sync point is shared: the
// waiter may return and end before Signal has returned on the probe's thread.
class DeletionProbe final : public PThread {
 public:
  explicit DeletionProbe(std::shared_ptr<PSyncPoint> deleted)
      : PThread(0, AutoDeleteThread), deleted(std::move(deleted)) {
    Resume();
  }
  ~DeletionProbe() override { deleted->Signal(); }

 protected:
  void Main() override {}

 private:
  std::shared_ptr<PSyncPoint> deleted;
};

TEST(PThreadTest, AutoDeleteThreadDeletesItselfWhenMainReturns) {
  auto deleted = std::make_shared<PSyncPoint>();
  new DeletionProbe(deleted);
  EXPECT_TRUE(deleted->Wait(5000));
}

TEST(PThreadTest, NamePriorityAndStackAreApplied) {
  std::string seenName;
  int seenNice = 0;
  size_t seenStack = 0;
  FunctionThread thread(
      [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seenName = name;
        seenNice = CurrentNice();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seenStack);
        pthread_attr_destroy(&attr);
      },
      PThread::NoAutoDeleteThread, PThread::LowPriority, "ivrmenu thread");
  thread.WaitForTermination();
  EXPECT_EQ(seenName, "ivrmenu thread");
  EXPECT_EQ(thread.GetThreadName(), "ivrmenu thread");
  EXPECT_EQ(seenNice, std::min(getpriority(PRIO_PROCESS, getpid()) + 5, 19));
  // A tiny requested stack gets at least the default: Lua runs on such threads.
  EXPECT_GE(seenStack, size_t{1} << 20);
}

TEST(PThreadTest, RaisingPriorityWithoutTheRightKeepsRunning) {
  // Whether or not the process may raise it, the call returns and the thread goes on.
  std::atomic<bool> ran{false};
  FunctionThread thread([&] { ran = true; }, PThread::NoAutoDeleteThread, PThread::HighestPriority);
  thread.WaitForTermination();
  EXPECT_TRUE(ran);
}

TEST(PThreadTest, WaitOnItselfReturns) {
  PThread* self = nullptr;
  PSyncPoint started;
  bool timedResult = true;
  FunctionThread thread(
      [&] {
        started.Wait();
        self->WaitForTermination();
        timedResult = self->WaitForTermination(10);
      },
      PThread::NoAutoDeleteThread);
  self = &thread;
  started.Signal();
  thread.WaitForTermination();
  EXPECT_FALSE(timedResult);
}

// A thread the system refuses fails its Resume; nothing else happens to the
// process, and a thread that never ran counts as ended.
TEST(PThreadTest, AThreadBeyondTheLimitIsRefusedAndCountsAsEnded) {
  PSyncPoint release;
  const size_t before = platform::RunningThreadCount();
  platform::SetThreadLimitForTests(before + 1);
  std::atomic<bool> ranRefused{false};
  {
    FunctionThread first([&] { release.Wait(); }, PThread::NoAutoDeleteThread);
    FunctionThread refused([&] { ranRefused = true; }, PThread::NoAutoDeleteThread);
    EXPECT_TRUE(first.started);
    EXPECT_FALSE(refused.started);
    EXPECT_FALSE(refused.HasStarted());
    EXPECT_TRUE(refused.IsTerminated());
    EXPECT_TRUE(refused.WaitForTermination(0));
    EXPECT_FALSE(refused.Resume()) << "a second try says the same";
    // An auto-delete thread that could not start is its maker's to delete.
    auto* orphan = new FunctionThread([&] { ranRefused = true; }, PThread::AutoDeleteThread);
    EXPECT_FALSE(orphan->started);
    delete orphan;
    release.Signal();
    first.WaitForTermination();
  }
  // Once a thread has ended there is room again.
  FunctionThread after([] {}, PThread::NoAutoDeleteThread);
  EXPECT_TRUE(after.started);
  after.WaitForTermination();
  platform::SetThreadLimitForTests(0);
  EXPECT_FALSE(ranRefused);
  EXPECT_EQ(platform::RunningThreadCount(), before);
}

// The same with the system's own refusal: in a child process whose address
// space is capped, threads start until the next stack does not fit; the
// refused Resume returns and the child goes on to exit normally.
TEST(PThreadTest, TheSystemRefusingAThreadDoesNotEndTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers reserve terabytes of address space for their shadow memory:
  // an address-space limit fails their own mappings before any thread's.
  GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer";
#endif
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // Room for a few 8 MiB stacks above what the process maps now.
    size_t mapped = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      unsigned long pages = 0;
      if (std::fscanf(f, "%lu", &pages) == 1) mapped = pages * size_t(sysconf(_SC_PAGESIZE));
      std::fclose(f);
    }
    limit.rlim_cur = mapped + (64u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::vector<std::unique_ptr<FunctionThread>> threads;
    bool refused = false;
    for (int i = 0; i < 1000 && !refused; ++i) {
      threads.push_back(std::make_unique<FunctionThread>(
          [&] {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return released; });
          },
          PThread::NoAutoDeleteThread));
      refused = !threads.back()->started;
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    for (auto& t : threads) t->WaitForTermination();
    threads.clear();
    _exit(refused ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
