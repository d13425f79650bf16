// The receive side's jitter buffer: orders audio packets by timestamp, drops
// duplicates and packets that come too late, and gives one frame of decoded
// audio per frame period, filling gaps with the codec's loss fill.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "h323/codecs/audio_engine.h"
#include "h323/rtp/rtp_packet.h"

namespace h323 {

struct JitterStatistics {
  uint64_t packetsInserted = 0;
  uint64_t packetsDuplicate = 0;
  uint64_t packetsLate = 0;       // arrived after their time had been played
  uint64_t packetsOverflow = 0;   // more queued than the buffer holds
  uint64_t packetsUndecodable = 0;
  uint64_t framesPlayed = 0;      // frames handed out (audio, fill or silence)
  uint64_t samplesConcealed = 0;  // samples filled for lost or missing audio
  uint64_t resyncs = 0;           // restarts on a new source or a timestamp jump
  uint64_t framesSkipped = 0;     // dropped to bring the delay down
  unsigned bufferedMs = 0;        // received audio ahead of the play position at the last pull
  unsigned targetDelayMs = 0;     // the delay aimed at now
};

class JitterBuffer {
 public:
  struct Options {
    unsigned targetDelayMs = 60;
    unsigned minDelayMs = 40;
    unsigned maxDelayMs = 200;
    bool adaptive = true;  // grow on late packets, shrink when steadily ahead
  };

  // The decoder engine is borrowed; one frame is GetSamplesPerFrame() of it.
  JitterBuffer(AudioEngine& decoder, const Options& options);
  explicit JitterBuffer(AudioEngine& decoder) : JitterBuffer(decoder, Options{}) {}

  // Takes an audio packet (the caller has checked its payload type).
  void Insert(const RtpPacket& packet);

  // Writes one frame of samples for the next frame period: decoded audio,
  // loss fill, or silence before the first packet. True when the frame holds
  // received audio.
  bool Pull(int16_t* pcm);

  unsigned GetFrameSamples() const { return frameSamples; }
  JitterStatistics GetStatistics() const;

 private:
  struct Entry {
    uint16_t sequence;
    std::vector<uint8_t> payload;
  };

  void Restart(const RtpPacket& packet);
  uint64_t Extend(uint32_t timestamp) const;
  bool SeenSequence(uint16_t sequence) const;
  void MarkDecoded(uint16_t sequence);
  void Decode(const Entry& entry);
  void Conceal(uint64_t samples);
  void Adapt();

  AudioEngine& decoder;
  const Options options;
  const unsigned frameSamples;
  const unsigned samplesPerMs;

  bool started = false;
  uint32_t ssrc = 0;
  uint64_t playPosition = 0;  // extended timestamp of the next sample handed out
  uint64_t decodedEnd = 0;    // decoded (or filled) up to here; `decoded` holds [playPosition, decodedEnd)
  std::vector<int16_t> decoded;
  std::vector<bool> concealed;  // per sample of `decoded`: loss fill
  std::vector<int16_t> scratch;
  std::map<uint64_t, Entry> queue;  // by extended timestamp

  // The last sequence number decoded and a bit for each of the 64 before it.
  bool haveDecodedSequence = false;
  uint16_t lastDecodedSequence = 0;
  uint64_t decodedSequenceMask = 0;

  // Adaptation.
  unsigned initialDelay;  // samples
  unsigned targetDelay;   // samples
  uint64_t minimumLead = UINT64_MAX;   // this window: received audio ahead at a pull
  uint64_t minimumSlack = UINT64_MAX;  // this window: how early the packets came
  uint64_t quietSlack = UINT64_MAX;    // the same over the windows without late packets
  unsigned framesInWindow = 0;
  unsigned lateInWindow = 0;
  unsigned quietWindows = 0;
  bool holdOneFrame = false;
  bool skipOneFrame = false;

  JitterStatistics stats;
};

}  // namespace h323
