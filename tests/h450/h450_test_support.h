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
// A component in a few words: "invoke 3 op 9", "result 3", "error 3 code
// 1006", "reject 3 invoke 1" (the problem's kind and value).
std::string Describe(const X880::ROS& ros);
std::vector<std::string> Describe(const std::vector<X880::ROS>& components);
// An APDU of the components, with an interpretation when given.
asn::Bytes Apdu(std::vector<X880::ROS> components,
                std::optional<H4501::InterpretationApdu::Tag> interpretation = std::nullopt);
asn::Bytes Apdu(X880::ROS component, std::optional<H4501::InterpretationApdu::Tag> interpretation = std::nullopt);
// A message of the type with the APDUs in it (call reference 0x1234).
H323SignalPDU MessageWith(h323::Q931::MsgType type, std::vector<asn::Bytes> apdus);
// A captured message as it would go in another call: the same octets with
// that call reference and direction.
kt::Bytes ForCall(const kt::Bytes& q931, unsigned callReference, bool fromDestination);

// The transfer between independent endpoints (A calls B; B transfers A to
// C), message by message.
struct CapturedTransfer {
  CapturedTransfer();
  std::vector<CapturedMessage> all;
  const CapturedMessage* initiate = nullptr;  // B to A: FACILITY, callTransferInitiate
  const CapturedMessage* setup = nullptr;     // A to C: SETUP, callTransferSetup
  const CapturedMessage* connect = nullptr;   // C to A: CONNECT, its return result
  const CapturedMessage* release = nullptr;   // A to B: RELEASE COMPLETE, the initiate's result
  const CapturedMessage* primarySetup = nullptr;    // A to B
  const CapturedMessage* primaryConnect = nullptr;  // B to A
  bool Complete() const;
};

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
  void ClearCall(const std::string& which, h323::CallEndReason reason) override {
    clears.push_back({which, reason});
  }
  void Log(const std::string& line) override { log.push_back(line); }

  struct Clear {
    std::string token;
    h323::CallEndReason reason;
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
