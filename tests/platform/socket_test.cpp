/*
 * Exercises the socket layer over loopback: address parsing and printing, TCP exchange, timeouts,
 * peer close, closing from other threads, the hang-up watch, waiting on a listener and streams
 * together, port reuse and the accept backlog, and UDP sockets. TcpPair builds a listener on a
 * free port, a connected client and the accepted server stream, and most TCP tests start from it.
 * Read results carry a status and a byte count and test as true on success; blocking calls take
 * millisecond timeouts, kWaitForever means none, and a Close from another thread is expected to
 * end them with Closed.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using platform::IoStatus;
using platform::IpAddress;
using platform::SocketAddress;
using platform::TcpListener;
using platform::TcpStream;
using platform::UdpSocket;

// Port 0 lets the system choose a free port; tests read the chosen one back with GetLocalAddress.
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
    // Failures are recorded with EXPECT because the fatal assertions cannot be used in a
    // constructor; a test then goes on with whatever state resulted.
    EXPECT_TRUE(listener.Listen(kLoopbackAnyPort)) << listener.LastError();
    EXPECT_NE(listener.GetLocalAddress().GetPort(), 0);
    EXPECT_TRUE(client.Connect(listener.GetLocalAddress(), 2000)) << client.LastError();
    EXPECT_EQ(listener.Accept(server, 2000), IoStatus::Ok);
  }
};

TEST(TcpTest, ExchangesDataWithAddresses) {
  TcpPair pair;
  // The client's peer is the listener's address, and the server's peer is the client's own local
  // end, so both sides agree on the connection.
  EXPECT_EQ(pair.client.GetPeerAddress(), pair.listener.GetLocalAddress());
  EXPECT_EQ(pair.server.GetPeerAddress(), pair.client.GetLocalAddress());

  const char message[] = "TPKT and friends";
  // sizeof message includes the terminating NUL, which lets STREQ compare the received buffer
  // directly.
  ASSERT_TRUE(pair.client.WriteAll(message, sizeof message));
  char received[sizeof message] = {};
  auto result = pair.server.ReadExact(received, sizeof received, 2000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result.bytes, sizeof message);
  EXPECT_STREQ(received, message);

  ASSERT_TRUE(pair.server.WriteAll("ab", 2));
  char some[16];
  // ReadSome returns what has arrived so far, which may be fewer bytes than were sent: one or two
  // here.
  result = pair.client.ReadSome(some, sizeof some, 2000);
  ASSERT_TRUE(result);
  EXPECT_LE(result.bytes, 2u);
  EXPECT_GE(result.bytes, 1u);
}

TEST(TcpTest, ReadTimesOutThenSeesPeerClose) {
  TcpPair pair;
  char byte;
  // No data within 30 ms gives Timeout, not Closed.
  EXPECT_EQ(pair.server.ReadSome(&byte, 1, 30).status, IoStatus::Timeout);
  ASSERT_TRUE(pair.client.WriteAll("x", 1));
  pair.client.ShutdownWrite();
  char two[2];
  // Two bytes were asked for but the peer ended after one: the status is Closed and the one byte
  // is still counted.
  auto result = pair.server.ReadExact(two, 2, 2000);
  EXPECT_EQ(result.status, IoStatus::Closed);
  EXPECT_EQ(result.bytes, 1u);
}

TEST(TcpTest, WriteToClosedPeerReportsClosedWithoutSignal) {
  TcpPair pair;
  // After the server closes, the client's writes run into the reset; the test also requires that
  // no signal ends the process on such a write.
  pair.server.Close();
  std::vector<char> block(64 * 1024, 'z');
  IoStatus status = IoStatus::Ok;
  // The first writes may still be accepted by the kernel; the reset follows.
  for (int i = 0; i < 100 && status == IoStatus::Ok; ++i) status = pair.client.WriteAll(block.data(), block.size(), 2000).status;
  EXPECT_EQ(status, IoStatus::Closed);
}

// The peer's end of sending (behind data not read yet), its reset and our
// own close are seen without reading; data alone is not.
TEST(TcpTest, PeerHasClosedSeesAFinOrAResetWithoutReading) {
  TcpPair pair;
  EXPECT_FALSE(pair.server.PeerHasClosed());
  ASSERT_TRUE(pair.client.WriteAll("x", 1));
  char byte;
  ASSERT_TRUE(pair.server.ReadSome(&byte, 1, 2000));  // the data is there: nothing closed yet
  ASSERT_TRUE(pair.client.WriteAll("y", 1));
  EXPECT_FALSE(pair.server.PeerHasClosed());
  pair.client.ShutdownWrite();
  ASSERT_TRUE(pair.server.ReadSome(&byte, 1, 2000));  // "y"; the FIN stays in the queue
  EXPECT_TRUE(pair.server.PeerHasClosed());
  EXPECT_FALSE(pair.client.PeerHasClosed()) << "a half-closed peer still reads";
  pair.server.Close();
  // After our own Close, PeerHasClosed reports true as well.
  EXPECT_TRUE(pair.server.PeerHasClosed());
}

// The hang-up watch calls back once for each stream whose peer ends its
// sending or resets it, also for one that had before it was added; data
// wakes nobody, and once Remove has returned nothing is called any more.
TEST(TcpTest, HangupWatchTellsOfPeersThatCloseAndOnlyOfThem) {
  platform::TcpHangupWatch watch;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> told;
  auto tell = [&](int which) {
    return [&, which] {
      std::lock_guard<std::mutex> lock(mutex);
      told.push_back(which);
      changed.notify_all();
    };
  };
  auto waitTold = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(3), [&] { return told.size() >= n; });
  };
  TcpPair fin, reset, quiet, before, removed;
  before.client.ShutdownWrite();
  TcpStream unconnected;
  // A stream that is not connected is refused with id 0 and its callback never runs.
  EXPECT_EQ(watch.Add(unconnected, tell(0)), 0u);
  const auto finId = watch.Add(fin.server, tell(1));
  const auto resetId = watch.Add(reset.server, tell(2));
  const auto quietId = watch.Add(quiet.server, tell(3));
  const auto beforeId = watch.Add(before.server, tell(4));
  const auto removedId = watch.Add(removed.server, tell(5));
  for (auto id : {finId, resetId, quietId, beforeId, removedId}) EXPECT_NE(id, 0u);
  // The before stream was shut down ahead of its Add, so its callback is the first expected.
  ASSERT_TRUE(waitTold(1));
  ASSERT_TRUE(quiet.client.WriteAll("data", 4));
  // Removed before its peer shuts down, so 5 must never appear in told.
  watch.Remove(removedId);
  removed.client.ShutdownWrite();
  fin.client.ShutdownWrite();
  ASSERT_TRUE(reset.client.WriteAll("unread", 6));
  reset.server.Close();  // unread data: the close resets
  // Three calls are expected in all, for 4, 1 and 2; the quiet stream only received data.
  ASSERT_TRUE(waitTold(3));
  fin.client.WriteAll("more", 4);  // nothing further for a stream already told of
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Callbacks can arrive in any order, so the list is sorted before comparing.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, (std::vector<int>{1, 2, 4}));
  }
  // The remaining entries are removed before the streams they watch are destroyed at the end of
  // the test.
  for (auto id : {finId, resetId, quietId, beforeId}) watch.Remove(id);
  quiet.client.ShutdownWrite();
  removed.client.Close();
}

TEST(TcpTest, CloseUnblocksReaderAndAcceptor) {
  TcpPair pair;
  auto reader = std::async(std::launch::async, [&] {
    char byte;
    // With no deadline, only the Close from the main thread can end this read.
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
  // A read with a zero timeout on a closed stream returns Closed at once.
  EXPECT_EQ(pair.server.ReadSome(&byte, 1, 0).status, IoStatus::Closed);
}

// A listener whose queue is full: further connects hang until their timeout.
struct BlackHole {
  BlackHole() {
    // Backlog 0: after one queued connection the fillers' connects hang and give up after 200 ms,
    // leaving the queue full for the test's own connect.
    EXPECT_TRUE(listener.Listen(kLoopbackAnyPort, 0));
    // The queue holds one completed connection; nobody accepts it.
    for (auto& f : fillers) f.Connect(listener.GetLocalAddress(), 200);
  }
  TcpListener listener;
  TcpStream fillers[3];
};

// Close from another thread ends a connect in progress at once, and a stream
// closed before its connect never connects: the thread that owns the stream
// is not kept waiting for the connect's timeout.
TEST(TcpTest, CloseEndsAConnectInProgressOrToCome) {
  BlackHole hole;
  TcpStream hanging;
  const auto started = std::chrono::steady_clock::now();
  // A 20 s timeout; the test requires the connect to have ended well within 5 s.
  auto connect = std::async(std::launch::async, [&] { return hanging.Connect(hole.listener.GetLocalAddress(), 20000); });
  // Still pending after 200 ms shows the connect really is blocked when Close is called.
  EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "the connect hangs";
  hanging.Close();
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(connect.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(hanging.IsOpen());

  TcpStream closedFirst;
  // A stream closed before any connect stays closed: Connect fails at once instead of waiting out
  // 20 s.
  closedFirst.Close();
  EXPECT_FALSE(closedFirst.Connect(hole.listener.GetLocalAddress(), 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// One wait for a listener and many streams: a waiting connection, a stream
// with data and a stream whose peer closed are each reported; the listener's
// Close ends the wait.
TEST(TcpTest, ListenerWaitsForConnectionsAndStreamsTogether) {
  TcpListener listener;
  ASSERT_TRUE(listener.Listen(kLoopbackAnyPort));
  TcpStream clients[3], servers[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clients[i].Connect(listener.GetLocalAddress(), 2000));
    ASSERT_EQ(listener.Accept(servers[i], 2000), IoStatus::Ok);
  }
  std::vector<TcpStream*> streams{&servers[0], &servers[1], &servers[2]};
  bool listenerReady = true;
  std::vector<bool> ready;
  // The two flags are outputs, set for whatever is readable; ready gets one entry per stream in
  // list order. listenerReady starts true to show a Timeout overwrites it with false.
  EXPECT_EQ(listener.WaitReadable(streams, listenerReady, ready, 50), IoStatus::Timeout);
  EXPECT_FALSE(listenerReady);
  EXPECT_EQ(ready, (std::vector<bool>{false, false, false}));

  ASSERT_TRUE(clients[1].WriteAll("x", 1, 1000));
  // The peer's close makes servers[2] readable, as end of stream.
  clients[2].Close();
  TcpStream late;
  ASSERT_TRUE(late.Connect(listener.GetLocalAddress(), 2000));
  // The three events may be seen in separate wakeups, so the wait is repeated until all have been
  // reported, at most 100 times.
  for (int i = 0; i < 100 && !(listenerReady && ready[1] && ready[2]); ++i) {
    ASSERT_EQ(listener.WaitReadable(streams, listenerReady, ready, 2000), IoStatus::Ok);
  }
  EXPECT_TRUE(listenerReady);
  // servers[0] received nothing and stays false.
  EXPECT_EQ(ready, (std::vector<bool>{false, true, true}));

  auto waiting = std::async(std::launch::async, [&] {
    bool l;
    std::vector<bool> r;
    return listener.WaitReadable({&servers[0]}, l, r, platform::kWaitForever);
  });
  // The late connection is still unaccepted, so this wait returns at once.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::ready) << "a connection waits";
  TcpStream accepted;
  // Once it is accepted, only servers[0] is watched and it holds nothing, so the next wait blocks
  // until the listener is closed.
  ASSERT_EQ(listener.Accept(accepted, 0), IoStatus::Ok);
  auto blocked = std::async(std::launch::async, [&] {
    bool l;
    std::vector<bool> r;
    return listener.WaitReadable({&servers[0]}, l, r, platform::kWaitForever);
  });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  listener.Close();
  ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(blocked.get(), IoStatus::Closed);
}

TEST(TcpTest, ListenerPortIsReusableAtOnceAndConnectRefusedFails) {
  uint16_t port;
  {
    TcpPair pair;
    port = pair.listener.GetLocalAddress().GetPort();
    pair.server.Close();  // the server side closes first: its port enters TIME_WAIT
  }
  TcpListener again;
  // The same port must be bindable at once although the earlier connection left it in TIME_WAIT.
  ASSERT_TRUE(again.Listen(SocketAddress(IpAddress::Loopback(), port))) << again.LastError();
  again.Close();
  TcpStream refused;
  auto started = std::chrono::steady_clock::now();
  // With no listener the connect is refused, failing well within its 2 s timeout and leaving an
  // error text.
  EXPECT_FALSE(refused.Connect(SocketAddress(IpAddress::Loopback(), port), 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(refused.LastError().empty());
}

// A burst of callers beyond the old fixed backlog of 128 must be queued by the
// kernel while the acceptor is busy, not dropped (a dropped SYN is retried only
// a second later, and again, until the caller gives up).
TEST(TcpTest, ListenerQueuesABurstUpToTheSystemLimit) {
  constexpr int kBurst = 300;
  // The kernel would cap the queue below the burst, so the test cannot show anything on such a
  // system.
  if (TcpListener::MaxBacklog() < kBurst) GTEST_SKIP() << "system backlog limit " << TcpListener::MaxBacklog();
  TcpListener listener;
  ASSERT_TRUE(listener.Listen(kLoopbackAnyPort)) << listener.LastError();
  std::vector<TcpStream> callers(kBurst);
  // All 300 connect before any accept, each within 900 ms, which is shorter than the one-second
  // SYN retry, so a dropped SYN fails the test.
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(callers[i].Connect(listener.GetLocalAddress(), 900)) << "caller " << i << ": " << callers[i].LastError();
  // Then every queued connection must be accepted.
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
  // A 5-byte datagram read into a 3-byte buffer is cut to 3 bytes; the rest is not delivered
  // later, as the next receive times out.
  auto result = b.ReceiveFrom(buffer, sizeof buffer, from, 2000);
  ASSERT_TRUE(result);
  EXPECT_EQ(result.bytes, 3u);  // cut to the buffer
  EXPECT_EQ(std::memcmp(buffer, "hel", 3), 0);
  // The source is the sender's bound address and port.
  EXPECT_EQ(from, a.GetLocalAddress());
  EXPECT_EQ(b.ReceiveFrom(buffer, sizeof buffer, from, 20).status, IoStatus::Timeout);
}

TEST(UdpTest, TakenPortCannotBeBound) {
  UdpSocket first, second;
  ASSERT_TRUE(first.Open(kLoopbackAnyPort));
  // Binding the address and port first already holds fails, leaving second closed with an error
  // text.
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
  // Returns the index in the list of a readable socket, or -1 with status Timeout when none
  // becomes readable in time.
  EXPECT_EQ(UdpSocket::WaitReadable({&a, &b}, 10, status), -1);
  EXPECT_EQ(status, IoStatus::Timeout);
  ASSERT_TRUE(sender.SendTo("x", 1, b.GetLocalAddress()));
  // b is at index 1 in the list.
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
  // Closing a from the main thread ends both the blocking receive and the wait with Closed.
  a.Close();
  ASSERT_EQ(receiver.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(receiver.get(), IoStatus::Closed);
  EXPECT_EQ(waiter.get(), IoStatus::Closed);
  // A closed socket can no longer send.
  EXPECT_FALSE(a.SendTo("x", 1, b.GetLocalAddress()));
}

}  // namespace
