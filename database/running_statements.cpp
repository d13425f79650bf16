#include "database/running_statements.h"

#include <condition_variable>
#include <mutex>

namespace db {

namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  long count = 0;
};

// Never destroyed: a statement may still end on another thread while the
// process's static objects go.
Running& State() {
  static Running* const running = new Running;
  return *running;
}

}  // namespace

RunningStatement::RunningStatement() {
  Running& running = State();
  std::lock_guard<std::mutex> lock(running.mutex);
  ++running.count;
}

RunningStatement::~RunningStatement() {
  Running& running = State();
  std::lock_guard<std::mutex> lock(running.mutex);
  if (--running.count == 0) running.ended.notify_all();
}

bool WaitForRunningStatements(std::chrono::milliseconds limit) {
  Running& running = State();
  std::unique_lock<std::mutex> lock(running.mutex);
  return running.ended.wait_for(lock, limit, [&running] { return running.count == 0; });
}

}  // namespace db
