/*
 * Builds and checks the three H.235 password tokens that RAS messages carry: an MD5 hash over an
 * encoded clear token, the CAT challenge MD5(random, password, time stamp), and an HMAC-SHA1-96
 * over the whole encoded message. PasswordTokens::Encode fills a message's token lists under its
 * mutex, with one time stamp for all three tokens. It then leaves the HMAC hash as a zero
 * placeholder that EncodeWithHmac fills in after a first encoding. CheckTokens checks each kind
 * separately, and TokenReport::Accepted combines the results. Buffers that hold the password are
 * wiped with OPENSSL_cleanse after use.
 */
#include "h323/ras/h235_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <random>

#include "h323/ras/ras_message.h"

namespace h323::ras {

// Each identifier is a function-local static, built once and returned by reference.
const asn::ObjectId& Md5Oid() {
  static const asn::ObjectId id{1, 2, 840, 113549, 2, 5};
  return id;
}
const asn::ObjectId& CatOid() {
  static const asn::ObjectId id{1, 2, 840, 113548, 10, 1, 2, 1};
  return id;
}
const asn::ObjectId& AllFieldsOid() {
  static const asn::ObjectId id{0, 0, 8, 235, 0, 2, 1};
  return id;
}
const asn::ObjectId& BaselineTokenOid() {
  static const asn::ObjectId id{0, 0, 8, 235, 0, 2, 5};
  return id;
}
const asn::ObjectId& HmacSha1_96Oid() {
  static const asn::ObjectId id{0, 0, 8, 235, 0, 2, 6};
  return id;
}

namespace {

// N must match the digest's length, 16 for MD5 and 20 for SHA-1; out starts zeroed.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out{};
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

std::span<const uint8_t> Octets(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// CRYPTO_memcmp takes the same time whatever octet differs, unlike memcmp, which stops at the
// first one.
bool SameOctets(const uint8_t* a, const uint8_t* b, size_t n) { return CRYPTO_memcmp(a, b, n) == 0; }

asn::BitString BitsOf(const uint8_t* data, size_t octets) {
  // The bit length is eight times the octet count: 16 octets give 128 bits, 12 give 96.
  asn::BitString bits(octets * 8);
  std::copy(data, data + octets, bits.bytes.begin());
  return bits;
}

// A BMPString as the MD5 password hash counts it: with its terminating NUL
// character as one more character.
std::u16string WithTerminatingNul(const std::string& text) {
  std::u16string bmp = ToBmp(text);
  bmp.push_back(u'\0');
  return bmp;
}

// The clear token that the MD5 password hash covers. Its object identifier
// is the empty-looking {0 0} that the gatekeepers in the field expect, and
// both its strings, the password and the alias in generalID, end in a NUL
// character that is part of the string (the alias of the token itself, as
// sent, has none).
H235::ClearToken PasswordHashClearToken(const std::string& alias, const std::string& password, uint32_t timeStamp) {
  H235::ClearToken token;
  token.tokenOID = asn::ObjectId{0, 0};
  token.timeStamp = timeStamp;
  token.password = WithTerminatingNul(password);
  token.generalID = WithTerminatingNul(alias);
  return token;
}

// Whether both strings fit the clear token of the MD5 password hash, whose
// password and generalID hold at most 128 characters, the NUL included.
bool FitsPasswordHash(const std::string& alias, const std::string& password) {
  // The limit is strict because the NUL is added later. An alias of 127 characters becomes 128 and
  // fits; one of 128 becomes 129 and does not.
  return ToBmp(alias).size() < 128 && ToBmp(password).size() < 128;
}

bool IsHmacToken(const H225::CryptoH323Token& token) {
  if (!token.is_nestedcryptoToken() || !token.nestedcryptoToken().is_cryptoHashedToken()) return false;
  const H235::CryptoToken_cryptoHashedToken& hashed = token.nestedcryptoToken().cryptoHashedToken();
  return hashed.tokenOID == AllFieldsOid() && hashed.token.algorithmOID == HmacSha1_96Oid();
}

uint32_t Now() { return uint32_t(std::time(nullptr)); }

uint32_t RandomWord() {
  // Each thread seeds its own generator once, so no lock is needed and threads do not share state.
  static thread_local std::mt19937 generator{std::random_device{}()};
  return uint32_t(generator());
}

}  // namespace

Md5Digest Md5(std::span<const uint8_t> data) { return Digest<16>(EVP_md5(), data); }

std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data) { return Digest<20>(EVP_sha1(), data); }

std::array<uint8_t, 12> HmacSha1_96(const std::string& password, std::span<const uint8_t> data) {
  // The HMAC key is the SHA-1 of the password, not the password itself. Only the first 12 of the
  // 20 MAC octets are kept, and the key is wiped afterwards.
  std::array<uint8_t, 20> key = Sha1(Octets(password));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), mac, &size);
  std::array<uint8_t, 12> out{};
  std::copy(mac, mac + out.size(), out.begin());
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

// ---------------------------------------------------------------- (a) MD5

asn::Bytes PasswordHashInput(const std::string& alias, const std::string& password, uint32_t timeStamp) {
  return asn::Encode(PasswordHashClearToken(alias, password, timeStamp));
}

H225::CryptoH323Token MakePasswordHashToken(const std::string& alias, const std::string& password,
                                            uint32_t timeStamp) {
  H225::CryptoH323Token token;
  H225::CryptoH323Token_cryptoEPPwdHash& hash = token.set_cryptoEPPwdHash();
  hash.alias = MakeAlias(alias);
  hash.timeStamp = timeStamp;
  hash.token.algorithmOID = Md5Oid();
  asn::Bytes input = PasswordHashInput(alias, password, timeStamp);
  Md5Digest digest = Md5(input);
  // The encoded input holds the password, so it is wiped right after hashing.
  OPENSSL_cleanse(input.data(), input.size());
  hash.token.hash = BitsOf(digest.data(), digest.size());
  return token;
}

bool CheckPasswordHashToken(const H225::CryptoH323Token_cryptoEPPwdHash& token, const std::string& password) {
  if (!(token.token.algorithmOID == Md5Oid()) || token.token.hash.bits != 128) return false;
  // The time stamp must be non-zero and fit in 32 bits before it is narrowed to uint32_t.
  if (token.timeStamp < 1 || token.timeStamp > 0xFFFFFFFF) return false;
  std::string alias = AliasText(token.alias);
  // Without an alias there is nothing to rebuild the hashed clear token from, so the token fails.
  if (alias.empty()) return false;
  asn::Bytes input = PasswordHashInput(alias, password, uint32_t(token.timeStamp));
  Md5Digest digest = Md5(input);
  OPENSSL_cleanse(input.data(), input.size());
  return SameOctets(digest.data(), token.token.hash.bytes.data(), digest.size());
}

// ---------------------------------------------------------------- (b) CAT

Md5Digest CatChallenge(uint8_t random, const std::string& password, uint32_t timeStamp) {
  asn::Bytes input;
  input.push_back(random);
  input.insert(input.end(), password.begin(), password.end());
  // The time stamp goes in big-endian: 0x01020304 adds the octets 01 02 03 04 after the random
  // octet and the password.
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(uint8_t(timeStamp >> shift));
  Md5Digest digest = Md5(input);
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

H235::ClearToken MakeCatToken(const std::string& userName, const std::string& password, uint32_t timeStamp,
                              uint8_t random) {
  H235::ClearToken token;
  token.tokenOID = CatOid();
  token.timeStamp = timeStamp;
  token.random = random;
  token.generalID = ToBmp(userName);
  Md5Digest challenge = CatChallenge(random, password, timeStamp);
  token.challenge = asn::Bytes(challenge.begin(), challenge.end());
  return token;
}

bool CheckCatToken(const H235::ClearToken& token, const std::string& password) {
  if (!(token.tokenOID == CatOid()) || !token.timeStamp || !token.random || !token.generalID || !token.challenge)
    return false;
  // random must fit the single octet that the challenge hashes, and the challenge must be one
  // 16-octet MD5 digest.
  if (*token.random < 0 || *token.random > 255 || token.challenge->size() != 16) return false;
  if (*token.timeStamp < 1 || *token.timeStamp > 0xFFFFFFFF) return false;
  Md5Digest expected = CatChallenge(uint8_t(*token.random), password, uint32_t(*token.timeStamp));
  return SameOctets(expected.data(), token.challenge->data(), expected.size());
}

// ---------------------------------------------------------------- (c) procedure I

H225::CryptoH323Token MakeHmacToken(const std::string& generalId, const std::string& sendersId, uint32_t timeStamp,
                                    uint32_t random) {
  H225::CryptoH323Token token;
  H235::CryptoToken_cryptoHashedToken& hashed = token.set_nestedcryptoToken().set_cryptoHashedToken();
  hashed.tokenOID = AllFieldsOid();
  hashed.hashedVals.tokenOID = BaselineTokenOid();
  hashed.hashedVals.timeStamp = timeStamp;
  hashed.hashedVals.random = random;
  if (!generalId.empty()) hashed.hashedVals.generalID = ToBmp(generalId);
  if (!sendersId.empty()) hashed.hashedVals.sendersID = ToBmp(sendersId);
  hashed.token.algorithmOID = HmacSha1_96Oid();
  // Holds 96 zero bits until EncodeWithHmac writes the MAC in. generalID and sendersID are left
  // out when empty.
  hashed.token.hash = asn::BitString(96);
  return token;
}

asn::Bytes EncodeWithHmac(H225::RasMessage& message, const std::string& password) {
  std::vector<asn::BitString*> hashes;
  VisitBody(message, [&](auto& body) {
    if (!body.cryptoTokens) return;
    for (H225::CryptoH323Token& token : *body.cryptoTokens) {
      if (IsHmacToken(token)) hashes.push_back(&token.nestedcryptoToken().cryptoHashedToken().token.hash);
    }
  });
  if (hashes.empty()) return asn::Encode(message);
  // The hash covers the message as sent with the hash itself zero; it has a
  // fixed size, so filling it in changes no other octet.
  for (asn::BitString* hash : hashes) *hash = asn::BitString(96);
  asn::Bytes zeroed = asn::Encode(message);
  std::array<uint8_t, 12> mac = HmacSha1_96(password, zeroed);
  // Every HMAC token in the message gets the same MAC, computed over the encoding with all of them
  // zeroed.
  for (asn::BitString* hash : hashes) *hash = BitsOf(mac.data(), mac.size());
  return asn::Encode(message);
}

TokenCheck CheckHmacToken(std::span<const uint8_t> octets, const H225::RasMessage& message,
                          const std::string& password) {
  TokenCheck result = TokenCheck::Absent;
  VisitBody(message, [&](const auto& body) {
    if (!body.cryptoTokens) return;
    for (const H225::CryptoH323Token& token : *body.cryptoTokens) {
      if (!IsHmacToken(token)) continue;
      const asn::BitString& hash = token.nestedcryptoToken().cryptoHashedToken().token.hash;
      // The first HMAC token found decides the result; a hash that is not 96 bits is Invalid.
      result = TokenCheck::Invalid;
      if (hash.bits != 96) return;
      // The hash is octet-aligned in the encoding; zero it where it stands
      // (any place where its octets occur) and compare.
      asn::Bytes zeroed(octets.begin(), octets.end());
      auto at = zeroed.begin();
      // Each place where the hash's 12 octets occur is zeroed and tried in turn. After a mismatch
      // the octets are restored and the search resumes one octet further on. So an identical run
      // elsewhere in the message cannot hide the real position.
      while ((at = std::search(at, zeroed.end(), hash.bytes.begin(), hash.bytes.end())) != zeroed.end()) {
        std::fill(at, at + 12, 0);
        std::array<uint8_t, 12> mac = HmacSha1_96(password, zeroed);
        if (SameOctets(mac.data(), hash.bytes.data(), mac.size())) {
          result = TokenCheck::Valid;
          return;
        }
        std::copy(hash.bytes.begin(), hash.bytes.end(), at);
        ++at;
      }
      return;
    }
  });
  return result;
}

const char* TokenCheckName(TokenCheck check) {
  switch (check) {
    case TokenCheck::Absent: return "absent";
    case TokenCheck::Valid: return "valid";
    case TokenCheck::Invalid: return "invalid";
  }
  return "?";
}

bool TokenReport::Accepted() const {
  TokenCheck all[] = {passwordHash, cat, hmac};
  bool any = false;
  for (TokenCheck c : all) {
    // Any Invalid token rejects the message, and at least one Valid is needed. CAT Valid with the
    // other two Absent is accepted; CAT Valid with HMAC Invalid is not.
    if (c == TokenCheck::Invalid) return false;
    any = any || c == TokenCheck::Valid;
  }
  return any;
}

TokenReport CheckTokens(std::span<const uint8_t> octets, const H225::RasMessage& message,
                        const std::string& password) {
  TokenReport report;
  VisitBody(message, [&](const auto& body) {
    if (body.tokens) {
      for (const H235::ClearToken& token : *body.tokens) {
        if (!(token.tokenOID == CatOid())) continue;
        // With several CAT tokens, the last one's result stands.
        report.cat = CheckCatToken(token, password) ? TokenCheck::Valid : TokenCheck::Invalid;
        if (token.generalID) report.userName = FromBmp(*token.generalID);
      }
    }
    if (body.cryptoTokens) {
      for (const H225::CryptoH323Token& token : *body.cryptoTokens) {
        if (!token.is_cryptoEPPwdHash()) continue;
        report.passwordHash =
            CheckPasswordHashToken(token.cryptoEPPwdHash(), password) ? TokenCheck::Valid : TokenCheck::Invalid;
        // Set after the CAT loop, so an MD5 token's alias replaces the CAT token's generalID as
        // the user name.
        report.userName = AliasText(token.cryptoEPPwdHash().alias);
      }
    }
  });
  report.hmac = CheckHmacToken(octets, message, password);
  return report;
}

// ---------------------------------------------------------------- sender

void PasswordTokens::SetPassword(const std::string& newPassword) {
  std::lock_guard lock(mutex);
  // The old password's storage is wiped before the new value replaces it.
  OPENSSL_cleanse(password.data(), password.size());
  password = newPassword;
}

bool PasswordTokens::Enabled() const {
  std::lock_guard lock(mutex);
  return !password.empty();
}

asn::Bytes PasswordTokens::Encode(H225::RasMessage& message, const Identity& who) {
  std::lock_guard lock(mutex);
  if (password.empty()) return asn::Encode(message);
  if (!seeded) {
    // The counter starts below 2^30 and grows by one per message. That leaves at least 3×2^30
    // messages before the uint32_t wraps.
    random = RandomWord() & 0x3FFFFFFF;
    seeded = true;
  }
  uint32_t now = Now();
  uint8_t catRandom = uint8_t(RandomWord());
  // Without a user name, sendersId is used; with both empty, only the HMAC token goes.
  std::string userName = who.userName.empty() ? who.sendersId : who.userName;
  VisitBody(message, [&](auto& body) {
    // emplace replaces any token lists the message already has, so encoding the same message again
    // carries fresh tokens instead of adding more.
    body.tokens.emplace();
    body.cryptoTokens.emplace();
    if (!userName.empty()) {
      body.tokens->push_back(MakeCatToken(userName, password, now, catRandom));
      // A user name or password too long for it leaves the MD5 token out;
      // the other two still go.
      if (FitsPasswordHash(userName, password))
        body.cryptoTokens->push_back(MakePasswordHashToken(userName, password, now));
    }
    body.cryptoTokens->push_back(MakeHmacToken(who.gatekeeperId, who.sendersId, now, ++random));
    // An empty clear-token list is removed, so the field is left out of the encoding.
    if (body.tokens->empty()) body.tokens.reset();
  });
  return EncodeWithHmac(message, password);
}

void PasswordTokens::OfferAuthentication(H225::GatekeeperRequest& grq) {
  grq.authenticationCapability.emplace();
  // The GRQ offers pwdHash as its one capability and lists the HMAC, CAT and MD5 identifiers as
  // its algorithms.
  grq.authenticationCapability->emplace_back().set_pwdHash();
  grq.algorithmOIDs = std::vector<asn::ObjectId>{HmacSha1_96Oid(), CatOid(), Md5Oid()};
}

}  // namespace h323::ras
