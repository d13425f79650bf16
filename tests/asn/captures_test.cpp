// Every PER message that independent implementations put on the wire in the
// captures decodes completely and re-encodes to the same octets.
#include <gtest/gtest.h>

#include <filesystem>

#include "h323/asn/gen/h225.h"
#include "h323/asn/gen/h245.h"
#include "h323/asn/gen/h4501.h"
#include "tests/asn/capture_messages.h"

namespace kelto::test {
namespace {

// Decodes m.bytes as T, requires every octet to be consumed, then re-encodes and counts a mismatch
// if the octets differ. Either way it decodes the re-encoding and requires the same value, so a
// capture with a different but valid encoding still checks that the encoder's own output is
// consistent. The ASSERTs leave only this helper, not the calling test.
template <class T>
void CheckMessage(const PerMessage& m, size_t& mismatches) {
  T value;
  asn::Result r = asn::Decode(m.bytes, value);
  ASSERT_TRUE(r.ok) << KindName(m.kind) << " at " << m.where << ": " << r.error;
  EXPECT_EQ(r.trailing, 0u) << KindName(m.kind) << " at " << m.where << " has trailing octets";
  asn::Bytes again = asn::Encode(value);
  if (again != m.bytes) {
    ++mismatches;
    ADD_FAILURE() << KindName(m.kind) << " at " << m.where << " re-encodes differently\n" << asn::Dump(value);
  }
  T twice;
  ASSERT_TRUE(asn::Decode(again, twice).ok);
  EXPECT_EQ(twice, value);
}

class CaptureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CaptureTest, EveryMessageDecodesAndReencodes) {
  std::vector<PerMessage> messages = ExtractMessages(GetParam());
  ASSERT_FALSE(messages.empty());
  size_t mismatches = 0;
  // Indexed by PerMessage kind, with one slot for each of the five cases in the switch below.
  size_t counts[5] = {};
  for (const PerMessage& m : messages) {
    ++counts[m.kind];
    switch (m.kind) {
      case PerMessage::kH225: CheckMessage<H225::H323_UserInformation>(m, mismatches); break;
      case PerMessage::kH245: CheckMessage<H245::MultimediaSystemControlMessage>(m, mismatches); break;
      case PerMessage::kFastStart: CheckMessage<H245::OpenLogicalChannel>(m, mismatches); break;
      case PerMessage::kH450: CheckMessage<H4501::SupplementaryService>(m, mismatches); break;
      case PerMessage::kRas: CheckMessage<H225::RasMessage>(m, mismatches); break;
    }
  }
  // A capture that yields only H.245, fast-start or H.450 messages fails here, because at least
  // one H.225 call-signalling or RAS message is required.
  EXPECT_GT(counts[PerMessage::kH225] + counts[PerMessage::kRas], 0u);
  EXPECT_EQ(mismatches, 0u);
}

std::vector<std::string> Files() { return CaptureFiles(); }

INSTANTIATE_TEST_SUITE_P(Captures, CaptureTest, ::testing::ValuesIn(Files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // The test name is the file stem with each non-alphanumeric character
                           // replaced by an underscore, because gtest accepts only such names; for
                           // example "call-1.pcap" becomes "call_1".
                           std::string n = std::filesystem::path(info.param).stem().string();
                           for (char& c : n) {
                             // The cast to unsigned char keeps isalnum defined for chars with the
                             // high bit set.
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace kelto::test
