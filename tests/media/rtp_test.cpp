#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "h323/rtp/rtp_packet.h"
#include "h323/rtp/rtp_session.h"

namespace {

using h323::ParseRtp;
using h323::PortRange;
using h323::RtpPacket;
using h323::RtpSession;
using platform::IpAddress;
using platform::SocketAddress;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

TEST(RtpPacketTest, ChecksHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    bool valid;
    size_t payloadOffset, payloadSize;
  };
  const Case cases[] = {
      {"plain", Bytes({0x80, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB}), true, 12, 2},
      {"marker and type", Bytes({0x80, 0xE5, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}), true, 12, 0},
      {"two CSRCs", Bytes({0x82, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1, 1, 2, 2, 2, 2, 0xAA}), true, 20, 1},
      {"extension", Bytes({0x90, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 0xAA}), true, 20, 1},
      {"padding", Bytes({0xA0, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0xBB, 0, 0, 3}), true, 12, 2},
      {"padding of zero", Bytes({0xA0, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 0}), false, 0, 0},
      {"padding too long", Bytes({0xA0, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 5}), false, 0, 0},
      {"version 1", Bytes({0x40, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA}), false, 0, 0},
      {"short", Bytes({0x80, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0}), false, 0, 0},
      {"CSRCs missing", Bytes({0x83, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 1, 1, 1}), false, 0, 0},
      {"extension cut", Bytes({0x90, 0x00, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 2, 9, 9, 9, 9}), false, 0, 0},
      {"RTCP on the data port", Bytes({0x80, 0xC8, 0, 6, 0, 0, 0, 2, 0, 0, 0, 3}), false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = ParseRtp(c.packet.data(), c.packet.size());
    ASSERT_EQ(view.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(view->payloadOffset, c.payloadOffset);
    EXPECT_EQ(view->payloadSize, c.payloadSize);
    EXPECT_EQ(view->sequence, 1);
    EXPECT_EQ(view->timestamp, 2u);
    EXPECT_EQ(view->ssrc, 3u);
  }
  uint8_t header[12];
  h323::WriteRtpHeader(header, 101, true, 0xFFFF, 0x01020304, 0xCAFEBABE);
  auto view = ParseRtp(header, sizeof header);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->payloadType, 101);
  EXPECT_TRUE(view->marker);
  EXPECT_EQ(view->sequence, 0xFFFF);
  EXPECT_EQ(view->timestamp, 0x01020304u);
  EXPECT_EQ(view->ssrc, 0xCAFEBABEu);
}

TEST(RtcpTest, BuildsAndReadsCompoundPackets) {
  h323::RtcpCompound compound;
  compound.ssrc = 0x11223344;
  compound.sender = h323::RtcpSenderInfo{{100, 200}, 3000, 40, 6400};
  h323::RtcpReportBlock block;
  block.ssrc = 0x55667788;
  block.fractionLost = 25;
  block.cumulativeLost = -3;
  block.highestSequence = 0x1FFFF;
  block.jitter = 77;
  block.lastSenderReport = 0xABCD;
  block.delaySinceLastSenderReport = 0x10000;
  compound.reports.push_back(block);
  compound.cname = "kelto@127.0.0.1";
  compound.bye = true;
  auto bytes = h323::BuildRtcp(compound);
  EXPECT_EQ(bytes.size() % 4, 0u);
  auto read = h323::ParseRtcp(bytes.data(), bytes.size());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ssrc, compound.ssrc);
  ASSERT_TRUE(read->sender);
  EXPECT_EQ(read->sender->ntp.Middle(), (100u << 16) | 0);
  EXPECT_EQ(read->sender->packetCount, 40u);
  ASSERT_EQ(read->reports.size(), 1u);
  EXPECT_EQ(read->reports[0].cumulativeLost, -3);
  EXPECT_EQ(read->reports[0].highestSequence, 0x1FFFFu);
  EXPECT_EQ(read->reports[0].lastSenderReport, 0xABCDu);
  EXPECT_TRUE(read->bye);

  // Damaged compounds are refused.
  auto cut = bytes;
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(h323::ParseRtcp(cut.data(), cut.size()));
  auto version = bytes;
  version[0] = 0x40;
  EXPECT_FALSE(h323::ParseRtcp(version.data(), version.size()));
  std::vector<uint8_t> byeFirst = {0x81, 203, 0, 1, 1, 2, 3, 4};
  EXPECT_FALSE(h323::ParseRtcp(byeFirst.data(), byeFirst.size()));
  std::vector<uint8_t> oneByte = {0x80};
  EXPECT_FALSE(h323::ParseRtcp(oneByte.data(), oneByte.size()));
}

class RtpSessionTest : public testing::Test {
 protected:
  void SetUp() override {
    RtpSession::Options options;
    options.reportInterval = std::chrono::milliseconds(100);
    a = RtpSession::Open(ports, IpAddress::Loopback(), options);
    b = RtpSession::Open(ports, IpAddress::Loopback(), options);
    ASSERT_TRUE(a && b);
    a->SetRemoteAddresses(b->GetLocalDataAddress(), b->GetLocalControlAddress());
    b->SetRemoteAddresses(a->GetLocalDataAddress(), a->GetLocalControlAddress());
  }

  // Receives the next packet on b, within two seconds.
  RtpPacket Next(RtpSession& session) {
    RtpPacket packet;
    EXPECT_EQ(session.Receive(packet, 2000), RtpSession::ReceiveStatus::Packet);
    return packet;
  }

  PortRange ports{PortRange::Kind::Rtp};
  std::shared_ptr<RtpSession> a, b;
};

TEST_F(RtpSessionTest, OpensOnEvenOddPairsAndCarriesPackets) {
  EXPECT_EQ(a->GetLocalDataAddress().GetPort() % 2, 0);
  EXPECT_EQ(a->GetLocalControlAddress().GetPort(), a->GetLocalDataAddress().GetPort() + 1);
  EXPECT_NE(a->GetSsrc(), b->GetSsrc());

  for (uint32_t i = 0; i < 5; ++i) {
    uint8_t payload[3] = {uint8_t(i), 0x55, 0xAA};
    ASSERT_TRUE(a->Send(8, 1000 + 160 * i, i == 0, payload, sizeof payload));
  }
  uint16_t firstSequence = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    auto packet = Next(*b);
    if (i == 0) firstSequence = packet.sequence;
    EXPECT_EQ(packet.sequence, uint16_t(firstSequence + i));
    EXPECT_EQ(packet.timestamp, 1000 + 160 * i);
    EXPECT_EQ(packet.marker, i == 0);
    EXPECT_EQ(packet.payloadType, 8);
    EXPECT_EQ(packet.ssrc, a->GetSsrc());
    EXPECT_EQ(packet.payload, (std::vector<uint8_t>{uint8_t(i), 0x55, 0xAA}));
  }
  RtpPacket none;
  EXPECT_EQ(b->Receive(none, 20), RtpSession::ReceiveStatus::Timeout);
  auto sent = a->GetStatistics();
  auto received = b->GetStatistics();
  EXPECT_EQ(sent.packetsSent, 5u);
  EXPECT_EQ(sent.octetsSent, 15u);
  EXPECT_EQ(received.packetsReceived, 5u);
  EXPECT_EQ(received.packetsLost, 0);
  EXPECT_EQ(received.remoteSsrc, a->GetSsrc());
}

// A transmit stream that follows another on the session (a channel opened
// again after a pause) starts where the media clock has got to: never back
// at the initial timestamp, whose audio a peer's jitter buffer would drop
// as late.
TEST_F(RtpSessionTest, AStreamThatFollowsAnotherGoesOnFromTheMediaClock) {
  const uint32_t initial = a->GetInitialTimestamp();
  EXPECT_EQ(a->GetStreamStartTimestamp(8000, 160), initial) << "nothing sent yet";

  const uint8_t payload[1] = {0};
  const auto firstSent = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->Send(0, initial, true, payload, sizeof payload));
  // Ten packets on, at once: at least one packet interval past the last one.
  ASSERT_TRUE(a->Send(0, initial + 1600, false, payload, sizeof payload));
  EXPECT_EQ(a->GetStreamStartTimestamp(8000, 160), initial + 1760);

  // After a pause longer than what was sent, the clock leads (8 samples a ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const uint32_t start = a->GetStreamStartTimestamp(8000, 160);
  const auto elapsedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - firstSent).count();
  EXPECT_GE(start - initial, 8u * 400);
  EXPECT_LE(start - initial, uint32_t(8 * elapsedUs / 1000));
}

TEST_F(RtpSessionTest, DropsAndCountsStrangersAndGarbage) {
  platform::UdpSocket stranger;
  ASSERT_TRUE(stranger.Open(SocketAddress(IpAddress::Loopback(), 0)));
  uint8_t valid[14];
  h323::WriteRtpHeader(valid, 0, false, 1, 2, 3);
  ASSERT_TRUE(stranger.SendTo(valid, sizeof valid, b->GetLocalDataAddress()));

  // Garbage from the right address: a raw socket cannot send from a's port
  // while a has it, so a sends it through its own session path below.
  const std::vector<uint8_t> garbage[] = {
      Bytes({0x40, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}),              // version 1
      Bytes({0x80, 0, 0, 1}),                                      // short
      Bytes({0xA0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xAA, 200}),  // padding beyond the packet
  };
  a->Close();  // frees a's port so that a raw socket can take its address
  platform::UdpSocket fromA;
  ASSERT_TRUE(fromA.Open(b->GetRemoteDataAddress()));
  for (const auto& g : garbage) ASSERT_TRUE(fromA.SendTo(g.data(), g.size(), b->GetLocalDataAddress()));
  uint8_t good[13];
  h323::WriteRtpHeader(good, 0, true, 7, 8, 9);
  good[12] = 0x42;
  ASSERT_TRUE(fromA.SendTo(good, sizeof good, b->GetLocalDataAddress()));

  auto packet = Next(*b);
  EXPECT_EQ(packet.sequence, 7);
  EXPECT_EQ(packet.payload, std::vector<uint8_t>{0x42});
  auto stats = b->GetStatistics();
  EXPECT_EQ(stats.packetsWrongSource, 1u);
  EXPECT_EQ(stats.packetsMalformed, 3u);
  EXPECT_EQ(stats.packetsReceived, 1u);
}

// Packets of other SSRCs from the remote's own address and port (a spoofer
// that can send from there) are dropped and counted, audio and telephone
// events alike, while the remote's source goes on; a new source that
// follows once the remote's has gone quiet is taken after its probation.
TEST_F(RtpSessionTest, OtherSsrcsFromTheRemotesAddressAreDroppedWhileItsSourceLives) {
  platform::UdpSocket remote;
  ASSERT_TRUE(remote.Open(SocketAddress(IpAddress::Loopback(), 0)));
  b->SetRemoteAddresses(remote.GetLocalAddress(), SocketAddress());
  auto send = [&](uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint8_t payloadType) {
    uint8_t packet[16] = {};
    h323::WriteRtpHeader(packet, payloadType, false, sequence, timestamp, ssrc);
    packet[12] = 5;  // event "5" for a telephone event
    ASSERT_TRUE(remote.SendTo(packet, sizeof packet, b->GetLocalDataAddress()));
  };
  const uint32_t source = 0x1234, steady = 0x5555;
  for (uint16_t i = 0; i < 10; ++i) {
    send(source, uint16_t(100 + i), 160u * i, 0);
    send(0x9000u + i, uint16_t(7 * i), 999u * i, 0);  // a new SSRC each time
    send(steady, uint16_t(4000 + i), 777, 101);       // tone packets of one SSRC, in sequence
  }
  std::vector<uint16_t> got;
  for (int i = 0; i < 10; ++i) {
    auto packet = Next(*b);
    EXPECT_EQ(packet.ssrc, source);
    got.push_back(packet.sequence);
  }
  RtpPacket none;
  EXPECT_EQ(b->Receive(none, 50), RtpSession::ReceiveStatus::Timeout);
  EXPECT_EQ(got, (std::vector<uint16_t>{100, 101, 102, 103, 104, 105, 106, 107, 108, 109}));
  auto stats = b->GetStatistics();
  EXPECT_EQ(stats.packetsOtherSsrc, 20u);
  EXPECT_EQ(stats.remoteSsrc, source);
  EXPECT_EQ(stats.packetsReceived, 10u);
  EXPECT_EQ(stats.packetsLost, 0);

  // The source stops; another starts once it has been quiet (200 ms). Its
  // first packet is its probation, the second is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  for (uint16_t i = 0; i < 3; ++i) send(0xBEEF, uint16_t(60000 + i), 160u * i, 0);
  EXPECT_EQ(Next(*b).sequence, 60001);
  EXPECT_EQ(Next(*b).sequence, 60002);
  stats = b->GetStatistics();
  EXPECT_EQ(stats.packetsOtherSsrc, 21u);
  EXPECT_EQ(stats.remoteSsrc, 0xBEEFu);

  // The remote moves its media elsewhere: the source there is taken at once.
  platform::UdpSocket moved;
  ASSERT_TRUE(moved.Open(SocketAddress(IpAddress::Loopback(), 0)));
  b->SetRemoteAddresses(moved.GetLocalAddress(), SocketAddress());
  uint8_t packet[13] = {};
  h323::WriteRtpHeader(packet, 0, false, 5, 0, 0xF00D);
  ASSERT_TRUE(moved.SendTo(packet, sizeof packet, b->GetLocalDataAddress()));
  EXPECT_EQ(Next(*b).ssrc, 0xF00Du);
  EXPECT_EQ(b->GetStatistics().packetsOtherSsrc, 21u);
}

TEST_F(RtpSessionTest, ReportsAndByeReachThePeer) {
  uint8_t payload[160] = {};
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(a->Send(0, 160 * i, false, payload, sizeof payload));
  // Sent together with timestamps 20 ms apart: b sees jitter, which its report carries back to a.
  for (int i = 0; i < 3; ++i) b->NoteAudioArrival(Next(*b));
  EXPECT_EQ(a->GetStatistics().remoteReportedJitterMs, -1.0);
  RtpPacket ignored;
  auto pumpUntil = [&](RtpSession& session, auto done) {
    auto until = RtpSession::Clock::now() + std::chrono::seconds(3);
    while (!done() && RtpSession::Clock::now() < until) session.Receive(ignored, 10);
  };
  auto later = RtpSession::Clock::now() + std::chrono::seconds(10);
  a->SendReportIfDue(later);  // a sender report
  pumpUntil(*b, [&] { return b->GetStatistics().reportsReceived > 0; });
  b->SendReportIfDue(later);  // a receiver report on a's packets, naming a's report
  pumpUntil(*a, [&] { return a->GetStatistics().reportsReceived > 0; });
  EXPECT_GE(b->GetStatistics().reportsReceived, 1u);
  EXPECT_GE(a->GetStatistics().reportsReceived, 1u);
  EXPECT_EQ(a->GetStatistics().remoteReportedLost, 0);
  EXPECT_GT(b->GetStatistics().jitterMs, 1.0);
  EXPECT_NEAR(a->GetStatistics().remoteReportedJitterMs, b->GetStatistics().jitterMs, 0.125);  // whole timestamp units
  EXPECT_GE(a->GetStatistics().roundTripMs, 0.0);
  EXPECT_GE(a->GetStatistics().reportsSent, 1u);

  a->Close();
  pumpUntil(*b, [&] { return b->GetStatistics().byeReceived; });
  EXPECT_TRUE(b->GetStatistics().byeReceived);
}

TEST_F(RtpSessionTest, CloseWakesAReceiver) {
  auto receiver = std::async(std::launch::async, [&] {
    RtpPacket packet;
    return b->Receive(packet, 60000);
  });
  b->Close();
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), RtpSession::ReceiveStatus::Closed);
  uint8_t byte = 0;
  EXPECT_FALSE(b->Send(0, 0, false, &byte, 1));
}

}  // namespace
