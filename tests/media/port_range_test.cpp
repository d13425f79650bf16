/*
 * Tests PortRange against real loopback UDP sockets. A table of RTP and UDP kinds checks how Set
 * turns a configured base and maximum into the range actually used. FindFreeStretch picks a
 * stretch of ports that are currently free. The two socket tests then bind inside that stretch and
 * take some ports themselves, to check that RTP ranges hand out even/odd pairs in turn, skip taken
 * ports and wrap, and that UDP ranges open single ports or, when never Set, any port.
 */
#include "h323/net/port_range.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using h323::PortRange;
using platform::IpAddress;
using platform::SocketAddress;
using platform::UdpSocket;

// Each row gives the kind, the configured base and maximum, and the range expected afterwards. For
// example, RTP 6001 with maximum 5000 raises the odd base to 6002, and because the maximum is
// below it the range becomes 6002 to 6002 + 999 = 7001.
TEST(PortRangeTest, AppliesTheConfigurationRules) {
  struct Case {
    PortRange::Kind kind;
    unsigned base, max;
    unsigned wantBase, wantMax;
  };
  constexpr auto kRtp = PortRange::Kind::Rtp;
  constexpr auto kUdp = PortRange::Kind::Udp;
  const Case cases[] = {
      {kRtp, 6000, 5000, 6000, 6999},    // configuration defaults
      {kUdp, 7000, 6100, 7000, 7199},
      {kRtp, 0, 0, 5000, 5999},          // stack defaults
      {kRtp, 0, 7000, 5000, 5999},
      {kUdp, 0, 0, 0, 0},
      {kUdp, 0, 9000, 0, 0},
      {kRtp, 6001, 5000, 6002, 7001},    // odd base raised
      {kRtp, 6000, 6501, 6000, 6500},    // odd maximum lowered
      {kRtp, 6000, 6001, 6000, 6999},    // lowered to the base: base + 999
      {kUdp, 7001, 7101, 7001, 7101},    // UDP keeps odd ports
      {kRtp, 100, 200, 1024, 2023},      // low base
      {kUdp, 1, 5000, 1024, 5000},
      {kRtp, 65510, 0, 65500, 65535},    // high base, maximum capped
      {kRtp, 65535, 65535, 65500, 65534},
      {kUdp, 65501, 65535, 65500, 65535},
      {kUdp, 3000, 3000, 3000, 3199},    // maximum equal to the base
      {kRtp, 8000, 70000, 8000, 65535},  // maximum above 65535
  };
  for (const auto& c : cases) {
    // Names the failing row by kind and input, since the rows have no labels of their own.
    SCOPED_TRACE(testing::Message() << (c.kind == kRtp ? "RTP " : "UDP ") << c.base << "-" << c.max);
    PortRange range(c.kind);
    range.Set(c.base, c.max);
    EXPECT_EQ(range.GetBase(), c.wantBase);
    EXPECT_EQ(range.GetMax(), c.wantMax);
  }
  // Without any Set call, the RTP default base of 5000 and the UDP maximum of 0 already apply.
  EXPECT_EQ(PortRange(kRtp).GetBase(), 5000);  // before any Set
  EXPECT_EQ(PortRange(kUdp).GetMax(), 0);
}

// A free stretch of ports: the tests bind inside it and expect it unused.
unsigned FindFreeStretch(unsigned length) {
  // Starts are 30000 plus multiples of 2 * length, so they are always even, which lets RTP pairs
  // begin on the stretch's first port.
  for (unsigned start = 30000; start < 60000; start += 2 * length) {
    // All probes stay bound until the iteration ends, so every port in the stretch is checked
    // while the others are held; leaving the scope frees them again.
    std::vector<std::unique_ptr<UdpSocket>> probes;
    bool free = true;
    for (unsigned port = start; port < start + length && free; ++port) {
      probes.push_back(std::make_unique<UdpSocket>());
      free = probes.back()->Open(SocketAddress(IpAddress::Loopback(), uint16_t(port)));
    }
    if (free) return start;
  }
  return 0;
}

TEST(PortRangeTest, HandsOutRtpPairsWrappingAndSkippingTakenPorts) {
  unsigned start = FindFreeStretch(9);
  ASSERT_NE(start, 0u);
  PortRange range(PortRange::Kind::Rtp);
  // The start is even, so the pairs are start, start+2, start+4 and start+6.
  range.Set(start, start + 8);  // four pairs: the last is start+6 and start+7
  UdpSocket blocker;
  // Holding start+3 makes the pair at start+2 fail, so OpenPair has to move on to start+4.
  ASSERT_TRUE(blocker.Open(SocketAddress(IpAddress::Loopback(), uint16_t(start + 3))));  // control of the 2nd pair

  UdpSocket data[4], control[4];
  std::vector<unsigned> got;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(range.OpenPair(data[i], control[i], IpAddress::Loopback())) << i;
    unsigned port = data[i].GetLocalAddress().GetPort();
    EXPECT_EQ(port % 2, 0u);
    EXPECT_EQ(control[i].GetLocalAddress().GetPort(), port + 1);
    got.push_back(port);
  }
  EXPECT_EQ(got, (std::vector<unsigned>{start, start + 4, start + 6}));
  EXPECT_FALSE(range.OpenPair(data[3], control[3], IpAddress::Loopback()));  // all taken

  data[0].Close();
  control[0].Close();
  blocker.Close();
  // The pair at start is free again, and the next open lands on it rather than further along,
  // which shows the search wraps around.
  ASSERT_TRUE(range.OpenPair(data[3], control[3], IpAddress::Loopback()));  // wraps to the start
  EXPECT_EQ(data[3].GetLocalAddress().GetPort(), start);
}

TEST(PortRangeTest, OpensSingleUdpPortsInRangeOrAnyPort) {
  unsigned start = FindFreeStretch(2);
  ASSERT_NE(start, 0u);
  PortRange range(PortRange::Kind::Udp);
  // Two ports, so a third Open must fail.
  range.Set(start, start + 1);
  UdpSocket a, b, c;
  ASSERT_TRUE(range.Open(a, IpAddress::Loopback()));
  ASSERT_TRUE(range.Open(b, IpAddress::Loopback()));
  EXPECT_EQ(std::set<unsigned>({a.GetLocalAddress().GetPort(), b.GetLocalAddress().GetPort()}),
            std::set<unsigned>({start, start + 1}));
  EXPECT_FALSE(range.Open(c, IpAddress::Loopback()));

  // A UDP range that was never Set keeps base 0, and Open binds to some port the system picks.
  PortRange any(PortRange::Kind::Udp);
  ASSERT_TRUE(any.Open(c, IpAddress::Loopback()));
  EXPECT_NE(c.GetLocalAddress().GetPort(), 0);
}

}  // namespace
