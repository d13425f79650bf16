// Test owners for H245Negotiator: one that records what the negotiator sends
// and tells it, with real media on 127.0.0.1 (a tone played into transmit
// channels, receive channels recorded), and a link that wires two
// negotiators back to back without sockets for H.245.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h323/asn/gen/h245.h"
#include "h323/h245/negotiator.h"
#include "h323/media/raw_channels.h"

namespace kelto::test {

class TestOwner : public H245Negotiator::Owner {
 public:
  struct Tone {
    char tone;
    unsigned duration;
    unsigned channel;
  };
  struct OpenedAudio {
    bool transmit;
    unsigned bufferSize;
    std::string format;
  };

  TestOwner();
  ~TestOwner() override;

  // What goes out; with a peer set, it is queued for the peer instead.
  bool WriteH245Pdu(const asn::Bytes& pdu) override;
  h323::PortRange& GetRtpPortRange() override { return ports; }
  platform::IpAddress GetLocalMediaAddress() override { return platform::IpAddress::Loopback(); }
  bool OnStartLogicalChannel(H323Channel& channel) override;
  bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  void OnClosedLogicalChannel(H323Channel& channel) override;
  void OnUserInputString(const std::string& value) override;
  void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) override;
  void OnEndSession() override;
  void OnNegotiationFailed(H245Negotiator::Failure failure, const std::string& detail) override;
  void OnRoundTripDelay(H245Negotiator::Milliseconds delay) override;

  // Messages sent (when no peer is linked), decoded, oldest first.
  std::vector<H245::MultimediaSystemControlMessage> TakeSent();

  // Whether OpenAudioChannel and OnStartLogicalChannel accept.
  bool acceptAudio = true;
  bool acceptStart = true;

  // What happened, under mutex.
  mutable std::mutex mutex;
  std::vector<std::string> strings;
  std::vector<Tone> tones;
  std::vector<OpenedAudio> opened;
  std::vector<std::string> closed;  // "tx G.711-uLaw-64k" ...
  std::vector<H245Negotiator::Failure> failures;
  int endSessions = 0;
  int roundTrips = 0;

  // Waits (up to timeoutMs) until a tone arrived; false when none did.
  bool WaitForTone(int timeoutMs);
  // The recording of the receive channel that opened last (null when none).
  std::shared_ptr<h323::RecordingChannel> LastRecording() const;

 private:
  friend class Link;
  h323::PortRange ports{h323::PortRange::Kind::Rtp};
  std::condition_variable toneArrived;
  std::deque<asn::Bytes> outbox;
  bool linked = false;
  std::vector<std::shared_ptr<PChannel>> rawChannels;
  std::shared_ptr<h323::RecordingChannel> lastRecording;
};

// Two negotiators whose owners hand each other their messages. Pump delivers
// queued messages, one side after the other, until both are quiet.
class Link {
 public:
  Link(TestOwner& a, H245Negotiator& na, TestOwner& b, H245Negotiator& nb);
  // Returns the number of messages delivered.
  size_t Pump();

  // Every message delivered, in order: "A>B request/openLogicalChannel" ...
  std::vector<std::string> log;
  std::vector<asn::Bytes> fromA;  // what A sent, encoded

 private:
  TestOwner& a;
  H245Negotiator& na;
  TestOwner& b;
  H245Negotiator& nb;
};

// Short readable names of messages ("request/openLogicalChannel" ...).
std::string Describe(const H245::MultimediaSystemControlMessage& m);
std::vector<std::string> Describe(const std::vector<H245::MultimediaSystemControlMessage>& list);

// Messages a peer would send.
H245::MultimediaSystemControlMessage Request(H245::RequestMessage r);
H245::MultimediaSystemControlMessage Response(H245::ResponseMessage r);
H245::MultimediaSystemControlMessage Command(H245::CommandMessage c);
H245::MultimediaSystemControlMessage Indication(H245::IndicationMessage i);

// An OpenLogicalChannel for audio in the format, sessionID 1, with a control
// address on 127.0.0.1.
H245::OpenLogicalChannel AudioChannelRequest(unsigned number, const H323AudioCapability& format,
                                             unsigned sessionID = 1);

}  // namespace kelto::test
