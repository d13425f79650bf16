// Extension additions between an older (V1) and a newer (V2) version of the
// same types: unknown additions, alternatives and enumerations are skipped and
// kept, so an older peer re-encodes a newer peer's message octet for octet.
// Also DEFAULT values, addition groups and extensible sizes and ranges.
#include <gtest/gtest.h>

#include "tests/asn/gen/versions.h"

namespace {

using namespace Versions;

HolderV2 Full() {
  HolderV2 h;
  h.record.id = 200;
  h.record.name = "rec";
  h.record.level = 12;  // outside the extensible root range 1..10
  h.record.code = "0042";
  h.record.flag = true;
  h.record.kind = KindV2::delta;
  h.record.tail = true;
  h.kind = KindV2::gamma;
  h.shape.set_label(u"\u263a x");
  h.bits = asn::BitString(6);  // outside SIZE(1..4, ...)
  h.bits->set(5, true);
  h.octets = asn::Bytes{1, 2};
  h.list = std::vector<int64_t>{-5, 0, 5, 1};  // four items: outside SIZE(0..3, ...)
  h.text = "visible ~";
  h.printable = "ab";
  h.utf8 = "\xc3\xa9t\xc3\xa9";
  h.count = 4;
  h.flag = false;
  return h;
}

TEST(Versions, NewerValueRoundTrips) {
  HolderV2 h = Full();
  HolderV2 back;
  ASSERT_TRUE(asn::Decode(asn::Encode(h), back));
  EXPECT_EQ(back, h) << asn::Dump(back);
}

TEST(Versions, OlderPeerKeepsWhatItDoesNotKnow) {
  const HolderV2 cases[] = {
      Full(),
      [] {
        HolderV2 h = Full();
        h.shape.set_box().w = 7;  // an unknown extension alternative for V1
        h.kind = KindV2::beta;
        return h;
      }(),
      [] {
        HolderV2 h;
        h.record.code = "1";  // a group with only its mandatory member
        h.shape.set_dot();
        return h;
      }(),
  };
  for (const HolderV2& h : cases) {
    asn::Bytes bytes = asn::Encode(h);
    HolderV1 old;
    asn::Result r = asn::Decode(bytes, old);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.trailing, 0u);
    EXPECT_EQ(old.record.id, h.record.id);
    EXPECT_EQ(old.record.tail, h.record.tail);
    EXPECT_EQ(asn::Encode(old), bytes) << asn::Dump(old);
    HolderV1 copy = old;
    EXPECT_EQ(copy, old);
  }
  HolderV1 old;
  ASSERT_TRUE(asn::Decode(asn::Encode(Full()), old));
  EXPECT_TRUE(old.shape.is_unknown_extension());
  EXPECT_EQ(old.shape.unknown_extension().index, 2u);  // label: the third addition
  EXPECT_EQ(int32_t(old.kind), asn::kEnumExtBase + 0);  // gamma
  EXPECT_EQ(old.record.ext_.unknown.size(), 3u);        // level, the group, kind
  EXPECT_EQ(old.ext_.unknown.size(), 8u);
}

TEST(Versions, NewerPeerReadsOlderMessages) {
  HolderV1 old;
  old.record.id = 1;
  old.record.tail = false;
  old.kind = KindV1::beta;
  old.shape.set_line(-300);
  HolderV2 h;
  ASSERT_TRUE(asn::Decode(asn::Encode(old), h));
  EXPECT_EQ(h.record.level, 5);  // DEFAULT applied
  EXPECT_FALSE(h.record.code.has_value());
  EXPECT_EQ(h.kind, KindV2::beta);
  EXPECT_EQ(h.shape.line(), -300);
  EXPECT_EQ(h.count, 3);
  EXPECT_TRUE(h.flag);
}

TEST(Versions, DefaultsAreNotEncoded) {
  HolderV2 plain;
  plain.shape.set_dot();
  HolderV2 explicit_defaults = plain;
  explicit_defaults.record.level = 5;
  explicit_defaults.count = 3;
  explicit_defaults.flag = true;
  EXPECT_EQ(asn::Encode(plain), asn::Encode(explicit_defaults));
  // no extension present: ext bits clear, only the root is encoded
  EXPECT_EQ(asn::Encode(plain).size(), 3u);
}

TEST(Versions, GroupNeedsItsMandatoryMember) {
  HolderV2 h;
  h.shape.set_dot();
  h.record.flag = true;  // group present without "code"
  EXPECT_THROW(asn::Encode(h), asn::EncodeError);
}

TEST(Versions, UnknownEnumerationRoundTripsAndRefusesNonsense) {
  KindV1 k = KindV1(asn::kEnumExtBase + 1);
  Versions::HolderV1 holder{};
  holder.kind = k;
  holder.shape.set_dot();
  asn::Bytes b = asn::Encode(holder);
  HolderV2 h;
  ASSERT_TRUE(asn::Decode(b, h));
  EXPECT_EQ(h.kind, KindV2::delta);
  HolderV1 bad;
  bad.kind = KindV1(3);  // not a value of the enumeration
  bad.shape.set_dot();
  EXPECT_THROW(asn::Encode(bad), asn::EncodeError);
}

}  // namespace
