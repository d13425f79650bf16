/*
 * Starts self-deleting threads that each run one function, and tells the endpoint when each starts
 * and ends so it can count the live ones.
 */
#include "h323/signalling/stack_thread.h"

#include "h323/endpoint.h"

namespace h323 {

StackThread::StackThread(H323EndPoint& ep, const std::string& name, std::function<void()> fn)
    : PThread(0, AutoDeleteThread, NormalPriority, name), endpoint(ep), body(std::move(fn)) {}

void StackThread::Start(H323EndPoint& endpoint, const std::string& name, std::function<void()> body) {
  // The thread is counted before it exists, so the count never misses one that is about to run.
  endpoint.ThreadStarted();
  auto* thread = new StackThread(endpoint, name, std::move(body));
  thread->Resume();
}

void StackThread::Main() {
  body();
  // The function and its captures are destroyed before the endpoint hears that the thread has
  // ended.
  body = nullptr;
  endpoint.ThreadEnded();
}

}  // namespace h323
