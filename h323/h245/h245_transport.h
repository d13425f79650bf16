// How one call's H.245 messages travel: tunnelled in the call's H.225.0
// messages, or on a separate TCP connection that we either open to the
// peer's address or accept on a listener of our own. The transport queues
// our messages until they can go, hands every received message to the
// call's H245Handler, and runs the separate connection's thread.
//
// Threads and locks: every operation except Close runs with the call locked
// (the owner's LockCall); the control thread takes that lock around each
// message it hands on. `mutex` guards only the separate connection's
// sockets (so Close may come from any thread) and takes nothing inside.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h323/h245/h245_handler.h"
#include "platform/socket.h"

namespace h323 {

class H245Transport {
 public:
  // What the transport needs from the call signalling that carries it.
  class Carrier {
   public:
    // Whether a tunnelled message may go in a FACILITY now, and sends an
    // empty one that carries what is queued (call locked).
    virtual bool CanTunnelNow() const = 0;
    virtual bool SendTunnelCarrier() = 0;
    // The call's lock; false (without the lock) once the call is shutting down.
    virtual bool LockCall() = 0;
    virtual void UnlockCall() = 0;
    // Runs body on a new thread of the call (counted as one of its threads);
    // false when the system refused the thread (the carrier then ends the call).
    virtual bool StartCallThread(const std::string& name, std::function<void()> body) = 0;
    // The peer closed the separate connection, or it failed (call locked;
    // not after Close or our release).
    virtual void OnControlConnectionLost() = 0;

   protected:
    ~Carrier() = default;
  };

  explicit H245Transport(Carrier& carrier);
  ~H245Transport();
  H245Transport(const H245Transport&) = delete;
  H245Transport& operator=(const H245Transport&) = delete;

  // The call's handler (null: the call has no H.245 side); set once.
  void SetHandler(H245Handler* h) { handler = h; }

  // Tunnelling, as both sides agreed so far.
  void SetTunnelling(bool on) { tunnelling = on; }
  bool IsTunnelling() const { return tunnelling; }
  // The peer did not take up tunnelling: what went tunnelled (H.245 in the
  // SETUP) was ignored, and the handler starts over on a separate connection.
  void OnTunnellingRefused();

  // The handler may send from now on; it starts its procedures (once).
  void Start();
  bool IsStarted() const { return started; }

  // Our RELEASE COMPLETE went out: nothing more is sent or handed on.
  void OnReleaseSent() { released = true; }

  // One of our messages: on the separate connection when it is up, else
  // queued for the next H.225.0 message (a FACILITY when one may go now) or
  // for the separate connection being set up. False when it cannot go.
  bool Send(const H245Octets& message);
  // The queued tunnelled messages, for the message being sent (empty when
  // not tunnelling).
  std::vector<H245Octets> TakeTunnelled();
  // A message that came tunnelled.
  void Receive(const H245Octets& message);

  // The separate connection. A peer's address is remembered (incoming SETUP)
  // or connected to at once; Listen gives our address for the peer. An
  // address we cannot connect to (empty, any address, port 0) is ignored.
  void RememberPeerAddress(const platform::SocketAddress& address) { peerAddress = address; }
  // Connects to the remembered address; false when none was remembered.
  bool ConnectToRememberedPeer(int connectWaitMs);
  // Connects unless a connection is being set up or tunnelling goes on.
  void ConnectTo(const platform::SocketAddress& address, int connectWaitMs);
  // Listens on the local address for the peer (for acceptWaitMs); our address, or none.
  std::optional<platform::SocketAddress> Listen(const platform::IpAddress& local, int acceptWaitMs);
  // A separate connection is being set up or is up.
  bool IsConnecting() const { return connecting; }

  // Closes the separate connection, its listener and connector (wakes the
  // control thread); no new one opens. Any thread.
  void Close();

 private:
  void Run(std::shared_ptr<platform::TcpStream> control);

  Carrier& carrier;
  H245Handler* handler = nullptr;

  // Call-locked state.
  bool tunnelling = false;
  bool started = false;
  bool connecting = false;
  bool released = false;
  std::vector<H245Octets> pending;
  std::optional<platform::SocketAddress> peerAddress;

  std::mutex mutex;  // the separate connection's sockets
  std::shared_ptr<platform::TcpStream> stream;
  std::shared_ptr<platform::TcpListener> listener;
  std::shared_ptr<platform::TcpStream> connector;
  bool closed = false;
};

}  // namespace h323
