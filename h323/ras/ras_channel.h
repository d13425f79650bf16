// The UDP side of RAS: one socket with its receive thread. Requests wait for
// their answer (matched by sequence number, kind and sender) with retries;
// everything else goes to the channel's handler on the receive thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "h323/asn/gen/h225.h"
#include "h323/net/port_range.h"
#include "platform/socket.h"

namespace h323::ras {

class RasChannel {
 public:
  struct Handler {
    virtual ~Handler() = default;
    // A message that answered no waiting request. Runs on the receive
    // thread: it may send, but must not wait for an answer (only this thread
    // could deliver it).
    virtual void OnUnsolicited(const H225::RasMessage& message, std::span<const uint8_t> octets,
                               const platform::SocketAddress& from) = 0;
    // A datagram that is no RAS message.
    virtual void OnMalformed(const platform::SocketAddress& from, const std::string& error) = 0;
  };

  // What one request waits for.
  struct Expect {
    unsigned sequenceNumber = 0;
    std::vector<H225::RasMessage::Tag> answers;  // the confirm and the reject
    // Whether an answer may come from this sender with this content.
    std::function<bool(const H225::RasMessage&, const platform::SocketAddress&)> accept;
    int timeoutMs = 3000;
    int tries = 3;
    // Set (then Wake) by another thread to end the wait at once: the request
    // is over for its caller, whatever the gatekeeper still answers.
    const std::atomic<bool>* cancelled = nullptr;
  };

  struct Answer {
    enum class Status { Answered, NoAnswer, Closed, SendFailed, Cancelled } status = Status::NoAnswer;
    H225::RasMessage message;  // the confirm, the reject, or an XRS
    platform::SocketAddress from;
  };

  explicit RasChannel(Handler& handler);
  ~RasChannel();
  RasChannel(const RasChannel&) = delete;
  RasChannel& operator=(const RasChannel&) = delete;

  // Binds a port of the range on the address and starts the receive thread;
  // false (with the reason in LastError) when no port or thread can be had.
  bool Open(h323::PortRange& ports, platform::IpAddress local);
  bool IsOpen() const;
  platform::SocketAddress GetLocalAddress() const;
  std::string LastError() const;

  bool Send(std::span<const uint8_t> octets, const platform::SocketAddress& to);
  // Sends the request and waits for its answer, sending it again after each
  // timeout; a RequestInProgress from an accepted sender moves the deadline.
  Answer Transact(std::span<const uint8_t> octets, const platform::SocketAddress& to, const Expect& expect);

  // Makes every waiting request look at its cancel flag.
  void Wake();

  // Stops the receive thread and ends every waiting request (Closed). Not
  // from a handler call.
  void Close();

 private:
  struct Pending {
    const Expect* expect;
    std::optional<Answer> answer;
    std::chrono::steady_clock::time_point deadline;
    int delays = 0;  // RequestInProgress messages taken
  };

  void ReceiveLoop();
  // True when the message was the answer (or a progress report) of a request.
  bool Deliver(const H225::RasMessage& message, const platform::SocketAddress& from);

  Handler& handler;
  platform::UdpSocket socket;
  std::thread receiver;
  mutable std::mutex mutex;
  std::condition_variable answered;
  std::list<Pending> pending;
  bool open = false;
  std::string lastError;
};

}  // namespace h323::ras
