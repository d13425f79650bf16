/*
 * Converts between the stack's own values (socket addresses, GUIDs, alias strings, end reasons)
 * and the H.225.0 fields that call-signalling messages carry. Each function is a free conversion
 * that keeps no state, so callers may use them in any order. Most work one way and have a reverse:
 * addresses and aliases are built for our messages and read back as text from the peer's, and end
 * reasons map both to and from release reasons.
 */
#include "h323/signalling/h225_fields.h"

#include <algorithm>

namespace h323 {

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; });
}

H225::TransportAddress MakeTransportAddress(const platform::SocketAddress& address) {
  H225::TransportAddress t;
  auto& ip = t.set_ipAddress();
  uint32_t v = address.GetIp().ToHostOrder();
  ip.ip = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  ip.port = address.GetPort();
  return t;
}

asn::Bytes Octets(const platform::Guid& id) { return asn::Bytes(id.GetBytes().begin(), id.GetBytes().end()); }

H225::CallIdentifier MakeCallIdentifier(const platform::Guid& id) {
  H225::CallIdentifier c;
  c.guid = Octets(id);
  return c;
}

std::optional<std::vector<H225::AliasAddress>> AliasAddresses(const std::vector<std::string>& aliases) {
  // An empty alias list yields no value rather than an empty sequence, so the caller can leave the
  // optional field out.
  if (aliases.empty()) return std::nullopt;
  std::vector<H225::AliasAddress> addresses;
  for (const auto& alias : aliases) addresses.push_back(H323SignalPDU::MakeAlias(alias));
  return addresses;
}

std::vector<std::string> AliasTexts(const std::vector<H225::AliasAddress>& addresses) {
  std::vector<std::string> texts;
  for (const auto& address : addresses) {
    std::string text = H323SignalPDU::AliasText(address);
    // Aliases with no text are dropped, so the result can be shorter than the input.
    if (!text.empty()) texts.push_back(std::move(text));
  }
  return texts;
}

std::optional<H225::ReleaseCompleteReason> ReleaseReasonFor(CallEndReason reason) {
  H225::ReleaseCompleteReason r;
  switch (reason) {
    case EndedByNoAccept:
    case EndedByAnswerDenied:
    // Three local reasons share destinationRejection, and the reverse mapping turns it back into
    // EndedByRefusal only.
    case EndedByRefusal: r.set_destinationRejection(); break;
    case EndedByNoUser: r.set_calledPartyNotRegistered(); break;
    case EndedByUnreachable: r.set_unreachableDestination(); break;
    case EndedByNoBandwidth: r.set_noBandwidth(); break;
    case EndedBySecurityDenial: r.set_securityDenied(); break;
    // The peer reads inConf back as EndedByRemoteBusy, so our local busy becomes its remote busy.
    case EndedByLocalBusy: r.set_inConf(); break;
    case EndedByInvalidConferenceID: r.set_invalidCID(); break;
    // A call released because it went elsewhere (a followed forward, a
    // transfer): what the independent endpoints send then.
    case EndedByCallForwarded: r.set_facilityCallDeflection(); break;
    // Any other reason sends no H.225 reason, leaving only the Q.931 cause to explain the release.
    default: return std::nullopt;
  }
  return r;
}

CallEndReason EndReasonFromRelease(const H225::ReleaseCompleteReason& r) {
  using T = H225::ReleaseCompleteReason::Tag;
  switch (r.tag()) {
    case T::noBandwidth: return EndedByNoBandwidth;
    case T::gatekeeperResources:
    case T::unreachableGatekeeper: return EndedByGatekeeper;
    case T::unreachableDestination: return EndedByUnreachable;
    case T::destinationRejection: return EndedByRefusal;
    case T::noPermission:
    case T::securityDenied: return EndedBySecurityDenial;
    case T::gatewayResources: return EndedByRemoteCongestion;
    case T::adaptiveBusy:
    case T::inConf: return EndedByRemoteBusy;
    case T::calledPartyNotRegistered: return EndedByNoUser;
    case T::facilityCallDeflection: return EndedByCallForwarded;
    case T::invalidCID: return EndedByInvalidConferenceID;
    // Every tag not listed, including any the peer sends that we do not know, reads as an ordinary
    // clear by the far user.
    default: return EndedByRemoteUser;
  }
}

platform::SocketAddress PeerAddress(const H225::TransportAddress& address) {
  // A text that does not parse as a socket address gives a default-constructed SocketAddress
  // rather than an error.
  return platform::SocketAddress::Parse(H323SignalPDU::TransportAddressText(address)).value_or(platform::SocketAddress());
}

H323SignalPDU RefusalOf(const H323SignalPDU& message, unsigned cause) {
  const Q931& q931 = message.GetQ931();
  H323SignalPDU release;
  // The refusal reuses the message's call reference and flips the direction flag, so the answer
  // travels back to the side that sent the message.
  release.Build(Q931::ReleaseCompleteMsg, q931.GetCallReference(), !q931.IsFromDestination());
  release.GetQ931().SetCause(cause);
  // The refused call's identifier, when its SETUP named one: the caller
  // matches our answer to its call by it.
  if (message.HasUserInformation() && message.GetH323UU().h323_message_body.is_setup()) {
    const auto& id = message.GetH323UU().h323_message_body.setup().callIdentifier;
    if (id) release.GetH323UU().h323_message_body.releaseComplete().callIdentifier = id;
  }
  return release;
}

std::string DestinationText(const std::vector<H225::AliasAddress>& aliases,
                            const std::optional<H225::TransportAddress>& address) {
  std::string host = address ? H323SignalPDU::TransportAddressText(*address) : std::string();
  std::string alias;
  bool aliasNamesHost = false;
  for (const auto& a : aliases) {
    if (a.is_transportID()) {
      if (host.empty()) host = H323SignalPDU::TransportAddressText(a.transportID());
      continue;
    }
    // Only the first alias with non-empty text counts, and transport IDs are never taken as the
    // alias.
    if (!alias.empty()) continue;
    alias = H323SignalPDU::AliasText(a);
    aliasNamesHost = (a.is_url_ID() || a.is_email_ID()) && alias.find('@') != std::string::npos;
  }
  if (!host.empty()) return alias.empty() ? host : alias + "@" + host;
  return aliasNamesHost ? alias : std::string();
}

}  // namespace h323
