// Where an outgoing call (or a forward) goes, from the text an application
// names it by.
#pragma once

#include <optional>
#include <string>

#include "platform/socket.h"

namespace h323 {

// The signalling address and the alias (empty when the party named only a host).
struct RemoteParty {
  platform::SocketAddress address;
  std::string alias;
};
// "host", "host:port", "alias@host[:port]", "h323:alias@host[:port]"
// (also "h323:host"); names are resolved. Empty when not an address.
std::optional<RemoteParty> ParseRemoteParty(const std::string& text);

}  // namespace h323
