#include "h450/h450_test_support.h"

#include "h323/asn/gen/h4501.h"

namespace h450test {

std::vector<CapturedMessage> CapturedMessages(const std::string& file) {
  std::vector<CapturedMessage> out;
  for (const auto& stream : kt::ReassembleTcp(kt::ReadCapture(file))) {
    std::vector<kt::Bytes> tpkts;
    if (!kt::SplitTpkt(stream.data, tpkts)) continue;
    for (const auto& t : tpkts) {
      if (!kt::IsQ931(t)) continue;
      CapturedMessage m{stream.src, stream.dst, t, {}};
      if (m.pdu.Decode(t) == H323SignalPDU::ReadStatus::Ok) out.push_back(std::move(m));
    }
  }
  return out;
}

const CapturedMessage* FindWithApdu(const std::vector<CapturedMessage>& messages, h323::Q931::MsgType type) {
  for (const auto& m : messages) {
    if (m.pdu.GetQ931().GetMessageType() == type && !ApdusOf(m.pdu).empty()) return &m;
  }
  return nullptr;
}

std::vector<asn::Bytes> ApdusOf(const H323SignalPDU& pdu) {
  if (!pdu.HasUserInformation() || !pdu.GetH323UU().h4501SupplementaryService) return {};
  return *pdu.GetH323UU().h4501SupplementaryService;
}

std::vector<X880::ROS> ComponentsOf(const H323SignalPDU& pdu) {
  std::vector<X880::ROS> out;
  for (const auto& octets : ApdusOf(pdu)) {
    H4501::SupplementaryService apdu;
    if (!asn::Decode(octets, apdu) || !apdu.serviceApdu.is_rosApdus()) continue;
    for (const auto& ros : apdu.serviceApdu.rosApdus()) out.push_back(ros);
  }
  return out;
}

H323SignalPDU MessageWith(h323::Q931::MsgType type, std::vector<asn::Bytes> apdus) {
  H323SignalPDU pdu;
  pdu.Build(type, 0x1234, false);
  if (!apdus.empty()) pdu.GetH323UU().h4501SupplementaryService = std::move(apdus);
  return pdu;
}

FakeCall::FakeCall(std::string t) : token(std::move(t)) {}

const H323SignalPDU& FakeCall::Send(h323::Q931::MsgType type) {
  H323SignalPDU pdu;
  pdu.Build(type, 0x1234, true);
  if (type == h323::Q931::FacilityMsg) pdu.GetH323UU().h323_message_body.set_empty();
  services.AttachTo(pdu);
  sent.push_back(std::move(pdu));
  return sent.back();
}

bool FakeCall::SendServiceFacility() {
  if (!canSend) return false;
  ++facilities;
  Send(h323::Q931::FacilityMsg);
  return true;
}

std::vector<X880::ROS> FakeCall::LastComponents() const {
  return sent.empty() ? std::vector<X880::ROS>{} : ComponentsOf(sent.back());
}

bool FakeCall::Logged(const std::string& text) const {
  for (const auto& line : log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

h323::PlaceResult FakeCall::PlaceFollowingCall(h323::FollowKind kind, const std::string& destination,
                                               const std::function<void(h323::h450::SupplementaryServices&)>& prepare,
                                               std::string& newToken) {
  placeRequests.push_back({kind, destination});
  if (placeResult != h323::PlaceResult::Placed) return placeResult;
  newToken = token + "/new" + std::to_string(newCalls.size() + 1);
  newCalls.push_back(std::make_unique<FakeCall>(newToken));
  if (prepare) prepare(newCalls.back()->services);
  return h323::PlaceResult::Placed;
}

}  // namespace h450test
