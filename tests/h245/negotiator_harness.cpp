/*
 * Test side of H245Negotiator: an owner that records every callback under one mutex, and a Link
 * that carries PDUs between two owners. WriteH245Pdu only queues into the outbox. TakeSent drains
 * and decodes that outbox for a lone owner, and Link::Pump drains it to feed the other negotiator.
 * Audio channels get real media: transmit channels play a generated tone, receive channels record,
 * and the owner keeps those channels alive.
 */
#include "tests/h245/negotiator_harness.h"

namespace kelto::test {

// RTP ports for opened channels come from 40000–49999.
TestOwner::TestOwner() { ports.Set(40000, 49999); }

TestOwner::~TestOwner() = default;

bool TestOwner::WriteH245Pdu(const asn::Bytes& pdu) {
  std::lock_guard lock(mutex);
  outbox.push_back(pdu);
  return true;
}

// The queue is swapped out under the lock and decoded afterwards, so the negotiator can keep
// writing meanwhile. A PDU that does not decode throws and fails the test.
std::vector<H245::MultimediaSystemControlMessage> TestOwner::TakeSent() {
  std::deque<asn::Bytes> taken;
  {
    std::lock_guard lock(mutex);
    taken.swap(outbox);
  }
  std::vector<H245::MultimediaSystemControlMessage> out;
  for (const asn::Bytes& pdu : taken) {
    H245::MultimediaSystemControlMessage m;
    asn::Result r = asn::Decode(pdu, m);
    if (!r) throw std::runtime_error("the negotiator sent a message that does not decode: " + r.error);
    out.push_back(std::move(m));
  }
  return out;
}

bool TestOwner::OnStartLogicalChannel(H323Channel&) { return acceptStart; }

bool TestOwner::OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) {
  std::lock_guard lock(mutex);
  // The attempt is recorded before acceptAudio is checked, so tests also see openings that were
  // refused.
  opened.push_back({isEncoding, bufferSize, codec.GetEngine().GetName()});
  if (!acceptAudio) return false;
  std::shared_ptr<PChannel> raw;
  if (isEncoding) {
    raw = std::make_shared<h323::PlayChannel>(h323::MakeTone(1000, 8000, 8000), true);
  } else {
    lastRecording = std::make_shared<h323::RecordingChannel>();
    raw = lastRecording;
  }
  // AttachChannel gets only a raw pointer, so rawChannels holds each channel for the owner's
  // lifetime.
  rawChannels.push_back(raw);
  return codec.AttachChannel(raw.get(), false);
}

void TestOwner::OnClosedLogicalChannel(H323Channel& channel) {
  std::lock_guard lock(mutex);
  closed.push_back(std::string(channel.IsTransmitting() ? "tx " : "rx ") + channel.GetCapability().GetFormatName());
}

void TestOwner::OnUserInputString(const std::string& value) {
  std::lock_guard lock(mutex);
  strings.push_back(value);
}

void TestOwner::OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned) {
  {
    std::lock_guard lock(mutex);
    tones.push_back({tone, duration, logicalChannel});
  }
  // Notified after the lock is released, so a woken WaitForTone can take the mutex at once.
  toneArrived.notify_all();
}

void TestOwner::OnEndSession() {
  std::lock_guard lock(mutex);
  ++endSessions;
}

void TestOwner::OnNegotiationFailed(H245Negotiator::Failure failure, const std::string&) {
  std::lock_guard lock(mutex);
  failures.push_back(failure);
}

void TestOwner::OnRoundTripDelay(H245Negotiator::Milliseconds) {
  std::lock_guard lock(mutex);
  ++roundTrips;
}

bool TestOwner::WaitForTone(int timeoutMs) {
  std::unique_lock lock(mutex);
  // The predicate guards against spurious wakeups and returns true at once if a tone arrived
  // before the wait began.
  return toneArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !tones.empty(); });
}

std::shared_ptr<h323::RecordingChannel> TestOwner::LastRecording() const {
  std::lock_guard lock(mutex);
  return lastRecording;
}

Link::Link(TestOwner& a, H245Negotiator& na, TestOwner& b, H245Negotiator& nb) : a(a), na(na), b(b), nb(nb) {
  a.linked = true;
  b.linked = true;
}

size_t Link::Pump() {
  size_t delivered = 0;
  for (;;) {
    bool any = false;
    // Takes one message from A for B's negotiator, then one from B for A's, and repeats. Replies
    // queued by HandlePdu are picked up on later rounds, and the loop ends after a round in which
    // both outboxes were empty.
    for (auto [from, to] : {std::pair{&a, &nb}, std::pair{&b, &na}}) {
      asn::Bytes pdu;
      {
        // The lock covers only the pop. HandlePdu can call back into either owner, and that
        // owner's mutex must be free then.
        std::lock_guard lock(from->mutex);
        if (from->outbox.empty()) continue;
        pdu = std::move(from->outbox.front());
        from->outbox.pop_front();
      }
      H245::MultimediaSystemControlMessage m;
      if (!asn::Decode(pdu, m)) throw std::runtime_error("a negotiator sent a message that does not decode");
      log.push_back((from == &a ? "A>B " : "B>A ") + Describe(m));
      if (from == &a) fromA.push_back(pdu);
      to->HandlePdu(pdu);
      ++delivered;
      any = true;
    }
    if (!any) return delivered;
  }
}

// Example: "request : openLogicalChannel : {..." becomes "request/openLogicalChannel". With a
// single separator only the first level is kept.
std::string Describe(const H245::MultimediaSystemControlMessage& m) {
  // The dump names the alternative chosen at each level: "request : openLogicalChannel : {...".
  std::string dump = asn::Dump(m);
  size_t first = dump.find(" : ");
  if (first == std::string::npos) return dump;
  size_t second = dump.find(" : ", first + 3);
  if (second == std::string::npos) return dump.substr(0, first);
  return dump.substr(0, first) + "/" + dump.substr(first + 3, second - first - 3);
}

std::vector<std::string> Describe(const std::vector<H245::MultimediaSystemControlMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(Describe(m));
  return out;
}

H245::MultimediaSystemControlMessage Request(H245::RequestMessage r) {
  H245::MultimediaSystemControlMessage m;
  m.set_request(std::move(r));
  return m;
}

H245::MultimediaSystemControlMessage Response(H245::ResponseMessage r) {
  H245::MultimediaSystemControlMessage m;
  m.set_response(std::move(r));
  return m;
}

H245::MultimediaSystemControlMessage Command(H245::CommandMessage c) {
  H245::MultimediaSystemControlMessage m;
  m.set_command(std::move(c));
  return m;
}

H245::MultimediaSystemControlMessage Indication(H245::IndicationMessage i) {
  H245::MultimediaSystemControlMessage m;
  m.set_indication(std::move(i));
  return m;
}

H245::OpenLogicalChannel AudioChannelRequest(unsigned number, const H323AudioCapability& format, unsigned sessionID) {
  H245::OpenLogicalChannel olc;
  olc.forwardLogicalChannelNumber = number;
  format.BuildDataType(olc.forwardLogicalChannelParameters.dataType);
  H245::H2250LogicalChannelParameters& p =
      olc.forwardLogicalChannelParameters.multiplexParameters.set_h2250LogicalChannelParameters();
  p.sessionID = sessionID;
  H245::UnicastAddress_iPAddress& ip = p.mediaControlChannel.emplace().set_unicastAddress().set_iPAddress();
  ip.network = {127, 0, 0, 1};
  ip.tsapIdentifier = 9;  // the discard port: nothing listens
  p.silenceSuppression = false;
  if (format.GetPayloadType() < 0) p.dynamicRTPPayloadType = 97;
  return olc;
}

}  // namespace kelto::test
