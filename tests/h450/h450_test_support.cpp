/*
 * Reads a packet capture into decoded call-signalling messages, takes the supplementary-service
 * APDUs and their ROS components out of a message, builds APDUs and messages to feed a call, and
 * acts as a call link that records what its services ask for. CapturedMessages feeds FindWithApdu,
 * and CapturedTransfer keeps pointers into its own `all` vector, so that vector must not change
 * after construction. FakeCall::Send lets the services attach their APDUs before each message is
 * stored in `sent`. PlaceFollowingCall creates child FakeCalls whose services the caller's prepare
 * step fills in.
 */
#include "h450/h450_test_support.h"

#include "h323/asn/gen/h4501.h"
#include "h323/asn/h450.h"

namespace h450test {

std::vector<CapturedMessage> CapturedMessages(const std::string& file) {
  std::vector<CapturedMessage> out;
  for (const auto& stream : kt::ReassembleTcp(kt::ReadCapture(file))) {
    std::vector<kt::Bytes> tpkts;
    // A stream that does not split cleanly into TPKTs is skipped whole. Non-Q.931 packets and
    // those whose decode fails are dropped, so the result holds only decodable messages in stream
    // order.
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
    // A message of the right type that carries no APDUs is passed over, and the first match in
    // capture order wins.
    if (m.pdu.GetQ931().GetMessageType() == type && !ApdusOf(m.pdu).empty()) return &m;
  }
  return nullptr;
}

std::vector<asn::Bytes> ApdusOf(const H323SignalPDU& pdu) {
  // A missing user-information part and a missing h4501SupplementaryService field both give an
  // empty list, so callers need not check either.
  if (!pdu.HasUserInformation() || !pdu.GetH323UU().h4501SupplementaryService) return {};
  return *pdu.GetH323UU().h4501SupplementaryService;
}

std::vector<X880::ROS> ComponentsOf(const H323SignalPDU& pdu) {
  std::vector<X880::ROS> out;
  for (const auto& octets : ApdusOf(pdu)) {
    H4501::SupplementaryService apdu;
    // An item that fails to decode or holds no ROS list is skipped silently; the components of the
    // others keep their order.
    if (!asn::Decode(octets, apdu) || !apdu.serviceApdu.is_rosApdus()) continue;
    for (const auto& ros : apdu.serviceApdu.rosApdus()) out.push_back(ros);
  }
  return out;
}

std::string Describe(const X880::ROS& ros) {
  switch (ros.tag()) {
    case X880::ROS::Tag::invoke:
      // An opcode without a local value shows as op -1.
      return "invoke " + std::to_string(ros.invoke().invokeId) + " op " +
             std::to_string(h450::LocalValue(ros.invoke().opcode).value_or(-1));
    case X880::ROS::Tag::returnResult: return "result " + std::to_string(ros.returnResult().invokeId);
    case X880::ROS::Tag::returnError:
      return "error " + std::to_string(ros.returnError().invokeId) + " code " +
             std::to_string(h450::LocalValue(ros.returnError().errorCode).value_or(-1));
    case X880::ROS::Tag::reject: {
      const auto& p = ros.reject().problem;
      // The problem's choice is tested as general, then invoke, then returnResult, and anything
      // else is taken as returnError; e.g. a returnResult problem 0 on invoke 42 reads "reject 42
      // result 0".
      std::string kind = p.is_general() ? "general" : p.is_invoke() ? "invoke" : p.is_returnResult() ? "result" : "error";
      int64_t value = p.is_general() ? p.general() : p.is_invoke() ? p.invoke() : p.is_returnResult() ? p.returnResult() : p.returnError();
      return "reject " + std::to_string(ros.reject().invokeId) + " " + kind + " " + std::to_string(value);
    }
    default: return "?";
  }
}

std::vector<std::string> Describe(const std::vector<X880::ROS>& components) {
  std::vector<std::string> out;
  for (const auto& c : components) out.push_back(Describe(c));
  return out;
}

asn::Bytes Apdu(std::vector<X880::ROS> components, std::optional<H4501::InterpretationApdu::Tag> interpretation) {
  H4501::SupplementaryService apdu = h450::Apdu(std::move(components));
  if (interpretation) {
    auto& i = apdu.interpretationApdu.emplace();
    // Any tag other than discard or clear, rejectAny included, sets reject; with no interpretation
    // given the field stays absent.
    switch (*interpretation) {
      case H4501::InterpretationApdu::Tag::discardAnyUnrecognizedInvokePdu: i.set_discardAnyUnrecognizedInvokePdu(); break;
      case H4501::InterpretationApdu::Tag::clearCallIfAnyInvokePduNotRecognized: i.set_clearCallIfAnyInvokePduNotRecognized(); break;
      default: i.set_rejectAnyUnrecognizedInvokePdu(); break;
    }
  }
  return asn::Encode(apdu);
}

asn::Bytes Apdu(X880::ROS component, std::optional<H4501::InterpretationApdu::Tag> interpretation) {
  return Apdu(std::vector<X880::ROS>{std::move(component)}, interpretation);
}

H323SignalPDU MessageWith(h323::Q931::MsgType type, std::vector<asn::Bytes> apdus) {
  H323SignalPDU pdu;
  pdu.Build(type, 0x1234, false);
  // An empty list leaves the field unset rather than present and empty.
  if (!apdus.empty()) pdu.GetH323UU().h4501SupplementaryService = std::move(apdus);
  return pdu;
}

kt::Bytes ForCall(const kt::Bytes& q931, unsigned callReference, bool fromDestination) {
  kt::Bytes out = q931;  // 08 02 <flag and reference> <type> ...
  // Octet 1 is the call-reference length, so only a two-octet reference is rewritten; other
  // messages come back unchanged. The flag bit marks the destination side, e.g. reference 0x0102
  // from the destination gives 0x81 0x02.
  if (out.size() >= 5 && out[1] == 2) {
    out[2] = uint8_t((fromDestination ? 0x80 : 0) | ((callReference >> 8) & 0x7F));
    out[3] = uint8_t(callReference);
  }
  return out;
}

CapturedTransfer::CapturedTransfer() : all(CapturedMessages(kt::CapturesDir() + "/h450-2-call-transfer.pcapng")) {
  initiate = FindWithApdu(all, h323::Q931::FacilityMsg);
  setup = FindWithApdu(all, h323::Q931::SetupMsg);
  connect = FindWithApdu(all, h323::Q931::ConnectMsg);
  release = FindWithApdu(all, h323::Q931::ReleaseCompleteMsg);
  // Without the transfer request no primary messages are searched for, and Complete reports false.
  if (!initiate) return;
  // The primary call runs between the endpoints of the transfer request.
  for (const auto& m : all) {
    const auto type = m.pdu.GetQ931().GetMessageType();
    // The null checks keep the first SETUP to the requester and the first CONNECT from it.
    if (type == h323::Q931::SetupMsg && m.dst == initiate->src && !primarySetup) primarySetup = &m;
    if (type == h323::Q931::ConnectMsg && m.src == initiate->src && !primaryConnect) primaryConnect = &m;
  }
}

bool CapturedTransfer::Complete() const {
  return initiate && setup && connect && release && primarySetup && primaryConnect;
}

FakeCall::FakeCall(std::string t) : token(std::move(t)) {}

const H323SignalPDU& FakeCall::Send(h323::Q931::MsgType type) {
  H323SignalPDU pdu;
  pdu.Build(type, 0x1234, true);
  // A FACILITY gets the empty body, the form the captured transfer request has.
  if (type == h323::Q931::FacilityMsg) pdu.GetH323UU().h323_message_body.set_empty();
  // The returned reference holds only until the next Send, since push_back may move the elements
  // of sent.
  services.AttachTo(pdu);
  sent.push_back(std::move(pdu));
  return sent.back();
}

bool FakeCall::SendServiceFacility() {
  // When sending is off, nothing is counted or stored and the services get false.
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
  // A refused or failed placement is still recorded in placeRequests but creates no call.
  if (placeResult != h323::PlaceResult::Placed) return placeResult;
  // New calls are numbered from 1 under the parent's token, e.g. "ip$b/1/new1".
  newToken = token + "/new" + std::to_string(newCalls.size() + 1);
  newCalls.push_back(std::make_unique<FakeCall>(newToken));
  // prepare runs on the new call's services before returning, so the SETUP that call sends later
  // carries what it set.
  if (prepare) prepare(newCalls.back()->services);
  return h323::PlaceResult::Placed;
}

}  // namespace h450test
