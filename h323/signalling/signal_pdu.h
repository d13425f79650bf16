// One call-signalling message: a Q.931 message and the H.225.0
// H323-UserInformation carried in its user-user element.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "h323/asn/gen/h225.h"
#include "h323/signalling/q931.h"

class H323SignalPDU {
 public:
  H323SignalPDU() = default;

  h323::Q931& GetQ931() { return q931pdu; }
  const h323::Q931& GetQ931() const { return q931pdu; }
  H225::H323_UserInformation& GetUserInformation() { return userInformation; }
  const H225::H323_UserInformation& GetUserInformation() const { return userInformation; }
  // The H323-UU-PDU: the message body (setup, connect, ...) and the fields
  // every message may carry (h245Tunneling, h245Control, ...).
  H225::H323_UU_PDU& GetH323UU() { return userInformation.h323_uu_pdu; }
  const H225::H323_UU_PDU& GetH323UU() const { return userInformation.h323_uu_pdu; }
  bool HasUserInformation() const { return hasUserInformation; }

  enum class ReadStatus {
    Ok,
    NotQ931,         // ignore it
    BadQ931,         // header or element malformed: cause 100 (or 81 for a bad call reference)
    UnknownMessage,  // unknown message type: cause 97
    BadUserUser,     // the user-user element does not decode: cause 100
  };
  // Decodes a whole Q.931 message (the contents of one TPKT).
  ReadStatus Decode(std::span<const uint8_t> data);
  // Encodes the user information into the user-user element (when it has a
  // message body) and returns the Q.931 octets; empty when a field does not
  // fit its type.
  std::vector<uint8_t> Encode();

  // A new message with an H.225.0 body of the matching kind (protocol
  // identifier filled in); the body's other fields are the caller's.
  void Build(h323::Q931::MsgType type, unsigned callReference, bool fromDestination);

  // Texts of the SETUP's source: aliases as "alias1, alias2" (h323-ID and
  // dialed digits first), the display name from the Q.931 display element or
  // the H.225 display name.
  std::string GetSourceAliases() const;
  std::string GetDisplayName() const;
  // The first dialedDigits alias of the source (or destination) addresses.
  std::string GetSourceE164() const;
  std::string GetDestinationE164() const;
  std::string GetDestinationAlias() const;

  // "1.2.3.4:1720" of an H.225 transport address, empty for other kinds.
  static std::string TransportAddressText(const H225::TransportAddress& address);
  // The alias's text (h323-ID, dialed digits, URL, e-mail); empty for others.
  static std::string AliasText(const H225::AliasAddress& alias);
  // An alias from text: dialedDigits when it is all 0-9 * # (and not empty),
  // else h323-ID.
  static H225::AliasAddress MakeAlias(const std::string& text);

 private:
  h323::Q931 q931pdu;
  H225::H323_UserInformation userInformation;
  bool hasUserInformation = false;
};

// The protocol identifier we send: H.225.0 version 4.
extern const char* const kH225ProtocolIdentifier;
