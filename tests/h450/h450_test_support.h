// Test support for the supplementary services: the signalling messages of a
// captured call, the ROS components a message carries, and a call link that
// records what the services ask of their call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h323/asn/gen/x880.h"
#include "h323/h450/call_link.h"
#include "h323/h450/supplementary_services.h"
#include "h323/signalling/signal_pdu.h"
#include "support/capture.h"

namespace h450test {

namespace kt = kelto::test;

// One Q.931 message of a captured call, as it went.
struct CapturedMessage {
  kt::Endpoint src, dst;
  kt::Bytes q931;
  H323SignalPDU pdu;
};
// Every call-signalling message of a capture, stream by stream.
std::vector<CapturedMessage> CapturedMessages(const std::string& file);
// The first message of the type that carries supplementary service APDUs;
// null when there is none.
const CapturedMessage* FindWithApdu(const std::vector<CapturedMessage>& messages, h323::Q931::MsgType type);
// The h4501SupplementaryService items of a message (empty when none).
std::vector<asn::Bytes> ApdusOf(const H323SignalPDU& pdu);
// Every ROS component of those items, in order (items that do not decode
// add nothing).
std::vector<X880::ROS> ComponentsOf(const H323SignalPDU& pdu);
// A message of the type with the APDUs in it (call reference 0x1234).
H323SignalPDU MessageWith(h323::Q931::MsgType type, std::vector<asn::Bytes> apdus);

// A call as its supplementary services see it: what they send, clear, place
// and report is recorded; the test plays the far end and our call machine.
class FakeCall : public h323::h450::CallLink {
 public:
  explicit FakeCall(std::string token);

  // The far end's message arrives.
  void Receive(const H323SignalPDU& pdu) { services.OnReceived(pdu); }
  void Receive(h323::Q931::MsgType type, std::vector<asn::Bytes> apdus) { Receive(MessageWith(type, std::move(apdus))); }
  // One of our messages goes, with what the services add to it.
  const H323SignalPDU& Send(h323::Q931::MsgType type);
  // The FACILITY messages the services sent by themselves.
  size_t FacilitiesSent() const { return facilities; }
  // The components of the last message we sent (none when nothing was sent).
  std::vector<X880::ROS> LastComponents() const;
  bool Logged(const std::string& text) const;

  std::string CallToken() const override { return token; }
  bool SendServiceFacility() override;
  h323::PlaceResult PlaceFollowingCall(h323::FollowKind kind, const std::string& destination,
                                       const std::function<void(h323::h450::SupplementaryServices&)>& prepare,
                                       std::string& newToken) override;
  void OnTransferEnded(bool transferred, const std::string& reason) override {
    transfers.push_back({transferred, reason});
  }
  h323::h450::TransferTimers GetTransferTimers() const override { return timers; }
  void ClearCall(const std::string& which, H323Connection::CallEndReason reason) override {
    clears.push_back({which, reason});
  }
  void Log(const std::string& line) override { log.push_back(line); }

  struct Clear {
    std::string token;
    H323Connection::CallEndReason reason;
  };
  struct Ended {
    bool transferred;
    std::string reason;
  };
  struct PlaceRequest {
    h323::FollowKind kind;
    std::string destination;
  };

  const std::string token;
  bool canSend = true;
  h323::PlaceResult placeResult = h323::PlaceResult::Placed;
  h323::h450::TransferTimers timers;
  std::vector<H323SignalPDU> sent;
  std::vector<Clear> clears;
  std::vector<Ended> transfers;
  std::vector<std::string> log;
  std::vector<PlaceRequest> placeRequests;
  std::vector<std::unique_ptr<FakeCall>> newCalls;
  h323::h450::SupplementaryServices services{*this};

 private:
  size_t facilities = 0;
};

}  // namespace h450test
