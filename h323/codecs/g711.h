// G.711 µ-law and A-law, bit-exact to the ITU-T recommendation: 16-bit linear
// samples are taken as 14-bit (µ-law) or 13-bit (A-law) values, and codes
// decode to the middle of their quantisation interval, scaled back to 16 bits.
#pragma once

#include <cstdint>

#include "h323/codecs/audio_engine.h"

namespace h323 {

namespace g711 {
uint8_t LinearToUlaw(int16_t sample);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t sample);
int16_t AlawToLinear(uint8_t code);
}  // namespace g711

class G711Engine : public AudioEngine {
 public:
  G711Engine(AudioFormat law, unsigned samplesPerFrame);

  size_t Encode(const int16_t* pcm, uint8_t* out) override;
  // Any number of bytes up to a frame: every byte is one sample.
  size_t GetFrameLength(const uint8_t* data, size_t size) const override;
  size_t Decode(const uint8_t* data, size_t size, int16_t* pcm) override;

 private:
  const bool aLaw;
};

}  // namespace h323
