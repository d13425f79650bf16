/*
 * Checks SourceValidator, which decides packet by packet whether an RTP packet's SSRC is the
 * source being followed, and which SSRC that is. Each table case feeds a list of packets (SSRC,
 * sequence, timestamp, arrival) to one fresh validator in order, checks every Accept result, then
 * checks GetSource. Helpers build steady runs of one source, runs of one-packet SSRCs, and merge
 * runs by arrival time. A second test checks that QuietTime starts at 200 ms and follows the
 * timestamp step of the accepted packets.
 */
#include "h323/rtp/source_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using h323::SourceValidator;

// One received packet and whether the validator is to take it.
struct Step {
  // Sixteen bits, so a run of sequences wraps from 65535 to 0.
  uint32_t ssrc;
  uint16_t sequence;
  uint32_t timestamp;
  // Milliseconds after the case's origin; packets are fed in vector order, not sorted by this
  // field.
  int atMs;  // arrival
  // The result Accept must return for this packet.
  bool taken;
};

// A is the source each case starts with; B is the candidate that may take over.
constexpr uint32_t A = 0xAAAA, B = 0xBBBB;

// count packets of one source, sequence and timestamp stepping by one packet,
// every `everyMs` from `fromMs`.
std::vector<Step> Packets(uint32_t ssrc, uint16_t firstSequence, int fromMs, int count, bool taken, int everyMs = 20,
                      uint32_t timestampStep = 160) {
  // Example: Packets(A, 100, 0, 3, true) gives sequences 100, 101, 102 at 0, 20 and 40 ms with
  // timestamps 8000, 8160 and 8320; the uint16_t cast lets a run cross 65535 into 0.
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i)
    steps.push_back({ssrc, uint16_t(firstSequence + i), 8000u + timestampStep * uint32_t(i), fromMs + everyMs * i, taken});
  return steps;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  // The stable sort interleaves the runs by arrival while keeping the listed order of packets with
  // equal times.
  std::stable_sort(all.begin(), all.end(), [](const Step& a, const Step& b) { return a.atMs < b.atMs; });
  return all;
}

// A packet of a new SSRC at each of `count` times, from `fromMs`.
std::vector<Step> Spoofed(int fromMs, int count, int everyMs = 20) {
  // Each packet has its own SSRC from 0x5000 upward, with a sequence and timestamp unrelated to
  // any other, and is always to be refused.
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i)
    steps.push_back({0x5000u + uint32_t(i), uint16_t(7 * i), 12345u * uint32_t(i), fromMs + everyMs * i, false});
  return steps;
}

TEST(SourceValidatorTest, TakesANewSourceOnlyOnceItProvedItselfAndTheOldOneWentQuiet) {
  // Worked case: A's last packet arrives at 40 ms, B's sequences 500 to 508 at 60 to 220 ms are
  // refused, and B's 509 at 240 ms is taken, 200 ms after A went quiet.
  const struct {
    const char* name;
    std::vector<Step> steps;
    uint32_t source;  // the source at the end
  } cases[] = {
      {"a new SSRC at every packet between the source's own", Join({Packets(A, 100, 0, 50, true), Spoofed(10, 50)}), A},
      {"a foreign SSRC in sequence between the source's own",
       Join({Packets(A, 100, 0, 50, true), Packets(B, 9000, 5, 50, false)}), A},
      {"the source's duplicates, reordering and wrap",
       {{A, 65534, 0, 0, true}, {A, 65535, 160, 20, true}, {A, 1, 480, 40, true}, {A, 65535, 160, 41, true},
        {A, 0, 320, 42, true}, {A, 2, 640, 60, true}},
       A},
      {"a new source after the old one stopped, in sequence, once the quiet time has passed",
       Join({Packets(A, 100, 0, 3, true), Packets(B, 500, 60, 9, false), Packets(B, 509, 240, 3, true)}), B},
      {"a single packet of a new SSRC after a pause", Join({Packets(A, 100, 0, 2, true), Packets(B, 500, 500, 1, false),
                                                             Packets(A, 102, 520, 3, true), Packets(B, 501, 530, 1, false)}),
       A},
      {"a new source out of sequence starts its probation again",
       {{A, 1, 0, 0, true}, {B, 10, 0, 300, false}, {B, 12, 320, 320, false}, {B, 13, 480, 340, true}}, B},
      {"a duplicate of a new source's packet is no second packet in sequence",
       {{A, 1, 0, 0, true}, {B, 10, 0, 300, false}, {B, 10, 0, 310, false}, {B, 11, 160, 320, true}}, B},
      {"a new source's sequence wraps during its probation",
       {{A, 1, 0, 0, true}, {B, 65535, 0, 300, false}, {B, 0, 160, 320, true}}, B},
      {"a new source's packets far apart start its probation again",
       {{A, 1, 0, 0, true}, {B, 1, 0, 300, false}, {B, 2, 160, 1400, false}, {B, 3, 320, 1420, true}}, B},
      // 240 ms packets: the quiet time is three of them.
      {"packets of many frames lengthen the quiet time",
       Join({Packets(A, 100, 0, 4, true, 240, 1920), Packets(B, 500, 980, 4, false), Packets(B, 504, 1440, 1, true)}), B},
      // B proves itself while A still sends; a flood of single packets of new
      // SSRCs does not make the validator forget it.
      {"a proved new source is kept through a flood of new SSRCs",
       Join({Packets(A, 100, 0, 6, true), Packets(B, 500, 60, 2, false), Spoofed(105, 40, 1), Packets(B, 502, 400, 1, true)}), B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceValidator validator;
    // Arrival times are offsets from a point 1000 hours after the clock's zero, so each
    // millisecond offset gives a distinct time point.
    const auto origin = SourceValidator::TimePoint() + std::chrono::hours(1000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // On failure the message names the packet's index, SSRC in hex, sequence and arrival.
      EXPECT_EQ(validator.Accept(s.ssrc, s.sequence, s.timestamp, origin + std::chrono::milliseconds(s.atMs)), s.taken)
          << "packet " << i << ": ssrc " << std::hex << s.ssrc << std::dec << " sequence " << s.sequence << " at "
          << s.atMs << " ms";
    }
    EXPECT_EQ(validator.GetSource(), c.source);
  }
}

TEST(SourceValidatorTest, TheQuietTimeFollowsThePacketInterval) {
  const struct {
    uint32_t step;  // timestamp step between consecutive packets
    long quietMs;
  } cases[] = {{160, 200}, {240, 200}, {960, 360}, {1920, 720}, {4000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    SourceValidator validator;
    // All packets share one instant, so only the timestamp step can change the quiet time.
    const SourceValidator::TimePoint now;
    EXPECT_EQ(validator.QuietTime().count(), 200);
    for (uint16_t i = 0; i < 4; ++i) validator.Accept(A, i, c.step * i, now);
    // At 8 samples per millisecond, as the 240 ms comment pairs with step 1920, the quiet time is
    // three packet intervals: 1920 gives 720 ms and 960 gives 360 ms, while 160, 240 and 4000 all
    // keep 200 ms.
    EXPECT_EQ(validator.QuietTime().count(), c.quietMs);
  }
}

}  // namespace
