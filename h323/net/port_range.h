// Port ranges for media and other UDP sockets of the stack, with the rules the
// endpoint applies to configured ranges and an allocator for free ports.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/socket.h"

namespace h323 {

class PortRange {
 public:
  enum class Kind {
    Rtp,  // RTP/RTCP pairs: even data port, control port one above
    Udp,  // single UDP sockets (gatekeeper, STUN)
  };

  static constexpr unsigned kRtpDefaultBase = 5000;
  static constexpr unsigned kRtpSpan = 999;
  static constexpr unsigned kUdpSpan = 199;

  // Starts with the stack's default: RTP 5000-5999, UDP none (0-0).
  explicit PortRange(Kind kind);
  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

  // Sets the range from configured values:
  //  - RTP: an odd base is raised to the next even number and an odd maximum
  //    lowered to the even number below it;
  //  - a base of 0 gives the default (RTP 5000-5999, UDP 0-0, i.e. any port);
  //  - otherwise a base below 1024 becomes 1024 and one above 65500 becomes
  //    65500, a maximum not above the base becomes the base plus 999 (RTP) or
  //    199 (UDP), and a maximum above 65535 becomes 65535.
  // Allocation starts again at the new base.
  void Set(unsigned base, unsigned max);

  uint16_t GetBase() const;
  uint16_t GetMax() const;
  Kind GetKind() const { return kind; }

  // Binds the socket to the next free port of the range on the address,
  // wrapping at the end of the range and skipping ports that cannot be bound;
  // a range of 0-0 lets the system pick the port. False when no port is free.
  bool Open(platform::UdpSocket& socket, platform::IpAddress address);

  // Binds an RTP data socket to the next free even port and the control
  // socket to the odd port above it. False when no pair is free.
  bool OpenPair(platform::UdpSocket& data, platform::UdpSocket& control, platform::IpAddress address);

 private:
  const Kind kind;
  mutable std::mutex mutex;
  unsigned base = 0;
  unsigned max = 0;
  unsigned next = 0;
};

}  // namespace h323
