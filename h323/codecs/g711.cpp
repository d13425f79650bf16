#include "h323/codecs/g711.h"

#include <algorithm>
#include <array>

namespace h323 {

namespace g711 {

namespace {

// µ-law: the 14-bit magnitude (negative values in one's complement, so that
// -1 is "negative zero") plus the bias 33, cut at 8191; the segment is the
// position of its highest bit above bit 5, the four bits below that bit are
// the step; the code is the inverted segment and step with bit 7 set for
// values not below zero.
uint8_t EncodeUlaw(int sample) {
  int magnitude = (sample < 0 ? ~sample : sample) >> 2;
  magnitude = std::min(magnitude + 33, 0x1FFF);
  int segment = 1;
  for (int rest = magnitude >> 6; rest != 0; rest >>= 1) ++segment;
  int step = (magnitude >> segment) & 0xF;
  int code = ((8 - segment) << 4) | (0xF - step);
  return uint8_t(sample >= 0 ? code | 0x80 : code);
}

int DecodeUlaw(uint8_t code) {
  int inverted = ~code & 0xFF;
  int segment = (inverted >> 4) & 7;
  int step = inverted & 0xF;
  int size = 8 << segment;  // step size in 16-bit units
  int magnitude = (0x80 << segment) + size * step + size / 2 - 4 * 33;
  return code & 0x80 ? magnitude : -magnitude;
}

// A-law: the 12-bit magnitude (one's complement for negative values); above
// 15 the segment counts the halvings down to 16..31, whose low four bits are
// the step; bit 7 set for values not below zero; even bits inverted (0x55).
uint8_t EncodeAlaw(int sample) {
  int magnitude = (sample < 0 ? ~sample : sample) >> 4;
  if (magnitude > 15) {
    int segment = 1;
    while (magnitude > 31) {
      magnitude >>= 1;
      ++segment;
    }
    magnitude = (magnitude - 16) + (segment << 4);
  }
  if (sample >= 0) magnitude |= 0x80;
  return uint8_t(magnitude ^ 0x55);
}

int DecodeAlaw(uint8_t code) {
  int value = code ^ 0x55;
  int segment = (value & 0x7F) >> 4;
  int step = value & 0xF;
  if (segment > 0) step += 16;
  int magnitude = (step << 4) + 8;
  if (segment > 1) magnitude <<= segment - 1;
  return value & 0x80 ? magnitude : -magnitude;
}

struct Tables {
  std::array<uint8_t, 65536> toUlaw;
  std::array<uint8_t, 65536> toAlaw;
  std::array<int16_t, 256> fromUlaw;
  std::array<int16_t, 256> fromAlaw;
  Tables() {
    for (int sample = -32768; sample <= 32767; ++sample) {
      toUlaw[uint16_t(sample)] = EncodeUlaw(sample);
      toAlaw[uint16_t(sample)] = EncodeAlaw(sample);
    }
    for (int code = 0; code < 256; ++code) {
      fromUlaw[code] = int16_t(DecodeUlaw(uint8_t(code)));
      fromAlaw[code] = int16_t(DecodeAlaw(uint8_t(code)));
    }
  }
};

const Tables& GetTables() {
  static const Tables tables;
  return tables;
}

}  // namespace

uint8_t LinearToUlaw(int16_t sample) { return GetTables().toUlaw[uint16_t(sample)]; }
int16_t UlawToLinear(uint8_t code) { return GetTables().fromUlaw[code]; }
uint8_t LinearToAlaw(int16_t sample) { return GetTables().toAlaw[uint16_t(sample)]; }
int16_t AlawToLinear(uint8_t code) { return GetTables().fromAlaw[code]; }

}  // namespace g711

G711Engine::G711Engine(AudioFormat law, unsigned samplesPerFrame)
    : AudioEngine(law, law == AudioFormat::G711Alaw ? "G.711-ALaw-64k" : "G.711-uLaw-64k", samplesPerFrame,
                  samplesPerFrame, law == AudioFormat::G711Alaw ? 8 : 0),
      aLaw(law == AudioFormat::G711Alaw) {}

size_t G711Engine::Encode(const int16_t* pcm, uint8_t* out) {
  const auto& table = aLaw ? g711::GetTables().toAlaw : g711::GetTables().toUlaw;
  for (unsigned i = 0; i < GetSamplesPerFrame(); ++i) out[i] = table[uint16_t(pcm[i])];
  return GetSamplesPerFrame();
}

size_t G711Engine::GetFrameLength(const uint8_t*, size_t size) const {
  return std::min<size_t>(size, GetBytesPerFrame());
}

size_t G711Engine::Decode(const uint8_t* data, size_t size, int16_t* pcm) {
  size = std::min<size_t>(size, GetSamplesPerFrame());
  const auto& table = aLaw ? g711::GetTables().fromAlaw : g711::GetTables().fromUlaw;
  for (size_t i = 0; i < size; ++i) pcm[i] = table[data[i]];
  RememberDecoded(pcm, size);
  return size;
}

}  // namespace h323
