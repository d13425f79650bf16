// Password tokens: the procedure I hashes that an independent endpoint and
// gatekeeper put on the wire are recomputed from their message octets, the
// MD5 token matches the known answer of an independent implementation and
// values worked out by hand, and the CAT token values worked out by hand from
// its definition.
#include <gtest/gtest.h>

#include <map>

#include "h323/ras/h235_auth.h"
#include "h323/ras/ras_message.h"
#include "tests/support/capture.h"
#include "tests/support/test_gatekeeper.h"

namespace h323::ras {
namespace {

using kelto::test::Bytes;

std::string Hex(std::span<const uint8_t> data) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (uint8_t b : data) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The RAS datagrams of the password capture by frame number.
const std::map<size_t, Bytes>& PasswordCaptureRas() {
  static const std::map<size_t, Bytes> frames = [] {
    std::map<size_t, Bytes> out;
    auto capture = kelto::test::ReadCapture(kelto::test::CapturesDir() + "/gatekeeper-password-h235-1.pcapng");
    for (const auto& d : capture.udp) {
      if (d.src.port == kRasPort || d.dst.port == kRasPort) out[d.frame] = d.payload;
    }
    return out;
  }();
  return frames;
}

struct CapturedHash {
  size_t frame;
  const char* message;
  TokenCheck withSecret;  // the capture's password
};

// Every message of the capture that carries a procedure I token: the
// endpoints' requests and the gatekeeper's answers, all under `secret`,
// except the second registration, which was made with a wrong password.
const CapturedHash kCapturedHashes[] = {
    {3, "RRQ", TokenCheck::Valid},  {4, "RCF", TokenCheck::Valid},  {7, "RRQ", TokenCheck::Invalid},
    {11, "RRQ", TokenCheck::Valid}, {12, "RCF", TokenCheck::Valid}, {13, "ARQ", TokenCheck::Valid},
    {14, "ACF", TokenCheck::Valid}, {27, "ARQ", TokenCheck::Valid}, {30, "ACF", TokenCheck::Valid},
    {43, "DRQ", TokenCheck::Valid}, {44, "DCF", TokenCheck::Valid}, {47, "DRQ", TokenCheck::Valid},
    {48, "DCF", TokenCheck::Valid}, {49, "URQ", TokenCheck::Valid}, {50, "UCF", TokenCheck::Valid},
    {51, "URQ", TokenCheck::Valid}, {52, "UCF", TokenCheck::Valid},
};

TEST(PasswordCapture, ProcedureIHashesRecomputeFromTheMessageOctets) {
  ASSERT_FALSE(PasswordCaptureRas().empty());
  for (const CapturedHash& c : kCapturedHashes) {
    SCOPED_TRACE("frame " + std::to_string(c.frame));
    const Bytes& octets = PasswordCaptureRas().at(c.frame);
    H225::RasMessage message;
    ASSERT_TRUE(asn::Decode(octets, message).ok);
    EXPECT_EQ(MessageName(message), c.message);
    EXPECT_EQ(CheckHmacToken(octets, message, "secret"), c.withSecret);
    EXPECT_EQ(CheckHmacToken(octets, message, "Secret"), TokenCheck::Invalid);

    // Signing the decoded message again reproduces the peer's octets: the
    // hash covers exactly what we encode, with the hash field zero.
    if (c.withSecret == TokenCheck::Valid) {
      EXPECT_EQ(Hex(EncodeWithHmac(message, "secret")), Hex(octets));
    }
  }
}

TEST(PasswordCapture, TheRecomputedHashIsTheHmacOfTheZeroedMessage) {
  // One hash worked through by hand: frame 3's hash sits at octet 217.
  const Bytes& octets = PasswordCaptureRas().at(3);
  Bytes zeroed = octets;
  ASSERT_EQ(Hex(std::span(octets).subspan(217, 12)), "5f4463a7301c3f6e3b399336");
  std::fill(zeroed.begin() + 217, zeroed.begin() + 229, 0);
  auto mac = HmacSha1_96("secret", zeroed);
  EXPECT_EQ(Hex(mac), "5f4463a7301c3f6e3b399336");
}

TEST(PasswordCapture, MessagesWithoutTokensAndTheSecurityDenial) {
  for (size_t frame : {1, 2, 5, 6, 8, 9, 10}) {
    const Bytes& octets = PasswordCaptureRas().at(frame);
    H225::RasMessage message;
    ASSERT_TRUE(asn::Decode(octets, message).ok);
    EXPECT_EQ(CheckHmacToken(octets, message, "secret"), TokenCheck::Absent) << frame;
    EXPECT_FALSE(CheckTokens(octets, message, "secret").Accepted()) << frame;
  }
  H225::RasMessage rrj;
  ASSERT_TRUE(asn::Decode(PasswordCaptureRas().at(8), rrj).ok);
  ASSERT_TRUE(rrj.is_registrationReject());
  EXPECT_EQ(ChoiceName(rrj.registrationReject().rejectReason), "securityDenial");
}

// ---------------------------------------------------------------- MD5

struct Md5Case {
  const char* alias;
  const char* password;
  uint32_t timeStamp;
  const char* encodedToken;     // the PER encoding of the clear token, by hand
  const char* hash;             // its MD5
  const char* hashWithoutNuls;  // the same without the NULs: a gatekeeper refuses it
};

// The clear token {tokenOID {0 0}, timeStamp, password, generalID = alias}
// in aligned PER, both strings ending in a NUL character that they count
// (password "secret" is 7 characters), then its MD5. The first is the known
// answer of an independent H.323 implementation; the others are worked out
// by hand.
const Md5Case kMd5Cases[] = {
    {"ivr", "secret", 1797332817, "61000100c06b211f500c0073006500630072006500740000060069007600720000",
     "e3c94eef5e040bc919e043c422139d70", "e01a06b376e4fb891a5bd1c115a9b622"},
    {"ivr", "secret", 1797287176, "61000100c06b206d070c0073006500630072006500740000060069007600720000",
     "f2ba3919800603768f6fb1aac71dc52d", "ac1828ed2096bcd7c146c33742574d83"},
    {"5000", "pw", 1, "610001000000040070007700000800350030003000300000", "0aa427b2b5dab1ac9bde2d75b06a6293",
     "6cb654dfaae75b570432dfbff7760f37"},
};

asn::BitString HashBits(const std::string& hex) {
  asn::BitString bits(hex.size() * 4);
  for (size_t i = 0; i < bits.bytes.size(); ++i) bits.bytes[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return bits;
}

TEST(PasswordHashToken, MatchesTheKnownAnswerAndTheHandComputedHashes) {
  for (const Md5Case& c : kMd5Cases) {
    SCOPED_TRACE(c.alias + std::string(" ") + std::to_string(c.timeStamp));
    EXPECT_EQ(Hex(PasswordHashInput(c.alias, c.password, c.timeStamp)), c.encodedToken);
    H225::CryptoH323Token token = MakePasswordHashToken(c.alias, c.password, c.timeStamp);
    ASSERT_TRUE(token.is_cryptoEPPwdHash());
    const auto& hash = token.cryptoEPPwdHash();
    // The token's own alias is the alias as it is, without a NUL.
    EXPECT_EQ(AliasText(hash.alias), c.alias);
    EXPECT_EQ(hash.timeStamp, c.timeStamp);
    EXPECT_EQ(hash.token.algorithmOID, Md5Oid());
    EXPECT_EQ(hash.token.hash.bits, 128u);
    EXPECT_EQ(Hex(hash.token.hash.bytes), c.hash);
    EXPECT_TRUE(CheckPasswordHashToken(hash, c.password));
    EXPECT_FALSE(CheckPasswordHashToken(hash, "other"));
    // The form without the NULs is not accepted.
    auto withoutNuls = hash;
    withoutNuls.token.hash = HashBits(c.hashWithoutNuls);
    EXPECT_FALSE(CheckPasswordHashToken(withoutNuls, c.password));
    // The test gatekeeper's own computation, which it checks tokens with.
    EXPECT_EQ(Hex(kelto::test::TestGatekeeper::FieldPasswordHash(c.alias, c.password, c.timeStamp)), c.hash);
  }
  // A digits-only user name travels as dialedDigits, any other as h323-ID.
  EXPECT_TRUE(MakePasswordHashToken("5000", "pw", 1).cryptoEPPwdHash().alias.is_dialedDigits());
  EXPECT_TRUE(MakePasswordHashToken("ivr", "pw", 1).cryptoEPPwdHash().alias.is_h323_ID());
}

TEST(PasswordHashToken, ATamperedTokenFails) {
  H225::CryptoH323Token good = MakePasswordHashToken("ivr", "secret", 1000);
  auto changed = good.cryptoEPPwdHash();
  changed.timeStamp = 1001;
  EXPECT_FALSE(CheckPasswordHashToken(changed, "secret"));
  changed = good.cryptoEPPwdHash();
  changed.alias = MakeAlias("ivr2");
  EXPECT_FALSE(CheckPasswordHashToken(changed, "secret"));
  changed = good.cryptoEPPwdHash();
  changed.token.hash = asn::BitString(96);
  EXPECT_FALSE(CheckPasswordHashToken(changed, "secret"));
}

// ---------------------------------------------------------------- CAT

struct CatCase {
  uint8_t random;
  const char* password;
  uint32_t timeStamp;
  const char* challenge;  // MD5 of the random octet, the password and the time stamp (big-endian)
};

const CatCase kCatCases[] = {
    {0x2a, "secret", 1797287176, "c523df47b137f3fa9f3a8c0643a23e9e"},
    {0, "secret", 1, "7123133ceeb8f686452363c4ae46b758"},
};

TEST(CatToken, MatchesTheHandComputedChallenge) {
  for (const CatCase& c : kCatCases) {
    H235::ClearToken token = MakeCatToken("ivr", c.password, c.timeStamp, c.random);
    EXPECT_EQ(token.tokenOID.text(), "1.2.840.113548.10.1.2.1");
    ASSERT_TRUE(token.generalID && token.timeStamp && token.random && token.challenge);
    EXPECT_EQ(FromBmp(*token.generalID), "ivr");
    EXPECT_EQ(*token.timeStamp, c.timeStamp);
    EXPECT_EQ(*token.random, c.random);
    EXPECT_EQ(Hex(*token.challenge), c.challenge);
    EXPECT_FALSE(token.password) << "the password never travels in the clear";
    EXPECT_TRUE(CheckCatToken(token, c.password));
    EXPECT_FALSE(CheckCatToken(token, "wrong"));
    token.random = c.random ^ 1;
    EXPECT_FALSE(CheckCatToken(token, c.password));
  }
}

// ---------------------------------------------------------------- all three

H225::RasMessage SampleRrq() {
  H225::RasMessage message;
  H225::RegistrationRequest& rrq = message.set_registrationRequest();
  rrq.requestSeqNum = 77;
  rrq.protocolIdentifier = ProtocolIdentifier();
  rrq.callSignalAddress.push_back(MakeTransportAddress({platform::IpAddress::Loopback(), 1740}));
  rrq.rasAddress.push_back(MakeTransportAddress({platform::IpAddress::Loopback(), 7000}));
  rrq.terminalType.terminal.emplace();
  rrq.terminalAlias = MakeAliases({"ivr"});
  rrq.keepAlive = false;
  rrq.willSupplyUUIEs = false;
  rrq.maintainConnection = false;
  return message;
}

TEST(PasswordTokens, SendsAllThreeFormsThatAReceiverAccepts) {
  PasswordTokens tokens;
  tokens.SetPassword("secret");
  H225::RasMessage message = SampleRrq();
  asn::Bytes octets = tokens.Encode(message, {"ivr", "ivr", "GK1"});

  H225::RasMessage received;
  ASSERT_TRUE(asn::Decode(octets, received).ok);
  const auto& rrq = received.registrationRequest();
  ASSERT_TRUE(rrq.tokens && rrq.cryptoTokens);
  EXPECT_EQ(rrq.tokens->size(), 1u);
  EXPECT_EQ(rrq.cryptoTokens->size(), 2u);
  const auto& hashed = rrq.cryptoTokens->at(1).nestedcryptoToken().cryptoHashedToken();
  EXPECT_EQ(FromBmp(*hashed.hashedVals.generalID), "GK1");
  EXPECT_EQ(FromBmp(*hashed.hashedVals.sendersID), "ivr");
  EXPECT_EQ(hashed.hashedVals.tokenOID, BaselineTokenOid());

  TokenReport report = CheckTokens(octets, received, "secret");
  EXPECT_EQ(report.passwordHash, TokenCheck::Valid);
  EXPECT_EQ(report.cat, TokenCheck::Valid);
  EXPECT_EQ(report.hmac, TokenCheck::Valid);
  EXPECT_EQ(report.userName, "ivr");
  EXPECT_TRUE(report.Accepted());

  TokenReport wrong = CheckTokens(octets, received, "secreT");
  EXPECT_EQ(wrong.passwordHash, TokenCheck::Invalid);
  EXPECT_EQ(wrong.cat, TokenCheck::Invalid);
  EXPECT_EQ(wrong.hmac, TokenCheck::Invalid);
  EXPECT_FALSE(wrong.Accepted());

  // The password's text appears nowhere in what is sent.
  std::u16string bmp = u"secret";
  std::string wide;
  for (char16_t c : bmp) wide += {char(c >> 8), char(c)};
  std::string sent(octets.begin(), octets.end());
  EXPECT_EQ(sent.find("secret"), std::string::npos);
  EXPECT_EQ(sent.find(wide), std::string::npos);
}

// The clear token of the MD5 hash holds at most 128 characters in each of
// its strings, the NUL included: a longer password or user name leaves that
// token out, and the message still goes with the other two.
TEST(PasswordTokens, APasswordOrNameTooLongForTheMd5TokenLeavesOnlyThatTokenOut) {
  struct Case {
    size_t passwordLength, nameLength;
    bool md5;
  } cases[] = {{127, 3, true}, {128, 3, false}, {200, 3, false}, {6, 127, true}, {6, 128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.passwordLength) + " / " + std::to_string(c.nameLength));
    const std::string password(c.passwordLength, 'p');
    const std::string name(c.nameLength, 'n');
    PasswordTokens tokens;
    tokens.SetPassword(password);
    H225::RasMessage message = SampleRrq();
    asn::Bytes octets;
    ASSERT_NO_THROW(octets = tokens.Encode(message, {name, name, "GK1"}));
    H225::RasMessage received;
    ASSERT_TRUE(asn::Decode(octets, received).ok);
    TokenReport report = CheckTokens(octets, received, password);
    EXPECT_EQ(report.passwordHash, c.md5 ? TokenCheck::Valid : TokenCheck::Absent);
    EXPECT_EQ(report.cat, TokenCheck::Valid);
    EXPECT_EQ(report.hmac, TokenCheck::Valid);
    EXPECT_TRUE(report.Accepted());
  }
}

TEST(PasswordTokens, AChangedOctetBreaksTheHmacAndNothingIsSentWithoutAPassword) {
  PasswordTokens tokens;
  tokens.SetPassword("secret");
  H225::RasMessage message = SampleRrq();
  asn::Bytes octets = tokens.Encode(message, {"ivr", "ivr", "GK1"});
  H225::RasMessage received;
  ASSERT_TRUE(asn::Decode(octets, received).ok);
  ASSERT_EQ(CheckHmacToken(octets, received, "secret"), TokenCheck::Valid);
  // The request sequence number sits in the first octets.
  asn::Bytes tampered = octets;
  tampered[2] ^= 1;
  H225::RasMessage decodedTampered;
  ASSERT_TRUE(asn::Decode(tampered, decodedTampered).ok);
  EXPECT_EQ(CheckHmacToken(tampered, decodedTampered, "secret"), TokenCheck::Invalid);

  PasswordTokens none;
  H225::RasMessage plain = SampleRrq();
  asn::Bytes clear = none.Encode(plain, {"ivr", "ivr", "GK1"});
  ASSERT_TRUE(asn::Decode(clear, received).ok);
  EXPECT_FALSE(received.registrationRequest().tokens);
  EXPECT_FALSE(received.registrationRequest().cryptoTokens);
  EXPECT_EQ(CheckTokens(clear, received, "secret").hmac, TokenCheck::Absent);
}

}  // namespace
}  // namespace h323::ras
