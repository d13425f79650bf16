/*
 * Wraps a Q.931 message and the H.225.0 user information carried PER-encoded in its user-user
 * element. Decode parses the Q.931 first and then the user-user element if there is one, recording
 * whether user information is present. Encode writes that information back into the element before
 * encoding the Q.931. Build starts a new message whose H.225 body matches the Q.931 type. The
 * getters read aliases, digits and display names from the decoded body, and the static helpers
 * convert between aliases, transport addresses and text.
 */
#include "h323/signalling/signal_pdu.h"

#include <cstdio>

const char* const kH225ProtocolIdentifier = "0.0.8.2250.0.4";

namespace {

const asn::ObjectId& ProtocolId() {
  // The function-local static is parsed on first use, and every message then shares that one
  // ObjectId.
  static const asn::ObjectId id = asn::ObjectId::FromText(kH225ProtocolIdentifier);
  return id;
}

// Accepts '0'-'9', '*', '#' and ','; empty text does not count as digits.
bool IsDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == ',')) return false;
  }
  return true;
}

// Empty when the list is absent or holds no dialedDigits alias.
std::string FirstDigits(const std::optional<std::vector<H225::AliasAddress>>& aliases) {
  if (!aliases) return {};
  for (const auto& a : *aliases) {
    if (a.is_dialedDigits()) return a.dialedDigits();
  }
  return {};
}

}  // namespace

H323SignalPDU::ReadStatus H323SignalPDU::Decode(std::span<const uint8_t> data) {
  // Both are reset first, so a failed decode never leaves an earlier message's information behind.
  hasUserInformation = false;
  userInformation = H225::H323_UserInformation{};
  switch (q931pdu.Decode(data)) {
    case h323::Q931::DecodeStatus::Ok: break;
    case h323::Q931::DecodeStatus::NotQ931: return ReadStatus::NotQ931;
    case h323::Q931::DecodeStatus::UnknownMessageType: return ReadStatus::UnknownMessage;
    case h323::Q931::DecodeStatus::BadCallReference:
    case h323::Q931::DecodeStatus::MalformedIE: return ReadStatus::BadQ931;
  }
  h323::Bytes per;
  // With no user-user element the result is still Ok, but hasUserInformation stays false.
  if (!q931pdu.GetUserUser(per)) return ReadStatus::Ok;
  asn::Result r = asn::Decode(per, userInformation);
  if (!r) {
    // Cleared again so that fields the failed decode filled in part are not seen.
    userInformation = H225::H323_UserInformation{};
    return ReadStatus::BadUserUser;
  }
  hasUserInformation = true;
  return ReadStatus::Ok;
}

std::vector<uint8_t> H323SignalPDU::Encode() {
  if (hasUserInformation) {
    try {
      // asn::Encode throws EncodeError when a field does not fit its type. The empty vector
      // returned then tells the caller the message could not be encoded.
      q931pdu.SetUserUser(asn::Encode(userInformation));
    } catch (const asn::EncodeError&) {
      return {};
    }
  }
  return q931pdu.Encode();
}

void H323SignalPDU::Build(h323::Q931::MsgType type, unsigned callReference, bool fromDestination) {
  q931pdu.BuildMessage(type, callReference, fromDestination);
  userInformation = H225::H323_UserInformation{};
  hasUserInformation = true;
  auto& body = userInformation.h323_uu_pdu.h323_message_body;
  // Sixteen zero octets stand for both the conference and the call identifier.
  const H225::GloballyUniqueID none(16, 0);  // the callers put the real identifiers in
  H225::CallIdentifier noCall;
  noCall.guid = none;
  // Each case picks the body alternative that matches the Q.931 type and fills its protocol
  // identifier and other required fields.
  switch (type) {
    case h323::Q931::SetupMsg: {
      auto& m = body.set_setup();
      m.protocolIdentifier = ProtocolId();
      m.conferenceGoal.set_create();
      m.conferenceID = none;
      m.callType.set_pointToPoint();
      break;
    }
    case h323::Q931::CallProceedingMsg: body.set_callProceeding().protocolIdentifier = ProtocolId(); break;
    case h323::Q931::AlertingMsg: body.set_alerting().protocolIdentifier = ProtocolId(); break;
    case h323::Q931::ConnectMsg: {
      auto& m = body.set_connect();
      m.protocolIdentifier = ProtocolId();
      m.conferenceID = none;
      break;
    }
    case h323::Q931::ReleaseCompleteMsg: body.set_releaseComplete().protocolIdentifier = ProtocolId(); break;
    case h323::Q931::FacilityMsg: {
      q931pdu.SetIE(h323::Q931::FacilityIE, {});  // mandatory in FACILITY; H.225.0 leaves it empty
      auto& m = body.set_facility();
      m.protocolIdentifier = ProtocolId();
      m.reason.set_undefinedReason();
      break;
    }
    case h323::Q931::ProgressMsg: {
      auto& m = body.set_progress();
      m.protocolIdentifier = ProtocolId();
      m.callIdentifier = noCall;
      break;
    }
    case h323::Q931::InformationMsg: body.set_information().protocolIdentifier = ProtocolId(); break;
    case h323::Q931::StatusMsg: {
      auto& m = body.set_status();
      m.protocolIdentifier = ProtocolId();
      m.callIdentifier = noCall;
      break;
    }
    case h323::Q931::StatusEnquiryMsg: {
      auto& m = body.set_statusInquiry();
      m.protocolIdentifier = ProtocolId();
      m.callIdentifier = noCall;
      break;
    }
    case h323::Q931::NotifyMsg: {
      auto& m = body.set_notify();
      m.protocolIdentifier = ProtocolId();
      m.callIdentifier = noCall;
      break;
    }
    case h323::Q931::SetupAckMsg: {
      auto& m = body.set_setupAcknowledge();
      m.protocolIdentifier = ProtocolId();
      m.callIdentifier = noCall;
      break;
    }
    // Other types get the empty body. hasUserInformation is still true, so Encode writes a
    // user-user element for them too.
    default:
      body.set_empty();
      break;
  }
}

std::string H323SignalPDU::GetSourceAliases() const {
  const auto& body = GetH323UU().h323_message_body;
  // Empty unless the body is a SETUP that has source addresses.
  if (!body.is_setup() || !body.setup().sourceAddress) return {};
  std::string text;
  for (const auto& alias : *body.setup().sourceAddress) {
    std::string a = AliasText(alias);
    // Kinds that AliasText cannot render are skipped, so no empty entries appear between commas.
    // Example: h323-ID "gw" then dialedDigits "100" gives "gw, 100".
    if (a.empty()) continue;
    if (!text.empty()) text += ", ";
    text += a;
  }
  return text;
}

std::string H323SignalPDU::GetDisplayName() const {
  // The Q.931 display element wins; the H.225 display name is read only when it is empty.
  std::string name = q931pdu.GetDisplayName();
  if (!name.empty()) return name;
  const auto& body = GetH323UU().h323_message_body;
  const std::optional<std::vector<H225::DisplayName>>* names = nullptr;
  // At most one of these body kinds holds, so names is set at most once.
  if (body.is_setup()) names = &body.setup().displayName;
  if (body.is_connect()) names = &body.connect().displayName;
  if (body.is_alerting()) names = &body.alerting().displayName;
  // Only the first display name is used, converted to UTF-8.
  if (names && *names && !(*names)->empty()) return asn::ToUtf8((*names)->front().name);
  return {};
}

std::string H323SignalPDU::GetSourceE164() const {
  const auto& body = GetH323UU().h323_message_body;
  return body.is_setup() ? FirstDigits(body.setup().sourceAddress) : std::string();
}

std::string H323SignalPDU::GetDestinationE164() const {
  const auto& body = GetH323UU().h323_message_body;
  return body.is_setup() ? FirstDigits(body.setup().destinationAddress) : std::string();
}

std::string H323SignalPDU::GetDestinationAlias() const {
  const auto& body = GetH323UU().h323_message_body;
  if (!body.is_setup() || !body.setup().destinationAddress) return {};
  for (const auto& alias : *body.setup().destinationAddress) {
    std::string a = AliasText(alias);
    // The first alias that has any text is returned, of whatever kind. The E.164 getters take only
    // dialedDigits.
    if (!a.empty()) return a;
  }
  return {};
}

std::string H323SignalPDU::TransportAddressText(const H225::TransportAddress& address) {
  if (!address.is_ipAddress()) return {};
  const auto& ip = address.ipAddress();
  // Only an ipAddress with exactly four octets gives text.
  if (ip.ip.size() != 4) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3], unsigned(ip.port));
  return text;
}

std::string H323SignalPDU::AliasText(const H225::AliasAddress& alias) {
  switch (alias.tag()) {
    case H225::AliasAddress::Tag::dialedDigits: return alias.dialedDigits();
    case H225::AliasAddress::Tag::h323_ID: return asn::ToUtf8(alias.h323_ID());
    case H225::AliasAddress::Tag::url_ID: return alias.url_ID();
    case H225::AliasAddress::Tag::email_ID: return alias.email_ID();
    default: return {};
  }
}

H225::AliasAddress H323SignalPDU::MakeAlias(const std::string& text) {
  H225::AliasAddress alias;
  // Digit text of up to 128 chars becomes dialedDigits, e.g. "1234". Anything else, or longer
  // digit text, becomes an h323-ID of at most the first 256 chars, e.g. "alice".
  if (IsDigits(text) && text.size() <= 128) {
    alias.set_dialedDigits(text);
  } else {
    alias.set_h323_ID(asn::FromUtf8(text.substr(0, 256)));
  }
  return alias;
}
