// Accepted signalling connections until their first message: one thread (a
// listener's) accepts them and reads the first message of every one of them,
// so that a connection that sends nothing costs a descriptor and a few bytes,
// never a thread. Whoever sends a message is handed over (with the message)
// to a call's own thread; whoever does not within the first-message time is
// closed. A keep-alive (an empty TPKT) is read and dropped: it does not move
// that time.
//
// The connections still waiting are capped, in all and per source address.
// When a new connection would pass a cap, the one of them that has waited
// longest is closed (a real caller sends its SETUP at once after connecting,
// so it is never the one that has waited longest): a flood of idle
// connections from one address, or from many, cannot keep a caller out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "platform/line_limit.h"

namespace h323 {

class SetupWait {
 public:
  struct Limits {
    size_t total = 256;      // connections waiting for their first message
    size_t perAddress = 64;  // of them from one source address (a gateway's burst fits)
    int firstMessageMs = 10000;
  };
  using Clock = std::chrono::steady_clock;
  // A connection with its first message (the contents of its first TPKT),
  // handed over as soon as the message has been read.
  using Handover = std::function<void(std::unique_ptr<platform::TcpStream> stream, std::vector<uint8_t> message)>;
  using Log = std::function<void(const std::string& line)>;

  // limits is asked again on each round (the endpoint's settings may change).
  SetupWait(platform::TcpListener& listener, std::function<Limits()> limits, Handover handover, Log log);
  ~SetupWait();
  SetupWait(const SetupWait&) = delete;
  SetupWait& operator=(const SetupWait&) = delete;

  // Accepts and reads until the listener is closed; then closes every
  // connection still waiting. The listener's thread.
  void Run();

  // The total cap that fits the process's descriptor limit: a quarter of it
  // at most, so that calls keep the rest.
  static size_t TotalForDescriptorLimit(size_t wanted);

 private:
  struct Waiting;
  enum class Step { Pending, Message, Drop };

  // Reads what the connection has sent, without waiting and never past the
  // end of its first message.
  Step Read(Waiting& w);
  // limits.total as given; the descriptor limit is applied here.
  void Accept(Limits limits);
  // Hands the connection over when its message has come (Message), closes
  // it (Drop) or keeps it (Pending); the next connection to look at.
  std::list<std::unique_ptr<Waiting>>::iterator Settle(std::list<std::unique_ptr<Waiting>>::iterator it, Step step);
  // Hands over every waiting connection whose first message has come and
  // forgets those that broke.
  void TakeArrived();
  // Makes room for one more connection from the address, closing the
  // connections that have waited longest (limits.total already fitted to the
  // descriptor limit).
  void Admit(std::unique_ptr<Waiting> w, const Limits& limits);
  // At most one line a second of each kind, with the count since the last.
  void NoteRefusal(platform::LineLimit& refusals, const std::string& what);

  platform::TcpListener& listener;
  std::function<Limits()> limits;
  Handover handover;
  Log log;
  std::list<std::unique_ptr<Waiting>> waiting;  // oldest first
  platform::LineLimit perAddressRefusals, totalRefusals, acceptFailures;
};

}  // namespace h323
