// STUN client: message coding against published and hand-made answers, the
// binding tests against coturn on loopback (no NAT: mapped = local), a server
// that does not answer, and a masquerading NAT between two network
// namespaces of the test's own.
#include <gtest/gtest.h>

#include <mutex>

#include "h323/net/stun.h"
#include "tests/support/coturn.h"
#include "tests/support/net_namespace.h"

namespace h323 {
namespace {

using platform::IpAddress;
using platform::SocketAddress;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// ---------------------------------------------------------------- coding

TEST(StunMessages, BindingRequestsAsSent) {
  stun::TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(stun::EncodeBindingRequest(id, false, false), FromHex("000100002112a442" "0102030405060708090a0b0c"));
  // CHANGE-REQUEST: 0x04 change IP, 0x02 change port.
  EXPECT_EQ(stun::EncodeBindingRequest(id, true, true),
            FromHex("000100082112a442" "0102030405060708090a0b0c" "0003000400000006"));
  EXPECT_EQ(stun::EncodeBindingRequest(id, false, true),
            FromHex("000100082112a442" "0102030405060708090a0b0c" "0003000400000002"));
}

TEST(StunMessages, ResponsesOfBothGenerations) {
  // The sample IPv4 response of RFC 5769 (2.2): XOR-MAPPED-ADDRESS
  // 192.0.2.1:32853 behind a SOFTWARE attribute, with integrity and
  // fingerprint after it.
  Bytes rfc5769 = FromHex(
      "0101003c2112a442b7e7a701bc34d686fa87dfae"
      "8022000b7465737420766563746f7220"
      "002000080001a147e112a643"
      "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
      "80280004c07d4c96");
  auto modern = stun::Decode(rfc5769);
  ASSERT_TRUE(modern);
  EXPECT_EQ(modern->type, stun::kBindingSuccess);
  EXPECT_EQ(modern->id, (stun::TransactionId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}));
  EXPECT_EQ(modern->mapped, SocketAddress(IpAddress(192, 0, 2, 1), 32853));
  EXPECT_FALSE(modern->alternate);

  // A classic answer: MAPPED-ADDRESS 10.0.0.5:4000, SOURCE-ADDRESS
  // 192.0.2.9:3478, CHANGED-ADDRESS 192.0.2.10:3479.
  Bytes classic = FromHex(
      "010100242112a442000000000000000000000001"
      "0001000800010fa00a000005"
      "0004000800010d96c0000209"
      "0005000800010d97c000020a");
  auto old = stun::Decode(classic);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->mapped, SocketAddress(IpAddress(10, 0, 0, 5), 4000));
  EXPECT_EQ(old->origin, SocketAddress(IpAddress(192, 0, 2, 9), 3478));
  EXPECT_EQ(old->alternate, SocketAddress(IpAddress(192, 0, 2, 10), 3479));

  // An error answer: 420 Unknown Attribute.
  auto error = stun::Decode(FromHex("011100082112a442000000000000000000000001" "0009000400000414"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, stun::kBindingError);
  EXPECT_EQ(error->errorCode, 420u);
}

TEST(StunMessages, WhatIsNoStunMessage) {
  const char* cases[] = {
      "",                                                                  // nothing
      "0101000c2112a442000000000000000000000001",                          // length beyond the data
      "c10100002112a442000000000000000000000001",                          // first bits set (RTP, say)
      "010100062112a442000000000000000000000001000100020001",              // length not a multiple of 4
      "010100082112a442000000000000000000000001" "0001000c00010fa0",      // attribute beyond the message
  };
  for (const char* hex : cases) EXPECT_FALSE(stun::Decode(FromHex(hex))) << hex;
}

// ---------------------------------------------------------------- against coturn

class StunServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kelto::test::CoturnServer::Installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::mutex mutex;
  std::vector<std::string> lines;
  PortRange udpPorts{PortRange::Kind::Udp};
  PortRange rtpPorts{PortRange::Kind::Rtp};
};

TEST_F(StunServerTest, WithoutNatTheMappedAddressIsOurOwn) {
  kelto::test::CoturnServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  StunClient client(Sink(), {300, 3});
  ASSERT_TRUE(client.SetServer(server.Address().ToString()));

  platform::UdpSocket socket;
  ASSERT_TRUE(socket.Open({IpAddress::Loopback(), 0}));
  auto plain = client.Binding(socket, server.Address());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mapped, socket.GetLocalAddress());
  EXPECT_EQ(plain->alternate, SocketAddress(IpAddress(127, 0, 0, 2), server.Address().GetPort() + 1));
  // The server answers a change request from its other address and port.
  auto changed = client.Binding(socket, server.Address(), true, true);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->origin, plain->alternate);

  // The classic tests: open, nothing to map.
  EXPECT_EQ(client.DetectNatType(udpPorts, IpAddress::Loopback()), StunClient::NatType::Open);
  ASSERT_TRUE(client.GetMappedAddress());
  EXPECT_EQ(client.GetMappedAddress()->GetIp(), IpAddress::Loopback());
  EXPECT_FALSE(client.CanMapPairs());
  platform::UdpSocket data, control;
  SocketAddress mappedData, mappedControl;
  EXPECT_FALSE(client.OpenPair(rtpPorts, data, control, mappedData, mappedControl, IpAddress::Loopback()));
  EXPECT_FALSE(data.IsOpen());
  ASSERT_FALSE(Lines().empty());
  EXPECT_NE(Lines().back().find("open (no NAT), mapped address 127.0.0.1:"), std::string::npos) << Lines().back();
}

TEST_F(StunServerTest, AServerThatDoesNotAnswerCostsOneBoundedWait) {
  // A socket that never answers stands for the server.
  platform::UdpSocket silent;
  ASSERT_TRUE(silent.Open({IpAddress::Loopback(), 0}));
  StunClient client(Sink(), {100, 3});
  ASSERT_TRUE(client.SetServer(silent.GetLocalAddress().ToString()));
  EXPECT_EQ(client.DetectNatType(udpPorts, IpAddress::Loopback()), StunClient::NatType::Blocked);
  EXPECT_FALSE(client.GetMappedAddress());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("blocked (no answer in 300 ms)"), std::string::npos) << Lines()[0];

  // Three tries reached it, and a pair asks nothing more of it.
  platform::UdpSocket data, control;
  SocketAddress mappedData, mappedControl;
  EXPECT_FALSE(client.OpenPair(rtpPorts, data, control, mappedData, mappedControl, IpAddress::Loopback()));
  uint8_t buffer[1500];
  SocketAddress from;
  int requests = 0;
  while (silent.ReceiveFrom(buffer, sizeof buffer, from, 0)) ++requests;
  EXPECT_EQ(requests, 3);

  EXPECT_FALSE(client.SetServer("")) << "no server, nothing to ask";
  EXPECT_EQ(client.DetectNatType(udpPorts), StunClient::NatType::Unknown);
}

// ---------------------------------------------------------------- behind a NAT

// The STUN server's side: the public end of the link, coturn on two
// addresses, until the client's end of the test.
void ServerSide(int in, int out) {
  kelto::test::CoturnServer server;
  if (!server.Start({IpAddress(192, 0, 2, 2), IpAddress(192, 0, 2, 3)})) {
    kelto::test::SendLine(out, "coturn: " + server.Error().substr(0, server.Error().find('\n')));
    return;
  }
  kelto::test::SendLine(out, "ready " + server.Address().ToString());
  kelto::test::ReadLine(in);  // the client's end of the test (or its pipe closing)
}

// The client's side: 10.9.0.2, the private address, behind the NAT.
std::string BehindMasquerade() {
  kelto::test::MasqueradingNat nat;
  if (std::string linked = nat.Start(ServerSide); !linked.empty()) return linked;
  const std::string answer = nat.Read();
  if (answer.rfind("ready ", 0) != 0) return answer;
  std::string server = answer.substr(6);

  IpAddress privateIp(10, 9, 0, 2);
  StunClient client({}, {200, 2});
  if (!client.SetServer(server)) return "bad server address " + server;
  // The link comes up a moment after it is made: wait for the server's
  // first answer through it.
  platform::UdpSocket probe;
  probe.Open({privateIp, 0});
  bool through = false;
  for (int i = 0; i < 25 && !through; ++i) through = client.Binding(probe, *SocketAddress::Parse(server)).has_value();
  if (!through) return "no answer through the NAT";

  PortRange udpPorts(PortRange::Kind::Udp), rtpPorts(PortRange::Kind::Rtp);
  StunClient::NatType type = client.DetectNatType(udpPorts, privateIp);
  // Linux's connection tracking lets in only what answers the very address
  // and port we sent to.
  if (type != StunClient::NatType::PortRestrictedCone)
    return std::string("NAT type ") + StunClient::NatTypeName(type);
  if (!client.GetMappedAddress() || client.GetMappedAddress()->GetIp() != IpAddress(192, 0, 2, 1))
    return "mapped address " + client.GetMappedAddress().value_or(SocketAddress()).ToString();
  platform::UdpSocket data, control;
  SocketAddress mappedData, mappedControl;
  if (!client.OpenPair(rtpPorts, data, control, mappedData, mappedControl, privateIp)) return "no pair mapped";
  if (data.GetLocalAddress().GetIp() != privateIp || mappedData.GetIp() != IpAddress(192, 0, 2, 1) ||
      mappedData.GetPort() % 2 != 0 || mappedControl != SocketAddress(mappedData.GetIp(), mappedData.GetPort() + 1))
    return "pair " + data.GetLocalAddress().ToString() + " mapped as " + mappedData.ToString() + " and " +
           mappedControl.ToString();
  return "";
}

TEST_F(StunServerTest, BehindAMasqueradingNatPairsAreMappedThroughTheServer) {
  kelto::test::NamespaceRun run = kelto::test::RunInNetworkNamespace(BehindMasquerade, 60);
  if (run.outcome == kelto::test::NamespaceRun::Skipped) GTEST_SKIP() << "NAT not tested: " << run.message;
  EXPECT_EQ(run.outcome, kelto::test::NamespaceRun::Passed) << run.message;
}

}  // namespace
}  // namespace h323
