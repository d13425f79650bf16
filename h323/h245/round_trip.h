// Round-trip delay: our requests with their timer, the answers to the
// peer's, and an optional probe every interval whose unanswered request is
// reported as a failure.
#pragma once

#include <optional>

#include "h323/h245/session.h"

namespace h323 {

class RoundTripDelay {
 public:
  using Clock = H245Session::Clock;
  using Milliseconds = std::chrono::milliseconds;

  explicit RoundTripDelay(H245Session& session) : session(session) {}

  // Sends a request unless one is out; false when it does not.
  bool Start();
  void SetProbe(Milliseconds interval);
  void OnRequest(const H245::RoundTripDelayRequest& pdu);
  void OnResponse(const H245::RoundTripDelayResponse& pdu);
  void HandleTimeouts(Clock::time_point now);
  void StopTimers();
  void ConsiderTimers(std::optional<Clock::time_point>& next) const;
  std::optional<Milliseconds> GetLast() const { return last; }

 private:
  H245Session& session;
  unsigned sequence = 0;
  std::optional<Clock::time_point> sent;
  H245Timer timer;
  Milliseconds probeInterval{0};
  H245Timer probeTimer;
  std::optional<Milliseconds> last;
};

}  // namespace h323
