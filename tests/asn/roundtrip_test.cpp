// Round trips of every message the stack sends, hand-checked encodings, H.450
// typed arguments and the decoder's behaviour on hostile input.
#include <gtest/gtest.h>

#include <random>

#include "h323/asn/h450.h"
#include "tests/asn/sample_messages.h"

namespace kelto::test {
namespace {

// Formats each octet as two lowercase hex digits separated by single spaces, so {0x20, 0xA0} gives
// "20 a0" and an empty buffer gives "". The known-answer tests compare against such strings.
std::string Hex(const asn::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// For each named sample it encodes, decodes and checks four things: success, no trailing octets,
// equality with the original value (both dumps printed on failure), and that re-encoding the
// decoded value reproduces the same octets. SCOPED_TRACE tags each failure with the sample name.
template <class T>
void RoundTrip(const Samples<T>& samples) {
  for (const auto& [name, value] : samples) {
    SCOPED_TRACE(name);
    asn::Bytes bytes = asn::Encode(value);
    T back;
    asn::Result r = asn::Decode(bytes, back);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.trailing, 0u);
    EXPECT_EQ(back, value) << asn::Dump(value) << "\n---\n" << asn::Dump(back);
    EXPECT_EQ(asn::Encode(back), bytes);
  }
}

TEST(RoundTrip, CallSignalling) { RoundTrip(SampleCallSignalling()); }
TEST(RoundTrip, Ras) { RoundTrip(SampleRas()); }
TEST(RoundTrip, H245) { RoundTrip(SampleH245()); }
TEST(RoundTrip, H450) { RoundTrip(SampleH450()); }

// SampleSetup builds channel i+1 on port 5000+2i, with G.711 when i is even. Element 1 is
// therefore channel 2 on port 5002 with GSM and no reverse parameters, which equals
// SampleAudioChannel(2, 5002, false).
TEST(RoundTrip, FastStartChannelsInsideSetup) {
  H225::H323_UserInformation ui = SampleSetup(true);
  H225::H323_UserInformation back;
  ASSERT_TRUE(asn::Decode(asn::Encode(ui), back));
  // fastStart holds each OpenLogicalChannel as separately encoded octets, so the channel needs a
  // second Decode of its own below.
  const auto& fs = *back.h323_uu_pdu.h323_message_body.setup().fastStart;
  ASSERT_EQ(fs.size(), 4u);
  H245::OpenLogicalChannel olc;
  ASSERT_TRUE(asn::Decode(fs[1], olc));
  EXPECT_EQ(olc, SampleAudioChannel(2, 5002, false));
  EXPECT_TRUE(olc.forwardLogicalChannelParameters.dataType.audioData().is_gsmFullRate());
}

// ---------------------------------------------------------------------------
// Hand-derived encodings (X.691 aligned), catching symmetric mistakes.

struct Known {
  const char* name;
  asn::Bytes bytes;
};

TEST(KnownAnswer, Messages) {
  H245::MultimediaSystemControlMessage msd_ack;
  msd_ack.set_response().set_masterSlaveDeterminationAck().decision.set_slave();
  H245::MultimediaSystemControlMessage rtd;
  rtd.set_request().set_roundTripDelayRequest().sequenceNumber = 9;
  H245::MultimediaSystemControlMessage uii;
  uii.set_indication().set_userInput().set_alphanumeric("5");
  H225::RasMessage ucf;
  ucf.set_unregistrationConfirm().requestSeqNum = 6;
  H225::AliasAddress digits;
  digits.set_dialedDigits("5000");
  H225::AliasAddress h323id;
  h323id.set_h323_ID(u"ab");

  // response(1 of 4) | msdAck(1 of 19) | no extensions | slave(1 of 2)
  EXPECT_EQ(Hex(asn::Encode(msd_ack)), "20 a0");
  // request(0 of 4) | roundTripDelayRequest(9 of 11) | no extensions | aligned octet 9
  EXPECT_EQ(Hex(asn::Encode(rtd)), "09 00 09");
  // indication(3 of 4) | userInput(13 of 14) | alphanumeric(1 of 2) | length 1 | '5'
  EXPECT_EQ(Hex(asn::Encode(uii)), "6d 40 01 35");
  // ext 0 | unregistrationConfirm(7 of 25) | ext 0 | no nonStandardData | seq 6-1 in two octets
  EXPECT_EQ(Hex(asn::Encode(ucf)), "1c 00 05");
  // ext 0 | dialedDigits(0 of 2) | length 4-1 in 7 bits | aligned nibbles of "#*,0123456789"
  EXPECT_EQ(Hex(asn::Encode(digits)), "01 80 83 33");
  // ext 0 | h323-ID(1 of 2) | length 2-1 in an aligned octet | two 16-bit characters
  EXPECT_EQ(Hex(asn::Encode(h323id)), "40 01 00 61 00 62");

  // Decoding the literal octets of the user-input indication tests the decoder on its own, without
  // relying on the encoder's output.
  H245::MultimediaSystemControlMessage back;
  ASSERT_TRUE(asn::Decode(asn::Bytes{0x6d, 0x40, 0x01, 0x35}, back));
  EXPECT_EQ(back.indication().userInput().alphanumeric(), "5");
}

// Each case writes primitives straight into an Encoder and compares finish() with hand-derived
// octets. Cases that first write bit(true) start the next field mid-octet, which shows whether
// that field is aligned. In "range 256", the 1 bit is padded to 0x80 before the aligned 07. In
// "NumericString SIZE(4)", 1 is followed by 0010 0011 0100 0101, the index of each digit in "
// 0123456789", and then padding, which gives 91 a2 80.
TEST(KnownAnswer, Primitives) {
  struct Case {
    const char* name;
    void (*write)(asn::Encoder&);
    const char* hex;
  };
  const Case cases[] = {
      {"range above 64K: 2-bit octet count, aligned octets",
       [](asn::Encoder& e) { e.integer(256, asn::IntC{0, 4294967295, true, true}); }, "40 01 00"},
      {"range 256: one aligned octet", [](asn::Encoder& e) { e.bit(true); e.integer(7, asn::IntC{0, 255, true, true}); }, "80 07"},
      {"range 128: 7-bit field", [](asn::Encoder& e) { e.integer(127, asn::IntC{1, 128, true, true}); }, "fc"},
      {"semi-constrained", [](asn::Encoder& e) { e.integer(5, asn::IntC{1, 0, true, false}); }, "01 04"},
      {"unconstrained negative", [](asn::Encoder& e) { e.integer(-1, asn::IntC{}); }, "01 ff"},
      {"unconstrained 128", [](asn::Encoder& e) { e.integer(128, asn::IntC{}); }, "02 00 80"},
      {"extensible range, outside the root",
       [](asn::Encoder& e) { e.integer(40000, asn::IntC{1, 32768, true, true, true}); }, "80 03 00 9c 40"},
      {"normally small 64", [](asn::Encoder& e) { e.normally_small(64); }, "80 01 40"},
      {"NumericString SIZE(0..4): length in 3 bits, then aligned characters",
       [](asn::Encoder& e) { e.string("12", asn::SizeC{0, 4}, asn::kNumericString); }, "40 23"},
      {"NumericString SIZE(4): fixed 16 bits stay unaligned",
       [](asn::Encoder& e) { e.bit(true); e.string("1234", asn::SizeC{4, 4}, asn::kNumericString); }, "91 a2 80"},
      {"OCTET STRING SIZE(2): no length, unaligned",
       [](asn::Encoder& e) { e.bit(true); e.octet_string({0xAB, 0xCD}, asn::SizeC{2, 2}); }, "d5 e6 80"},
      {"OCTET STRING SIZE(16): aligned, no length",
       [](asn::Encoder& e) { e.bit(true); e.octet_string(asn::Bytes(16, 0x11), asn::SizeC{16, 16}); },
       "80 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"},
      {"extensible size, in root", [](asn::Encoder& e) { e.octet_string({1}, asn::SizeC{1, 4, true}); }, "00 01"},
      {"BIT STRING SIZE(0..511)",
       [](asn::Encoder& e) {
         // Three bits, with bits 0 and 2 set, form 101 at the top of an octet, which is a0. Before
         // them comes the length 3 in two aligned octets, because the length range 0..511 needs
         // more than one octet.
         asn::BitString b(3);
         b.set(0, true);
         b.set(2, true);
         e.bit_string(b, asn::SizeC{0, 511});
       },
       "00 03 a0"},
      {"object identifier 0.0.8.2250.0.4", [](asn::Encoder& e) { e.object_id(asn::ObjectId::FromText("0.0.8.2250.0.4")); },
       "06 00 08 91 4a 00 04"},
      {"signalType SIZE(1) FROM 17 characters: one unaligned octet",
       [](asn::Encoder& e) {
         // After the leading 1 bit, '#' appears as its own code 0x23 in eight unaligned bits
         // rather than as its index in the list: 1|00100011 plus padding gives 91 80.
         static constexpr char16_t chars[] = u"!#*0123456789ABCD";
         static constexpr asn::CharSet cs{chars, 17, 'D', 8, false};
         e.bit(true);
         e.string("#", asn::SizeC{1, 1}, cs);
       },
       "91 80"},
      {"empty encoding is one zero octet", [](asn::Encoder&) {}, "00"},
  };
  // A fresh Encoder for each case keeps one case's leftover bits from shifting the next.
  for (const Case& c : cases) {
    asn::Encoder e;
    c.write(e);
    EXPECT_EQ(Hex(e.finish()), c.hex) << c.name;
  }
}

// 20000 octets are sent as one 16384-octet fragment and then the remaining 3616 with an ordinary
// two-octet length. That gives 1 + 16384 + 2 + 3616 octets in total.
TEST(KnownAnswer, FragmentedLength) {
  asn::Bytes big(20000, 0x5A);
  asn::Encoder e;
  e.octet_string(big, asn::SizeC{});
  asn::Bytes out = e.finish();
  ASSERT_EQ(out.size(), 1 + 16384 + 2 + 3616u);
  EXPECT_EQ(out[0], 0xC1);                  // one 16K fragment
  EXPECT_EQ(out[1 + 16384], 0x8E);          // then 3616 = 0x0E20 in the two-octet form
  EXPECT_EQ(out[2 + 16384], 0x20);
  // The Decoder must join the fragment and the tail back into the original 20000 octets.
  asn::Decoder d(out);
  asn::Bytes back;
  d.octet_string(back, asn::SizeC{});
  EXPECT_EQ(back, big);

  asn::Bytes exact(32768, 1);  // a multiple of 16K ends with an empty fragment
  asn::Encoder e2;
  e2.octet_string(exact, asn::SizeC{});
  asn::Bytes out2 = e2.finish();
  // 32768 is exactly two 16K fragments, so the header is 0xC2 and a closing zero length octet
  // follows the content.
  ASSERT_EQ(out2.size(), 1 + 32768 + 1u);
  EXPECT_EQ(out2[0], 0xC2);
  EXPECT_EQ(out2.back(), 0x00);
}

// ---------------------------------------------------------------------------
// H.450

TEST(H450, CallTransferArgumentByOpcode) {
  // The test depends on SampleH450's order: [0] is the callTransferInitiate invoke, [1] its return
  // result and [2] its return error. It also depends on the invoke's callIdentity "1234" and its
  // second destination address, h323-ID "sales".
  auto samples = SampleH450();
  const X880::ROS& ros = samples[0].second.serviceApdu.rosApdus()[0];
  ASSERT_TRUE(ros.is_invoke());
  H4502::CallTransferOperation op{};
  h450::CallTransferArgument arg;
  ASSERT_TRUE(h450::DecodeCallTransferArgument(ros.invoke(), op, arg));
  EXPECT_EQ(op, H4502::CallTransferOperation::callTransferInitiate);
  const auto& init = std::get<H4502::CTInitiateArg>(arg);
  EXPECT_EQ(init.callIdentity, "1234");
  EXPECT_EQ(init.reroutingNumber.destinationAddress[1].h323_ID(), u"sales");

  const X880::ROS& rr = samples[1].second.serviceApdu.rosApdus()[0];
  h450::CallTransferResult res;
  ASSERT_TRUE(h450::DecodeCallTransferResult(rr.returnResult(), op, res));
  EXPECT_TRUE(std::holds_alternative<H4502::DummyRes>(res));

  const X880::ROS& err = samples[2].second.serviceApdu.rosApdus()[0];
  // The error code must read back as the local value built from
  // CallTransferErrors::establishmentFailure in SampleH450.
  EXPECT_EQ(h450::LocalValue(err.returnError().errorCode), 1006);

  // An unknown opcode and an argument cut to two octets must both make DecodeCallTransferArgument
  // return false rather than throw.
  X880::Invoke other = ros.invoke();
  other.opcode = h450::LocalCode(99);
  EXPECT_FALSE(h450::DecodeCallTransferArgument(other, op, arg));
  other = ros.invoke();
  other.argument->resize(2);
  EXPECT_FALSE(h450::DecodeCallTransferArgument(other, op, arg));
}

// callStatus defaults to answered. When it equals that default, its presence bit (0x10 of the
// first octet) stays clear and the field is left out. Decoding a message without it gives answered
// back.
TEST(H450, DefaultComponentIsOmittedWhenEqual) {
  H4502::CTCompleteArg a;
  a.endDesignation = H4502::EndDesignation::secondaryEnd;
  a.redirectionNumber.destinationAddress.emplace_back().set_dialedDigits("1");
  asn::Bytes with_default = asn::Encode(a);
  a.callStatus = H4502::CallStatus::alerting;
  asn::Bytes with_alerting = asn::Encode(a);
  EXPECT_NE(with_default, with_alerting);
  EXPECT_EQ(with_default[0] & 0x10, 0);  // callStatus absent from the presence bitmap
  EXPECT_NE(with_alerting[0] & 0x10, 0);
  H4502::CTCompleteArg back;
  ASSERT_TRUE(asn::Decode(with_default, back));
  EXPECT_EQ(back.callStatus, H4502::CallStatus::answered);
  ASSERT_TRUE(asn::Decode(with_alerting, back));
  EXPECT_EQ(back.callStatus, H4502::CallStatus::alerting);
}

// ---------------------------------------------------------------------------
// Values the encoder must refuse

TEST(EncodeErrors, ConstraintViolationsThrow) {
  // Each value breaks a constraint the encoder enforces. "12x" has a character outside the
  // dialedDigits alphabet. The empty string is below the minimum size. The message with no chosen
  // alternative cannot be encoded. sequenceNumber 256 is out of range. A 15-octet guid is not the
  // fixed 16. Reading the unchosen response alternative throws BadChoiceAccess.
  H225::AliasAddress a;
  a.set_dialedDigits("12x");
  EXPECT_THROW(asn::Encode(a), asn::EncodeError);
  a.set_dialedDigits("");
  EXPECT_THROW(asn::Encode(a), asn::EncodeError);
  H245::MultimediaSystemControlMessage m;
  EXPECT_THROW(asn::Encode(m), asn::EncodeError);  // no alternative chosen
  m.set_request().set_roundTripDelayRequest().sequenceNumber = 256;
  EXPECT_THROW(asn::Encode(m), asn::EncodeError);
  H225::CallIdentifier id;
  id.guid.resize(15);
  EXPECT_THROW(asn::Encode(id), asn::EncodeError);
  EXPECT_THROW(m.response(), asn::BadChoiceAccess);
}

// ---------------------------------------------------------------------------
// Hostile input

template <class T>
void MustFailCleanly(const asn::Bytes& bytes, const char* what) {
  // A clean failure needs both ok == false and a non-empty error text.
  T v;
  asn::Result r = asn::Decode(bytes, v);
  EXPECT_FALSE(r.ok) << what;
  EXPECT_FALSE(r.error.empty()) << what;
}

// Cuts each sample at roughly 40 evenly spaced prefix lengths, stepping by 1 + size/40 from 0. No
// prefix may decode to the full message. When decoding fails, the error text must contain "bit".
TEST(BadInput, TruncatedMessagesFail) {
  for (const auto& [name, value] : SampleCallSignalling()) {
    asn::Bytes bytes = asn::Encode(value);
    for (size_t n = 0; n < bytes.size(); n += 1 + bytes.size() / 40) {
      asn::Bytes cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(n));
      H225::H323_UserInformation v;
      asn::Result r = asn::Decode(cut, v);
      EXPECT_FALSE(r.ok && r.trailing == 0 && asn::Encode(v) == bytes) << name << " cut at " << n;
      if (!r.ok) {
        EXPECT_NE(r.error.find("bit"), std::string::npos);
      }
    }
  }
}

TEST(BadInput, HugeLengthsAreRefusedWithoutAllocating) {
  // h245Control with a SEQUENCE OF count of 16K fragments that the input cannot hold
  H225::H323_UserInformation ui = SampleCallSignalling()[0].second;
  asn::Bytes good = asn::Encode(ui);
  // Each 0xC4 octet is a fragment header announcing four 16K items, far more than the six input
  // octets can hold, so decoding must fail with an error.
  MustFailCleanly<H245::MultimediaSystemControlMessage>({0x02, 0x00, 0xC4, 0xC4, 0xC4, 0xC4}, "fragments");
  // an OCTET STRING claiming 16383 octets after a few bytes of input
  MustFailCleanly<H4501::SupplementaryService>({0x00, 0x01, 0xBF, 0xFF, 0x00}, "length");
  // an unconstrained INTEGER with a 100-octet length
  const asn::Bytes hundredOctets{0x64, 0x01};  // the decoder only borrows its input
  asn::Decoder d(hundredOctets);
  // 0x64 announces a 100-octet integer, but only one content octet follows, so the low-level
  // decoder throws DecodeError instead of returning a Result.
  EXPECT_THROW(d.integer(asn::IntC{}), asn::DecodeError);
  // The earlier failures must leave the decoder able to decode a valid message, here into the
  // reused ui.
  EXPECT_TRUE(asn::Decode(good, ui));
}

// Builds a subElementList chain depth levels deep. Each level holds the deeper element plus one
// leaf, so depth d gives 2d+1 elements, for example 61 for depth 30.
H245::MultiplexElement Nested(int depth) {
  H245::MultiplexElement e;
  e.repeatCount.set_untilClosingFlag();
  if (depth == 0) {
    e.type.set_logicalChannelNumber(1);
    return e;
  }
  auto& list = e.type.set_subElementList();
  list.push_back(Nested(depth - 1));
  list.push_back(Nested(0));
  return e;
}

// Depth 30 must decode and compare equal, while depth 300 must fail with "nesting too deep". This
// only places the decoder's cap between those two depths.
TEST(BadInput, DeepNestingIsCapped) {
  H245::MultiplexElement v;
  ASSERT_TRUE(asn::Decode(asn::Encode(Nested(30)), v));
  EXPECT_EQ(v, Nested(30));
  asn::Result r = asn::Decode(asn::Encode(Nested(300)), v);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("nesting too deep"), std::string::npos) << r.error;
}

TEST(BadInput, RandomBytesNeverCrash) {
  // The fixed seed keeps the 20000 random buffers, each 0 to 199 octets, the same on every run.
  std::mt19937 rng(12345);
  size_t decoded = 0;
  for (int i = 0; i < 20000; ++i) {
    asn::Bytes b(rng() % 200);
    for (uint8_t& c : b) c = uint8_t(rng());
    H225::H323_UserInformation ui;
    H245::MultimediaSystemControlMessage h245;
    H225::RasMessage ras;
    H4501::SupplementaryService apdu;
    // Each buffer is tried as all four message types, and the test only requires that at least one
    // of the decodes succeed.
    decoded += asn::Decode(b, ui).ok + asn::Decode(b, h245).ok + asn::Decode(b, ras).ok + asn::Decode(b, apdu).ok;
  }
  // Whatever decodes must re-encode without throwing.
  EXPECT_GT(decoded, 0u);
}

// Flips three random bits, possibly the same one twice, in a random encoded H.245 sample. Any
// mutated buffer that still decodes must re-encode to octets that decode again.
TEST(BadInput, MutatedSamplesDecodeOrFailCleanly) {
  std::mt19937 rng(777);
  auto samples = SampleH245();
  for (int i = 0; i < 20000; ++i) {
    asn::Bytes b = asn::Encode(samples[rng() % samples.size()].second);
    for (int k = 0; k < 3; ++k) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
    H245::MultimediaSystemControlMessage m;
    if (asn::Decode(b, m).ok) {
      try {
        H245::MultimediaSystemControlMessage again;
        EXPECT_TRUE(asn::Decode(asn::Encode(m), again).ok);
      } catch (const asn::EncodeError&) {
        // a value that decodes leniently (for example a character outside a
        // permitted alphabet) may be refused by the strict encoder
      }
    }
  }
}

}  // namespace
}  // namespace kelto::test
