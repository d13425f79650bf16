// WAV files and audio frames for call tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "h323/codecs/audio_engine.h"
#include "platform/wavfile.h"

namespace calltest {

inline std::string Le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
inline std::string Le16(uint16_t v) { return {char(v), char(v >> 8)}; }

// A whole WAV file with the given header fields and audio data bytes.
inline std::string WavBytes(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                            const std::string& data) {
  const std::string fmt = Le16(format) + Le16(channels) + Le32(rate) + Le32(rate * channels * bits / 8) +
                          Le16(static_cast<uint16_t>(channels * bits / 8)) + Le16(bits);
  const std::string chunks = "fmt " + Le32(uint32_t(fmt.size())) + fmt + "data" + Le32(uint32_t(data.size())) + data;
  return "RIFF" + Le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

// n bytes of distinct sample bytes (never a whole frame of zeros).
inline std::string Pattern(size_t n, int seed = 1) {
  std::string a(n, '\0');
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>((i * 7 + seed) | 1);
  return a;
}

// 8000 Hz mono 16-bit PCM.
inline void WritePrompt(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << WavBytes(1, 1, 8000, 16, data);
}

// A tone of the given frequency as 16-bit samples.
inline std::vector<int16_t> Tone(size_t samples, double hz, double amplitude = 8000) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000));
  return out;
}

// The audio data of a WAV file (empty when it cannot be read).
inline std::string ReadAudio(const std::string& path, PWAVFile* header = nullptr) {
  PWAVFile file(path, PWAVFile::ReadOnly);
  if (!file.IsOpen()) return {};
  std::string data(static_cast<size_t>(file.GetDataLength()), '\0');
  size_t got = 0;
  while (got < data.size() && file.Read(data.data() + got, data.size() - got) && file.GetLastReadCount() > 0)
    got += file.GetLastReadCount();
  data.resize(got);
  if (header != nullptr) header->Open(path, PWAVFile::ReadOnly);
  return data;
}

// 16-bit samples of audio data bytes.
inline std::vector<int16_t> Samples(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// What G.711 µ-law makes of the samples: what a caller hears of them.
inline std::vector<int16_t> ThroughMuLaw(const std::vector<int16_t>& samples) {
  auto engine = h323::CreateG711Engine(h323::AudioFormat::G711Ulaw, 1);
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    uint8_t code;
    engine->Encode(&samples[i], &code);
    engine->Decode(&code, 1, &out[i]);
  }
  return out;
}

// How much of part arrived in whole: part's whole frames (`frame` samples
// each) looked for bit for bit in their order, each after the one found
// before it. Audio that crossed a jitter buffer keeps the samples and the
// order of its frames, but a packet that came too late is filled in and a
// frame may be dropped to bring the delay down; a fault of the codec or of the
// framing spoils nearly every frame.
struct FrameMatch {
  size_t frames = 0;  // whole frames in part
  size_t found = 0;
  std::optional<size_t> start;  // where in whole part would begin, by the first frame found
};
inline FrameMatch MatchFrames(const std::vector<int16_t>& whole, const std::vector<int16_t>& part, size_t frame = 160) {
  FrameMatch match;
  match.frames = part.size() / frame;
  auto from = whole.begin();
  for (size_t i = 0; i < match.frames; ++i) {
    const auto first = part.begin() + long(i * frame);
    const auto at = std::search(from, whole.end(), first, first + long(frame));
    if (at == whole.end()) continue;
    if (!match.start) match.start = size_t(std::max<long>(0, long(at - whole.begin()) - long(i * frame)));
    ++match.found;
    from = at + long(frame);
  }
  return match;
}

}  // namespace calltest
