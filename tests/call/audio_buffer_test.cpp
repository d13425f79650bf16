/*
 * Tests AudioBuffer, a ring that Write fills and ReadMix drains into a frame, and MixMax, the
 * per-sample mix that ReadMix applies. Lengths passed to both are in bytes, two per sample. The
 * parameterised cases replay a list of writes and reads on a fresh buffer, then check Held,
 * ReadPos and the frame from the last read. From these cases the ring holds 960 bytes: three
 * writes of 320 fill it, and a fourth overwrites the oldest 320.
 */
#include "call/audio_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Every sample written in a case carries its running number plus kBase, so a
// frame read back shows exactly which samples it got; frames start filled
// with kUntouched, whose magnitude is below every written sample.
constexpr int16_t kBase = 1000;
// A value of magnitude 1 loses to any written sample, which is at least kBase, so positions that
// no read reached still hold 1 afterwards.
constexpr int16_t kUntouched = 1;
constexpr size_t kFrameSamples = 480;

struct Op {
  enum Kind { Write, Read } kind;
  size_t bytes;
};

// first is a running sample number counted from kBase, so {160, 480} means the values 1160 to 1639
// in order.
struct Samples {  // a run of consecutive sample numbers in the last frame read
  int first;
  int count;
};

struct RingCase {
  std::string name;
  std::vector<Op> ops;
  // held and readPos are in bytes, like the ops.
  size_t held;
  size_t readPos;
  std::vector<Samples> lastFrame;  // the rest of the frame stays kUntouched
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class AudioBufferRing : public testing::TestWithParam<RingCase> {};

TEST_P(AudioBufferRing, HoldsAndMixesTheExpectedSamples) {
  const RingCase& c = GetParam();
  AudioBuffer buffer;
  int written = 0;
  std::vector<int16_t> frame(kFrameSamples, kUntouched);
  for (const Op& op : c.ops) {
    if (op.kind == Op::Write) {
      std::vector<int16_t> data(op.bytes / 2);
      // Numbering continues across writes. Three writes of 320 bytes number samples 0..479, and a
      // fourth writes 480..639.
      for (auto& s : data) s = static_cast<int16_t>(kBase + written++);
      buffer.Write(data.data(), op.bytes);
    } else {
      // The frame is reset before every read, so only the last read is compared. Earlier reads
      // show up only through Held and ReadPos.
      frame.assign(kFrameSamples, kUntouched);
      buffer.ReadMix(frame.data(), op.bytes);
    }
  }
  EXPECT_EQ(buffer.Held(), c.held);
  EXPECT_EQ(buffer.ReadPos(), c.readPos);

  std::vector<int16_t> expected;
  for (const Samples& r : c.lastFrame)
    for (int i = 0; i < r.count; ++i) expected.push_back(static_cast<int16_t>(kBase + r.first + i));
  // The expected runs are padded to a full frame with kUntouched. ReadBeyondHeldLeavesTheTail, for
  // example, expects samples 0..159 and then 320 untouched positions.
  expected.resize(kFrameSamples, kUntouched);
  EXPECT_EQ(frame, expected);
}

const Op w320{Op::Write, 320};

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioBufferRing,
    testing::Values(
        RingCase{"ThreeWritesFillTheRing", {w320, w320, w320}, 960, 0, {}},
        RingCase{"FourthWriteDropsTheOldest", {w320, w320, w320, w320, {Op::Read, 960}}, 0, 320,
                 {{160, 480}}},
        RingCase{"WriteLargerThanRingKeepsItsTail", {{Op::Write, 2000}, {Op::Read, 960}}, 0, 0,
                 {{520, 480}}},
        RingCase{"SecondWriteOverflowsPartly", {{Op::Write, 640}, {Op::Write, 640}}, 960, 320, {}},
        RingCase{"ReadBeyondHeldLeavesTheTail", {w320, {Op::Read, 480}}, 0, 320, {{0, 160}}},
        RingCase{"ReadAcrossTheEnd",
                 {{Op::Write, 960}, {Op::Read, 800}, {Op::Write, 160}, {Op::Read, 320}}, 0, 160,
                 {{400, 80}, {480, 80}}},
        RingCase{"PartialReadsKeepOrder", {{Op::Write, 640}, {Op::Read, 200}, {Op::Read, 200}},
                 240, 400, {{100, 100}}},
        RingCase{"ReadOfEmptyRing", {{Op::Read, 320}}, 0, 0, {}},
        RingCase{"ZeroLengthsChangeNothing",
                 {w320, {Op::Write, 0}, {Op::Read, 0}}, 320, 0, {}}),
    [](const testing::TestParamInfo<RingCase>& info) { return info.param.name; });

struct MixCase {
  int16_t frame;
  int16_t ring;
  int16_t result;
};

// The frame sample is kept only when its magnitude strictly exceeds the ring's, so ties go to the
// ring. The -32768 rows show that the most negative value counts as the loudest. The length passed
// is in bytes, frame.size() * 2.
TEST(MixMax, KeepsTheFrameSampleOnlyWhenStrictlyLouder) {
  const MixCase cases[] = {
      {100, -100, -100},      // equal magnitudes: the ring wins, with its sign
      {-100, 100, 100},
      {-32768, 32767, -32768},  // -32768 is the largest magnitude
      {32767, -32768, -32768},
      {0, 5, 5},  // a silent frame always takes the ring
      {0, -5, -5},
      {200, 100, 200},
      {-200, 100, -200},
      {7, 0, 7},
  };
  std::vector<int16_t> frame, ring, expected;
  for (const MixCase& c : cases) {
    frame.push_back(c.frame);
    ring.push_back(c.ring);
    expected.push_back(c.result);
  }
  MixMax(frame.data(), ring.data(), frame.size() * 2);
  EXPECT_EQ(frame, expected);
}

TEST(MixMax, ZeroLengthChangesNothing) {
  int16_t frame[2] = {3, 4};
  const int16_t ring[2] = {-9, 9};
  MixMax(frame, ring, 0);
  EXPECT_EQ(frame[0], 3);
  EXPECT_EQ(frame[1], 4);
}

// Two buffers are mixed in turn into one frame. Each position ends with the louder sample. The
// fourth position, which neither buffer holds, stays 0.
TEST(AudioBufferMix, LouderSampleOfTwoBuffersWins) {
  AudioBuffer a, b;
  const int16_t fromA[3] = {500, -20, 0};
  const int16_t fromB[3] = {-40, 300, 0};
  a.Write(fromA, sizeof fromA);
  b.Write(fromB, sizeof fromB);
  int16_t frame[4] = {0, 0, 0, 0};
  a.ReadMix(frame, sizeof frame);
  b.ReadMix(frame, sizeof frame);
  const int16_t expected[4] = {500, 300, 0, 0};
  EXPECT_EQ(std::vector<int16_t>(frame, frame + 4), std::vector<int16_t>(expected, expected + 4));
}

}  // namespace
