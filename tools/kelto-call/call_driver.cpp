/*
 * Drives a run from one thread. Under the book's lock, DueActions takes in new records and works
 * out which calls to place, which digits, transfers and clears are due, and the earliest later
 * deadline. Run then performs those actions with the lock released. It sleeps on the book's
 * condition variable until that deadline or until the book changes. The endpoint's hooks add and
 * update records in the same book, and Finish and Outcomes read it once the run is over.
 */
#include "call_driver.h"

#include <algorithm>

#include "h323/media/raw_channels.h"

namespace keltocall {

namespace {

// An RFC 2833 digit lasts this long and ends with three end packets; the
// call is never cleared before they are out.
constexpr auto kDigit = std::chrono::milliseconds(100);
// A call that sent a digit is not cleared until this long after it, giving the end packets time to
// leave.
constexpr auto kDigitOut = kDigit + std::chrono::milliseconds(100);
// A placed call that is not answered within this time is given up.
constexpr auto kAnswerLimit = std::chrono::seconds(60);
// In a load run, a progress line is printed about once a second.
constexpr auto kProgressInterval = std::chrono::seconds(1);

}  // namespace

CallDriver::CallDriver(CallEndPoint& ep, const Options& o, Events& e, CallBook& b)
    : endpoint(ep), options(o), events(e), book(b) {}

void CallDriver::PlaceCalls() { Run(true); }

void CallDriver::AnswerCalls() { Run(false); }

void CallDriver::Run(bool placing) {
  // The placing schedule counts from this start time.
  start = Clock::now();
  auto nextProgress = start + kProgressInterval;
  for (;;) {
    std::vector<Action> actions;
    {
      std::unique_lock<std::mutex> lock(book.mutex);
      for (;;) {
        const auto now = Clock::now();
        // An hour caps the wait when nothing at all is due.
        auto next = now + std::chrono::hours(1);
        actions = DueActions(placing, now, next);
        if (!actions.empty()) break;
        // The run is over once the wanted count is reached (calls placed when placing, calls
        // answered when answering) and no call is still live.
        if ((placing ? placed : book.answered) >= options.calls && live.empty()) return;
        if (options.LoadMode()) {
          // Leaves with no actions, so the progress line is printed on time.
          if (now >= nextProgress) break;
          next = std::min(next, nextProgress);
        }
        book.changed.wait_until(lock, next);
      }
    }
    // Perform calls book.Update and the endpoint, whose hooks lock the book, so the lock is
    // released before any action runs.
    for (const Action& action : actions) Perform(action);
    if (options.LoadMode() && Clock::now() >= nextProgress) {
      // The while skips intervals that were missed, so a slow pass prints one line rather than a
      // burst.
      PrintProgress();
      while (nextProgress <= Clock::now()) nextProgress += kProgressInterval;
    }
  }
}

std::vector<CallDriver::Action> CallDriver::DueActions(bool placing, Clock::time_point now, Clock::time_point& next) {
  std::vector<Action> actions;
  // Only the calls in progress are looked at: a long run keeps thousands
  // that have ended, and the hooks wait for this lock.
  for (size_t i = seen; i < book.calls.size(); ++i) live.push_back(book.calls[i]);
  seen = book.calls.size();
  // Released calls leave the live list for good.
  std::erase_if(live, [](const std::shared_ptr<CallRecord>& r) { return r->released; });
  if (placing) {
    // Call N (counting from 0) is due N / rate seconds after start; at rate 10, call 25 is due 2.5
    // s in. A concurrent limit of 0 means no limit.
    while (placed < options.calls && (options.concurrent == 0 || live.size() < options.concurrent)) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(placed / options.rate));
      if (due > now) {
        next = std::min(next, due);
        break;
      }
      auto record = std::make_shared<CallRecord>();
      // Calls are numbered from 1 in the order they join the book.
      record->number = unsigned(book.calls.size() + 1);
      ++placed;
      record->placedAt = now;
      book.calls.push_back(record);
      live.push_back(record);
      // Keeps the record from being taken in a second time on the next pass, since it is already
      // live.
      seen = book.calls.size();
      actions.push_back({Action::Place, record});
    }
  }
  for (const auto& record : live) {
    CallRecord& r = *record;
    // An empty token means Perform has not placed the call yet.
    if (r.released || r.token.empty()) continue;  // ended, or not placed yet
    if (!r.connected) {
      // Only originating calls are cleared by the driver; an answering side waits for the far end.
      // An unanswered placed call is cleared after kAnswerLimit, and only once.
      if (!r.originating || r.clearRequested) continue;
      const auto due = r.placedAt + kAnswerLimit;
      if (due <= now) {
        r.clearRequested = true;
        actions.push_back({Action::Clear, record});
      } else {
        next = std::min(next, due);
      }
      continue;
    }
    // Digits go one per pass, dtmfDelayMs after connecting for the first and after the previous
    // digit for each later one. With a delay of 500 and digits "12", they are due 0.5 s and about
    // 1 s after connecting. The continue holds back the transfer and clear until the digits are
    // done.
    if (!r.digitsAbandoned && !r.DigitsDone(options)) {
      const auto due = (r.digitsSent == 0 ? *r.connectedAt : r.lastDigitAt) + std::chrono::milliseconds(options.dtmfDelayMs);
      if (due <= now) {
        // digitsSent is raised only by Perform, which runs before the next pass, so the same digit
        // is not offered twice.
        actions.push_back({Action::Digit, record, options.dtmf[r.digitsSent]});
      } else {
        next = std::min(next, due);
      }
      continue;
    }
    // A transfer is asked for once, transferAfter seconds after connecting, and never from a call
    // that itself followed another. There is no continue, so the clear is still considered.
    if (!options.transferTo.empty() && !r.followed && !r.transferRequested) {
      const auto due = *r.connectedAt + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.transferAfter));
      if (due <= now) {
        r.transferRequested = true;
        actions.push_back({Action::Transfer, record});
      } else {
        next = std::min(next, due);
      }
    }
    if (!r.originating || r.clearRequested) continue;
    // Clears at connection plus duration (a negative duration counts as 0), but not before the
    // last digit's end packets are out. With a duration of 5 s and a last digit sent at 5.05 s,
    // the clear is due at 5.25 s.
    const auto due = std::max(*r.connectedAt + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(std::max(options.duration, 0.0))),
                              r.digitsDoneAt);
    if (due <= now) {
      r.clearRequested = true;
      actions.push_back({Action::Clear, record});
    } else {
      next = std::min(next, due);
    }
  }
  return actions;
}

void CallDriver::Perform(const Action& action) {
  // The record is shared with the hooks, so every field is read and written through book.Update.
  CallRecord& r = *action.record;
  switch (action.kind) {
    case Action::Place:
      endpoint.Place(action.record);
      break;
    case Action::Digit: {
      std::string token;
      book.Update([&] { token = r.token; });
      // The connection comes back locked and must be unlocked. Null means the call has gone, and
      // the remaining digits are then dropped so DueActions stops offering them.
      H323Connection* c = endpoint.FindConnectionWithLock(token);
      if (c == nullptr) {
        book.Update([&] { r.digitsAbandoned = true; });
        break;
      }
      c->SetSendUserInputMode(options.dtmfMode);
      c->SendUserInputTone(action.digit, unsigned(kDigit.count()));
      c->Unlock();
      const auto now = Clock::now();
      book.Update([&] {
        r.digitsSent++;
        r.lastDigitAt = now;
        // Clearing must wait for the end packets of the digit just sent.
        r.digitsDoneAt = now + kDigitOut;
      });
      endpoint.CallEvent(r, std::string("dtmf-sent digit=") + action.digit);
      break;
    }
    case Action::Transfer: {
      std::string token;
      book.Update([&] { token = r.token; });
      H323Connection* c = endpoint.FindConnectionWithLock(token);
      // A call that has gone is not transferred; transferRequested is already set, so the transfer
      // is not tried again.
      if (c == nullptr) break;
      endpoint.CallEvent(r, "transferring to=" + options.transferTo);
      c->TransferCall(options.transferTo);
      c->Unlock();
      break;
    }
    case Action::Clear: {
      std::string token;
      book.Update([&] { token = r.token; });
      // The clear goes by token; the release hook later marks the record released.
      endpoint.ClearCall(token, H323Connection::EndedByLocalUser);
      break;
    }
  }
}

// Counts over every call in the book, ended ones included. "failed" counts calls released without
// connecting, which includes those never placed.
void CallDriver::PrintProgress() {
  unsigned established = 0, active = 0, ended = 0, failed = 0;
  size_t calls = 0;
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    calls = book.calls.size();
    for (const auto& r : book.calls) {
      established += r->connected ? 1 : 0;
      active += r->connected && !r->released ? 1 : 0;
      ended += r->released ? 1 : 0;
      failed += r->released && !r->connected ? 1 : 0;
    }
  }
  events.Print("progress calls=" + std::to_string(calls) + " established=" + std::to_string(established) +
               " active=" + std::to_string(active) + " ended=" + std::to_string(ended) +
               " failed=" + std::to_string(failed));
}

// With record "out/a.wav", call 3 gets "out/a-3.wav". With "out.d/rec" the only dot comes before
// the slash, so call 3 gets "out.d/rec-3".
std::string CallDriver::RecordingFile(const CallRecord& record, size_t calls) const {
  if (options.calls == 1 && calls == 1) return options.record;
  const std::string number = "-" + std::to_string(record.number.load());
  const size_t dot = options.record.rfind('.');
  const size_t slash = options.record.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return options.record + number;
  return options.record.substr(0, dot) + number + options.record.substr(dot);
}

bool CallDriver::Finish() {
  // Clears whatever is still up, so that by the time this returns every call's hooks have run and
  // the records can be read without racing them.
  endpoint.ClearAllCalls(H323Connection::EndedByLocalUser, true);
  std::vector<std::shared_ptr<CallRecord>> calls;
  {
    std::lock_guard<std::mutex> lock(book.mutex);
    calls = book.calls;
  }
  // A run with no calls at all is a failure.
  bool ok = !calls.empty();
  for (const auto& record : calls) {
    const CallRecord& r = *record;  // every hook has run: the calls are gone
    bool recordOk = true;
    // A call that went elsewhere before its media opened has nothing to save.
    if (!options.record.empty() && (r.recording || !r.movedOn)) {
      const std::string file = RecordingFile(r, calls.size());
      // If a recording was asked for but the call never opened a receive channel, nothing is
      // recorded and the call fails.
      recordOk = r.recording && r.recording->SaveWav(file);
      endpoint.CallEvent(r, recordOk ? "recorded file=" + file + " samples=" + std::to_string(r.recording->GetSampleCount())
                                     : "error nothing recorded into " + file);
    }
    // If a play file is named, the transmit channel must have opened; a play failure always counts
    // against the call.
    const bool mediaOk = (options.play.empty() || r.txOpened) && !r.playFailed;
    if (r.movedOn) {
      ok = ok && r.EndedNormally();  // went on elsewhere (answered or not); the call it became counts for the rest
    } else {
      ok = ok && r.connected && r.EndedNormally() && r.DigitsDone(options) && recordOk && mediaOk;
    }
  }
  return ok;
}

std::vector<CallOutcome> CallDriver::Outcomes() const {
  std::lock_guard<std::mutex> lock(book.mutex);
  std::vector<CallOutcome> outcomes;
  for (const auto& record : book.calls) {
    const CallRecord& r = *record;
    CallOutcome o;
    o.established = r.connected;
    // A call that could not be placed never got an end reason from the stack, so it is reported as
    // "NotPlaced".
    o.endReason = r.notPlaced ? "NotPlaced" : H323Connection::CallEndReasonName(r.reason);
    o.endedAbnormally = r.connected && !r.EndedNormally();
    // The setup time runs from sending the Setup (or, for an incoming call, from creating its
    // connection) to being connected, so it is known only when both times are set.
    if (r.setupAt && r.connectedAt)
      o.setupMs = std::chrono::duration<double, std::milli>(*r.connectedAt - *r.setupAt).count();
    o.received = r.received;
    o.sent = r.sent;
    outcomes.push_back(o);
  }
  return outcomes;
}

}  // namespace keltocall
