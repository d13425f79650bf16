// TPKT framing as the signalling and H.245 threads read it: the input is what a
// peer sends on a TCP connection before it closes. Every message read must be
// the next framed payload of the input (keep-alives skipped), and reading must
// end as the framing says: Closed at the end of the data or inside a message,
// Malformed at a header that is not TPKT.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "h323/signalling/tpkt.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using h323::TpktStatus;

struct Expected {
  std::vector<std::vector<uint8_t>> messages;
  TpktStatus end;
};

Expected Split(const uint8_t* data, size_t size) {
  Expected e{{}, TpktStatus::Closed};  // the data ends, at a header or inside a message
  for (size_t pos = 0; size - pos >= 4;) {
    const uint8_t* h = data + pos;
    const size_t length = size_t(h[2]) << 8 | h[3];
    if (h[0] != 3 || h[1] != 0 || length < 4) {
      e.end = TpktStatus::Malformed;
      break;
    }
    if (size - pos < length) break;
    if (length > 4) e.messages.emplace_back(h + 4, h + length);
    pos += length;
  }
  return e;
}

platform::TcpListener& Listener() {
  static platform::TcpListener* listener = [] {
    auto* l = new platform::TcpListener;
    FUZZ_CHECK(l->Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
    return l;
  }();
  return *listener;
}

// A peer that sends the input and closes its sending side; its socket is
// reset at the end, so that no connection lingers in TIME_WAIT. (libFuzzer's
// timer signal may interrupt a call: it goes on.)
int SendAndClose(const uint8_t* data, size_t size) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in to{};
  Listener().GetLocalAddress().ToNative(to);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    FUZZ_CHECK(errno == EINTR);
    pollfd connecting{fd, POLLOUT, 0};
    while (::poll(&connecting, 1, -1) < 0) FUZZ_CHECK(errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    FUZZ_CHECK(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0);
  }
  for (size_t done = 0; done < size;) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0 || (n < 0 && errno == EINTR));
    if (n > 0) done += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Expected expected = Split(data, size);
  int peer = SendAndClose(data, size);
  platform::TcpStream stream;
  FUZZ_CHECK(Listener().Accept(stream, 5000) == platform::IoStatus::Ok);

  std::vector<uint8_t> message;
  size_t read = 0;
  TpktStatus status;
  while ((status = h323::ReadTpkt(stream, message, 5000)) == TpktStatus::Ok) {
    FUZZ_CHECK(read < expected.messages.size());
    FUZZ_CHECK(message == expected.messages[read]);
    ++read;
  }
  FUZZ_CHECK(read == expected.messages.size());
  FUZZ_CHECK(status == expected.end);

  // What we frame reads back whole.
  if (size <= h323::kTpktMaxPayload && size > 0) {
    std::vector<uint8_t> framed = h323::FrameTpkt(std::vector<uint8_t>(data, data + size));
    Expected back = Split(framed.data(), framed.size());
    FUZZ_CHECK(back.messages.size() == 1 && back.messages[0].size() == size);
  }

  linger reset{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(peer);
  stream.Close();
  return 0;
}
