/*
 * Turns an application's text naming a callee into an alias, a signalling socket address, or both.
 * A leading "h323:" is stripped and the text is split at the last '@'. The result is empty when no
 * usable address comes out, unless aliasOnly lets a bare alias through.
 */
#include "h323/signalling/remote_party.h"

#include "h323/net/transport_address.h"
#include "platform/text.h"

namespace h323 {

std::optional<RemoteParty> ParseRemoteParty(const std::string& input, bool aliasOnly) {
  std::string text = platform::Trim(input);
  if (text.compare(0, 5, "h323:") == 0) text = text.substr(5);
  RemoteParty party;
  // No '@', no transport prefix ("ip$"), no port and no dotted address: an alias.
  if (aliasOnly && !text.empty() && text.find_first_of("@$:") == std::string::npos && !platform::IpAddress::Parse(text)) {
    party.alias = text;
    return party;
  }
  std::string host = text;
  size_t at = text.rfind('@');
  if (at != std::string::npos) {
    party.alias = text.substr(0, at);
    host = text.substr(at + 1);
    if (party.alias.empty()) return std::nullopt;
  }
  if (host.empty() || host == "*") return std::nullopt;
  auto address = H323TransportAddress(host).GetSocketAddress(H323TransportAddress::kDefaultSignalPort);
  // An unspecified IP or a port of 0 is rejected just like a host that does not parse.
  if (!address || address->GetIp().IsAny() || address->GetPort() == 0) return std::nullopt;
  party.address = *address;
  return party;
}

}  // namespace h323
