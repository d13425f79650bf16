/*
 * Keeps a fixed ring of received 16-bit audio. Write appends under ringMutex and drops the oldest
 * bytes on overflow. ReadMix drains the oldest held bytes into a caller's frame through MixMax.
 * Either one splits a copy that crosses the ring's end into two parts.
 */
#include "call/audio_buffer.h"

#include <cstdlib>
#include <cstring>

void MixMax(void* frame, const void* ring, size_t length) {
  auto* out = static_cast<uint8_t*>(frame);
  const auto* in = static_cast<const uint8_t*>(ring);
  // Steps one 16-bit sample at a time; a trailing odd byte of frame is left untouched.
  for (size_t i = 0; i + 1 < length; i += sizeof(int16_t)) {
    int16_t mine;
    int16_t theirs;
    std::memcpy(&mine, out + i, sizeof mine);
    std::memcpy(&theirs, in + i, sizeof theirs);
    // Magnitudes as 32-bit values, so that -32768 counts as the largest.
    if (std::abs(int32_t{mine}) <= std::abs(int32_t{theirs}))
      std::memcpy(out + i, &theirs, sizeof theirs);
  }
}

void AudioBuffer::Write(const void* data, size_t length) {
  if (length == 0)
    return;
  const auto* src = static_cast<const uint8_t*>(data);
  std::lock_guard<std::mutex> lock(ringMutex);

  if (length > ringSize) {
    src += length - ringSize;
    length = ringSize;
  }
  // Example: readPos 0, held 900, writing 100 drops 40, giving readPos 40 and held 860; the write
  // then starts at offset 900, puts 60 bytes at the end and 40 at the start.
  if (held + length > ringSize) {
    size_t overflow = held + length - ringSize;
    readPos = (readPos + overflow) % ringSize;
    held -= overflow;
  }
  size_t pos = (readPos + held) % ringSize;
  if (pos + length > ringSize) {
    size_t first = ringSize - pos;
    std::memcpy(ring + pos, src, first);
    held += first;
    src += first;
    length -= first;
    pos = 0;
  }
  std::memcpy(ring + pos, src, length);
  held += length;
}

void AudioBuffer::ReadMix(void* frame, size_t length) {
  if (length == 0)
    return;
  auto* dst = static_cast<uint8_t*>(frame);
  std::lock_guard<std::mutex> lock(ringMutex);
  if (held == 0)
    return;

  size_t m = length < held ? length : held;
  // A read that crosses the ring's end mixes the tail first, then continues from offset 0.
  if (readPos + m > ringSize) {
    size_t first = ringSize - readPos;
    MixMax(dst, ring + readPos, first);
    dst += first;
    held -= first;
    m -= first;
    readPos = 0;
  }
  if (m > 0) {
    MixMax(dst, ring + readPos, m);
    held -= m;
    readPos = (readPos + m) % ringSize;
  }
}

size_t AudioBuffer::Held() const {
  std::lock_guard<std::mutex> lock(ringMutex);
  return held;
}

size_t AudioBuffer::ReadPos() const {
  std::lock_guard<std::mutex> lock(ringMutex);
  return readPos;
}
