/*
 * Hands out UDP ports from a configured range, with base, max and the next port to try all guarded
 * by one mutex. Set normalizes configured values and restarts allocation at the base. Open and
 * OpenPair walk round-robin from next, so successive sockets get different ports, and a port that
 * fails to bind is skipped.
 */
#include "h323/net/port_range.h"

namespace h323 {

using platform::IpAddress;
using platform::SocketAddress;
using platform::UdpSocket;

PortRange::PortRange(Kind kind) : kind(kind) { Set(0, 0); }

void PortRange::Set(unsigned newBase, unsigned newMax) {
  if (kind == Kind::Rtp) {
    // An odd base is raised and an odd maximum lowered: 5001-5999 becomes 5002-5998.
    newBase += newBase & 1;  // computed wide: 65535 becomes 65536, then the cap below applies
    newMax &= ~1u;
  }
  if (newBase == 0) {
    newBase = kind == Kind::Rtp ? kRtpDefaultBase : 0;
    newMax = kind == Kind::Rtp ? kRtpDefaultBase + kRtpSpan : 0;
  } else {
    if (newBase < 1024)
      newBase = 1024;
    else if (newBase > 65500)
      newBase = 65500;
    // For example, an RTP base of 6000 with a maximum of 0 gives 6000-6999, and a UDP base of 6000
    // gives 6000-6199.
    if (newMax <= newBase) newMax = newBase + (kind == Kind::Rtp ? kRtpSpan : kUdpSpan);
    if (newMax > 65535) newMax = 65535;
  }
  std::lock_guard lock(mutex);
  base = newBase;
  max = newMax;
  next = newBase;
}

uint16_t PortRange::GetBase() const {
  std::lock_guard lock(mutex);
  return uint16_t(base);
}

uint16_t PortRange::GetMax() const {
  std::lock_guard lock(mutex);
  return uint16_t(max);
}

bool PortRange::Open(UdpSocket& socket, IpAddress address) {
  std::lock_guard lock(mutex);
  if (base == 0) return socket.Open(SocketAddress(address, 0));
  // This is the number of ports in the range; each one is tried at most once per call before
  // giving up.
  unsigned count = max - base + 1;
  for (unsigned tried = 0; tried < count; ++tried) {
    unsigned port = next;
    next = port >= max ? base : port + 1;
    if (socket.Open(SocketAddress(address, uint16_t(port)))) return true;
  }
  return false;
}

bool PortRange::OpenPair(UdpSocket& data, UdpSocket& control, IpAddress address) {
  std::lock_guard lock(mutex);
  // A Udp-kind range may have an odd base, so the first pair starts at the even port at or above
  // it: base 5001 gives 5002.
  unsigned first = (base + 1) & ~1u;  // an even data port, whatever the range holds
  if (first + 1 > max) return false;
  unsigned pairs = (max - first + 1) / 2;
  // next may have been left odd or outside the pair range by Open or by Set, so it is brought back
  // to the first pair.
  if (next < first || next + 1 > max || (next & 1)) next = first;
  for (unsigned tried = 0; tried < pairs; ++tried) {
    unsigned port = next;
    // This wraps when the pair after this one would not fit: with max 5999, port 5998 is followed
    // by the first pair.
    next = port + 3 > max ? first : port + 2;
    if (!data.Open(SocketAddress(address, uint16_t(port)))) continue;
    if (control.Open(SocketAddress(address, uint16_t(port + 1)))) return true;
    // The data socket is released when its control port is taken, so the next pair can bind it
    // again.
    data.Close();
  }
  return false;
}

}  // namespace h323
