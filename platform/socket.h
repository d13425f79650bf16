// IPv4 sockets: addresses, a TCP listener and stream, and a UDP socket.
//
// Every socket is non-blocking underneath; timeouts are waits in poll(), and
// interrupted system calls are retried. Writes never raise SIGPIPE. Close() may
// be called from any thread: it wakes a thread that is blocked in a read, an
// accept or a wait on the same socket, which then returns Closed, and the
// descriptor itself is released only when no operation uses it any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sockaddr_in;

namespace platform {

// An IPv4 host address, kept in host byte order.
class IpAddress {
 public:
  constexpr IpAddress() = default;
  constexpr explicit IpAddress(uint32_t hostOrder) : value(hostOrder) {}
  constexpr IpAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
      : value(uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d) {}

  static constexpr IpAddress Any() { return IpAddress(); }
  static constexpr IpAddress Loopback() { return IpAddress(127, 0, 0, 1); }

  // Dotted decimal "a.b.c.d" only; no name lookup.
  static std::optional<IpAddress> Parse(const std::string& text);
  // Dotted decimal or a host name (first IPv4 address found).
  static std::optional<IpAddress> Resolve(const std::string& host);

  uint32_t ToHostOrder() const { return value; }
  bool IsAny() const { return value == 0; }
  bool IsLoopback() const { return (value >> 24) == 127; }
  std::string ToString() const;

  friend constexpr bool operator==(IpAddress, IpAddress) = default;

 private:
  uint32_t value = 0;
};

// An IPv4 address with a UDP or TCP port.
class SocketAddress {
 public:
  constexpr SocketAddress() = default;
  constexpr SocketAddress(IpAddress ip, uint16_t port) : ip(ip), port(port) {}

  // "host[:port]": host is dotted decimal, a name, or "*" for any address;
  // without a port the default port is used. Names are resolved.
  static std::optional<SocketAddress> Parse(const std::string& text, uint16_t defaultPort = 0);

  IpAddress GetIp() const { return ip; }
  uint16_t GetPort() const { return port; }
  void SetPort(uint16_t newPort) { port = newPort; }
  // Neither an address nor a port: nothing has been set.
  bool IsEmpty() const { return ip.IsAny() && port == 0; }
  // "a.b.c.d:port"
  std::string ToString() const;

  void ToNative(sockaddr_in& native) const;
  static SocketAddress FromNative(const sockaddr_in& native);

  friend constexpr bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  IpAddress ip;
  uint16_t port = 0;
};

enum class IoStatus {
  Ok,
  Timeout,  // nothing happened within the time allowed
  Closed,   // the peer closed the connection, or Close() was called here
  Error,    // any other failure; errno-based text in LastError()
};

struct IoResult {
  IoStatus status = IoStatus::Error;
  size_t bytes = 0;
  explicit operator bool() const { return status == IoStatus::Ok; }
};

// Timeouts are in milliseconds; a negative timeout waits without limit.
inline constexpr int kWaitForever = -1;

// The descriptor of a socket with the count of operations using it (defined
// in socket.cpp).
class SocketHandle;

class TcpStream {
 public:
  TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Connects within the time allowed; the stream is open on success. A
  // Close() from another thread, before or during the connect, ends it at
  // once (false).
  bool Connect(const SocketAddress& remote, int timeoutMs);
  bool IsOpen() const;

  // Reads exactly length bytes (Closed when the peer ends the stream first).
  IoResult ReadExact(void* buffer, size_t length, int timeoutMs);
  // Reads what is there, at least one byte.
  IoResult ReadSome(void* buffer, size_t length, int timeoutMs);
  // Writes every byte; the time limit applies to the whole write.
  IoResult WriteAll(const void* data, size_t length, int timeoutMs = kWaitForever);

  // Ends the sending direction (the peer reads end of stream).
  void ShutdownWrite();
  // The peer has ended its sending (a FIN, maybe behind data not read yet),
  // the connection has failed (a reset), or it was closed here: looked at
  // now, without reading or waiting.
  bool PeerHasClosed() const;
  // Wakes blocked reads and writes and releases the connection.
  void Close();

  SocketAddress GetLocalAddress() const { return local; }
  SocketAddress GetPeerAddress() const { return peer; }
  const std::string& LastError() const { return lastError; }

 private:
  friend class TcpListener;
  friend class TcpHangupWatch;
  void Adopt(int fd);
  // Sets up a connected descriptor: no send delay, both addresses noted.
  void SetUpConnected(int fd);
  IoResult ReadInto(void* buffer, size_t length, int timeoutMs, bool exact);

  // Connect installs the handle while Close may come from another thread;
  // handleMutex orders the two (operations after a successful connect or an
  // accept read the handle without it: it no longer changes).
  mutable std::mutex handleMutex;
  bool closeRequested = false;
  std::unique_ptr<SocketHandle> handle;
  SocketAddress local;
  SocketAddress peer;
  std::string lastError;
};

class TcpListener {
 public:
  TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Listens on the address (any address for IpAddress::Any(); port 0 picks a
  // free port); the address may be reused at once after a previous listener.
  // The backlog defaults to the longest queue the system allows, so that a
  // burst of callers is queued rather than dropped by the kernel.
  bool Listen(const SocketAddress& address, int backlog = MaxBacklog());

  // The system's limit on the queue of connections not yet accepted
  // (net.core.somaxconn, else SOMAXCONN).
  static int MaxBacklog();
  bool IsOpen() const;

  // Waits for the next connection; Closed once Close() was called.
  IoStatus Accept(TcpStream& stream, int timeoutMs = kWaitForever);
  // Waits until a connection waits to be accepted or one of the streams can
  // be read (data, the peer's close or an error); listenerReady and
  // streamsReady (one entry per stream) say which. Ok when something is
  // ready; Closed once the listener is closed. A stream that is closed counts
  // as ready.
  IoStatus WaitReadable(const std::vector<TcpStream*>& streams, bool& listenerReady, std::vector<bool>& streamsReady,
                        int timeoutMs);
  void Close();

  SocketAddress GetLocalAddress() const { return local; }
  const std::string& LastError() const { return lastError; }

 private:
  std::unique_ptr<SocketHandle> handle;
  SocketAddress local;
  std::string lastError;
};

// Tells, on one thread of its own, when the peer of a watched stream ends
// its sending or the connection fails, while nobody reads the stream (a
// call that waits for something else notices its caller hanging up). Data
// that arrives wakes nobody.
class TcpHangupWatch {
 public:
  using Id = uint64_t;

  TcpHangupWatch();
  // Stops the thread; no call-back runs once it has returned.
  ~TcpHangupWatch();
  TcpHangupWatch(const TcpHangupWatch&) = delete;
  TcpHangupWatch& operator=(const TcpHangupWatch&) = delete;

  // Calls onHangup once, on the watch's thread, when the peer has ended its
  // sending or reset the connection (at once when it has already), or the
  // stream was closed here. The stream must live until Remove. 0 when it
  // cannot be watched (not connected, no thread for the watch): the caller
  // goes without.
  Id Add(const TcpStream& stream, std::function<void()> onHangup);
  // Stops watching: once it returns, the call-back is not running and never
  // will. Not from inside a call-back. 0 does nothing.
  void Remove(Id id);

 private:
  class Thread;
  struct Entry {
    SocketHandle* handle = nullptr;  // one use of it held while watched
    int fd = -1;
    std::function<void()> onHangup;
  };
  void Run();

  int pollFd = -1;  // the epoll set
  int wakeFd = -1;  // an eventfd in the set: the thread is to stop
  std::mutex mutex;  // entries, running, the thread; a leaf for callers
  std::condition_variable finished;
  std::map<Id, Entry> entries;
  Id lastId = 0;
  Id running = 0;  // whose call-back runs now
  bool stopping = false;
  std::unique_ptr<Thread> thread;
};

class UdpSocket {
 public:
  UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  // Binds to the address; port 0 picks a free port. False when the port is
  // taken or cannot be bound.
  bool Open(const SocketAddress& address);
  bool IsOpen() const;

  bool SendTo(const void* data, size_t length, const SocketAddress& to);
  // Receives one datagram; a datagram longer than the buffer is cut. A
  // timeout of 0 only looks for a datagram that is there already. When
  // arrival is given it receives the time the system received the datagram
  // (wall clock), which stays exact however late the caller reads it.
  IoResult ReceiveFrom(void* buffer, size_t length, SocketAddress& from, int timeoutMs,
                       std::chrono::system_clock::time_point* arrival = nullptr);
  // Waits until any of the sockets has a datagram; returns the index of the
  // first readable one, or -1 with the status (Timeout, or Closed when one of
  // them is closed).
  static int WaitReadable(std::initializer_list<UdpSocket*> sockets, int timeoutMs, IoStatus& status);

  void Close();

  SocketAddress GetLocalAddress() const { return local; }
  const std::string& LastError() const { return lastError; }

 private:
  std::unique_ptr<SocketHandle> handle;
  SocketAddress local;
  std::string lastError;
};

}  // namespace platform
