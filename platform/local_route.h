// Which local address the system would send from to reach a remote address:
// what a protocol must announce as its own address when its socket is bound
// to every interface (the RAS address in a registration, the host address of
// a STUN test).
#pragma once

#include <optional>

#include "platform/socket.h"

namespace platform {

// The source address of the route to the remote address; nothing is sent.
// None when there is no route (for a multicast group: no multicast route).
std::optional<IpAddress> LocalAddressToward(const SocketAddress& remote);

}  // namespace platform
