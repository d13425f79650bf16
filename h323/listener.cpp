#include "h323/listener.h"

#include "h323/endpoint.h"
#include "platform/thread.h"

class H323Listener::Thread : public PThread {
 public:
  Thread(H323Listener& l) : PThread(0, NoAutoDeleteThread, HighPriority, "listener"), listener(l) { Resume(); }
  // Main must have returned before this object goes (the socket is closed first).
  ~Thread() override { WaitForTermination(); }

 protected:
  void Main() override {
    constexpr int kRetryAfterErrorMs = 100;
    for (;;) {
      auto stream = std::make_unique<platform::TcpStream>();
      platform::IoStatus status = listener.socket.Accept(*stream);
      if (status == platform::IoStatus::Ok) {
        listener.endpoint.NewIncomingConnection(std::move(stream));
      } else if (status == platform::IoStatus::Closed || !listener.socket.IsOpen()) {
        return;
      } else {
        // Out of descriptors or a similar passing failure: back off a little.
        PThread::Sleep(kRetryAfterErrorMs);
      }
    }
  }

 private:
  H323Listener& listener;
};

H323Listener::H323Listener(H323EndPoint& ep) : endpoint(ep) {}

H323Listener::~H323Listener() {
  socket.Close();
  thread.reset();  // waits for the thread
}

bool H323Listener::Open(const platform::SocketAddress& address) {
  if (thread || !socket.Listen(address)) return false;
  thread = std::make_unique<Thread>(*this);
  return true;
}

H323TransportAddress H323Listener::GetTransportAddress() const { return H323TransportAddress(socket.GetLocalAddress()); }

void H323ListenerList::Append(std::unique_ptr<H323Listener> listener) {
  std::lock_guard<std::mutex> lock(mutex);
  listeners.push_back(std::move(listener));
}

void H323ListenerList::RemoveAll() {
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
