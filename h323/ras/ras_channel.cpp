/*
 * Runs one UDP socket with a receive thread that decodes each datagram and, under the shared
 * mutex, offers it to the waiting requests. Transact adds a Pending entry, sends, and waits on the
 * condition variable until Deliver stores an answer, the deadline passes, the channel closes or
 * the caller cancels. Messages that no request takes go to the handler's OnUnsolicited, and
 * undecodable ones to OnMalformed. Open must come before Transact, and Close clears the open flag,
 * wakes the waiters, closes the socket to end the receive loop, and joins the thread.
 */
#include "h323/ras/ras_channel.h"

#include <algorithm>
#include <system_error>

#include "h323/ras/ras_message.h"

namespace h323::ras {

using Clock = std::chrono::steady_clock;
using Tag = H225::RasMessage::Tag;

namespace {

// A gatekeeper may put a request off again and again; after this many
// RequestInProgress messages the request's own timeouts apply again.
constexpr int kMaxDelays = 10;

// The largest RAS message we take: a whole UDP datagram.
constexpr size_t kMaxDatagram = 65536;

}  // namespace

RasChannel::RasChannel(Handler& handler) : handler(handler) {}

RasChannel::~RasChannel() { Close(); }

bool RasChannel::Open(h323::PortRange& ports, platform::IpAddress local) {
  std::lock_guard lock(mutex);
  if (open) return true;
  // A thread left over from an earlier Open and Close is joined first, because assigning to a
  // joinable std::thread terminates the program.
  if (receiver.joinable()) receiver.join();
  if (!ports.Open(socket, local)) {
    lastError = "no free UDP port in " + std::to_string(ports.GetBase()) + "-" + std::to_string(ports.GetMax()) +
                " on " + local.ToString();
    return false;
  }
  try {
    receiver = std::thread(&RasChannel::ReceiveLoop, this);
  } catch (const std::system_error& e) {
    // Without a receive thread nothing could be answered, so the bound port is given back.
    socket.Close();
    lastError = std::string("no thread for the RAS socket: ") + e.what();
    return false;
  }
  open = true;
  return true;
}

bool RasChannel::IsOpen() const {
  std::lock_guard lock(mutex);
  return open;
}

platform::SocketAddress RasChannel::GetLocalAddress() const { return socket.GetLocalAddress(); }

std::string RasChannel::LastError() const {
  std::lock_guard lock(mutex);
  return lastError;
}

bool RasChannel::Send(std::span<const uint8_t> octets, const platform::SocketAddress& to) {
  return socket.SendTo(octets.data(), octets.size(), to);
}

RasChannel::Answer RasChannel::Transact(std::span<const uint8_t> octets, const platform::SocketAddress& to,
                                        const Expect& expect) {
  std::unique_lock lock(mutex);
  Answer result;
  if (!open) {
    result.status = Answer::Status::Closed;
    return result;
  }
  auto cancelled = [&] { return expect.cancelled && expect.cancelled->load(); };
  // A std::list keeps this iterator and the entry's address valid while Deliver walks the list and
  // other calls add or erase their own entries.
  auto request = pending.insert(pending.end(), Pending{&expect, std::nullopt, {}, 0});
  // At least one try is made even when tries is zero or negative.
  for (int attempt = 0; attempt < std::max(1, expect.tries) && open && !request->answer && !cancelled(); ++attempt) {
    // The mutex is released around the send so that the receive thread can deliver in the
    // meantime.
    lock.unlock();
    bool sent = Send(octets, to);
    lock.lock();
    if (!sent) {
      result.status = Answer::Status::SendFailed;
      break;
    }
    // Each try gets a fresh deadline after its send, so timeoutMs 3000 with tries 3 waits up to
    // about 9 s when no progress report arrives.
    request->deadline = Clock::now() + std::chrono::milliseconds(expect.timeoutMs);
    // The deadline may move while we wait (RequestInProgress).
    while (open && !request->answer && !cancelled() && Clock::now() < request->deadline) {
      answered.wait_until(lock, request->deadline);
    }
  }
  // When none of these cases holds, the status stays at the default NoAnswer.
  if (request->answer) {
    result = std::move(*request->answer);
  } else if (!open) {
    result.status = Answer::Status::Closed;
  } else if (cancelled()) {
    result.status = Answer::Status::Cancelled;
  }
  // The entry is erased under the lock, so Deliver never reads an Expect that belongs to a call
  // that has returned.
  pending.erase(request);
  return result;
}

// Called with the mutex held. The first request with this sequence number, no answer yet, and an
// accept that agrees takes the message. An XRS counts as an answer for any such request.
bool RasChannel::Deliver(const H225::RasMessage& message, const platform::SocketAddress& from) {
  std::optional<unsigned> seq = SequenceNumber(message);
  if (!seq) return false;
  for (Pending& request : pending) {
    const Expect& expect = *request.expect;
    if (request.answer || expect.sequenceNumber != *seq) continue;
    bool progress = message.tag() == Tag::requestInProgress;
    bool answer = message.tag() == Tag::unknownMessageResponse ||
                  std::find(expect.answers.begin(), expect.answers.end(), message.tag()) != expect.answers.end();
    if (!(progress || answer) || (expect.accept && !expect.accept(message, from))) continue;
    if (progress) {
      // After kMaxDelays reports the deadline no longer moves, but the message still counts as
      // delivered and so never reaches the handler.
      if (request.delays < kMaxDelays) {
        ++request.delays;
        // No notify is needed: the waiter picks up the moved deadline when its current wait_until
        // ends.
        request.deadline = Clock::now() + std::chrono::milliseconds(message.requestInProgress().delay);
      }
      return true;
    }
    request.answer = Answer{Answer::Status::Answered, message, from};
    answered.notify_all();
    return true;
  }
  return false;
}

void RasChannel::ReceiveLoop() {
  std::vector<uint8_t> buffer(kMaxDatagram);
  for (;;) {
    platform::SocketAddress from;
    platform::IoResult received = socket.ReceiveFrom(buffer.data(), buffer.size(), from, platform::kWaitForever);
    // Only a closed socket ends the loop; any other failed receive is skipped.
    if (received.status == platform::IoStatus::Closed) break;
    if (!received) continue;
    std::span<const uint8_t> octets(buffer.data(), received.bytes);
    H225::RasMessage message;
    asn::Result decoded = asn::Decode(octets, message);
    if (!decoded.ok) {
      handler.OnMalformed(from, decoded.error);
      continue;
    }
    bool delivered;
    {
      std::lock_guard lock(mutex);
      delivered = Deliver(message, from);
    }
    // The handler runs outside the lock, so it may send or call methods that take the mutex.
    if (!delivered) handler.OnUnsolicited(message, octets, from);
  }
}

void RasChannel::Wake() {
  std::lock_guard lock(mutex);
  answered.notify_all();
}

void RasChannel::Close() {
  {
    std::lock_guard lock(mutex);
    open = false;
    answered.notify_all();
  }
  socket.Close();
  // The join is skipped when Close runs on the receive thread itself, since a thread cannot join
  // itself.
  if (receiver.joinable() && receiver.get_id() != std::this_thread::get_id()) receiver.join();
}

}  // namespace h323::ras
