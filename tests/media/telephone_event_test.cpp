/*
 * Tests the telephone-event encoder and decoder. Encode drives one TelephoneEventEncoder through a
 * string of digits, collecting every packet of each digit in steps of 160 samples. The first test
 * checks the byte layout and marker of one digit's packets and that an unknown character is
 * refused. The second reshapes the encoded packets (losses, only ends, copies, late strays) and
 * requires the decoder to report each digit exactly once. The third feeds hand-built payloads: a
 * peer's unmarked event, non-key and short payloads, a new SSRC, and the code and tone mappings.
 */
#include "h323/rtp/telephone_event.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using h323::TelephoneEventDecoder;
using h323::TelephoneEventEncoder;

// One packet as the encoder gave it: event timestamp, four payload bytes and marker bit.
struct Sent {
  uint32_t timestamp;
  std::array<uint8_t, 4> payload;
  bool marker;
};

// The packets of the digits, one packet interval of 160 samples apart; each
// digit lasts 800 samples and starts 320 samples after the previous ended.
std::vector<std::vector<Sent>> Encode(const std::string& digits) {
  std::vector<std::vector<Sent>> events;
  TelephoneEventEncoder encoder;
  // Each digit advances the timestamp by 1600 samples (eight packets of 160, then the 320 gap), so
  // the fourth digit starts at 0xFFFFF000 + 4800, which wraps to 0x2C0.
  uint32_t timestamp = 0xFFFFF000;  // wraps during the test
  for (char digit : digits) {
    EXPECT_TRUE(encoder.Start(digit, 800, timestamp));
    std::vector<Sent> packets;
    while (encoder.IsActive()) {
      // Each Next call covers 160 more samples and may return several packets or none; all are
      // kept in order.
      for (const auto& p : encoder.Next(160)) packets.push_back({p.timestamp, p.payload, p.marker});
      timestamp += 160;
    }
    events.push_back(packets);
    timestamp += 320;
  }
  return events;
}

TEST(TelephoneEventTest, EncodesStartUpdatesAndThreeEnds) {
  auto events = Encode("5");
  ASSERT_EQ(events.size(), 1u);
  const auto& packets = events[0];
  ASSERT_EQ(packets.size(), 5u + 3u);  // durations 0..640 in steps of 160, then the ends with 800
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    // Every packet of an event repeats the timestamp at which the event began.
    EXPECT_EQ(packets[i].timestamp, 0xFFFFF000u);
    EXPECT_EQ(packets[i].marker, i == 0);
    EXPECT_EQ(packets[i].payload[0], 5);
    bool end = i >= 5;
    // Bit 0x80 of the second byte flags an end packet and its low six bits hold the volume.
    EXPECT_EQ((packets[i].payload[1] & 0x80) != 0, end);
    EXPECT_EQ(packets[i].payload[1] & 0x3F, TelephoneEventEncoder::kVolume);
    // The duration is big-endian in bytes 2 and 3.
    unsigned duration = packets[i].payload[2] << 8 | packets[i].payload[3];
    EXPECT_EQ(duration, end ? 800u : 160u * unsigned(i));
  }
  TelephoneEventEncoder encoder;
  // A character that is no event is refused and leaves the encoder inactive.
  EXPECT_FALSE(encoder.Start('x', 800, 0));
  EXPECT_FALSE(encoder.IsActive());
}

TEST(TelephoneEventTest, DecodesEachDigitOnceWhateverIsLostOrRepeated) {
  // The digit string includes '#', '*', letters and '!', all of which the encoder must accept,
  // since Encode expects every Start to succeed.
  const std::string digits = "123#*0AD!9";
  using Shape = std::function<std::vector<Sent>(const std::vector<std::vector<Sent>>&)>;
  // pick(i, n) gives how many copies of packet i of an n-packet event to keep; zero drops it.
  auto each = [](auto pick) {
    return [pick](const std::vector<std::vector<Sent>>& events) {
      std::vector<Sent> out;
      for (const auto& event : events) {
        for (size_t i = 0; i < event.size(); ++i) {
          for (int copies = pick(i, event.size()); copies > 0; --copies) out.push_back(event[i]);
        }
      }
      return out;
    };
  };
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"every packet", each([](size_t, size_t) { return 1; })},
      {"start packets lost", each([](size_t i, size_t) { return i < 2 ? 0 : 1; })},
      {"only the end packets", each([](size_t i, size_t n) { return i + 3 >= n ? 1 : 0; })},
      {"only one end packet", each([](size_t i, size_t n) { return i + 1 == n ? 1 : 0; })},
      {"no end packets", each([](size_t i, size_t n) { return i + 3 < n ? 1 : 0; })},
      {"every packet twice", each([](size_t, size_t) { return 2; })},
      {"late copies after the next digit began",
       [](const std::vector<std::vector<Sent>>& events) {
         std::vector<Sent> out;
         // After each digit's packets come a copy of the previous digit's last end and first
         // start, both with the old timestamp, which must not be heard again.
         for (size_t e = 0; e < events.size(); ++e) {
           out.insert(out.end(), events[e].begin(), events[e].end());
           if (e > 0) out.push_back(events[e - 1].back());  // a stray end of the previous digit
           if (e > 0) out.push_back(events[e - 1].front());  // and its start
         }
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelephoneEventDecoder decoder;
    std::string heard;
    for (const auto& p : c.shape(Encode(digits))) {
      // All packets come from SSRC 0x1234; Process yields a tone only when it reports a new event.
      if (auto tone = decoder.Process(0x1234, p.timestamp, p.payload.data(), p.payload.size())) heard += tone->tone;
    }
    EXPECT_EQ(heard, digits);
  }
}

TEST(TelephoneEventTest, DecodesAPeersEventAndIgnoresOtherEvents) {
  // As one peer sends them: no marker, a single end packet.
  TelephoneEventDecoder decoder;
  std::string heard;
  // Nine packets of durations 0 to 1280; only the last has the end bit, in 0x87.
  for (unsigned duration = 0; duration <= 1280; duration += 160) {
    uint8_t payload[4] = {4, uint8_t(duration == 1280 ? 0x87 : 0x07), uint8_t(duration >> 8), uint8_t(duration)};
    auto tone = decoder.Process(1, 3719826499u, payload, sizeof payload);
    if (tone) {
      heard += tone->tone;
      EXPECT_EQ(tone->timestamp, 3719826499u);
      // Whenever the tone is reported, its duration is 0 ms.
      EXPECT_EQ(tone->durationMs, 0u);
    }
  }
  EXPECT_EQ(heard, "4");
  uint8_t fax[4] = {36, 0x07, 0, 160};  // a tone event that is not a key
  // Event 36 is decoded as no tone, and a payload under four bytes is refused.
  EXPECT_FALSE(decoder.Process(1, 3719830499u, fax, sizeof fax));
  uint8_t shortPayload[3] = {1, 0, 0};
  EXPECT_FALSE(decoder.Process(1, 3719834499u, shortPayload, sizeof shortPayload));
  // The same digit from a new source is a new event even with an old timestamp.
  uint8_t five[4] = {5, 0x07, 0, 0};
  // SSRC 2 with timestamp 1000 is reported although earlier events came from SSRC 1 with larger
  // timestamps.
  EXPECT_EQ(decoder.Process(2, 1000, five, sizeof five)->tone, '5');
  EXPECT_EQ(h323::TelephoneEventCode('!'), 16);
  // Lowercase letters map to the same code as uppercase.
  EXPECT_EQ(h323::TelephoneEventCode('b'), 13);
  EXPECT_EQ(h323::TelephoneEventTone(11), '#');
}

}  // namespace
