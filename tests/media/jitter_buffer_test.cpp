#include "h323/rtp/jitter_buffer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "h323/codecs/g711.h"

namespace {

using h323::AudioFormat;
using h323::JitterBuffer;
using h323::RtpPacket;

constexpr unsigned kFrame = 160;
constexpr int kFill = -1;  // a frame of loss fill or silence

// Packet ids below 100 belong to the first source, from 100 on to a second
// one. Every packet carries a level of its own, by which its frame is found.
struct Stream {
  uint16_t firstSequence = 1000;
  uint32_t firstTimestamp = 50000;

  static int16_t Level(int id) { return int16_t((id < 100 ? 1000 : -1000) * (1 + id % 100)); }

  RtpPacket Make(int id) const {
    RtpPacket packet;
    int index = id % 100;
    packet.ssrc = id < 100 ? 0x1111 : 0x2222;
    packet.sequence = uint16_t(firstSequence + index);
    packet.timestamp = (id < 100 ? firstTimestamp : 0x70000000u) + kFrame * uint32_t(index);
    packet.payload.assign(kFrame, h323::g711::LinearToUlaw(Level(id)));
    return packet;
  }

  // Which packet a frame came from, or kFill.
  static int Identify(const std::vector<int16_t>& frame) {
    for (int id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 102, 103, 104}) {
      int16_t level = h323::g711::UlawToLinear(h323::g711::LinearToUlaw(Level(id)));
      if (std::all_of(frame.begin(), frame.end(), [&](int16_t s) { return s == level; })) return id;
    }
    return kFill;
  }
};

struct Scenario {
  const char* name;
  std::vector<std::vector<int>> arrivals;  // packets arriving before each frame period's pull
  std::vector<int> played;                 // what each pull gives
  uint64_t duplicates, late, resyncs;
  uint16_t firstSequence = 1000;
  uint32_t firstTimestamp = 50000;
};

TEST(JitterBufferTest, PlaysPacketsInTimestampOrder) {
  const std::vector<int> inOrder = {kFill, kFill, kFill, 0, 1, 2, 3, 4};
  const Scenario scenarios[] = {
      {"in order", {{0}, {1}, {2}, {3}, {4}, {}, {}, {}}, inOrder, 0, 0, 0},
      {"reordered", {{0}, {2}, {1}, {3}, {}, {4}, {}, {}}, inOrder, 0, 0, 0},
      {"duplicates", {{0}, {1, 1}, {0, 2}, {3}, {4}, {3}, {}, {}}, inOrder, 3, 0, 0},
      {"lost packet", {{0}, {1}, {}, {3}, {4}, {}, {}, {}}, {kFill, kFill, kFill, 0, 1, kFill, 3, 4}, 0, 0, 0},
      {"late packet", {{0}, {1}, {}, {3}, {4}, {}, {2}, {}}, {kFill, kFill, kFill, 0, 1, kFill, 3, 4}, 0, 1, 0},
      {"burst after a pause", {{0}, {}, {}, {1, 2, 3, 4}, {}, {}, {}, {}}, inOrder, 0, 0, 0},
      {"sequence and timestamp wrap", {{0}, {1}, {2}, {3}, {4}, {}, {}, {}}, inOrder, 0, 0, 0, 65534, 0xFFFFFE00u},
      {"new source",
       {{0}, {1}, {2}, {3}, {100}, {101}, {102}, {103}, {}, {}},
       {kFill, kFill, kFill, 0, kFill, kFill, kFill, 100, 101, 102},
       0, 0, 1},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    auto engine = h323::CreateAudioEngine(AudioFormat::G711Ulaw);
    JitterBuffer::Options options;
    options.adaptive = false;
    JitterBuffer buffer(*engine, options);
    Stream stream{s.firstSequence, s.firstTimestamp};
    std::vector<int> played;
    std::vector<int16_t> frame(kFrame);
    for (const auto& arriving : s.arrivals) {
      for (int id : arriving) buffer.Insert(stream.Make(id));
      bool audio = buffer.Pull(frame.data());
      played.push_back(Stream::Identify(frame));
      EXPECT_EQ(audio, played.back() != kFill);
    }
    EXPECT_EQ(played, s.played);
    auto stats = buffer.GetStatistics();
    EXPECT_EQ(stats.packetsDuplicate, s.duplicates);
    EXPECT_EQ(stats.packetsLate, s.late);
    EXPECT_EQ(stats.resyncs, s.resyncs);
  }
}

TEST(JitterBufferTest, SplitsPacketsOfSeveralFramesAndFillsWholeGaps) {
  auto engine = h323::CreateAudioEngine(AudioFormat::G711Alaw);
  JitterBuffer::Options options;
  options.adaptive = false;
  options.targetDelayMs = 40;
  JitterBuffer buffer(*engine, options);
  // 30 ms packets into 20 ms frames: sample 0 of packet k is 240 * k.
  auto make = [](uint16_t index) {
    RtpPacket packet;
    packet.ssrc = 7;
    packet.sequence = index;
    packet.timestamp = 240u * index;
    for (int i = 0; i < 240; ++i) packet.payload.push_back(h323::g711::LinearToAlaw(int16_t(100 * (index + 1))));
    return packet;
  };
  std::vector<int16_t> out, frame(kFrame);
  buffer.Insert(make(0));
  buffer.Insert(make(1));
  buffer.Insert(make(3));  // packet 2 is lost
  for (int i = 0; i < 8; ++i) {
    buffer.Pull(frame.data());
    out.insert(out.end(), frame.begin(), frame.end());
  }
  // 40 ms of lead-in, then 240 samples of each packet, the lost one filled.
  const size_t lead = 320;
  EXPECT_EQ(out[lead], h323::g711::AlawToLinear(h323::g711::LinearToAlaw(100)));
  EXPECT_EQ(out[lead + 239], out[lead]);
  EXPECT_EQ(out[lead + 240], h323::g711::AlawToLinear(h323::g711::LinearToAlaw(200)));
  EXPECT_EQ(out[lead + 720], h323::g711::AlawToLinear(h323::g711::LinearToAlaw(400)));
  EXPECT_EQ(buffer.GetStatistics().samplesConcealed, 320u + 240u);  // lead-in and the lost packet
}

// Arrival of each packet by frame period, for a sender whose frames come
// `late` periods late every so often or whose clock runs fast.
TEST(JitterBufferTest, AdaptsToLatenessAndToAFasterSender) {
  auto engine = h323::CreateAudioEngine(AudioFormat::G711Ulaw);
  std::vector<int16_t> frame(kFrame);
  auto packet = [](uint32_t index) {
    RtpPacket p;
    p.ssrc = 9;
    p.sequence = uint16_t(index);
    p.timestamp = kFrame * index;
    p.payload.assign(kFrame, 0x55);
    return p;
  };
  {
    JitterBuffer buffer(*engine);  // 60 ms target
    // Every 25th packet comes 4 periods late (80 ms): over the target at first.
    std::multimap<uint32_t, uint32_t> arrivals;
    for (uint32_t i = 0; i < 1000; ++i) arrivals.emplace(i % 25 == 10 ? i + 4 : i, i);
    uint64_t lateAtHalf = 0;
    for (uint32_t period = 0; period < 1004; ++period) {
      auto [from, to] = arrivals.equal_range(period);
      for (auto it = from; it != to; ++it) buffer.Insert(packet(it->second));
      buffer.Pull(frame.data());
      if (period == 500) lateAtHalf = buffer.GetStatistics().packetsLate;
    }
    auto stats = buffer.GetStatistics();
    EXPECT_GE(stats.targetDelayMs, 80u);
    EXPECT_LE(stats.targetDelayMs, 200u);
    EXPECT_GT(lateAtHalf, 0u);
    EXPECT_EQ(stats.packetsLate, lateAtHalf);  // once grown, nothing more comes late
    EXPECT_EQ(stats.framesSkipped, 0u);
  }
  {
    JitterBuffer buffer(*engine);
    // One packet more than real time every 50 periods (2 % fast).
    uint32_t next = 0;
    for (uint32_t period = 0; period < 1500; ++period) {
      buffer.Insert(packet(next++));
      if (period % 50 == 49) buffer.Insert(packet(next++));
      buffer.Pull(frame.data());
    }
    auto stats = buffer.GetStatistics();
    EXPECT_EQ(stats.packetsOverflow, 0u);
    EXPECT_EQ(stats.packetsLate, 0u);
    // Without dropping frames 30 packets (600 ms) would have piled up; the
    // buffer stays within a few frames of its target.
    EXPECT_GE(stats.framesSkipped, 20u);
    EXPECT_LE(stats.bufferedMs, stats.targetDelayMs + 60);
    EXPECT_EQ(stats.targetDelayMs, 60u);
  }
}

TEST(JitterBufferTest, GivesSilenceBeforeTheFirstPacket) {
  auto engine = h323::CreateAudioEngine(AudioFormat::G711Ulaw);
  JitterBuffer buffer(*engine);
  std::vector<int16_t> frame(kFrame, 123);
  EXPECT_FALSE(buffer.Pull(frame.data()));
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](int16_t s) { return s == 0; }));
}

}  // namespace

namespace {

// Random datagrams through the parsers and random payloads through every
// decoder by way of the jitter buffer: nothing may crash or overrun, and
// every pull gives a whole frame.
TEST(HostileInputTest, RandomPacketsAndPayloadsAreSurvived) {
  std::mt19937 random(12345);
  auto bytes = [&](size_t size) {
    std::vector<uint8_t> out(size);
    for (auto& b : out) b = uint8_t(random());
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    auto datagram = bytes(random() % 64);
    if (!datagram.empty() && i % 2 == 0) datagram[0] = uint8_t(0x80 | (datagram[0] & 0x3F));  // often version 2
    if (auto view = h323::ParseRtp(datagram.data(), datagram.size())) {
      ASSERT_LE(view->payloadOffset + view->payloadSize, datagram.size());
    }
    h323::ParseRtcp(datagram.data(), datagram.size());
  }
  for (auto format : {AudioFormat::G711Ulaw, AudioFormat::Gsm0610, AudioFormat::MsGsm, AudioFormat::G7231}) {
    SCOPED_TRACE(int(format));
    auto engine = h323::CreateAudioEngine(format);
    JitterBuffer buffer(*engine);
    std::vector<int16_t> frame(engine->GetSamplesPerFrame() + 1, 0x7777);
    for (uint32_t i = 0; i < 400; ++i) {
      RtpPacket packet;
      packet.ssrc = random() % 3 == 0 ? uint32_t(random()) : 1;
      packet.sequence = uint16_t(random());
      packet.timestamp = random() % 4 == 0 ? uint32_t(random()) : 160 * i;
      packet.payload = bytes(random() % 200);
      buffer.Insert(packet);
      buffer.Pull(frame.data());
      ASSERT_EQ(frame.back(), 0x7777);  // nothing written beyond the frame
    }
  }
}

}  // namespace
