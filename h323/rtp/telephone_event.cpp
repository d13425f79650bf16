/*
 * Maps tone characters to RFC 4733 event codes by their position in one character table, and
 * builds and parses the four-byte event payload. The encoder holds one tone at a time: Start sets
 * its code, start timestamp and duration, then each Next call gives one update packet until the
 * elapsed time reaches the duration, and the call after that gives the end packets and makes it
 * inactive. The decoder keeps only the last event it saw, with its SSRC, and reports a tone only
 * for a packet that begins a new event.
 */
#include "h323/rtp/telephone_event.h"

#include <algorithm>
#include <cstring>

namespace h323 {

namespace {
constexpr char kTones[] = "0123456789*#ABCD!";
constexpr int kToneCount = 17;
constexpr uint32_t kSamplesPerMs = 8;
}  // namespace

int TelephoneEventCode(char tone) {
  if (tone >= 'a' && tone <= 'd') tone = char(tone - 'a' + 'A');
  // The '\0' test matters because strchr finds the terminator, which would give code 17, one past
  // the last tone.
  const char* found = tone == '\0' ? nullptr : std::strchr(kTones, tone);
  return found ? int(found - kTones) : -1;
}

char TelephoneEventTone(int code) { return code >= 0 && code < kToneCount ? kTones[code] : '\0'; }

bool TelephoneEventEncoder::Start(char tone, uint32_t durationSamples, uint32_t timestamp) {
  int eventCode = TelephoneEventCode(tone);
  if (eventCode < 0) return false;
  active = true;
  code = uint8_t(eventCode);
  start = timestamp;
  // 0 becomes 1, so a start packet still goes first; with 800 samples and Next(160), five updates
  // carry 0 to 640, and the sixth call gives the ends.
  duration = std::clamp<uint32_t>(durationSamples, 1, 0xFFFF);
  elapsed = 0;
  return true;
}

TelephoneEventEncoder::Packet TelephoneEventEncoder::Make(bool marker, bool end, uint32_t length) const {
  Packet packet;
  // Byte 1 holds the end bit (0x80) over the volume; bytes 2 and 3 hold the duration, high byte
  // first.
  packet.payload = {code, uint8_t((end ? 0x80 : 0) | kVolume), uint8_t(length >> 8), uint8_t(length)};
  packet.marker = marker;
  packet.timestamp = start;
  return packet;
}

std::vector<TelephoneEventEncoder::Packet> TelephoneEventEncoder::Next(uint32_t packetSamples) {
  std::vector<Packet> packets;
  if (!active) return packets;
  if (elapsed >= duration) {
    // Each of the three end packets repeats the full duration.
    for (int i = 0; i < kEndRepeats; ++i) packets.push_back(Make(false, true, duration));
    active = false;
    return packets;
  }
  packets.push_back(Make(elapsed == 0, false, elapsed));
  // Capped, so the last update never passes the duration and the next call ends the tone.
  elapsed = std::min(duration, elapsed + packetSamples);
  return packets;
}

std::optional<TelephoneEventDecoder::Tone> TelephoneEventDecoder::Process(uint32_t ssrc, uint32_t timestamp,
                                                                         const uint8_t* payload, size_t size) {
  // A short payload is dropped without touching the remembered event.
  if (size < 4) return std::nullopt;
  uint8_t code = payload[0];
  bool end = (payload[1] & 0x80) != 0;
  uint32_t duration = uint32_t(payload[2]) << 8 | payload[3];
  if (haveLast && ssrc == lastSsrc) {
    if (timestamp == lastTimestamp) {  // an update or a repeated end of the event we know
      // Updates may come out of order, so the longest duration seen is kept, and the end flag
      // stays set once seen.
      lastDuration = std::max(lastDuration, duration);
      lastEnded = lastEnded || end;
      return std::nullopt;
    }
    // A signed difference copes with wrap: last 0xFFFFFF00 and new 0x00000010 give +0x110, a later
    // event.
    if (int32_t(timestamp - lastTimestamp) < 0) return std::nullopt;  // from an earlier event
    // A tone longer than a packet's duration field holds goes on in a new
    // segment with a new timestamp, without an end in between.
    bool continuation = !lastEnded && code == lastCode && timestamp - lastTimestamp <= lastDuration + 0x100;
    if (continuation) {
      lastTimestamp = timestamp;
      lastDuration = duration;
      lastEnded = end;
      return std::nullopt;
    }
  }
  // Even an event that is no tone is remembered, so that its updates and end packets are not
  // reported later.
  haveLast = true;
  lastSsrc = ssrc;
  lastTimestamp = timestamp;
  lastCode = code;
  lastDuration = duration;
  lastEnded = end;
  char tone = TelephoneEventTone(code);
  if (tone == '\0') return std::nullopt;  // an event that is not a key or flash
  // At 8 samples per millisecond, a duration of 800 gives 100 ms.
  return Tone{tone, duration / kSamplesPerMs, timestamp};
}

}  // namespace h323
