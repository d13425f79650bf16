// Test support: coturn's turnserver as a STUN-only server on free ports of
// the given addresses, with its files in a folder of its own below the build
// tree. With two addresses it answers from its other address and port when a
// request asks it to (the classic NAT tests). Stop() (or the destructor)
// ends the process and removes the folder.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/socket.h"

namespace kelto::test {

class CoturnServer {
 public:
  CoturnServer() = default;
  ~CoturnServer();
  CoturnServer(const CoturnServer&) = delete;
  CoturnServer& operator=(const CoturnServer&) = delete;

  static bool Installed();

  // Starts it and waits until it answers a binding request. False (with the
  // reason in Error()) when it cannot start or does not answer.
  bool Start(const std::vector<platform::IpAddress>& addresses = {platform::IpAddress::Loopback(),
                                                                  platform::IpAddress(127, 0, 0, 2)});
  void Stop();

  // The primary address: the first address and the listening port.
  platform::SocketAddress Address() const { return address; }
  const std::string& Error() const { return error; }

 private:
  bool WaitUntilAnswering();

  pid_t pid = -1;
  std::string folder;
  platform::SocketAddress address;
  std::string error;
};

}  // namespace kelto::test
