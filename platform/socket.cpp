/*
 * Wraps IPv4 addresses and non-blocking TCP and UDP sockets in calls that block up to a timeout in
 * milliseconds, with -1 for no limit. Each descriptor lives in a SocketHandle that counts the
 * operations using it. An operation registers through HandleUse, waits in poll on EAGAIN, and
 * checks the handle's closed flag around every wait. So Close from another thread wakes the
 * operation, and the descriptor number is freed only after the last user leaves. TcpHangupWatch
 * keeps such uses on streams for one background epoll thread that runs a callback when a peer
 * hangs up.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/thread.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrorText(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Remaining milliseconds to a deadline; -1 stands for no deadline.
class Deadline {
 public:
  // The end is fixed at construction, so one Deadline passed to several waits bounds their total
  // time rather than each wait.
  explicit Deadline(int timeoutMs)
      : forever(timeoutMs < 0), end(Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs)) {}

  int Remaining() const {
    if (forever) return -1;
    // Rounds up, so 0.3 ms left becomes 1 ms rather than a zero-timeout poll; a passed deadline
    // gives 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
  }

 private:
  bool forever;
  Clock::time_point end;
};

}  // namespace

// ---------------------------------------------------------------- addresses

std::optional<IpAddress> IpAddress::Parse(const std::string& text) {
  in_addr native{};
  // Only full dotted IPv4 text passes; the value is kept in host byte order.
  if (inet_pton(AF_INET, text.c_str(), &native) != 1) return std::nullopt;
  return IpAddress(ntohl(native.s_addr));
}

std::optional<IpAddress> IpAddress::Resolve(const std::string& host) {
  // Dotted text needs no lookup. An empty name is refused before getaddrinfo, and only the first
  // IPv4 result is used.
  if (auto dotted = Parse(host)) return dotted;
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  IpAddress result(ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr));
  freeaddrinfo(found);
  return result;
}

std::string IpAddress::ToString() const {
  return std::to_string(value >> 24) + '.' + std::to_string((value >> 16) & 0xff) + '.' +
         std::to_string((value >> 8) & 0xff) + '.' + std::to_string(value & 0xff);
}

std::optional<SocketAddress> SocketAddress::Parse(const std::string& text, uint16_t defaultPort) {
  std::string host = text;
  uint16_t port = defaultPort;
  // The last colon splits off the port; text without a colon is all host and gets defaultPort.
  if (auto colon = text.rfind(':'); colon != std::string::npos) {
    host = text.substr(0, colon);
    std::string digits = text.substr(colon + 1);
    // Checking for one to five digits first means stoul cannot throw, and the range test then
    // rejects values such as 70000.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    unsigned long number = std::stoul(digits);
    if (number > 65535) return std::nullopt;
    port = uint16_t(number);
  }
  // "*" stands for the any address and needs no lookup.
  if (host == "*") return SocketAddress(IpAddress::Any(), port);
  auto ip = IpAddress::Resolve(host);
  if (!ip) return std::nullopt;
  return SocketAddress(*ip, port);
}

std::string SocketAddress::ToString() const { return ip.ToString() + ':' + std::to_string(port); }

void SocketAddress::ToNative(sockaddr_in& native) const {
  native = sockaddr_in{};
  native.sin_family = AF_INET;
  native.sin_port = htons(port);
  native.sin_addr.s_addr = htonl(ip.ToHostOrder());
}

SocketAddress SocketAddress::FromNative(const sockaddr_in& native) {
  return SocketAddress(IpAddress(ntohl(native.sin_addr.s_addr)), ntohs(native.sin_port));
}

// ---------------------------------------------------------------- handle

// Close() must wake threads blocked on the descriptor and must not free the
// descriptor number while one of them still uses it (it could be reused by
// another socket at once). Each operation registers as a user; Close() shuts
// the socket down, which on Linux wakes poll() on TCP and UDP sockets alike,
// and the last user out closes the descriptor.
class SocketHandle {
 public:
  explicit SocketHandle(int fd) : fd(fd) {}
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() {
    if (fd >= 0) ::close(fd);
  }

  bool IsOpen() const { return !closed.load(); }
  bool IsClosed() const { return closed.load(); }

  // Only the first call acts. With no users the descriptor is closed at once; otherwise shutdown
  // wakes the users' polls and the last Release closes the descriptor.
  void Close() {
    std::lock_guard lock(mutex);
    if (closed.exchange(true)) return;
    if (users == 0) {
      ::close(fd);
      fd = -1;
    } else {
      ::shutdown(fd, SHUT_RDWR);
    }
  }

  // Returns -1 once closed; every other return must be matched by one Release.
  int Acquire() {
    std::lock_guard lock(mutex);
    if (closed.load()) return -1;
    ++users;
    return fd;
  }

  void Release() {
    std::lock_guard lock(mutex);
    if (--users == 0 && closed.load() && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

 private:
  std::mutex mutex;
  int fd;
  int users = 0;
  // Atomic, so IsOpen and IsClosed read it without the mutex.
  std::atomic<bool> closed{false};
};

namespace {

// One operation on a handle: the descriptor stays valid while it lives.
class HandleUse {
 public:
  // A null handle or a closed one leaves fd at -1 and makes the use false. Release runs only for a
  // successful Acquire.
  explicit HandleUse(SocketHandle* handle) : handle(handle), fd(handle ? handle->Acquire() : -1) {}
  HandleUse(const HandleUse&) = delete;
  HandleUse& operator=(const HandleUse&) = delete;
  ~HandleUse() {
    if (fd >= 0) handle->Release();
  }
  explicit operator bool() const { return fd >= 0; }
  int Fd() const { return fd; }
  bool Closed() const { return handle->IsClosed(); }

 private:
  SocketHandle* handle;
  int fd;
};

// Waits for events on the descriptor of an operation.
IoStatus WaitFor(const HandleUse& use, short events, const Deadline& deadline) {
  for (;;) {
    // Checked before poll so that a Close that came first is not missed. Checked again after poll
    // because the shutdown from Close is what wakes poll.
    if (use.Closed()) return IoStatus::Closed;
    pollfd entry{use.Fd(), events, 0};
    // After EINTR the next poll gets only the time still left.
    int ready = ::poll(&entry, 1, deadline.Remaining());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return IoStatus::Error;
    }
    if (use.Closed()) return IoStatus::Closed;
    if (ready == 0) return IoStatus::Timeout;
    return IoStatus::Ok;  // readable, writable, or an error the next call reports
  }
}

// Every socket is non-blocking; the operations below rely on EAGAIN followed by a wait instead of
// blocking calls.
int NewSocket(int type) { return ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

SocketAddress LocalAddressOf(int fd) {
  sockaddr_in native{};
  socklen_t size = sizeof native;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&native), &size) != 0) return {};
  return SocketAddress::FromNative(native);
}

SocketAddress PeerAddressOf(int fd) {
  sockaddr_in native{};
  socklen_t size = sizeof native;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&native), &size) != 0) return {};
  return SocketAddress::FromNative(native);
}

bool BindTo(int fd, const SocketAddress& address) {
  sockaddr_in native;
  address.ToNative(native);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
}

bool IsConnectionLost(int error) {
  // These errors mean the connection is gone and are reported as Closed rather than Error.
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ESHUTDOWN;
}

}  // namespace

// ---------------------------------------------------------------- TCP stream

TcpStream::TcpStream() = default;
TcpStream::~TcpStream() = default;
bool TcpStream::IsOpen() const {
  // Locked because Connect can replace the handle from another thread.
  std::lock_guard lock(handleMutex);
  return handle && handle->IsOpen();
}

void TcpStream::Adopt(int fd) {
  // Replacing the handle destroys any previous one, whose destructor closes its descriptor if it
  // still holds it.
  handle = std::make_unique<SocketHandle>(fd);
  SetUpConnected(fd);
}

void TcpStream::SetUpConnected(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  local = LocalAddressOf(fd);
  peer = PeerAddressOf(fd);
}

bool TcpStream::Connect(const SocketAddress& remote, int timeoutMs) {
  int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) {
    lastError = ErrorText("socket", errno);
    return false;
  }
  {
    std::lock_guard lock(handleMutex);
    // A Close that came before the handle existed set closeRequested, so this connect fails
    // instead of going ahead unseen.
    if (closeRequested) {
      ::close(fd);
      lastError = "connect: closed";
      return false;
    }
    handle = std::make_unique<SocketHandle>(fd);
  }
  HandleUse use(handle.get());
  sockaddr_in native;
  remote.ToNative(native);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native);
  } while (result != 0 && errno == EINTR);
  // A non-blocking connect normally returns EINPROGRESS; any other error fails at once.
  if (result != 0 && errno != EINPROGRESS) {
    lastError = ErrorText("connect", errno);
    handle->Close();
    return false;
  }
  if (result != 0) {
    IoStatus waited = WaitFor(use, POLLOUT, Deadline(timeoutMs));
    int error = 0;
    socklen_t size = sizeof error;
    // Once the socket turns writable, SO_ERROR holds the connect result; it is read only after a
    // successful wait.
    if (waited == IoStatus::Ok) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (waited != IoStatus::Ok || error != 0) {
      lastError = waited == IoStatus::Timeout ? "connect: timed out"
                  : waited == IoStatus::Closed ? "connect: closed"
                                               : ErrorText("connect", error ? error : errno);
      handle->Close();
      return false;
    }
  }
  SetUpConnected(fd);
  return true;
}

// With exact set, the loop runs until length bytes are in; otherwise it returns after the first
// recv that brings data. The count read so far comes back with every result. For example, a
// ReadExact of 100 bytes that gets 60 and then the peer's close returns Closed with 60. A zero
// length on an open stream returns Ok with 0 without calling recv.
IoResult TcpStream::ReadInto(void* buffer, size_t length, int timeoutMs, bool exact) {
  HandleUse use(handle.get());
  if (!use) return {IoStatus::Closed, 0};
  Deadline deadline(timeoutMs);
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t got = ::recv(use.Fd(), bytes + done, length - done, 0);
    if (got > 0) {
      done += size_t(got);
      if (!exact) break;
      continue;
    }
    if (got == 0) return {IoStatus::Closed, done};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // After Close has shut the socket down, recv errors are reported as Closed.
      if (use.Closed() || IsConnectionLost(errno)) return {IoStatus::Closed, done};
      lastError = ErrorText("recv", errno);
      return {IoStatus::Error, done};
    }
    IoStatus waited = WaitFor(use, POLLIN, deadline);
    if (waited != IoStatus::Ok) return {waited, done};
  }
  return {IoStatus::Ok, done};
}

IoResult TcpStream::ReadExact(void* buffer, size_t length, int timeoutMs) {
  return ReadInto(buffer, length, timeoutMs, true);
}

IoResult TcpStream::ReadSome(void* buffer, size_t length, int timeoutMs) {
  return ReadInto(buffer, length, timeoutMs, false);
}

IoResult TcpStream::WriteAll(const void* data, size_t length, int timeoutMs) {
  HandleUse use(handle.get());
  if (!use) return {IoStatus::Closed, 0};
  Deadline deadline(timeoutMs);
  auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE, and EPIPE is
    // reported as Closed.
    ssize_t sent = ::send(use.Fd(), bytes + done, length - done, MSG_NOSIGNAL);
    if (sent >= 0) {
      done += size_t(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (use.Closed() || IsConnectionLost(errno)) return {IoStatus::Closed, done};
      lastError = ErrorText("send", errno);
      return {IoStatus::Error, done};
    }
    IoStatus waited = WaitFor(use, POLLOUT, deadline);
    if (waited != IoStatus::Ok) return {waited, done};
  }
  return {IoStatus::Ok, done};
}

void TcpStream::ShutdownWrite() {
  HandleUse use(handle.get());
  // Sends the FIN only; reading stays possible.
  if (use) ::shutdown(use.Fd(), SHUT_WR);
}

bool TcpStream::PeerHasClosed() const {
  HandleUse use(handle.get());
  if (!use) return true;
  // A zero-timeout poll for the peer's FIN, a hang-up or an error; no data is consumed.
  pollfd entry{use.Fd(), POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return use.Closed() || (ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
}

void TcpStream::Close() {
  std::lock_guard lock(handleMutex);
  // Set even when there is no handle yet, so a Connect running at the same time gives up.
  closeRequested = true;
  if (handle) handle->Close();
}

// ---------------------------------------------------------------- TCP listener

TcpListener::TcpListener() = default;
TcpListener::~TcpListener() = default;
bool TcpListener::IsOpen() const { return handle && handle->IsOpen(); }

int TcpListener::MaxBacklog() {
  // Read once from the kernel's limit; SOMAXCONN is used when the file is unreadable or holds no
  // positive number.
  static const int limit = [] {
    int value = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "re")) {
      if (std::fscanf(f, "%d", &value) != 1) value = 0;
      std::fclose(f);
    }
    return value > 0 ? value : SOMAXCONN;
  }();
  return limit;
}

bool TcpListener::Listen(const SocketAddress& address, int backlog) {
  int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) {
    lastError = ErrorText("socket", errno);
    return false;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!BindTo(fd, address) || ::listen(fd, backlog) != 0) {
    lastError = ErrorText(("listen on " + address.ToString()).c_str(), errno);
    ::close(fd);
    return false;
  }
  handle = std::make_unique<SocketHandle>(fd);
  // After binding to port 0, this holds the port the system picked.
  local = LocalAddressOf(fd);
  return true;
}

IoStatus TcpListener::Accept(TcpStream& stream, int timeoutMs) {
  HandleUse use(handle.get());
  if (!use) return IoStatus::Closed;
  Deadline deadline(timeoutMs);
  for (;;) {
    int fd = ::accept4(use.Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      stream.Adopt(fd);
      return IoStatus::Ok;
    }
    // A failure after Close is Closed, whatever errno says.
    if (use.Closed()) return IoStatus::Closed;
    switch (errno) {
      case EINTR:
      // A connection that went away before it was accepted is skipped, not reported.
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EAGAIN: {
        IoStatus waited = WaitFor(use, POLLIN, deadline);
        if (waited != IoStatus::Ok) return waited;
        continue;
      }
      default:
        lastError = ErrorText("accept", errno);
        return IoStatus::Error;
    }
  }
}

// Slot 0 of the poll set is the listener, and slot i+1 is stream i. A stream that is already
// closed is marked ready and sets a zero deadline, so the call returns at once and the caller's
// read finds the close. In that case Ok comes back even if nothing else is ready.
IoStatus TcpListener::WaitReadable(const std::vector<TcpStream*>& streams, bool& listenerReady,
                                   std::vector<bool>& streamsReady, int timeoutMs) {
  listenerReady = false;
  streamsReady.assign(streams.size(), false);
  HandleUse use(handle.get());
  if (!use) return IoStatus::Closed;
  // Every stream stays registered as a user while the wait lasts, so that
  // none of the descriptors polled is released under it.
  std::vector<std::unique_ptr<HandleUse>> uses;
  std::vector<pollfd> entries{pollfd{use.Fd(), POLLIN, 0}};
  uses.reserve(streams.size());
  entries.reserve(streams.size() + 1);
  bool closedStream = false;
  for (size_t i = 0; i < streams.size(); ++i) {
    // HandleUse can be neither copied nor moved, so each one lives behind a pointer that the
    // vector can move.
    uses.push_back(std::make_unique<HandleUse>(streams[i]->handle.get()));
    if (!*uses.back()) {
      streamsReady[i] = true;  // closed: the caller's read says so at once
      closedStream = true;
    }
    entries.push_back(pollfd{*uses.back() ? uses.back()->Fd() : -1, POLLIN, 0});  // poll skips -1
  }
  Deadline deadline(closedStream ? 0 : timeoutMs);
  for (;;) {
    if (use.Closed()) return IoStatus::Closed;
    int ready = ::poll(entries.data(), entries.size(), deadline.Remaining());
    if (ready < 0) {
      if (errno == EINTR) continue;
      lastError = ErrorText("poll", errno);
      return IoStatus::Error;
    }
    if (use.Closed()) return IoStatus::Closed;
    // Any returned event, a hang-up or an error included, counts as ready.
    listenerReady = entries[0].revents != 0;
    for (size_t i = 0; i < streams.size(); ++i) {
      if (entries[i + 1].revents != 0) streamsReady[i] = true;
    }
    return ready > 0 || closedStream ? IoStatus::Ok : IoStatus::Timeout;
  }
}

void TcpListener::Close() {
  if (handle) handle->Close();
}

// ---------------------------------------------------------------- hang-up watch

class TcpHangupWatch::Thread : public PThread {
 public:
  explicit Thread(TcpHangupWatch& w) : PThread(0, NoAutoDeleteThread, NormalPriority, "hangup watch"), watch(w) {}
  // Destroying the thread object first waits for its Main to end, which the watch's destructor
  // relies on.
  ~Thread() override { WaitForTermination(); }

 protected:
  void Main() override { watch.Run(); }

 private:
  TcpHangupWatch& watch;
};

TcpHangupWatch::TcpHangupWatch()
    : pollFd(::epoll_create1(EPOLL_CLOEXEC)), wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The wake-up descriptor is registered with data 0. If either descriptor failed, Add returns 0
  // for every stream.
  if (pollFd >= 0 && wakeFd >= 0) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;  // ids start at 1
    ::epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &wake);
  }
}

TcpHangupWatch::~TcpHangupWatch() {
  std::unique_ptr<Thread> stopped;
  {
    std::lock_guard lock(mutex);
    // Set, and the thread taken out, under the lock, so no Add starts a new thread from here on.
    stopping = true;
    stopped = std::move(thread);
  }
  if (stopped) {
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    stopped.reset();  // waits for the thread
  }
  // Entries that were never removed still hold their handle uses, which are given back here.
  for (auto& [id, entry] : entries) entry.handle->Release();
  if (pollFd >= 0) ::close(pollFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

TcpHangupWatch::Id TcpHangupWatch::Add(const TcpStream& stream, std::function<void()> onHangup) {
  SocketHandle* handle = stream.handle.get();
  if (handle == nullptr || pollFd < 0 || wakeFd < 0) return 0;
  // Holding a use keeps the descriptor number from being freed and reused while epoll watches it.
  const int fd = handle->Acquire();  // the descriptor stays ours until Remove
  if (fd < 0) return 0;
  std::unique_lock lock(mutex);
  // The thread starts on the first Add. When it cannot start, the stream is released and 0 is
  // returned.
  if (!thread && !stopping) {
    auto started = std::make_unique<Thread>(*this);
    if (started->Resume()) thread = std::move(started);
  }
  const Id id = ++lastId;
  epoll_event event{};
  // One-shot, so each registration calls its callback at most once; the entry stays until Remove.
  event.events = EPOLLRDHUP | EPOLLONESHOT;  // a FIN or a reset; data wakes nobody
  event.data.u64 = id;
  if (!thread || ::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    // The watch's lock is dropped before Release takes the handle's mutex.
    lock.unlock();
    handle->Release();
    return 0;
  }
  entries[id] = Entry{handle, fd, std::move(onHangup)};
  return id;
}

void TcpHangupWatch::Remove(Id id) {
  if (id == 0) return;
  Entry entry;
  {
    std::unique_lock lock(mutex);
    // Waits while the callback for this id runs, so once Remove returns, the callback neither runs
    // nor will run. Remove must therefore not be called from that id's own callback, which would
    // wait for itself.
    finished.wait(lock, [&] { return running != id; });
    auto it = entries.find(id);
    if (it == entries.end()) return;
    entry = std::move(it->second);
    entries.erase(it);
    ::epoll_ctl(pollFd, EPOLL_CTL_DEL, entry.fd, nullptr);
  }
  // Released after the descriptor has left the epoll set, and outside the watch's lock.
  entry.handle->Release();
}

void TcpHangupWatch::Run() {
  constexpr int kBatch = 32;
  epoll_event events[kBatch];
  for (;;) {
    // No timeout: only a hang-up or the destructor's wake-up ends the wait.
    const int ready = ::epoll_wait(pollFd, events, kBatch, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const Id id = events[i].data.u64;
      // Id 0 is drained and falls through to the stopping check.
      if (id == 0) {  // the wake-up: only the destructor sends it
        uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
      }
      std::function<void()> onHangup;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        auto it = entries.find(id);
        if (it == entries.end()) continue;  // removed meanwhile
        // The callback is moved out, so the entry stays until Remove but cannot fire again.
        onHangup = std::move(it->second.onHangup);   // once: the event is one-shot
        running = id;
      }
      // Runs outside the lock, so the callback may Add or Remove other streams.
      if (onHangup) onHangup();
      {
        std::lock_guard lock(mutex);
        running = 0;
      }
      // Wakes a Remove that is waiting for this callback to end.
      finished.notify_all();
    }
  }
}

// ---------------------------------------------------------------- UDP

UdpSocket::UdpSocket() = default;
UdpSocket::~UdpSocket() = default;
bool UdpSocket::IsOpen() const { return handle && handle->IsOpen(); }

bool UdpSocket::Open(const SocketAddress& address) {
  int fd = NewSocket(SOCK_DGRAM);
  if (fd < 0) {
    lastError = ErrorText("socket", errno);
    return false;
  }
  // A failed bind closes the new descriptor and leaves any existing handle as it was.
  if (!BindTo(fd, address)) {
    lastError = ErrorText(("bind " + address.ToString()).c_str(), errno);
    ::close(fd);
    return false;
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);  // arrival times for ReceiveFrom
  handle = std::make_unique<SocketHandle>(fd);
  local = LocalAddressOf(fd);
  return true;
}

bool UdpSocket::SendTo(const void* data, size_t length, const SocketAddress& to) {
  HandleUse use(handle.get());
  if (!use) return false;
  sockaddr_in native;
  to.ToNative(native);
  for (;;) {
    ssize_t sent = ::sendto(use.Fd(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&native),
                            sizeof native);
    // A partial send counts as failure.
    if (sent >= 0) return size_t(sent) == length;
    if (errno == EINTR) continue;
    // A full send buffer drops the datagram rather than stalling real-time media.
    lastError = ErrorText("sendto", errno);
    return false;
  }
}

IoResult UdpSocket::ReceiveFrom(void* buffer, size_t length, SocketAddress& from, int timeoutMs,
                                std::chrono::system_clock::time_point* arrival) {
  HandleUse use(handle.get());
  if (!use) return {IoStatus::Closed, 0};
  Deadline deadline(timeoutMs);
  for (;;) {
    sockaddr_in native{};
    iovec data{buffer, length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &native;
    message.msg_namelen = sizeof native;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // The control buffer for the time stamp is passed only when the caller asks for the arrival
    // time.
    message.msg_control = arrival ? control : nullptr;
    message.msg_controllen = arrival ? sizeof control : 0;
    ssize_t got = ::recvmsg(use.Fd(), &message, 0);
    // Checked before the result, so anything received after Close is dropped and reported as
    // Closed.
    if (use.Closed()) return {IoStatus::Closed, 0};
    if (got >= 0) {
      from = SocketAddress::FromNative(native);
      if (arrival) {
        bool stamped = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            *arrival = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
            stamped = true;
          }
        }
        if (!stamped) *arrival = std::chrono::system_clock::now();  // no kernel time stamp came with it
      }
      // The count never exceeds length; the rest of a longer datagram is lost.
      return {IoStatus::Ok, std::min(size_t(got), length)};
    }
    // ECONNREFUSED reports an ICMP error for an earlier send; it is no reason
    // to stop receiving.
    if (errno == EINTR || errno == ECONNREFUSED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError = ErrorText("recvmsg", errno);
      return {IoStatus::Error, 0};
    }
    // A zero timeout returns Timeout at once without polling.
    if (timeoutMs == 0) return {IoStatus::Timeout, 0};
    IoStatus waited = WaitFor(use, POLLIN, deadline);
    if (waited != IoStatus::Ok) return {waited, 0};
  }
}

// Takes one to eight sockets and returns the index of the first ready one, the lowest index when
// several are ready. Otherwise it returns -1 with status set to Closed, Error or Timeout. A closed
// socket, found before or after the poll, makes the whole call Closed.
int UdpSocket::WaitReadable(std::initializer_list<UdpSocket*> list, int timeoutMs, IoStatus& status) {
  const UdpSocket* const* sockets = list.begin();
  constexpr size_t kMaxSockets = 8;
  const size_t count = list.size();
  if (count == 0 || count > kMaxSockets) {
    status = IoStatus::Error;
    return -1;
  }
  std::optional<HandleUse> uses[kMaxSockets];
  pollfd entries[kMaxSockets];
  for (size_t i = 0; i < count; ++i) {
    uses[i].emplace(sockets[i]->handle.get());
    if (!*uses[i]) {
      status = IoStatus::Closed;
      return -1;
    }
    entries[i] = pollfd{uses[i]->Fd(), POLLIN, 0};
  }
  Deadline deadline(timeoutMs);
  for (;;) {
    int ready = ::poll(entries, count, deadline.Remaining());
    if (ready < 0 && errno == EINTR) continue;
    for (size_t i = 0; i < count; ++i) {
      if (uses[i]->Closed()) {
        status = IoStatus::Closed;
        return -1;
      }
    }
    if (ready < 0) {
      status = IoStatus::Error;
      return -1;
    }
    if (ready == 0) {
      status = IoStatus::Timeout;
      return -1;
    }
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].revents != 0) {
        status = IoStatus::Ok;
        return int(i);
      }
    }
  }
}

void UdpSocket::Close() {
  if (handle) handle->Close();
}

}  // namespace platform
