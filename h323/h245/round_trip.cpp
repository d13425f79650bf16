/*
 * Runs the H.245 round-trip delay procedure on a shared H245Session. Start sends a numbered
 * request and arms a timeout, and OnResponse matches the sequence number and records the elapsed
 * time. HandleTimeouts turns an unanswered request into a failure report and re-arms the optional
 * periodic probe. ConsiderTimers tells the caller when HandleTimeouts is next due.
 */
#include "h323/h245/round_trip.h"

#include "h323/asn/gen/h245.h"

namespace h323 {

namespace {

constexpr unsigned kSequenceRange = 256;

}  // namespace

bool RoundTripDelay::Start() {
  if (sent || session.endSessionSent) return false;
  // Numbers wrap within 0..255: the first request carries 1, and the one after 255 carries 0.
  sequence = (sequence + 1) % kSequenceRange;
  H245::RequestMessage r;
  r.set_roundTripDelayRequest().sequenceNumber = sequence;
  sent = session.Now();
  timer.Start(*sent, session.settings.roundTripTimeout);
  session.SendRequest(std::move(r));
  return true;
}

void RoundTripDelay::SetProbe(Milliseconds interval) {
  probeInterval = interval;
  if (interval.count() > 0) {
    probeTimer.Start(session.Now(), interval);
  } else {
    probeTimer.Stop();
  }
}

void RoundTripDelay::OnRequest(const H245::RoundTripDelayRequest& pdu) {
  H245::ResponseMessage r;
  r.set_roundTripDelayResponse().sequenceNumber = pdu.sequenceNumber;
  session.SendResponse(std::move(r));
}

void RoundTripDelay::OnResponse(const H245::RoundTripDelayResponse& pdu) {
  // A response arriving with nothing outstanding, or carrying an older sequence number, is
  // ignored.
  if (!sent || pdu.sequenceNumber != sequence) return;
  last = std::chrono::duration_cast<Milliseconds>(session.Now() - *sent);
  sent.reset();
  timer.Stop();
  session.owner.OnRoundTripDelay(*last);
}

void RoundTripDelay::HandleTimeouts(Clock::time_point now) {
  if (timer.IsDue(now)) {
    timer.Stop();
    sent.reset();
    // A timeout also cancels the probe, so no further requests go out until SetProbe is called
    // again.
    probeInterval = Milliseconds(0);
    probeTimer.Stop();
    session.ReportFailure(H245Negotiator::Failure::RoundTrip, "no answer to a round-trip delay request");
  }
  if (probeTimer.IsDue(now)) {
    probeTimer.Start(now, probeInterval);
    if (!sent) Start();
  }
}

void RoundTripDelay::StopTimers() {
  timer.Stop();
  probeTimer.Stop();
}

void RoundTripDelay::ConsiderTimers(std::optional<Clock::time_point>& next) const {
  timer.Consider(next);
  probeTimer.Consider(next);
}

}  // namespace h323
