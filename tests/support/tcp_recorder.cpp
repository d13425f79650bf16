/*
 * A loopback TCP relay that records TPKT-framed traffic. Start binds port 0 and starts AcceptLoop.
 * For each accepted caller, AcceptLoop opens a connection to the target and a Relay thread that
 * knows the pair by its index in connections. Relay copies bytes both ways and gives each chunk to
 * Take, which rebuilds TPKT packets per direction under the mutex and appends whole payloads to
 * packets. The destructor writes one byte to a shared wake pipe, which makes every thread's poll
 * return, and then joins the threads and closes all descriptors.
 */
#include "tests/support/tcp_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Writes all of it; false when the other side has gone.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a peer that has closed give an EPIPE error here instead of a SIGPIPE that
    // would end the test process.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

TcpRecorder::TcpRecorder(uint16_t target) : targetPort(target) {}

TcpRecorder::~TcpRecorder() {
  // The byte is never read, so the pipe stays readable and every poll in every thread sees it,
  // however many threads there are.
  if (wakePipe[1] >= 0) {
    const char stop = 1;
    (void)!write(wakePipe[1], &stop, 1);
  }
  if (acceptThread.joinable()) acceptThread.join();
  // No new relay starts once the accept thread has ended.
  for (std::thread& relay : relays) relay.join();
  for (Connection& c : connections) {
    if (c.caller >= 0) close(c.caller);
    if (c.target >= 0) close(c.target);
  }
  if (listenFd >= 0) close(listenFd);
  for (int fd : wakePipe) {
    if (fd >= 0) close(fd);
  }
}

bool TcpRecorder::Start() {
  if (pipe(wakePipe) != 0) return false;
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return false;
  // Port 0 lets the kernel pick a free port, and getsockname reads it back; on failure the
  // descriptors stay set for the destructor to close.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFd, 16) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  port = ntohs(address.sin_port);
  // The thread starts only after port is set, so Address is valid once Start returns true.
  acceptThread = std::thread(&TcpRecorder::AcceptLoop, this);
  return true;
}

std::string TcpRecorder::Address() const { return "127.0.0.1:" + std::to_string(port); }

void TcpRecorder::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int caller = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (caller < 0) continue;
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(targetPort);
    // The connect to the target blocks; when the target refuses, the caller is closed at once and
    // nothing is recorded for it.
    if (target < 0 || connect(target, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close(caller);
      if (target >= 0) close(target);
      continue;
    }
    // A connection's index is its position, and connections only grows, so indexes stay valid;
    // because the vector may reallocate, Relay and Take reach it only under the mutex.
    std::lock_guard lock(mutex);
    connections.push_back(Connection{caller, target, {}, {false, false}});
    relays.emplace_back(&TcpRecorder::Relay, this, connections.size() - 1);
  }
}

void TcpRecorder::Relay(size_t index) {
  int caller, target;
  {
    std::lock_guard lock(mutex);
    caller = connections[index].caller;
    target = connections[index].target;
  }
  bool open[2] = {true, true};  // reading from the caller, from the target
  while (open[0] || open[1]) {
    // A descriptor of -1 makes poll skip that entry, so a direction that has ended is not polled
    // again.
    pollfd fds[3] = {{open[0] ? caller : -1, POLLIN, 0}, {open[1] ? target : -1, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    // The stop signal wins over any data still waiting on either side.
    if (fds[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (fds[side].revents == 0) continue;
      uint8_t buffer[4096];
      const ssize_t n = recv(fds[side].fd, buffer, sizeof buffer, 0);
      const int other = side == 0 ? target : caller;
      if (n <= 0) {
        // That side is done sending: so is the relay to the other side.
        open[side] = false;
        // Half-closing passes the end of that stream on, while the other direction may still carry
        // data.
        shutdown(other, SHUT_WR);
        continue;
      }
      // Bytes are recorded before they are forwarded, so a chunk whose write fails is still in
      // packets.
      Take(index, side == 0, buffer, size_t(n));
      if (!WriteAll(other, buffer, size_t(n))) open[side] = false;
    }
  }
}

void TcpRecorder::Take(size_t index, bool fromCaller, const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex);
  Connection& c = connections[index];
  const int side = fromCaller ? 0 : 1;
  // Once a direction has sent something that is not TPKT, its later bytes are ignored.
  if (c.notTpkt[side]) return;
  Bytes& pending = c.pending[side];
  pending.insert(pending.end(), data, data + size);
  // Whole TPKT packets (version 3, reserved, 16-bit length with the header).
  while (pending.size() >= 4) {
    // Example: a header 03 00 00 0A gives length 10, so the packet needs 10 pending bytes and
    // carries 6 bytes of payload.
    const size_t length = size_t(pending[2]) << 8 | pending[3];
    // A wrong version, or a length shorter than the header itself, marks the direction and drops
    // its buffered bytes.
    if (pending[0] != 3 || length < 4) {
      pending.clear();
      c.notTpkt[side] = true;
      return;
    }
    if (pending.size() < length) return;
    // The payload excludes the four-byte header; any bytes after this packet stay pending for the
    // next pass of the loop.
    packets.push_back(Packet{index, fromCaller, Bytes(pending.begin() + 4, pending.begin() + long(length))});
    pending.erase(pending.begin(), pending.begin() + long(length));
  }
}

// Returns a copy made under the lock, so callers can read it while the relays keep appending.
std::vector<TcpRecorder::Packet> TcpRecorder::Packets() const {
  std::lock_guard lock(mutex);
  return packets;
}

std::vector<Flow> TcpRecorder::Flows() const {
  std::vector<Flow> flows;
  for (const Packet& p : Packets()) {
    // Connection 2 becomes port 30002 for the connecting side.
    const uint16_t callerPort = uint16_t(30000 + p.connection);
    flows.push_back(Flow{Flow::kTcp, p.fromCaller ? callerPort : uint16_t(1720),
                         p.fromCaller ? uint16_t(1720) : callerPort, Tpkt(p.payload)});
  }
  return flows;
}

}  // namespace kelto::test
