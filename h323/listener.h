// Call-signalling listeners: a TCP listener with its own thread that hands
// each accepted connection to the endpoint.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "h323/net/transport_address.h"
#include "platform/socket.h"

class H323EndPoint;

// Listens from construction (when Open succeeds) until destruction; the
// destructor stops the thread and closes the socket.
class H323Listener {
 public:
  H323Listener(H323EndPoint& endpoint);
  ~H323Listener();
  H323Listener(const H323Listener&) = delete;
  H323Listener& operator=(const H323Listener&) = delete;

  // Binds and starts the listener thread; false when the address cannot be
  // listened on.
  bool Open(const platform::SocketAddress& address);
  // The bound address ("0.0.0.0:1720" for all interfaces).
  H323TransportAddress GetTransportAddress() const;
  platform::SocketAddress GetLocalAddress() const { return socket.GetLocalAddress(); }

 private:
  class Thread;
  H323EndPoint& endpoint;
  platform::TcpListener socket;
  std::unique_ptr<Thread> thread;
};

// The endpoint's listeners. RemoveAll deletes them, which stops them.
class H323ListenerList {
 public:
  H323ListenerList() = default;
  H323ListenerList(const H323ListenerList&) = delete;
  H323ListenerList& operator=(const H323ListenerList&) = delete;

  void Append(std::unique_ptr<H323Listener> listener);
  void RemoveAll();
  size_t GetSize() const;
  bool IsEmpty() const { return GetSize() == 0; }
  // The addresses the listeners are bound to.
  std::vector<platform::SocketAddress> GetLocalAddresses() const;

 private:
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<H323Listener>> listeners;
};
