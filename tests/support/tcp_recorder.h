// Test support: a TCP relay on 127.0.0.1 that passes every connection it
// accepts on to one target and keeps the TPKT packets that went each way,
// so that the call signalling between two processes under test can be read
// as it was on the wire (by the packet, or with tshark through WritePcap).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.h"

namespace kelto::test {

class TcpRecorder {
 public:
  // Passes connections on to 127.0.0.1:targetPort.
  explicit TcpRecorder(uint16_t targetPort);
  // Closes every connection and waits for its threads.
  ~TcpRecorder();
  TcpRecorder(const TcpRecorder&) = delete;
  TcpRecorder& operator=(const TcpRecorder&) = delete;

  // Listens on a free port of 127.0.0.1; false when it cannot.
  bool Start();
  // "127.0.0.1:port" of the relay.
  std::string Address() const;

  // One TPKT packet that passed.
  struct Packet {
    size_t connection = 0;   // in the order accepted, from 0
    bool fromCaller = true;  // sent by the side that connected to the relay
    Bytes payload;           // the TPKT packet's payload
  };
  // The whole packets so far, in the order they passed.
  std::vector<Packet> Packets() const;
  // The packets as flows for WritePcap: the connecting side on port 30000
  // plus the connection's number, the other side on 1720.
  std::vector<Flow> Flows() const;

 private:
  struct Connection {
    int caller = -1;
    int target = -1;
    Bytes pending[2];                  // bytes of an unfinished TPKT packet: from the caller, from the target
    bool notTpkt[2] = {false, false};  // that direction sent something else: no more is kept
  };
  void AcceptLoop();
  void Relay(size_t index);
  void Take(size_t index, bool fromCaller, const uint8_t* data, size_t size);

  const uint16_t targetPort;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};  // written once to stop every thread
  uint16_t port = 0;
  std::thread acceptThread;
  mutable std::mutex mutex;
  std::vector<Connection> connections;
  std::vector<std::thread> relays;
  std::vector<Packet> packets;
};

}  // namespace kelto::test
