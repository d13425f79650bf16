// Pieces of H.225.0 RAS messages that the gatekeeper client, the password
// tokens and the test gatekeeper share: alias and address conversions, the
// sequence number and token fields of any message, names for log lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "h323/asn/gen/h225.h"
#include "platform/socket.h"

namespace h323::ras {

// The protocol identifier our RAS messages carry: H.225.0 version 4, the
// version our call signalling announces.
const asn::ObjectId& ProtocolIdentifier();

// The well-known ports and the discovery group.
inline constexpr uint16_t kDiscoveryPort = 1718;
inline constexpr uint16_t kRasPort = 1719;
inline constexpr platform::IpAddress kDiscoveryGroup{224, 0, 1, 41};

// An alias from its text: digits, '#', '*' and ',' only give dialedDigits,
// anything else an h323-ID.
H225::AliasAddress MakeAlias(const std::string& text);
std::vector<H225::AliasAddress> MakeAliases(const std::vector<std::string>& texts);
// The text of an h323-ID, dialedDigits, URL or e-mail alias; empty for others.
std::string AliasText(const H225::AliasAddress& alias);
std::vector<std::string> AliasTexts(const std::optional<std::vector<H225::AliasAddress>>& aliases);
// An alias as a log line may show it: cut at the first '|', after which a
// MERA-style alias carries the gatekeeper password.
std::string AliasForLog(const std::string& text);

H225::TransportAddress MakeTransportAddress(const platform::SocketAddress& address);
// None for other kinds than an IPv4 address.
std::optional<platform::SocketAddress> ToSocketAddress(const H225::TransportAddress& address);

std::u16string ToBmp(const std::string& utf8);
std::string FromBmp(const std::u16string& text);

// "GRQ", "RCF", ... for log lines.
std::string MessageName(const H225::RasMessage& message);

// The requestSeqNum of any RAS message (none for an unknown one).
std::optional<unsigned> SequenceNumber(const H225::RasMessage& message);

// Calls f(body) with the message's body for every kind that has a sequence
// number and token fields (every kind but an unknown extension and the
// admission confirm sequence); false when it has none.
template <class F>
bool VisitBody(H225::RasMessage& m, F&& f);
template <class F>
bool VisitBody(const H225::RasMessage& m, F&& f);

// The name of a reject reason or other CHOICE alternative ("securityDenial").
template <class T>
std::string ChoiceName(const T& value) {
  std::string text = asn::Dump(value);
  size_t end = text.find_first_of(" :\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

// ---------------------------------------------------------------------------

namespace detail {
template <class M, class F>
bool Visit(M& m, F&& f) {
  using T = H225::RasMessage::Tag;
  switch (m.tag()) {
    case T::gatekeeperRequest: f(m.gatekeeperRequest()); return true;
    case T::gatekeeperConfirm: f(m.gatekeeperConfirm()); return true;
    case T::gatekeeperReject: f(m.gatekeeperReject()); return true;
    case T::registrationRequest: f(m.registrationRequest()); return true;
    case T::registrationConfirm: f(m.registrationConfirm()); return true;
    case T::registrationReject: f(m.registrationReject()); return true;
    case T::unregistrationRequest: f(m.unregistrationRequest()); return true;
    case T::unregistrationConfirm: f(m.unregistrationConfirm()); return true;
    case T::unregistrationReject: f(m.unregistrationReject()); return true;
    case T::admissionRequest: f(m.admissionRequest()); return true;
    case T::admissionConfirm: f(m.admissionConfirm()); return true;
    case T::admissionReject: f(m.admissionReject()); return true;
    case T::bandwidthRequest: f(m.bandwidthRequest()); return true;
    case T::bandwidthConfirm: f(m.bandwidthConfirm()); return true;
    case T::bandwidthReject: f(m.bandwidthReject()); return true;
    case T::disengageRequest: f(m.disengageRequest()); return true;
    case T::disengageConfirm: f(m.disengageConfirm()); return true;
    case T::disengageReject: f(m.disengageReject()); return true;
    case T::locationRequest: f(m.locationRequest()); return true;
    case T::locationConfirm: f(m.locationConfirm()); return true;
    case T::locationReject: f(m.locationReject()); return true;
    case T::infoRequest: f(m.infoRequest()); return true;
    case T::infoRequestResponse: f(m.infoRequestResponse()); return true;
    case T::nonStandardMessage: f(m.nonStandardMessage()); return true;
    case T::unknownMessageResponse: f(m.unknownMessageResponse()); return true;
    case T::requestInProgress: f(m.requestInProgress()); return true;
    case T::resourcesAvailableIndicate: f(m.resourcesAvailableIndicate()); return true;
    case T::resourcesAvailableConfirm: f(m.resourcesAvailableConfirm()); return true;
    case T::infoRequestAck: f(m.infoRequestAck()); return true;
    case T::infoRequestNak: f(m.infoRequestNak()); return true;
    case T::serviceControlIndication: f(m.serviceControlIndication()); return true;
    case T::serviceControlResponse: f(m.serviceControlResponse()); return true;
    default: return false;
  }
}
}  // namespace detail

template <class F>
bool VisitBody(H225::RasMessage& m, F&& f) {
  return detail::Visit(m, f);
}
template <class F>
bool VisitBody(const H225::RasMessage& m, F&& f) {
  return detail::Visit(m, f);
}

}  // namespace h323::ras
