// Q.931 messages as H.225.0 uses them for call signalling: the header (two
// octet call reference), the information elements of codeset 0 and the
// user-user element with its two-octet length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace h323 {

using Bytes = std::vector<uint8_t>;

class Q931 {
 public:
  enum MsgType : uint8_t {
    AlertingMsg = 0x01,
    CallProceedingMsg = 0x02,
    ProgressMsg = 0x03,
    SetupMsg = 0x05,
    ConnectMsg = 0x07,
    SetupAckMsg = 0x0D,
    ConnectAckMsg = 0x0F,
    ReleaseMsg = 0x4D,
    ReleaseCompleteMsg = 0x5A,
    FacilityMsg = 0x62,
    NotifyMsg = 0x6E,
    StatusEnquiryMsg = 0x75,
    InformationMsg = 0x7B,
    StatusMsg = 0x7D,
  };

  enum InformationElement : uint8_t {
    BearerCapabilityIE = 0x04,
    CauseIE = 0x08,
    CallStateIE = 0x14,
    FacilityIE = 0x1C,
    ProgressIndicatorIE = 0x1E,
    NotificationIndicatorIE = 0x27,
    DisplayIE = 0x28,
    KeypadIE = 0x2C,
    SignalIE = 0x34,
    ConnectedNumberIE = 0x4C,
    CallingPartyNumberIE = 0x6C,
    CalledPartyNumberIE = 0x70,
    RedirectingNumberIE = 0x74,
    UserUserIE = 0x7E,
    SendingCompleteIE = 0xA1,  // single octet
  };

  // Cause values (Q.850) the stack sends or maps.
  enum CauseValues : unsigned {
    UnallocatedNumber = 1,
    NoRouteToNetwork = 2,
    NoRouteToDestination = 3,
    NormalCallClearing = 16,
    UserBusy = 17,
    NoResponse = 18,
    NoAnswer = 19,
    SubscriberAbsent = 20,
    CallRejected = 21,
    NumberChanged = 22,
    Redirection = 23,
    DestinationOutOfOrder = 27,
    InvalidNumberFormat = 28,
    NormalUnspecified = 31,
    NoCircuitChannelAvailable = 34,
    NetworkOutOfOrder = 38,
    TemporaryFailure = 41,
    Congestion = 42,
    RequestedCircuitNotAvailable = 44,
    ResourceUnavailable = 47,
    BearerCapNotAvailable = 58,
    InvalidCallReference = 81,
    IncompatibleDestination = 88,
    InvalidMessageUnspecified = 95,
    MandatoryIEMissing = 96,
    MessageTypeNonexistent = 97,
    MessageNotCompatibleWithCallState = 98,
    IENonexistent = 99,
    InvalidIEContents = 100,
    TimerExpiry = 102,
    ProtocolErrorUnspecified = 111,
    InterworkingUnspecified = 127,
    ErrorInCauseIE = 0x100,  // no cause or an unreadable one
  };

  // Q.931 call states, for the call state element of STATUS.
  enum CallStates : uint8_t {
    CallStateNull = 0,
    CallStateInitiated = 1,
    CallStateOutgoingProceeding = 3,
    CallStateCallDelivered = 4,
    CallStatePresent = 6,
    CallStateReceived = 7,
    CallStateIncomingProceeding = 9,
    CallStateActive = 10,
  };

  enum class DecodeStatus {
    Ok,
    NotQ931,            // not a Q.931 message: discard it
    BadCallReference,   // call reference not two octets
    UnknownMessageType, // answered with STATUS cause 97
    MalformedIE,        // an element runs past the end: cause 100
  };

  Q931() = default;

  // Starts a new message: clears the elements.
  void BuildMessage(MsgType type, unsigned callReference, bool fromDestination);

  MsgType GetMessageType() const { return messageType; }
  unsigned GetCallReference() const { return callReference; }
  // True when the message goes to the side that originated the call.
  bool IsFromDestination() const { return fromDestination; }

  bool HasIE(uint8_t ie) const { return elements.count(ie) != 0; }
  // The contents of an element (without identifier and length); empty when absent.
  Bytes GetIE(uint8_t ie) const;
  void SetIE(uint8_t ie, Bytes contents);
  void RemoveIE(uint8_t ie) { elements.erase(ie); }

  // Typed access to the elements H.225.0 uses.
  void SetBearerCapability();  // speech, 64 kbit/s circuit mode, G.711 A-law
  void SetCause(unsigned cause);
  unsigned GetCause() const;  // ErrorInCauseIE when absent or unreadable
  void SetDisplayName(const std::string& name);
  std::string GetDisplayName() const;
  void SetCallingPartyNumber(const std::string& digits);
  std::string GetCallingPartyNumber() const;
  void SetCalledPartyNumber(const std::string& digits);
  std::string GetCalledPartyNumber() const;
  void SetKeypad(const std::string& keys);
  std::string GetKeypad() const;
  void SetProgressIndicator(unsigned description);
  std::optional<unsigned> GetProgressIndicator() const;
  void SetSignal(uint8_t value);
  std::optional<uint8_t> GetSignal() const;
  void SetCallState(CallStates state);
  // The user-user element's PER octets (after its protocol discriminator).
  void SetUserUser(const Bytes& per);
  // False when the element is absent or has another protocol discriminator.
  bool GetUserUser(Bytes& per) const;

  Bytes Encode() const;
  DecodeStatus Decode(std::span<const uint8_t> data);

  static const char* MessageTypeName(uint8_t type);
  static bool IsKnownMessageType(uint8_t type);

 private:
  static std::string ReadNumber(const Bytes& contents);
  // A party number element of the digits; none for no digits.
  void SetNumber(uint8_t ie, const std::string& digits);

  MsgType messageType = SetupMsg;
  unsigned callReference = 0;
  bool fromDestination = false;
  std::map<uint8_t, Bytes> elements;  // codeset 0, in ascending identifier order
};

}  // namespace h323
