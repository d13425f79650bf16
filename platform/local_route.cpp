/*
 * Opens an IPv4 datagram socket, connects it to the remote address and reads back the local
 * address the kernel picked; once the socket is open, it is closed on every path.
 */
#include "platform/local_route.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

std::optional<IpAddress> LocalAddressToward(const SocketAddress& remote) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Connecting a datagram socket only picks the route and its source address.
  sockaddr_in native;
  remote.ToNative(native);
  std::optional<IpAddress> result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&native), sizeof native) == 0) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
      IpAddress ip = SocketAddress::FromNative(local).GetIp();
      // An unspecified local address counts as no route.
      if (!ip.IsAny()) result = ip;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace platform
