/*
 * Carries one call's H.245 in one of two ways. Tunnelled, messages are queued in pending and taken
 * by the signalling when it builds an H.225.0 message. Otherwise they go on a separate TCP
 * connection, which a call thread started by ConnectTo or Listen sets up. Run installs that
 * connection, flushes what was queued, starts the handler and then hands each received TPKT on
 * under the call lock until the connection ends. Close may come from any thread: it only closes
 * sockets under mutex, which wakes a connect, accept or read that is blocked.
 */
#include "h323/h245/h245_transport.h"

#include "h323/signalling/tpkt.h"

namespace h323 {

namespace {

// The call's lock for one scope, when it could be taken.
class CallLock {
 public:
  // locked records whether LockCall succeeded. The destructor then unlocks only a lock it holds,
  // and callers give up when the call is shutting down.
  explicit CallLock(H245Transport::Carrier& c) : carrier(c), locked(c.LockCall()) {}
  ~CallLock() {
    if (locked) carrier.UnlockCall();
  }
  CallLock(const CallLock&) = delete;
  CallLock& operator=(const CallLock&) = delete;
  explicit operator bool() const { return locked; }

 private:
  H245Transport::Carrier& carrier;
  const bool locked;
};

}  // namespace

H245Transport::H245Transport(Carrier& c) : carrier(c) {}

H245Transport::~H245Transport() { Close(); }

void H245Transport::OnTunnellingRefused() {
  tunnelling = false;
  // started returns to false so that Start fires OnH245Started again once the separate connection
  // is up. The queued tunnelled messages were ignored by the peer and are dropped.
  started = false;
  pending.clear();
}

void H245Transport::Start() {
  if (!handler || started) return;
  started = true;
  handler->OnH245Started();
}

bool H245Transport::Send(const H245Octets& message) {
  if (released) return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stream) return WriteTpkt(*stream, message);
  }
  if (tunnelling) {
    pending.push_back(message);
    // The message is queued either way. A FACILITY carries it at once when one may go; otherwise
    // the next H.225.0 message picks it up through TakeTunnelled.
    return carrier.CanTunnelNow() ? carrier.SendTunnelCarrier() : true;
  }
  if (!connecting) return false;
  pending.push_back(message);  // goes out when the connection is up
  return true;
}

std::vector<H245Octets> H245Transport::TakeTunnelled() {
  if (!tunnelling) return {};
  std::vector<H245Octets> taken;
  taken.swap(pending);
  return taken;
}

void H245Transport::Receive(const H245Octets& message) {
  if (handler) handler->OnH245Message(message);
}

bool H245Transport::ConnectToRememberedPeer(int connectWaitMs) {
  if (!peerAddress) return false;
  ConnectTo(*peerAddress, connectWaitMs);
  return true;
}

void H245Transport::ConnectTo(const platform::SocketAddress& address, int connectWaitMs) {
  if (connecting || tunnelling || address.GetIp().IsAny() || address.GetPort() == 0) return;
  connecting = carrier.StartCallThread("h245", [this, address, connectWaitMs] {
    auto control = std::make_shared<platform::TcpStream>();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A Close that came before this thread ran has set closed, so no connection is tried.
      if (closed) return;
      connector = control;  // Close interrupts the connect
    }
    if (control->Connect(address, connectWaitMs)) Run(control);
  });
}

std::optional<platform::SocketAddress> H245Transport::Listen(const platform::IpAddress& local, int acceptWaitMs) {
  auto l = std::make_shared<platform::TcpListener>();
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed || !l->Listen(platform::SocketAddress(local, 0), 1)) return std::nullopt;
    listener = l;
  }
  connecting = carrier.StartCallThread("h245", [this, l, acceptWaitMs] {
    auto control = std::make_shared<platform::TcpStream>();
    // Only one connection is accepted: the listener closes once the peer is in, so a second
    // connection cannot be taken.
    if (l->Accept(*control, acceptWaitMs) == platform::IoStatus::Ok) {
      l->Close();
      Run(control);
    }
  });
  if (!connecting) {
    l->Close();
    return std::nullopt;
  }
  return l->GetLocalAddress();
}

void H245Transport::Run(std::shared_ptr<platform::TcpStream> control) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (closed) return;
    stream = control;
  }
  {
    CallLock lock(carrier);
    if (!lock) return;
    if (!tunnelling) {
      // Messages queued while the connection was being set up go out first, in their order, before
      // the handler starts its procedures.
      for (const auto& m : pending) WriteTpkt(*control, m);
      pending.clear();
    }
    Start();
  }
  std::vector<uint8_t> message;
  while (ReadTpkt(*control, message, platform::kWaitForever) == TpktStatus::Ok) {
    CallLock lock(carrier);
    if (!lock) return;
    if (!released && handler) handler->OnH245Message(message);
  }
  // The peer closed the connection (or it broke): ours goes too, so that no
  // socket is left half-closed for the rest of the call, and the call hears
  // of it unless it is ending anyway.
  control->Close();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // After Close the call is already ending, so the loss is not reported.
    if (closed) return;
  }
  CallLock lock(carrier);
  if (lock && !released) carrier.OnControlConnectionLost();
}

void H245Transport::Close() {
  std::lock_guard<std::mutex> lock(mutex);
  closed = true;
  if (stream) stream->Close();
  if (connector) connector->Close();
  if (listener) listener->Close();
}

}  // namespace h323
