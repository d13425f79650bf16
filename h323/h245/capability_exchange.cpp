/*
 * Runs the H.245 terminal capability exchange in both directions. Our set goes out through the
 * session with a new sequence number and a running timer, and the peer's ack, reject or silence
 * decides what happens to it. The peer's sets are merged into a separate table and answered with
 * an ack or a reject that echoes their sequence number. The two constructor callbacks report each
 * side's success, and IsComplete needs both.
 */
#include "h323/h245/capability_exchange.h"

#include "h323/asn/gen/h245.h"

namespace h323 {

namespace {

// Sequence numbers wrap modulo this, so the set after number 255 carries 0.
constexpr unsigned kSequenceRange = 256;

}  // namespace

CapabilityExchange::CapabilityExchange(H245Session& s, std::function<void()> oursAcked, std::function<void()> theirs)
    : session(s), onOursAcked(std::move(oursAcked)), onTheirs(std::move(theirs)) {}

bool CapabilityExchange::Start() {
  // Sends only from Idle: a set still awaiting a response, or one already acknowledged, is not
  // sent again here, and nothing goes out once our endSession was sent.
  if (outgoing != Outgoing::Idle || session.endSessionSent) return false;
  SendOurs();
  return true;
}

void CapabilityExchange::SendOurs() {
  // The number is incremented before the set is built, so the first set carries 1. Responses are
  // matched against it, so an ack for an older set is ignored.
  sequence = (sequence + 1) % kSequenceRange;
  H245::RequestMessage r;
  r.set_terminalCapabilitySet(session.localCapabilities.BuildTerminalCapabilitySet(sequence));
  outgoing = Outgoing::AwaitingResponse;
  timer.Start(session.Now(), session.settings.capabilityExchangeTimeout);
  session.SendRequest(std::move(r));
}

void CapabilityExchange::OnAck(const H245::TerminalCapabilitySetAck& pdu) {
  // A response to a set we no longer wait for, or one with another sequence number, is dropped.
  if (outgoing != Outgoing::AwaitingResponse || pdu.sequenceNumber != sequence) return;
  outgoing = Outgoing::Acknowledged;
  timer.Stop();
  onOursAcked();
}

void CapabilityExchange::OnReject(const H245::TerminalCapabilitySetReject& pdu) {
  if (outgoing != Outgoing::AwaitingResponse || pdu.sequenceNumber != sequence) return;
  // Back to Idle, so Start may send a set again.
  outgoing = Outgoing::Idle;
  timer.Stop();
  session.ReportFailure(H245Negotiator::Failure::CapabilityExchange, "the peer rejected our capabilities");
}

void CapabilityExchange::OnSet(const H245::TerminalCapabilitySet& pdu) {
  std::string error;
  // When the merge fails, the reject carries the peer's sequence number, the error text stays
  // local, and remoteReceived and onTheirs are left untouched.
  if (!remote.MergePDU(pdu, error)) {
    H245::ResponseMessage r;
    H245::TerminalCapabilitySetReject& reject = r.set_terminalCapabilitySetReject();
    reject.sequenceNumber = pdu.sequenceNumber;
    reject.cause.set_undefinedTableEntryUsed();
    session.SendResponse(std::move(r));
    return;
  }
  remoteReceived = true;
  H245::ResponseMessage r;
  r.set_terminalCapabilitySetAck().sequenceNumber = pdu.sequenceNumber;
  session.SendResponse(std::move(r));
  onTheirs();
}

void CapabilityExchange::HandleTimeout(Clock::time_point now) {
  // The timer can be due for any exchange; this acts only when this exchange's timer is due.
  if (!timer.IsDue(now)) return;
  timer.Stop();
  outgoing = Outgoing::Idle;
  H245::IndicationMessage i;
  // The release withdraws our pending set before the failure is reported.
  i.set_terminalCapabilitySetRelease();
  session.SendIndication(std::move(i));
  session.ReportFailure(H245Negotiator::Failure::CapabilityExchange, "no answer to our capabilities");
}

int CapabilityExchange::GetRemoteTelephoneEventPayloadType() const {
  // Looks up a temporary RFC 2833 user-input capability; matching is by format, so the payload
  // type comes from the table entry that was found.
  const H323Capability* c =
      remote.FindReceiveCapability(H323_UserInputCapability(H323_UserInputCapability::SignalToneRFC2833));
  return c ? c->GetPayloadType() : -1;
}

int CapabilityExchange::GetLocalTelephoneEventPayloadType() const {
  const H323Capability* c = session.localCapabilities.FindCapability(
      H323_UserInputCapability(H323_UserInputCapability::SignalToneRFC2833));
  return c ? c->GetPayloadType() : -1;
}

}  // namespace h323
