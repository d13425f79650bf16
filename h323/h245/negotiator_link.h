// The H.245 side of a call on the negotiator: connects the call signalling's
// H.245 carriage to an H245Negotiator and the negotiator's hooks to the
// connection.
#pragma once

#include <memory>

#include "h323/h245/h245_handler.h"
#include "h323/h245/negotiator.h"

class H323Connection;
class H323EndPoint;

namespace h323 {

// Implements H245Handler for the call signalling, and H245Negotiator::Owner privately. Outside
// code cannot turn a NegotiatorLink into an Owner; the owner hooks are reached only through an
// Owner reference the class itself hands out.
class NegotiatorLink : public H245Handler, private H245Negotiator::Owner {
 public:
  NegotiatorLink(H323Connection& connection, H245Sender& sender, const H323Capabilities& capabilities,
                 const H245Negotiator::Settings& settings);
  ~NegotiatorLink() override;

  // The negotiator is a member, so the reference stays valid only while this link lives.
  H245Negotiator& GetNegotiator() { return negotiator; }

  // H245Handler
  std::vector<H245Octets> GetFastStartProposals() override;
  std::vector<H245Octets> OnFastStartProposals(const std::vector<H245Octets>& proposals) override;
  void OnFastStartAccepted(const std::vector<H245Octets>& choice) override;
  void OnFastStartRefused() override;
  void OnFastStartAnswerSent() override;
  void OnH245Started() override;
  void OnH245Message(const H245Octets& message) override;
  void StopMedia() override;
  void CloseMedia() override;
  void OnCallEnding() override;
  std::optional<std::chrono::steady_clock::time_point> GetNextTimeout() const override;
  void HandleTimeouts() override;
  bool SendUserInputString(const std::string& value) override;
  bool SendUserInputTone(char tone, unsigned durationMs) override;
  bool SendUserInputToneInBand(char tone, unsigned durationMs) override;

 private:
  // H245Negotiator::Owner
  bool WriteH245Pdu(const asn::Bytes& pdu) override;
  PortRange& GetRtpPortRange() override;
  platform::IpAddress GetLocalMediaAddress() override;
  std::shared_ptr<RtpSession> OpenRtpSession(const RtpSession::Options& options) override;
  bool OnStartLogicalChannel(H323Channel& channel) override;
  bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  void OnUserInputString(const std::string& value) override;
  void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) override;
  void OnEndSession() override;
  void OnNegotiationFailed(H245Negotiator::Failure failure, const std::string& detail) override;

  // Members are built in declaration order. connection and sender are therefore bound before
  // negotiator is constructed, and negotiator can be given either of them or this link as its
  // owner.
  H323Connection& connection;
  H245Sender& sender;
  // Holds the negotiation state of the call. Every H245Handler entry above and every Owner hook
  // below goes through it or through connection.
  H245Negotiator negotiator;
};

}  // namespace h323
