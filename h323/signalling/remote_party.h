// Where an outgoing call (or a forward) goes, from the text an application
// names it by.
#pragma once

#include <optional>
#include <string>

#include "platform/socket.h"

namespace h323 {

// The signalling address and the alias (empty when the party named only a
// host); no address for an alias that a gatekeeper is to resolve.
struct RemoteParty {
  platform::SocketAddress address;
  std::string alias;
};
// "host", "host:port", "alias@host[:port]", "h323:alias@host[:port]"
// (also "h323:host"); names are resolved. Empty when not an address. With
// aliasOnly (a gatekeeper resolves aliases) a party that names no address
// ("5000", "h323:ivr"; no '@', port, transport prefix or dotted address) is
// an alias without an address.
std::optional<RemoteParty> ParseRemoteParty(const std::string& text, bool aliasOnly = false);

}  // namespace h323
