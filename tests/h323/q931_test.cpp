// Q.931 message encoding and decoding as H.225.0 call signalling uses it.
#include <gtest/gtest.h>

#include "h323/signalling/q931.h"

namespace {

using h323::Bytes;
using h323::Q931;

// Builds a SETUP with call reference 0x1234 and the flag false, encodes it, then decodes the bytes
// and reads each element back; re-encoding the decoded message must give the same bytes, so
// decoding keeps everything that encoding writes.
TEST(Q931Test, RoundTripKeepsHeaderAndElements) {
  Q931 m;
  m.BuildMessage(Q931::SetupMsg, 0x1234, false);
  m.SetBearerCapability();
  m.SetDisplayName("Kelto IVR");
  m.SetCallingPartyNumber("5000");
  m.SetCalledPartyNumber("*12#");
  m.SetKeypad("123#");
  m.SetUserUser({0x20, 0xA8, 0x06});
  Bytes wire = m.Encode();
  // Header: discriminator, call reference length 2, value, type.
  ASSERT_GE(wire.size(), 5u);
  // The reference goes out high octet first (0x12, 0x34), and with the flag false the top bit of
  // 0x12 stays clear.
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 5), (Bytes{0x08, 0x02, 0x12, 0x34, 0x05}));

  Q931 d;
  ASSERT_EQ(d.Decode(wire), Q931::DecodeStatus::Ok);
  EXPECT_EQ(d.GetMessageType(), Q931::SetupMsg);
  EXPECT_EQ(d.GetCallReference(), 0x1234u);
  EXPECT_FALSE(d.IsFromDestination());
  EXPECT_EQ(d.GetDisplayName(), "Kelto IVR");
  EXPECT_EQ(d.GetCallingPartyNumber(), "5000");
  EXPECT_EQ(d.GetCalledPartyNumber(), "*12#");
  EXPECT_EQ(d.GetKeypad(), "123#");
  Bytes uu;
  ASSERT_TRUE(d.GetUserUser(uu));
  EXPECT_EQ(uu, (Bytes{0x20, 0xA8, 0x06}));
  EXPECT_EQ(d.Encode(), wire);
}

TEST(Q931Test, ElementsAreWrittenInAscendingOrderAndUserUserHasTwoOctetLength) {
  Q931 m;
  // Passing true sets the top bit of the first call-reference octet, so reference 7 is sent as 80
  // 07.
  m.BuildMessage(Q931::ReleaseCompleteMsg, 7, true);
  // 300 octets is more than a one-octet length can hold, so the user-user length is two octets:
  // 0x012D = 301, which is the 300 octets plus the protocol discriminator 0x05.
  Bytes big(300, 0x55);
  m.SetUserUser(big);
  // Cause is set after user-user but appears first on the wire (0x08 before 0x7E), because
  // elements are written in ascending identifier order. 0x91 is the extension bit over value 17.
  m.SetCause(Q931::UserBusy);
  Bytes wire = m.Encode();
  // 08 02 80 07 5a | 08 02 80 91 | 7e 01 2d 05 ...
  ASSERT_GE(wire.size(), 13u);
  EXPECT_EQ(wire[2], 0x80);  // from the destination side
  EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 9), (Bytes{0x08, 0x02, 0x80, 0x91}));
  EXPECT_EQ(Bytes(wire.begin() + 9, wire.begin() + 13), (Bytes{0x7E, 0x01, 0x2D, 0x05}));
  Q931 d;
  ASSERT_EQ(d.Decode(wire), Q931::DecodeStatus::Ok);
  EXPECT_EQ(d.GetCause(), unsigned(Q931::UserBusy));
  EXPECT_TRUE(d.IsFromDestination());
}

// Expected decoded values; an empty string means the element was not read.
struct ElementCase {
  const char* name;
  Bytes message;
  unsigned cause;
  std::string calling;
  std::string display;
};

// Where no codeset-0 cause is read, GetCause is expected to return ErrorInCauseIE. 0x96 locks
// codeset 6, so the cause 80 91 that follows it is ignored. 0x9E shifts only the display 'x', so
// the later cause still reads as 17. The first case's 0x00 octet lacks its extension bit, so 0x80
// follows it before value 0x90 = 16.
TEST(Q931Test, ReadsElementVariantsOfOtherImplementations) {
  const ElementCase cases[] = {
      // Cause with octet 3a (recommendation) before the value.
      {"cause with 3a", {0x08, 0x02, 0x00, 0x01, 0x5A, 0x08, 0x03, 0x00, 0x80, 0x90}, 16, "", ""},
      // Calling number with presentation/screening octet 3a.
      {"calling 3a", {0x08, 0x02, 0x00, 0x01, 0x05, 0x6C, 0x05, 0x01, 0x81, '1', '2', '3'}, Q931::ErrorInCauseIE, "123", ""},
      // Display with a character set octet first.
      {"display charset", {0x08, 0x02, 0x00, 0x01, 0x05, 0x28, 0x04, 0xB1, 'B', 'o', 'b'}, Q931::ErrorInCauseIE, "", "Bob"},
      // Unknown element, sending complete and a shift to codeset 6 with an element there.
      {"unknown and shifted",
       {0x08, 0x02, 0x00, 0x01, 0x05, 0x19, 0x01, 0xFF, 0xA1, 0x96, 0x28, 0x02, 'x', 'y', 0x08, 0x02, 0x80, 0x91},
       Q931::ErrorInCauseIE, "", ""},
      // A non-locking shift skips one element only.
      {"non-locking shift", {0x08, 0x02, 0x00, 0x01, 0x5A, 0x9E, 0x28, 0x01, 'x', 0x08, 0x02, 0x80, 0x91}, 17, "", ""},
  };
  for (const auto& c : cases) {
    Q931 d;
    ASSERT_EQ(d.Decode(c.message), Q931::DecodeStatus::Ok) << c.name;
    EXPECT_EQ(d.GetCause(), c.cause) << c.name;
    EXPECT_EQ(d.GetCallingPartyNumber(), c.calling) << c.name;
    EXPECT_EQ(d.GetDisplayName(), c.display) << c.name;
  }
}

// "header cut" reports BadCallReference because the discriminator is read first. In "user-user
// cut", 7E 00 09 claims 9 octets where only one follows.
TEST(Q931Test, RejectsMalformedMessages) {
  const struct {
    const char* name;
    Bytes message;
    Q931::DecodeStatus status;
  } cases[] = {
      {"empty", {}, Q931::DecodeStatus::NotQ931},
      {"other discriminator", {0x09, 0x02, 0x00, 0x01, 0x05}, Q931::DecodeStatus::NotQ931},
      {"one-octet call reference", {0x08, 0x01, 0x01, 0x05}, Q931::DecodeStatus::BadCallReference},
      {"header cut", {0x08, 0x02, 0x00}, Q931::DecodeStatus::BadCallReference},
      {"unknown type", {0x08, 0x02, 0x00, 0x01, 0x44}, Q931::DecodeStatus::UnknownMessageType},
      {"element past end", {0x08, 0x02, 0x00, 0x01, 0x05, 0x28, 0x09, 'a'}, Q931::DecodeStatus::MalformedIE},
      {"length missing", {0x08, 0x02, 0x00, 0x01, 0x05, 0x28}, Q931::DecodeStatus::MalformedIE},
      {"user-user cut", {0x08, 0x02, 0x00, 0x01, 0x05, 0x7E, 0x00, 0x09, 0x05}, Q931::DecodeStatus::MalformedIE},
  };
  for (const auto& c : cases) {
    Q931 d;
    EXPECT_EQ(d.Decode(c.message), c.status) << c.name;
  }
}

// Discriminator 0x04 instead of 0x05 still decodes Ok, but GetUserUser then returns false.
TEST(Q931Test, UserUserWithOtherDiscriminatorIsNotH225) {
  Q931 d;
  ASSERT_EQ(d.Decode(Bytes{0x08, 0x02, 0x00, 0x01, 0x05, 0x7E, 0x00, 0x02, 0x04, 0x01}), Q931::DecodeStatus::Ok);
  Bytes uu;
  EXPECT_FALSE(d.GetUserUser(uu));
}

}  // namespace
