// Capability exchange: our TerminalCapabilitySet (sequence numbers mod 256)
// with its timer and release, and the peer's sets acked or rejected as they
// merge into its table.
#pragma once

#include <functional>

#include "h323/h245/capabilities.h"
#include "h323/h245/session.h"

namespace h323 {

class CapabilityExchange {
 public:
  using Clock = H245Session::Clock;

  // onOursAcked: the peer took our set. onTheirs: a set of the peer's was
  // taken into its table (and acked).
  CapabilityExchange(H245Session& session, std::function<void()> onOursAcked, std::function<void()> onTheirs);

  // Sends our set unless one is out or was taken; false when it does not.
  bool Start();
  // Sends our set again (the peer asked for it).
  void SendOurs();
  void OnSet(const H245::TerminalCapabilitySet& pdu);
  void OnAck(const H245::TerminalCapabilitySetAck& pdu);
  void OnReject(const H245::TerminalCapabilitySetReject& pdu);
  void HandleTimeout(Clock::time_point now);
  void StopTimer() { timer.Stop(); }
  void ConsiderTimer(std::optional<Clock::time_point>& next) const { timer.Consider(next); }

  bool IsComplete() const { return outgoing == Outgoing::Acknowledged && remoteReceived; }
  // The peer's table, once a set came (and with capabilities in it).
  bool HasRemoteCapabilities() const { return remoteReceived; }
  const H323Capabilities& GetRemoteCapabilities() const { return remote; }
  // The telephone-event payload type the peer announced, or -1; and ours.
  int GetRemoteTelephoneEventPayloadType() const;
  int GetLocalTelephoneEventPayloadType() const;

 private:
  enum class Outgoing { Idle, AwaitingResponse, Acknowledged };

  H245Session& session;
  std::function<void()> onOursAcked;
  std::function<void()> onTheirs;
  Outgoing outgoing = Outgoing::Idle;
  unsigned sequence = 0;  // of the last set we sent
  H245Timer timer;
  bool remoteReceived = false;
  H323Capabilities remote;
};

}  // namespace h323
