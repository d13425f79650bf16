// One direction of one logical channel's media, paced by the process's media
// scheduler: the transmit side reads the codec's raw channel frame by frame
// and sends a packet each period; the receive side takes the packets that
// have come into the jitter buffer and writes one decoded frame each period to
// the raw channel, and hands RFC 4733 tones to a callback. The raw channel
// only produces or takes frames: the scheduler keeps the time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "h323/media/h323_codec.h"
#include "h323/media/media_scheduler.h"
#include "h323/rtp/jitter_buffer.h"
#include "h323/rtp/rtp_session.h"
#include "h323/rtp/telephone_event.h"

namespace h323 {

struct MediaStreamStatistics {
  RtpStatistics rtp;        // of the session (shared by both directions)
  JitterStatistics jitter;  // receive streams
  uint64_t framesRead = 0;     // transmit: frames taken from the raw channel
  uint64_t framesWritten = 0;  // receive: frames given to the raw channel
  uint64_t framesWithAudio = 0;  // receive: frames that held received audio
  uint64_t packetsSent = 0;      // transmit: audio packets
  uint64_t packetsOtherType = 0;  // receive: packets of a payload type that is neither audio nor tones
  uint64_t tonesSent = 0;
  uint64_t tonesReceived = 0;
  // Periods that went by unworked because the media thread came too late
  // (the machine was busy): their frames were never read (transmit) or
  // written (receive).
  uint64_t framesSkipped = 0;
};

class MediaStream : private MediaScheduler::Job {
 public:
  enum class Direction { Transmit, Receive };
  enum class EndReason {
    Stopped,        // Stop() was called
    ChannelFailed,  // the raw channel's read or write returned false
    SessionClosed,  // the RTP session was closed
  };

  using ToneHandler = std::function<void(char tone, unsigned durationMs, unsigned channelNumber, uint32_t timestamp)>;
  using EndHandler = std::function<void(EndReason reason)>;
  using StatisticsHandler = std::function<void(const MediaStreamStatistics& final)>;

  struct Config {
    Direction direction = Direction::Transmit;
    std::shared_ptr<RtpSession> session;
    // Encoder for transmit, decoder for receive, with its raw channel attached.
    std::shared_ptr<H323AudioCodec> codec;
    // The audio payload type on the wire: the engine's static type, or the
    // negotiated dynamic one (Microsoft GSM).
    int payloadType = -1;
    // The negotiated RFC 4733 telephone-event payload type, or -1 for none.
    int telephoneEventPayloadType = -1;
    unsigned channelNumber = 0;  // the logical channel, handed to the tone handler
    ToneHandler onTone;          // receive: called on the media thread
    EndHandler onEnd;            // called on the media thread when the stream ends
    // Called on the media thread when the stream ends, before onEnd, with the
    // stream's final counts: what an owner that does not outlive the stream
    // (a call) reads to keep them.
    StatisticsHandler onFinalStatistics;
    JitterBuffer::Options jitter;
  };

  // Null when the configuration does not fit (no session or codec, a codec
  // of the other direction, no payload type).
  static std::unique_ptr<MediaStream> Create(Config config);

  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;
  // Stops the stream and waits until its last step has run.
  ~MediaStream() override;

  // Hands the stream to the scheduler (the process's unless one is given);
  // false when it ran already or no media thread could take it (the system
  // refused a thread and none runs): the stream then never runs.
  bool Start(MediaScheduler& scheduler = MediaScheduler::Instance());
  // Asks the stream to end, without waiting: it leaves its media thread
  // within a tick. An owned raw channel is closed too. Any thread, under any lock.
  void RequestStop();
  // RequestStop, then waits up to waitMs for the stream to end. True when it
  // has ended (or never started).
  bool Stop(unsigned waitMs = 2000);
  bool IsRunning() const { return running.load(); }
  // The stream has ended (or never started): deleting it no longer waits.
  bool HasEnded() const;

  // Transmit: sends a tone as telephone events in place of the audio for its
  // duration. Tones asked for while one is being sent wait their turn, so each
  // goes out whole and in order (kMaxPendingTones at most). False on a receive
  // stream, without an event payload type, for a character that is not a tone,
  // or when that many tones are already waiting.
  bool SendTone(char tone, unsigned durationMs);
  static constexpr size_t kMaxPendingTones = 64;

  Direction GetDirection() const { return config.direction; }
  MediaStreamStatistics GetStatistics() const;

 private:
  explicit MediaStream(Config config);
  // The scheduler's job: one packet's frames (transmit) or one frame (receive).
  bool Step() override;
  void Skip(unsigned periods) override;
  void Finish() override;
  bool StepTransmit();
  bool StepReceive();
  void TakePacket(const RtpPacket& packet);
  bool End(EndReason why);  // false, having noted why

  const Config config;
  MediaScheduler* scheduler = nullptr;
  std::shared_ptr<MediaScheduler::Entry> entry;  // while it runs
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};

  // The media thread's own state (one step at a time).
  EndReason endReason = EndReason::Stopped;
  unsigned framesPerPacket = 1;
  uint32_t packetSamples = 0;
  uint32_t timestamp = 0;   // transmit: of the next packet
  bool marker = true;       // transmit: the next packet starts a talkspurt
  std::vector<uint8_t> payload;
  std::vector<int16_t> pcm;
  TelephoneEventEncoder toneEncoder;
  TelephoneEventDecoder toneDecoder;
  std::unique_ptr<JitterBuffer> jitterBuffer;  // receive
  unsigned framesSinceReports = 0;

  mutable std::mutex mutex;  // pendingTones and stats
  struct PendingTone {
    char tone;
    uint32_t samples;
  };
  std::deque<PendingTone> pendingTones;
  MediaStreamStatistics stats;
};

}  // namespace h323
