// The member audio buffer of a room: a small ring of linear audio that one
// member received and another member has not yet played.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// A ring of 960 bytes (480 samples, 60 ms of 8000 Hz 16-bit mono audio).
// Writes beyond its size drop the oldest bytes; a mixing read takes the held
// bytes out and mixes them in place into the caller's frame. Both hold
// ringMutex for their whole run and allocate nothing.
class AudioBuffer {
 public:
  static constexpr size_t ringSize = 960;

  AudioBuffer() = default;
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  // Appends length bytes of 16-bit samples; when they do not fit, the oldest
  // held bytes make room, and of more than ringSize bytes only the last
  // ringSize are kept.
  void Write(const void* data, size_t length);

  // Mixes up to length held bytes, oldest first, into the start of frame with
  // MixMax and removes them from the ring; the rest of the frame is left as
  // it was.
  void ReadMix(void* frame, size_t length);

  size_t Held() const;
  size_t ReadPos() const;

 private:
  mutable std::mutex ringMutex;
  uint8_t ring[ringSize];  // only held bytes are ever read
  size_t held = 0;
  size_t readPos = 0;
};

// Mixes length bytes of 16-bit samples from ring into frame, sample by sample:
// the frame's sample stays only when its magnitude is strictly larger than the
// ring's; otherwise the ring's sample replaces it.
void MixMax(void* frame, const void* ring, size_t length);
