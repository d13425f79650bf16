#include "platform/thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace {

// Runs a function as its Main; starts at construction.
class FunctionThread final : public PThread {
 public:
  FunctionThread(std::function<void()> body, AutoDeleteFlag deletion, Priority priority = NormalPriority,
                 const std::string& name = "")
      : PThread(1000, deletion, priority, name), body(std::move(body)) {
    Resume();  // last: the object is complete
  }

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

}  // namespace
