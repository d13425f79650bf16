// kelto-call's endpoint: one record per call placed or answered, kept up to
// date by the stack's hooks, and the call's event lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h323/endpoint.h"
#include "audio.h"
#include "events.h"
#include "options.h"
#include "summary.h"

namespace h323 {
class RecordingChannel;
}

namespace keltocall {

using Clock = std::chrono::steady_clock;

// One call as the hooks and the driver see it. Every field but number is
// guarded by the book's mutex.
struct CallRecord {
  std::atomic<unsigned> number{0};  // 1, 2, ... in the order placed or answered
  std::string token;
  Clock::time_point placedAt;
  std::optional<Clock::time_point> setupAt;      // our SETUP went, or the peer's arrived
  std::optional<Clock::time_point> connectedAt;  // the CONNECT came, or ours went
  bool connected = false;
  bool released = false;
  H323Connection::CallEndReason reason = H323Connection::NumCallEndReasons;
  bool notPlaced = false;  // the stack could not start it
  bool originating = false;  // placed by us (by the driver, or following another): cleared when its time is up
  bool followed = false;     // placed to follow another call's transfer or forward
  bool movedOn = false;      // transferred or forwarded elsewhere: released for that
  bool transferRequested = false;  // --transfer-to asked for
  bool txOpened = false;
  bool rxOpened = false;
  bool playFailed = false;
  std::shared_ptr<h323::RecordingChannel> recording;
  ReceiveFigures received;
  SendFigures sent;

  // The driver's progress through the call.
  size_t digitsSent = 0;
  bool digitsAbandoned = false;
  Clock::time_point lastDigitAt;
  Clock::time_point digitsDoneAt;  // the last digit has gone out whole
  bool clearRequested = false;

  bool DigitsDone(const Options& options) const { return digitsSent == options.dtmf.size(); }
  bool EndedNormally() const {
    return reason == H323Connection::EndedByLocalUser || reason == H323Connection::EndedByRemoteUser ||
           (movedOn && reason == H323Connection::EndedByCallForwarded);
  }
};

// Every call placed or answered, in order, and a signal for each change.
class CallBook {
 public:
  template <class Change>
  void Update(Change change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<CallRecord>> calls;  // under mutex
  unsigned answered = 0;                           // incoming calls taken in, under mutex
};

class CallEndPoint : public H323EndPoint {
 public:
  // play: what every call plays (silence when no file was named).
  CallEndPoint(const Options& options, Events& events, CallBook& book, SharedSamples play);
  ~CallEndPoint() override;

  // Registers with the gatekeeper of the options (after the listener has
  // started, whose address the registration names); prints
  // "registered gk=... endpoint=..." or "registration-failed reason=...".
  bool Register();

  // Places a call for the record (already in the book); false when the
  // stack cannot start it.
  bool Place(const std::shared_ptr<CallRecord>& record);

  // The call's event line: always for a single call, with its number and
  // only when verbose in a load run.
  void CallEvent(const CallRecord& record, const std::string& text);

  H323Connection* CreateConnection(unsigned reference) override;
  H323Connection* CreateConnection(unsigned reference, void* userData) override;
  H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& connection, const std::string& caller,
                                                  const H323SignalPDU& setup, H323SignalPDU& connect) override;
  void OnConnectionEstablished(H323Connection& connection, const std::string& token) override;
  void OnConnectionCleared(H323Connection& connection, const std::string& token) override;
  void OnGatekeeperRegistration(bool registered, const std::string& reason) override;
  // Following a transfer or a forward of a call: a record of its own for the
  // new call, and the events of both.
  bool OnFollowCall(H323Connection& from, h323::FollowKind kind, const std::string& destination) override;
  H323Connection* CreateFollowingConnection(unsigned reference, H323Connection& from, h323::FollowKind kind) override;
  void OnCallTransferEnded(H323Connection& connection, bool transferred, const std::string& reason) override;
  // The stack's log lines, as "log ..." events.
  void OnStackLog(const std::string& line) override;

  const Options& options;
  Events& events;
  CallBook& book;
  const SharedSamples play;
};

}  // namespace keltocall
