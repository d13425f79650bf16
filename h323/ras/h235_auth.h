// Password authentication of RAS messages, in the three forms gatekeepers in
// the field check:
//  - the MD5 password hash (cryptoEPPwdHash): MD5 over the PER encoding of a
//    clear token holding the user name, the password and a time stamp;
//  - the "CAT" clear token: MD5 over one random octet, the password and the
//    time stamp, with the user name beside it;
//  - baseline security procedure I: an HMAC-SHA1-96 over the whole encoded
//    message (its own hash field zero), keyed with SHA-1 of the password, in a
//    nested hashed token.
// The password is held here and used only for hashing: it never reaches a
// log line, an error text or a message in the clear.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "h323/asn/gen/h225.h"
#include "h323/asn/gen/h235.h"

namespace h323::ras {

// Object identifiers of the three forms.
const asn::ObjectId& Md5Oid();             // 1.2.840.113549.2.5
const asn::ObjectId& CatOid();             // 1.2.840.113548.10.1.2.1
const asn::ObjectId& AllFieldsOid();       // 0.0.8.235.0.2.1: the hash covers the whole message
const asn::ObjectId& BaselineTokenOid();   // 0.0.8.235.0.2.5: the clear token of the hashed values
const asn::ObjectId& HmacSha1_96Oid();     // 0.0.8.235.0.2.6

using Md5Digest = std::array<uint8_t, 16>;
Md5Digest Md5(std::span<const uint8_t> data);
std::array<uint8_t, 20> Sha1(std::span<const uint8_t> data);
// The first 96 bits of HMAC-SHA1 of the data keyed with SHA-1 of the password.
std::array<uint8_t, 12> HmacSha1_96(const std::string& password, std::span<const uint8_t> data);

// (a) The MD5 password hash token of the alias at the time stamp.
H225::CryptoH323Token MakePasswordHashToken(const std::string& alias, const std::string& password,
                                            uint32_t timeStamp);
// The octets the MD5 hash covers: the PER encoding of the clear token.
asn::Bytes PasswordHashInput(const std::string& alias, const std::string& password, uint32_t timeStamp);
bool CheckPasswordHashToken(const H225::CryptoH323Token_cryptoEPPwdHash& token, const std::string& password);

// (b) The CAT clear token of the user at the time stamp.
H235::ClearToken MakeCatToken(const std::string& userName, const std::string& password, uint32_t timeStamp,
                              uint8_t random);
Md5Digest CatChallenge(uint8_t random, const std::string& password, uint32_t timeStamp);
bool CheckCatToken(const H235::ClearToken& token, const std::string& password);

// (c) A procedure I token with a zero hash, for EncodeWithHmac to fill in:
// generalID names the receiver (the gatekeeper identifier), sendersID the
// sender (its endpoint identifier, or its alias before it has one).
H225::CryptoH323Token MakeHmacToken(const std::string& generalId, const std::string& sendersId, uint32_t timeStamp,
                                    uint32_t random);
// Encodes the message with the hash of every procedure I token in it
// computed over the encoding (throws asn::EncodeError like asn::Encode).
asn::Bytes EncodeWithHmac(H225::RasMessage& message, const std::string& password);

enum class TokenCheck { Absent, Valid, Invalid };
const char* TokenCheckName(TokenCheck check);

// Checks the procedure I token of a received message against its octets.
TokenCheck CheckHmacToken(std::span<const uint8_t> octets, const H225::RasMessage& message,
                          const std::string& password);

// What a receiver found in a message's tokens.
struct TokenReport {
  TokenCheck passwordHash = TokenCheck::Absent;
  TokenCheck cat = TokenCheck::Absent;
  TokenCheck hmac = TokenCheck::Absent;
  std::string userName;  // from the MD5 or CAT token
  // At least one token, and none that fails.
  bool Accepted() const;
};
TokenReport CheckTokens(std::span<const uint8_t> octets, const H225::RasMessage& message,
                        const std::string& password);

// The sender's side: the password and the counters of the tokens.
class PasswordTokens {
 public:
  struct Identity {
    std::string userName;      // the first alias
    std::string sendersId;     // the endpoint identifier, else the first alias
    std::string gatekeeperId;  // may be empty before discovery
  };

  // An empty password sends no tokens.
  void SetPassword(const std::string& password);
  bool Enabled() const;

  // Replaces the message's tokens by the three forms for the identity at the
  // current time and encodes it with the HMAC filled in; without a password it
  // only encodes. Throws asn::EncodeError like asn::Encode.
  asn::Bytes Encode(H225::RasMessage& message, const Identity& who);

  // What a gatekeeper request offers: password hashing with the three
  // algorithms.
  static void OfferAuthentication(H225::GatekeeperRequest& grq);

 private:
  mutable std::mutex mutex;
  std::string password;
  uint32_t random = 0;  // procedure I's random value counts up per message
  bool seeded = false;
};

}  // namespace h323::ras
