#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

using platform::IoStatus;
using platform::IpAddress;
using platform::SocketAddress;
using platform::TcpListener;
using platform::TcpStream;
using platform::UdpSocket;

const SocketAddress kLoopbackAnyPort(IpAddress::Loopback(), 0);

TEST(SocketAddressTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    uint16_t defaultPort;
    bool valid;
    const char* printed;
  };
  const Case cases[] = {
      {"127.0.0.1:1720", 0, true, "127.0.0.1:1720"},
      {"*:1740", 0, true, "0.0.0.0:1740"},
      {"10.1.2.3", 1719, true, "10.1.2.3:1719"},
      {"localhost:5000", 0, true, "127.0.0.1:5000"},
      {"192.168.0.1:65535", 0, true, "192.168.0.1:65535"},
      {"192.168.0.1:65536", 0, false, ""},
      {"192.168.0.1:", 0, false, ""},
      {"192.168.0.1:12a", 0, false, ""},
      {"", 0, false, ""},
      {"no-such-host.invalid:1", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = SocketAddress::Parse(c.text, c.defaultPort);
    ASSERT_EQ(parsed.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(parsed->ToString(), c.printed);
    }
  }
  EXPECT_FALSE(IpAddress::Parse("1.2.3"));
  EXPECT_TRUE(IpAddress::Parse("127.0.0.2")->IsLoopback());
}

struct TcpPair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
  TcpPair() {
    EXPECT_TRUE(listener.Listen(kLoopbackAnyPort)) << listener.LastError();
    EXPECT_NE(listener.GetLocalAddress().GetPort(), 0);
    EXPECT_TRUE(client.Connect(listener.GetLocalAddress(), 2000)) << client.LastError();
    EXPECT_EQ(listener.Accept(server, 2000), IoStatus::Ok);
  }
};

TEST(TcpTest, ExchangesDataWithAddresses) {
  TcpPair pair;
  EXPECT_EQ(pair.client.GetPeerAddress(), pair.listener.GetLocalAddress());
  EXPECT_EQ(pair.server.GetPeerAddress(), pair.client.GetLocalAddress());

  const char message[] = "TPKT and friends";
  ASSERT_TRUE(pair.client.WriteAll(message, sizeof message));
  char received[sizeof message] = {};
  auto result = pair.server.ReadExact(received, sizeof received, 2000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result.bytes, sizeof message);
  EXPECT_STREQ(received, message);

  ASSERT_TRUE(pair.server.WriteAll("ab", 2));
  char some[16];
  result = pair.client.ReadSome(some, sizeof some, 2000);
  ASSERT_TRUE(result);
  EXPECT_LE(result.bytes, 2u);
  EXPECT_GE(result.bytes, 1u);
}

TEST(TcpTest, ReadTimesOutThenSeesPeerClose) {
  TcpPair pair;
  char byte;
  EXPECT_EQ(pair.server.ReadSome(&byte, 1, 30).status, IoStatus::Timeout);
  ASSERT_TRUE(pair.client.WriteAll("x", 1));
  pair.client.ShutdownWrite();
  char two[2];
  auto result = pair.server.ReadExact(two, 2, 2000);
  EXPECT_EQ(result.status, IoStatus::Closed);
  EXPECT_EQ(result.bytes, 1u);
}

TEST(TcpTest, WriteToClosedPeerReportsClosedWithoutSignal) {
  TcpPair pair;
  pair.server.Close();
  std::vector<char> block(64 * 1024, 'z');
  IoStatus status = IoStatus::Ok;
  // The first writes may still be accepted by the kernel; the reset follows.
  for (int i = 0; i < 100 && status == IoStatus::Ok; ++i) status = pair.client.WriteAll(block.data(), block.size(), 2000).status;
  EXPECT_EQ(status, IoStatus::Closed);
}

TEST(TcpTest, CloseUnblocksReaderAndAcceptor) {
  TcpPair pair;
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    return pair.server.ReadSome(&byte, 1, platform::kWaitForever).status;
  });
  TcpStream never;
  auto acceptor = std::async(std::launch::async, [&] { return pair.listener.Accept(never); });
  pair.server.Close();
  pair.listener.Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(acceptor.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), IoStatus::Closed);
  EXPECT_EQ(acceptor.get(), IoStatus::Closed);
  EXPECT_FALSE(pair.server.IsOpen());
  char byte;
  EXPECT_EQ(pair.server.ReadSome(&byte, 1, 0).status, IoStatus::Closed);
}

TEST(TcpTest, ListenerPortIsReusableAtOnceAndConnectRefusedFails) {
  uint16_t port;
  {
    TcpPair pair;
    port = pair.listener.GetLocalAddress().GetPort();
    pair.server.Close();  // the server side closes first: its port enters TIME_WAIT
  }
  TcpListener again;
  ASSERT_TRUE(again.Listen(SocketAddress(IpAddress::Loopback(), port))) << again.LastError();
  again.Close();
  TcpStream refused;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(refused.Connect(SocketAddress(IpAddress::Loopback(), port), 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(refused.LastError().empty());
}

// A burst of callers beyond the old fixed backlog of 128 must be queued by the
// kernel while the acceptor is busy, not dropped (a dropped SYN is retried only
// a second later, and again, until the caller gives up).
TEST(TcpTest, ListenerQueuesABurstUpToTheSystemLimit) {
  constexpr int kBurst = 300;
  if (TcpListener::MaxBacklog() < kBurst) GTEST_SKIP() << "system backlog limit " << TcpListener::MaxBacklog();
  TcpListener listener;
  ASSERT_TRUE(listener.Listen(kLoopbackAnyPort)) << listener.LastError();
  std::vector<TcpStream> callers(kBurst);
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(callers[i].Connect(listener.GetLocalAddress(), 900)) << "caller " << i << ": " << callers[i].LastError();
  for (int i = 0; i < kBurst; ++i) {
    TcpStream accepted;
    ASSERT_EQ(listener.Accept(accepted, 2000), IoStatus::Ok) << "connection " << i;
  }
}

TEST(UdpTest, SendsAndReceivesWithSourceAddress) {
  UdpSocket a, b;
  ASSERT_TRUE(a.Open(kLoopbackAnyPort));
  ASSERT_TRUE(b.Open(kLoopbackAnyPort));
  ASSERT_TRUE(a.SendTo("hello", 5, b.GetLocalAddress()));
  char buffer[3];
  SocketAddress from;
  auto result = b.ReceiveFrom(buffer, sizeof buffer, from, 2000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result.bytes, 3u);  // cut to the buffer
  EXPECT_EQ(std::memcmp(buffer, "hel", 3), 0);
  EXPECT_EQ(from, a.GetLocalAddress());
  EXPECT_EQ(b.ReceiveFrom(buffer, sizeof buffer, from, 20).status, IoStatus::Timeout);
}

TEST(UdpTest, TakenPortCannotBeBound) {
  UdpSocket first, second;
  ASSERT_TRUE(first.Open(kLoopbackAnyPort));
  EXPECT_FALSE(second.Open(first.GetLocalAddress()));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_FALSE(second.LastError().empty());
}

TEST(UdpTest, WaitReadableFindsTheSocketAndCloseUnblocks) {
  UdpSocket a, b, sender;
  ASSERT_TRUE(a.Open(kLoopbackAnyPort));
  ASSERT_TRUE(b.Open(kLoopbackAnyPort));
  ASSERT_TRUE(sender.Open(kLoopbackAnyPort));
  IoStatus status;
  EXPECT_EQ(UdpSocket::WaitReadable({&a, &b}, 10, status), -1);
  EXPECT_EQ(status, IoStatus::Timeout);
  ASSERT_TRUE(sender.SendTo("x", 1, b.GetLocalAddress()));
  EXPECT_EQ(UdpSocket::WaitReadable({&a, &b}, 2000, status), 1);
  EXPECT_EQ(status, IoStatus::Ok);

  auto receiver = std::async(std::launch::async, [&] {
    char buffer[8];
    SocketAddress from;
    return a.ReceiveFrom(buffer, sizeof buffer, from, platform::kWaitForever).status;
  });
  auto waiter = std::async(std::launch::async, [&] {
    IoStatus waited;
    UdpSocket::WaitReadable({&a}, platform::kWaitForever, waited);
    return waited;
  });
  a.Close();
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), IoStatus::Closed);
  EXPECT_EQ(waiter.get(), IoStatus::Closed);
  EXPECT_FALSE(a.SendTo("x", 1, b.GetLocalAddress()));
}

}  // namespace
