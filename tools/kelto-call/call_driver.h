// Runs kelto-call's calls: places them at the asked rate (or waits for the
// calls to answer), sends each call's digits and clears it when its time is
// up, prints progress in a load run, and tells at the end how they went.
#pragma once

#include <vector>

#include "call_endpoint.h"

namespace keltocall {

class CallDriver {
 public:
  CallDriver(CallEndPoint& endpoint, const Options& options, Events& events, CallBook& book);

  // Places the calls and returns when every one has ended.
  void PlaceCalls();
  // Answers calls until as many as asked have ended.
  void AnswerCalls();

  // After the run: saves the recordings (with their event lines), and tells
  // whether every call went as asked: connected, every digit sent, play and
  // record channels open, ended by either side; a call that was transferred
  // or forwarded elsewhere only had to end as that.
  bool Finish();
  // What each call measured, in order.
  std::vector<CallOutcome> Outcomes() const;

 private:
  // One thing the driver does for a call, outside the book's lock.
  struct Action {
    enum Kind { Place, Digit, Transfer, Clear } kind;
    std::shared_ptr<CallRecord> record;
    char digit = 0;
  };

  // The loop of both modes: placing decides whether calls are placed.
  void Run(bool placing);
  // With the book locked: the actions due now, and when the next one is due.
  std::vector<Action> DueActions(bool placing, Clock::time_point now, Clock::time_point& next);
  void Perform(const Action& action);
  void PrintProgress();
  // FILE for the one call of a run, FILE-N for call N when there were more
  // (several asked for, or a call followed elsewhere).
  std::string RecordingFile(const CallRecord& record, size_t calls) const;

  CallEndPoint& endpoint;
  const Options& options;
  Events& events;
  CallBook& book;
  Clock::time_point start;
  unsigned placed = 0;
  // The driver's own, with the book locked: the calls not yet ended (those
  // it placed, and those the endpoint added: answered, or placed to follow
  // another), and how many of the book's calls it has taken in.
  std::vector<std::shared_ptr<CallRecord>> live;
  size_t seen = 0;
};

}  // namespace keltocall
