/*
 * Connects one H323Connection to its H245Negotiator in both directions. As the negotiator's Owner,
 * it passes each hook on to the connection, its endpoint or the H245Sender: sending PDUs, RTP
 * ports and sessions, channel and user-input events, and the end of the session. As the
 * connection's side, it turns signalling events into negotiator calls: fast-start proposals and
 * answers, the H.245 channel coming up, incoming messages, timers and the call ending.
 * OnNegotiationFailed decides which procedure failures clear the call.
 */
#include "h323/h245/negotiator_link.h"

#include "h323/connection.h"
#include "h323/endpoint.h"
#include "h323/signalling/q931.h"

namespace h323 {

NegotiatorLink::NegotiatorLink(H323Connection& c, H245Sender& s, const H323Capabilities& capabilities,
                               const H245Negotiator::Settings& settings)
    : connection(c), sender(s), negotiator(*this, capabilities, settings) {}

NegotiatorLink::~NegotiatorLink() = default;

// An empty vector tells the caller there is nothing to propose. The proposals are returned as they
// are, so asn::Bytes and H245Octets must be the same type.
std::vector<H245Octets> NegotiatorLink::GetFastStartProposals() {
  std::vector<asn::Bytes> proposals;
  if (!negotiator.BuildFastStartProposals(proposals)) return {};
  return proposals;
}

// An empty answer means that none of the peer's proposals fit, which the caller treats the same as
// declining fast start.
std::vector<H245Octets> NegotiatorLink::OnFastStartProposals(const std::vector<H245Octets>& proposals) {
  std::vector<asn::Bytes> answer;
  if (!negotiator.SelectFastStartChannels(proposals, answer)) return {};
  return answer;
}

void NegotiatorLink::OnFastStartAccepted(const std::vector<H245Octets>& choice) {
  if (!negotiator.HandleFastStartAnswer(choice)) negotiator.AbandonFastStart();
}

void NegotiatorLink::OnFastStartRefused() { negotiator.AbandonFastStart(); }

// Called only once the answer has gone out, so the prepared channels start after the peer has been
// told which ones were chosen.
void NegotiatorLink::OnFastStartAnswerSent() { negotiator.StartFastStartChannels(); }

void NegotiatorLink::OnH245Started() { negotiator.Start(); }

void NegotiatorLink::OnH245Message(const H245Octets& message) { negotiator.HandlePdu(message); }

void NegotiatorLink::StopMedia() { negotiator.StopAllMedia(); }

void NegotiatorLink::CloseMedia() { negotiator.CloseAllChannels(false); }

// When the peer has already ended the session, no endSessionCommand is sent back. SendEndSession
// itself also refuses a second send.
void NegotiatorLink::OnCallEnding() {
  if (!negotiator.IsEndSessionReceived()) negotiator.SendEndSession();
}

std::optional<std::chrono::steady_clock::time_point> NegotiatorLink::GetNextTimeout() const {
  return negotiator.GetNextTimeout();
}

void NegotiatorLink::HandleTimeouts() { negotiator.HandleTimeouts(); }

bool NegotiatorLink::SendUserInputString(const std::string& value) { return negotiator.SendUserInputString(value); }

bool NegotiatorLink::SendUserInputTone(char tone, unsigned durationMs) {
  // A space means a signal update, the same convention the Owner hook uses for incoming signal
  // updates. Every other character is sent as an H.245 signal.
  if (tone == ' ') return negotiator.SendUserInputSignalUpdate(durationMs);
  return negotiator.SendUserInputTone(tone, durationMs);
}

bool NegotiatorLink::SendUserInputToneInBand(char tone, unsigned durationMs) {
  return negotiator.SendUserInputToneInBand(tone, durationMs);
}

bool NegotiatorLink::WriteH245Pdu(const asn::Bytes& pdu) { return sender.SendH245(pdu); }

PortRange& NegotiatorLink::GetRtpPortRange() { return connection.GetEndPoint().GetRtpPortRange(); }

platform::IpAddress NegotiatorLink::GetLocalMediaAddress() { return sender.GetLocalSignallingAddress(); }

// When the remote party address cannot be parsed, a default-constructed IpAddress is passed to the
// endpoint in place of the peer's address.
std::shared_ptr<RtpSession> NegotiatorLink::OpenRtpSession(const RtpSession::Options& options) {
  // The endpoint decides whether the pair goes through its STUN server, by
  // where the peer is.
  std::optional<platform::SocketAddress> peer = platform::SocketAddress::Parse(connection.GetRemotePartyAddress());
  return connection.GetEndPoint().OpenRtpSession(GetLocalMediaAddress(), peer ? peer->GetIp() : platform::IpAddress(),
                                                 options);
}

bool NegotiatorLink::OnStartLogicalChannel(H323Channel& channel) { return connection.OnStartLogicalChannel(channel); }

bool NegotiatorLink::OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) {
  return connection.OpenAudioChannel(isEncoding, bufferSize, codec);
}

void NegotiatorLink::OnUserInputString(const std::string& value) { connection.OnUserInputString(value); }

void NegotiatorLink::OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) {
  connection.OnUserInputTone(tone, duration, logicalChannel, rtpTimestamp);
}

// The peer's endSessionCommand is reported to the sender rather than the connection. The
// negotiator has already recorded it, so OnCallEnding will not answer with our own.
void NegotiatorLink::OnEndSession() { sender.OnEndSessionReceived(); }

void NegotiatorLink::Log(const std::string& line) {
  connection.GetEndPoint().Log("[" + connection.GetCallToken() + "] " + line);
}

void NegotiatorLink::OnNegotiationFailed(H245Negotiator::Failure failure, const std::string& detail) {
  switch (failure) {
    case H245Negotiator::Failure::MediaResources:
      // A call without its audio would hold its caller in silence for as
      // long as the caller stays.
      Log("Call ended: its audio could not open: " + detail);
      // The call is cleared as local congestion, with the Q.931 cause resource unavailable.
      connection.ClearCallWithCause(H323Connection::EndedByLocalCongestion, Q931::ResourceUnavailable);
      break;
    case H245Negotiator::Failure::CapabilityExchange:
    case H245Negotiator::Failure::TransmitChannel:
      // A fast-start call has its media already; a peer that does not
      // finish the exchange afterwards does not end it.
      if (!negotiator.IsFastStartActive()) connection.ClearCall(H323Connection::EndedByCapabilityExchange);
      break;
    case H245Negotiator::Failure::RoundTrip:
      // A round-trip request that goes unanswered is treated as a failed transport, so the call is
      // cleared.
      connection.ClearCall(H323Connection::EndedByTransportFail);
      break;
    case H245Negotiator::Failure::MasterSlave:
      break;  // the channels can still open (fast start, or the peer's own)
  }
}

}  // namespace h323
