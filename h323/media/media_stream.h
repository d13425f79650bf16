// One direction of one logical channel's media, with its own thread: the
// transmit thread reads the codec's raw channel frame by frame (the channel
// paces it to real time) and sends a packet whenever it has the packet's
// frames; the receive thread takes packets into the jitter buffer and writes
// one decoded frame per frame period to the raw channel, and hands RFC 4733
// tones to a callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "h323/media/h323_codec.h"
#include "h323/rtp/jitter_buffer.h"
#include "h323/rtp/rtp_session.h"
#include "h323/rtp/telephone_event.h"
#include "platform/wakeable_sleep.h"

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
};

class MediaStream {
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
    EndHandler onEnd;            // called on the media thread when its loop ends
    // Called on the media thread when its loop ends, before onEnd, with the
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
  // Stops the thread and waits for it.
  ~MediaStream();

  // Starts the media thread; false when it ran already or the system
  // refused the thread (the stream then never runs).
  bool Start();
  // Asks the thread to end, without waiting: a receive thread waiting for
  // its next frame wakes at once, and the codec's raw channel is closed when
  // the codec owns it, so that a blocked read or write returns (a borrowed
  // channel returns within a frame by itself, or at once when its owner
  // closes it). Any thread, under any lock.
  void RequestStop();
  // RequestStop, then waits up to waitMs for the thread. True when it has
  // ended (or never started).
  bool Stop(unsigned waitMs = 2000);
  bool IsRunning() const { return running.load(); }
  // The thread has ended (or never started): deleting the stream no longer waits.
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
  class Thread;
  explicit MediaStream(Config config);
  void Run();
  EndReason RunTransmit();
  EndReason RunReceive();
  void TakePacket(const RtpPacket& packet, JitterBuffer& buffer, TelephoneEventDecoder& events);

  const Config config;
  std::unique_ptr<Thread> thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  platform::WakeableSleep frameWait;  // the receive thread's wait for its next frame; a stop wakes it

  mutable std::mutex mutex;  // pendingTones and stats
  struct PendingTone {
    char tone;
    uint32_t samples;
  };
  std::deque<PendingTone> pendingTones;
  MediaStreamStatistics stats;
};

}  // namespace h323
