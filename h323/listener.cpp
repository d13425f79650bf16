/*
 * Runs each call-signalling listener on a thread of its own. Open binds the socket and starts the
 * thread, whose Main hands the socket to a SetupWait that reads the first message of each
 * connection and passes the stream and that message to the endpoint. Destruction closes the socket
 * before deleting the thread, whose destructor waits for Main. H323ListenerList guards its vector
 * with a mutex, and RemoveAll destroys the listeners outside it.
 */
#include "h323/listener.h"

#include "h323/endpoint.h"
#include "h323/signalling/setup_wait.h"
#include "platform/thread.h"

// Accepts connections and reads the first message of each (all of them on
// this one thread); a call's own thread starts with its SETUP.
class H323Listener::Thread : public PThread {
 public:
  // NoAutoDeleteThread: the listener owns this object through its unique_ptr, so the thread does
  // not delete itself.
  Thread(H323Listener& l) : PThread(0, NoAutoDeleteThread, HighPriority, "listener"), listener(l) {}
  // Main must have returned before this object goes (the socket is closed first).
  ~Thread() override { WaitForTermination(); }

 protected:
  void Main() override {
    H323EndPoint& endpoint = listener.endpoint;
    // The limits are passed as a function that reads the endpoint's settings whenever it is
    // called, not as values fixed when the thread starts.
    h323::SetupWait wait(
        listener.socket,
        [&endpoint] {
          h323::SetupWait::Limits limits;
          limits.total = endpoint.GetSetupWaitTotal();
          limits.perAddress = endpoint.GetSetupWaitPerAddress();
          limits.firstMessageMs = endpoint.GetTimeouts().firstMessage;
          return limits;
        },
        [&endpoint](std::unique_ptr<platform::TcpStream> stream, std::vector<uint8_t> message) {
          endpoint.NewIncomingConnection(std::move(stream), std::move(message));
        },
        [&endpoint](const std::string& line) { endpoint.Log(line); });
    wait.Run();
  }

 private:
  H323Listener& listener;
};

H323Listener::H323Listener(H323EndPoint& ep) : endpoint(ep) {}

H323Listener::~H323Listener() {
  // The socket is closed before the thread is reset, because the thread's destructor waits for
  // Main, which runs on this socket.
  socket.Close();
  thread.reset();  // waits for the thread
}

bool H323Listener::Open(const platform::SocketAddress& address) {
  // A listener that is already open refuses a second Open without touching its socket.
  if (thread || !socket.Listen(address)) return false;
  thread = std::make_unique<Thread>(*this);
  if (thread->Resume()) return true;
  endpoint.Log("Listener on " + address.ToString() + " not started: no thread for it");
  // When no thread starts, the socket is closed and the thread dropped, so the listener is back in
  // its unopened state and Open may be tried again.
  socket.Close();
  thread.reset();
  return false;
}

H323TransportAddress H323Listener::GetTransportAddress() const { return H323TransportAddress(socket.GetLocalAddress()); }

void H323ListenerList::Append(std::unique_ptr<H323Listener> listener) {
  std::lock_guard<std::mutex> lock(mutex);
  listeners.push_back(std::move(listener));
}

void H323ListenerList::RemoveAll() {
  // The listeners are swapped out under the lock but destroyed after it is released, so waiting
  // for their threads does not block GetSize or Append.
  std::vector<std::unique_ptr<H323Listener>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    removed.swap(listeners);
  }
  removed.clear();  // each destructor stops its listener
}

size_t H323ListenerList::GetSize() const {
  std::lock_guard<std::mutex> lock(mutex);
  return listeners.size();
}

std::vector<platform::SocketAddress> H323ListenerList::GetLocalAddresses() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<platform::SocketAddress> out;
  for (const auto& l : listeners) out.push_back(l->GetLocalAddress());
  return out;
}
