/*
 * Checks the G.711 conversions against fixed code points and full round trips, then drives each
 * engine from CreateAudioEngine through a second of encoding and decoding, and checks its name,
 * frame sizes, payload type and delay. The engines also decode captured peer payloads and split or
 * refuse framing. MS-GSM must match reference WAV data byte for byte, and concealment must fade a
 * frame out. The kEngines table drives the round trip, and the audio_util helpers supply the test
 * signal and the correlation search.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "h323/codecs/audio_engine.h"
#include "h323/codecs/g711.h"
#include "h323/codecs/g7231_engine.h"
#include "media/audio_util.h"
#include "platform/wavfile.h"

namespace {

using h323::AudioEngine;
using h323::AudioFormat;
using h323::CreateAudioEngine;
namespace g711 = h323::g711;

TEST(G711Test, MatchesTheReferencePoints) {
  struct Case {
    int16_t linear;
    uint8_t ulaw, alaw;
  };
  // Each row gives a linear sample and the µ-law and A-law codes it must encode to, covering zero,
  // both signs, full scale and the smallest steps.
  const Case encode[] = {
      {0, 0xFF, 0xD5},     {-1, 0x7F, 0x55},      {1000, 0xCE, 0xFA},   {-1000, 0x4E, 0x7A},
      {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A},  {8, 0xFE, 0xD5},      {16, 0xFD, 0xD4},
  };
  for (const auto& c : encode) {
    SCOPED_TRACE(c.linear);
    EXPECT_EQ(g711::LinearToUlaw(c.linear), c.ulaw);
    EXPECT_EQ(g711::LinearToAlaw(c.linear), c.alaw);
  }
  // Codes decode to the middle of their interval: the ends of the tables are
  // 8031 (µ-law, 14 bits) and 4032 (A-law, 13 bits), scaled to 16 bits.
  const std::pair<uint8_t, int16_t> ulawDecode[] = {
      {0xFF, 0}, {0x7F, 0}, {0xFE, 8}, {0xCE, 988}, {0x80, 32124}, {0x00, -32124}, {0xF0, 120}, {0xEF, 132}};
  for (auto [code, linear] : ulawDecode) EXPECT_EQ(g711::UlawToLinear(code), linear) << int(code);
  const std::pair<uint8_t, int16_t> alawDecode[] = {
      {0xD5, 8}, {0x55, -8}, {0xFA, 1008}, {0xAA, 32256}, {0x2A, -32256}, {0xC5, 264}};
  for (auto [code, linear] : alawDecode) EXPECT_EQ(g711::AlawToLinear(code), linear) << int(code);
}

// Decoding a code and encoding the result must give back the same code, so each of the 256 codes
// is one interval of the encoder.
TEST(G711Test, EveryCodeSurvivesDecodeAndEncode) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    // µ-law 0x7F is the negative zero: it decodes to 0, which encodes as 0xFF.
    uint8_t expectedUlaw = code == 0x7F ? 0xFF : uint8_t(code);
    EXPECT_EQ(g711::LinearToUlaw(g711::UlawToLinear(uint8_t(code))), expectedUlaw);
    EXPECT_EQ(g711::LinearToAlaw(g711::AlawToLinear(uint8_t(code))), code);
  }
  // Encoding is monotonic and odd-symmetric around the one's complement.
  for (int x = -32767; x < 32767; ++x) {
    // The loop stops at 32766, so x + 1 still fits in int16_t; ~x is -x - 1, so for x = 5 the
    // third check compares the decoding of 5 with that of -6.
    ASSERT_LE(g711::UlawToLinear(g711::LinearToUlaw(int16_t(x))), g711::UlawToLinear(g711::LinearToUlaw(int16_t(x + 1))));
    ASSERT_LE(g711::AlawToLinear(g711::LinearToAlaw(int16_t(x))), g711::AlawToLinear(g711::LinearToAlaw(int16_t(x + 1))));
    ASSERT_EQ(g711::UlawToLinear(g711::LinearToUlaw(int16_t(x))), -g711::UlawToLinear(g711::LinearToUlaw(int16_t(~x))));
  }
}

// One engine's expected shape: samples per frame, bytes per encoded frame, RTP payload type, and
// the least correlation its decoded output must reach against the input.
struct EngineCase {
  AudioFormat format;
  const char* name;
  unsigned samples, bytes;
  int payloadType;
  double minCorrelation;
};

const EngineCase kEngines[] = {
    {AudioFormat::G711Ulaw, "G.711-uLaw-64k", 160, 160, 0, 0.999},
    {AudioFormat::G711Alaw, "G.711-ALaw-64k", 160, 160, 8, 0.999},
    {AudioFormat::Gsm0610, "GSM-06.10", 160, 33, 3, 0.9},
    {AudioFormat::MsGsm, "MS-GSM", 320, 65, AudioEngine::kDynamicPayloadType, 0.9},
    {AudioFormat::G7231, "G.723.1", 240, 24, 4, 0.9},
};

TEST(AudioEngineTest, ToneComesBackAfterTheCodecDelay) {
  for (const auto& c : kEngines) {
    SCOPED_TRACE(c.name);
    auto encoder = CreateAudioEngine(c.format);
    auto decoder = CreateAudioEngine(c.format);
    ASSERT_TRUE(encoder && decoder);
    EXPECT_STREQ(encoder->GetName(), c.name);
    EXPECT_EQ(encoder->GetSamplesPerFrame(), c.samples);
    EXPECT_EQ(encoder->GetBytesPerFrame(), c.bytes);
    EXPECT_EQ(encoder->GetPayloadType(), c.payloadType);

    // Integer division: 160-sample frames give 50 frames, 320 give 25, and 240 give 33 frames,
    // which is 7920 samples.
    const size_t frames = 8000 / c.samples;  // about a second
    auto input = media_test::SwellingTone(1000, 8000, frames * c.samples);
    std::vector<int16_t> output;
    std::vector<uint8_t> encoded(c.bytes);
    std::vector<int16_t> decoded(c.samples);
    for (size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(encoder->Encode(&input[f * c.samples], encoded.data()), c.bytes);
      ASSERT_EQ(encoder->GetFrameLength(encoded.data(), encoded.size()), c.bytes);
      ASSERT_EQ(decoder->Decode(encoded.data(), encoded.size(), decoded.data()), c.samples);
      output.insert(output.end(), decoded.begin(), decoded.end());
    }
    size_t lag = 0;
    // The reference window runs from sample 1600 to 5600, and lags go up to 400, so i + lag stays
    // below 6000, within even the 7920-sample output. The 3 Hz swell gives the correlation one
    // clear peak.
    double correlation = media_test::BestCorrelation(input, output, 400, 1600, 4000, &lag);
    EXPECT_GE(correlation, c.minCorrelation) << "lag " << lag;
    // 120 samples at 8000 Hz is 15 ms.
    EXPECT_LE(lag, 120u) << "the codec delays by more than 15 ms";
  }
}

TEST(AudioEngineTest, DecodesWhatRealPeersSend) {
  struct Case {
    AudioFormat format;
    const char* file;
  };
  const Case cases[] = {
      {AudioFormat::G7231, "peer-g7231-payloads.hex"},
      {AudioFormat::Gsm0610, "peer-gsm0610-payloads.hex"},
      {AudioFormat::MsGsm, "peer-msgsm-payloads.hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto payloads = media_test::ReadHexLines(media_test::DataPath(c.file));
    ASSERT_EQ(payloads.size(), 40u);
    auto engine = CreateAudioEngine(c.format);
    std::vector<int16_t> pcm(engine->GetSamplesPerFrame());
    double energy = 0;
    for (const auto& payload : payloads) {
      // GetFrameLength gives the length of the first frame in the payload, so a payload holding
      // more than one frame would fail the next check.
      size_t length = engine->GetFrameLength(payload.data(), payload.size());
      ASSERT_EQ(length, payload.size());  // one frame per packet, as these peers send
      ASSERT_EQ(engine->Decode(payload.data(), length, pcm.data()), pcm.size());
      for (auto s : pcm) energy += double(s) * s;
    }
    EXPECT_GT(energy, 0);
  }
}

// The buffer is sized from the WAV data length and then cut to the bytes actually read. A failed
// open or read is recorded and leaves a shorter buffer.
std::vector<uint8_t> ReadWavData(const std::string& name) {
  PWAVFile file(media_test::DataPath(name), PWAVFile::ReadOnly);
  std::vector<uint8_t> data(size_t(file.GetDataLength()));
  EXPECT_TRUE(file.IsOpen() && file.Read(data.data(), data.size())) << name;
  data.resize(file.GetLastReadCount());
  return data;
}

TEST(AudioEngineTest, MicrosoftGsmMatchesAnIndependentWav49Codec) {
  auto source = ReadWavData("sox-wav49-source.wav");
  auto blocks = ReadWavData("sox-wav49.wav");
  auto reference = ReadWavData("sox-wav49-decoded.wav");
  // Each 65-byte block holds 320 samples, which is 640 bytes of 16-bit PCM, so the source must
  // hold 640 bytes per block.
  ASSERT_EQ(blocks.size() % 65, 0u);
  ASSERT_GE(source.size(), blocks.size() / 65 * 640);
  auto encoder = CreateAudioEngine(AudioFormat::MsGsm);
  auto decoder = CreateAudioEngine(AudioFormat::MsGsm);
  uint8_t encoded[65];
  int16_t decoded[320];
  for (size_t block = 0; block * 65 < blocks.size(); ++block) {
    SCOPED_TRACE(block);
    int16_t pcm[320];
    std::memcpy(pcm, &source[block * 640], sizeof pcm);
    encoder->Encode(pcm, encoded);
    // The encoder must reproduce the reference blocks exactly, and the decoder must reproduce the
    // reference decoding exactly.
    EXPECT_EQ(std::memcmp(encoded, &blocks[block * 65], 65), 0);
    ASSERT_EQ(decoder->Decode(&blocks[block * 65], 65, decoded), 320u);
    EXPECT_EQ(std::memcmp(decoded, &reference[block * 640], 640), 0);
  }
}

TEST(AudioEngineTest, SplitsAndRejectsFrames) {
  auto g7231 = CreateAudioEngine(AudioFormat::G7231);
  const uint8_t types[] = {0x00, 0x01, 0x02, 0x03};
  // frame[0] chooses the frame type, and each type's length must be present in full: one byte less
  // than the length gives 0.
  const size_t lengths[] = {24, 20, 4, 1};
  uint8_t frame[24] = {};
  for (size_t i = 0; i < 4; ++i) {
    frame[0] = types[i];
    EXPECT_EQ(g7231->GetFrameLength(frame, sizeof frame), lengths[i]);
    EXPECT_EQ(g7231->GetFrameLength(frame, lengths[i] - 1), 0u);
  }
  auto gsm = CreateAudioEngine(AudioFormat::Gsm0610);
  uint8_t notGsm[33] = {};  // no 0xD signature
  int16_t pcm[160];
  EXPECT_EQ(gsm->Decode(notGsm, sizeof notGsm, pcm), 0u);
  // 32 bytes is one short of a 33-byte frame, so the frame is refused.
  EXPECT_EQ(gsm->GetFrameLength(notGsm, 32), 0u);

  auto ulaw = h323::CreateG711Engine(AudioFormat::G711Ulaw, 240);
  EXPECT_EQ(ulaw->GetSamplesPerFrame(), 240u);
  // The G.711 engine takes any length up to its 240 bytes, so 80 counts as a whole frame.
  EXPECT_EQ(ulaw->GetFrameLength(frame, 80), 80u);  // a shorter last piece is fine
  EXPECT_EQ(h323::CreateG711Engine(AudioFormat::Gsm0610, 160), nullptr);
}

TEST(AudioEngineTest, ConcealmentFadesThenFallsSilent) {
  auto engine = CreateAudioEngine(AudioFormat::G711Alaw);
  auto tone = h323::MakeTone(500, 10000, 160);
  std::vector<uint8_t> encoded(160);
  std::vector<int16_t> pcm(160);
  engine->Encode(tone.data(), encoded.data());
  engine->Decode(encoded.data(), encoded.size(), pcm.data());
  // The lambda reads pcm by reference, so each call measures what Conceal last wrote there.
  auto peak = [&] {
    int16_t m = 0;
    for (auto s : pcm) m = std::max<int16_t>(m, int16_t(std::abs(s)));
    return m;
  };
  int16_t original = peak();
  int16_t previous = original;
  // The first three concealed frames must each be quieter than the one before yet not silent, and
  // the fourth must be all zeros.
  for (int i = 0; i < 3; ++i) {
    engine->Conceal(pcm.data());
    EXPECT_GT(peak(), 0);
    EXPECT_LT(peak(), previous);
    previous = peak();
  }
  engine->Conceal(pcm.data());
  EXPECT_EQ(peak(), 0);
}

}  // namespace
