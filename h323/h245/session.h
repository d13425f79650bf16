// What the H.245 procedures of one call share: the owner they report to, the
// settings, our capabilities, the way out for messages, the end of the
// session, and the timer they each keep.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "h323/asn/gen/h245.h"
#include "h323/h245/negotiator.h"

namespace h323 {

// A procedure's timer: due at a point in time, or stopped.
struct H245Timer {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> due;
  void Start(Clock::time_point now, std::chrono::milliseconds after) { due = now + after; }
  void Stop() { due.reset(); }
  bool IsDue(Clock::time_point now) const { return due && *due <= now; }
  // Brings `next` forward to this timer when it is due earlier.
  void Consider(std::optional<Clock::time_point>& next) const {
    if (due && (!next || *due < *next)) next = due;
  }
};

class H245Session {
 public:
  using Clock = std::chrono::steady_clock;
  using Failure = H245Negotiator::Failure;

  H245Session(H245Negotiator::Owner& owner, const H323Capabilities& localCapabilities,
              const H245Negotiator::Settings& settings)
      : owner(owner), localCapabilities(localCapabilities), settings(settings) {}

  H245Negotiator::Owner& owner;
  const H323Capabilities& localCapabilities;
  const H245Negotiator::Settings& settings;

  // The end of the session: once we sent it nothing else goes out; once the
  // peer sent it no channel opens.
  bool endSessionSent = false;
  bool endSessionReceived = false;

  void SendRequest(H245::RequestMessage request);
  void SendResponse(H245::ResponseMessage response);
  void SendCommand(H245::CommandMessage command);
  void SendIndication(H245::IndicationMessage indication);
  void ReportFailure(Failure failure, const std::string& detail) { owner.OnNegotiationFailed(failure, detail); }
  Clock::time_point Now() const { return Clock::now(); }

 private:
  void Send(const H245::MultimediaSystemControlMessage& message);
};

}  // namespace h323
