// Telephone events in RTP (RFC 4733, formerly RFC 2833): DTMF digits, the
// letters A-D and flash, as a payload type of their own in the media stream.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace h323 {

// The event code of a tone character ("0"-"9", "*", "#", "A"-"D", "!" for
// flash), or -1; and back ('\0' for codes that are not such tones).
int TelephoneEventCode(char tone);
char TelephoneEventTone(int code);

// Turns one tone into its packets: the first with the marker and duration 0,
// then one update per packet interval with the duration so far, then the end
// packet three times. All carry the timestamp of the tone's start.
class TelephoneEventEncoder {
 public:
  struct Packet {
    std::array<uint8_t, 4> payload;
    bool marker;
    uint32_t timestamp;
  };

  static constexpr uint8_t kVolume = 10;  // -10 dBm0
  static constexpr int kEndRepeats = 3;

  // Starts a tone at the media timestamp, lasting durationSamples (at most
  // 65535). False for a character that is not a tone; a tone still running
  // is replaced.
  bool Start(char tone, uint32_t durationSamples, uint32_t timestamp);
  bool IsActive() const { return active; }

  // The packets for the next packet interval of packetSamples: one update, or
  // the three end packets once the duration is reached (then inactive).
  std::vector<Packet> Next(uint32_t packetSamples);

 private:
  Packet Make(bool marker, bool end, uint32_t duration) const;

  bool active = false;
  uint8_t code = 0;
  uint32_t start = 0;
  uint32_t duration = 0;
  uint32_t elapsed = 0;
};

// Turns received event packets into tones: one tone per event, reported when
// its first packet arrives (whether or not that is the start packet), never
// again for its updates, its repeated end packets or late copies.
class TelephoneEventDecoder {
 public:
  struct Tone {
    char tone;
    unsigned durationMs;  // as far as the first packet received tells
    uint32_t timestamp;
  };

  std::optional<Tone> Process(uint32_t ssrc, uint32_t timestamp, const uint8_t* payload, size_t size);

 private:
  bool haveLast = false;
  uint32_t lastSsrc = 0;
  uint32_t lastTimestamp = 0;
  uint8_t lastCode = 0;
  uint32_t lastDuration = 0;
  bool lastEnded = false;
};

}  // namespace h323
