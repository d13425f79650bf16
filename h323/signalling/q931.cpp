/*
 * Encodes and decodes Q.931 messages: a five-octet header (discriminator, call-reference length,
 * two reference octets, message type) followed by information elements. The elements live in a map
 * keyed by identifier, holding codeset 0 only. The typed setters and getters build and read the
 * contents of single elements in that map. Encode writes the header and then the map in ascending
 * identifier order. Decode clears the map, reads the header and fills the map again, stopping at
 * the first structural error with a status the caller answers or discards on. BuildMessage
 * likewise clears the elements, so it must come before any SetIE for a new message.
 */
#include "h323/signalling/q931.h"

#include <algorithm>

namespace h323 {

namespace {

constexpr uint8_t kProtocolDiscriminator = 0x08;
constexpr uint8_t kUserUserDiscriminator = 0x05;  // X.208/X.209 coded user information
constexpr uint8_t kShiftMask = 0xF0;
constexpr uint8_t kShiftIE = 0x90;
constexpr uint8_t kNonLockingShift = 0x08;

// Each octet from the given position is masked to seven bits, and a start at or past the end gives
// an empty string.
std::string Ia5(const Bytes& contents, size_t from) {
  std::string text;
  for (size_t i = from; i < contents.size(); ++i) text.push_back(char(contents[i] & 0x7F));
  return text;
}

Bytes FromText(const std::string& text) {
  Bytes b;
  for (char c : text) b.push_back(uint8_t(c) & 0x7F);
  return b;
}

}  // namespace

void Q931::BuildMessage(MsgType type, unsigned reference, bool fromDest) {
  messageType = type;
  // The reference is limited to 15 bits because Encode puts the direction flag in the top bit of
  // its first octet.
  callReference = reference & 0x7FFF;
  fromDestination = fromDest;
  elements.clear();
}

Bytes Q931::GetIE(uint8_t ie) const {
  auto it = elements.find(ie);
  return it == elements.end() ? Bytes{} : it->second;
}

void Q931::SetIE(uint8_t ie, Bytes contents) { elements[ie] = std::move(contents); }

void Q931::SetBearerCapability() { SetIE(BearerCapabilityIE, {0x80, 0x90, 0xA3}); }

void Q931::SetCause(unsigned cause) {
  // ITU coding, location "user", then the cause value.
  SetIE(CauseIE, {0x80, uint8_t(0x80 | (cause & 0x7F))});
}

unsigned Q931::GetCause() const {
  auto it = elements.find(CauseIE);
  if (it == elements.end()) return ErrorInCauseIE;
  const Bytes& c = it->second;
  size_t pos = 0;
  if (pos >= c.size()) return ErrorInCauseIE;
  // A clear high bit in octet 3 means octet 3a follows, so two octets are skipped instead of one.
  // For example {0x00, 0x80, 0x91} gives 17, and {0x80, 0x90} gives 16.
  bool extended = (c[pos] & 0x80) == 0;  // octet 3a (recommendation) follows
  ++pos;
  if (extended) ++pos;
  if (pos >= c.size()) return ErrorInCauseIE;
  return c[pos] & 0x7F;
}

void Q931::SetDisplayName(const std::string& name) {
  if (name.empty()) {
    RemoveIE(DisplayIE);
  } else {
    // Names longer than 80 characters are cut before coding.
    SetIE(DisplayIE, FromText(name.substr(0, 80)));
  }
}

std::string Q931::GetDisplayName() const {
  Bytes c = GetIE(DisplayIE);
  // Some endpoints put a character set octet (high bit set) first.
  size_t from = (!c.empty() && (c[0] & 0x80)) ? 1 : 0;
  std::string text = Ia5(c, from);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void Q931::SetNumber(uint8_t ie, const std::string& digits) {
  if (digits.empty()) {
    RemoveIE(ie);
    return;
  }
  Bytes b{0x81};  // type unknown, numbering plan ISDN/telephony
  Bytes d = FromText(digits);
  b.insert(b.end(), d.begin(), d.end());
  SetIE(ie, std::move(b));
}

std::string Q931::ReadNumber(const Bytes& c) {
  if (c.empty()) return {};
  size_t pos = 1;
  // This uses the same extension rule as the cause: a clear high bit in octet 3 means a
  // presentation octet is skipped before the digits.
  if ((c[0] & 0x80) == 0) ++pos;  // octet 3a: presentation and screening
  return pos > c.size() ? std::string() : Ia5(c, pos);
}

void Q931::SetCallingPartyNumber(const std::string& digits) { SetNumber(CallingPartyNumberIE, digits); }

std::string Q931::GetCallingPartyNumber() const { return ReadNumber(GetIE(CallingPartyNumberIE)); }

void Q931::SetCalledPartyNumber(const std::string& digits) { SetNumber(CalledPartyNumberIE, digits); }

std::string Q931::GetCalledPartyNumber() const {
  Bytes c = GetIE(CalledPartyNumberIE);
  // The called party number has no octet 3a.
  return c.empty() ? std::string() : Ia5(c, 1);
}

void Q931::SetKeypad(const std::string& keys) { SetIE(KeypadIE, FromText(keys)); }

std::string Q931::GetKeypad() const {
  std::string keys = Ia5(GetIE(KeypadIE), 0);
  keys.erase(std::remove(keys.begin(), keys.end(), '\0'), keys.end());  // some peers end it with NUL
  return keys;
}

void Q931::SetProgressIndicator(unsigned description) {
  SetIE(ProgressIndicatorIE, {0x80, uint8_t(0x80 | (description & 0x7F))});
}

std::optional<unsigned> Q931::GetProgressIndicator() const {
  Bytes c = GetIE(ProgressIndicatorIE);
  // The layout matches SetProgressIndicator: the description is the low seven bits of the second
  // octet, and anything shorter than two octets counts as absent.
  if (c.size() < 2) return std::nullopt;
  return c[1] & 0x7F;
}

void Q931::SetSignal(uint8_t value) { SetIE(SignalIE, {value}); }

std::optional<uint8_t> Q931::GetSignal() const {
  Bytes c = GetIE(SignalIE);
  if (c.empty()) return std::nullopt;
  return c[0];
}

// Only the low six bits of the state are kept.
void Q931::SetCallState(CallStates state) { SetIE(CallStateIE, {uint8_t(state & 0x3F)}); }

void Q931::SetUserUser(const Bytes& per) {
  Bytes c;
  c.reserve(per.size() + 1);
  c.push_back(kUserUserDiscriminator);
  c.insert(c.end(), per.begin(), per.end());
  SetIE(UserUserIE, std::move(c));
}

bool Q931::GetUserUser(Bytes& per) const {
  auto it = elements.find(UserUserIE);
  // An element with another discriminator is reported as absent, so its contents are never handed
  // out as PER.
  if (it == elements.end() || it->second.empty() || it->second[0] != kUserUserDiscriminator) return false;
  per.assign(it->second.begin() + 1, it->second.end());
  return true;
}

Bytes Q931::Encode() const {
  Bytes out;
  out.reserve(64);
  out.push_back(kProtocolDiscriminator);
  out.push_back(2);
  // The direction flag and the high seven reference bits share one octet, e.g. reference 0x1234
  // sent from the destination encodes as 0x92 0x34.
  out.push_back(uint8_t((fromDestination ? 0x80 : 0) | ((callReference >> 8) & 0x7F)));
  out.push_back(uint8_t(callReference & 0xFF));
  out.push_back(messageType);
  // The map's order puts the single-octet SendingCompleteIE (0xA1) after every other element here,
  // including UserUserIE (0x7E).
  for (const auto& [ie, contents] : elements) {
    out.push_back(ie);
    // A set high bit marks a single-octet element: only its identifier is written and any contents
    // are ignored.
    if (ie & 0x80) continue;  // single-octet element
    size_t n = contents.size();
    if (ie == UserUserIE) {
      // Contents longer than the length field can express (65535 octets for user-user, 255
      // otherwise) are cut to that size.
      if (n > 0xFFFF) n = 0xFFFF;
      out.push_back(uint8_t(n >> 8));
      out.push_back(uint8_t(n));
    } else {
      if (n > 0xFF) n = 0xFF;
      out.push_back(uint8_t(n));
    }
    out.insert(out.end(), contents.begin(), contents.begin() + n);
  }
  return out;
}

Q931::DecodeStatus Q931::Decode(std::span<const uint8_t> data) {
  // The map is cleared even on failure, while the header fields are kept from whatever point
  // decoding reached.
  elements.clear();
  if (data.size() < 3 || data[0] != kProtocolDiscriminator) return DecodeStatus::NotQ931;
  size_t crLength = data[1] & 0x0F;
  // The upper nibble of the second octet must be zero, and its lower nibble is the reference
  // length, of which only 2 is accepted.
  if ((data[1] & 0xF0) != 0) return DecodeStatus::NotQ931;
  if (crLength != 2 || data.size() < 5) return DecodeStatus::BadCallReference;
  fromDestination = (data[2] & 0x80) != 0;
  callReference = unsigned(data[2] & 0x7F) << 8 | data[3];
  uint8_t type = data[4];
  messageType = MsgType(type);
  // The call reference and message type are already stored at this point, so an unknown type can
  // still be answered on the right call.
  if (!IsKnownMessageType(type)) return DecodeStatus::UnknownMessageType;

  size_t pos = 5;
  // Locking shifts change this codeset for all following elements, and only elements read in
  // codeset 0 are stored.
  unsigned codeset = 0;
  while (pos < data.size()) {
    uint8_t ie = data[pos++];
    if (ie & 0x80) {  // single octet
      if ((ie & kShiftMask) == kShiftIE) {
        unsigned newCodeset = ie & 0x07;
        if (ie & kNonLockingShift) {
          // Only the next element is in the other codeset: skip it.
          if (newCodeset != 0 && pos < data.size()) {
            uint8_t next = data[pos++];
            if (!(next & 0x80)) {
              if (pos >= data.size()) return DecodeStatus::MalformedIE;
              size_t n = data[pos++];
              if (pos + n > data.size()) return DecodeStatus::MalformedIE;
              pos += n;
            }
          }
        } else {
          codeset = newCodeset;
        }
      } else if (codeset == 0) {
        // Other single-octet elements are stored with empty contents, and only while in codeset 0.
        elements[ie] = {};
      }
      continue;
    }
    size_t n;
    // The two-octet length applies to user-user in codeset 0 only, and identifier 0x7E in another
    // codeset has a one-octet length.
    if (ie == UserUserIE && codeset == 0) {
      if (pos + 2 > data.size()) return DecodeStatus::MalformedIE;
      n = size_t(data[pos]) << 8 | data[pos + 1];
      pos += 2;
    } else {
      if (pos >= data.size()) return DecodeStatus::MalformedIE;
      n = data[pos++];
    }
    if (pos + n > data.size()) return DecodeStatus::MalformedIE;
    // The first occurrence of an element counts; later repeats are ignored.
    if (codeset == 0 && !elements.count(ie)) elements[ie] = Bytes(data.begin() + pos, data.begin() + pos + n);
    pos += n;
  }
  return DecodeStatus::Ok;
}

bool Q931::IsKnownMessageType(uint8_t type) {
  // Decode returns UnknownMessageType for any type not listed here.
  switch (type) {
    case AlertingMsg: case CallProceedingMsg: case ProgressMsg: case SetupMsg: case ConnectMsg:
    case SetupAckMsg: case ConnectAckMsg: case ReleaseMsg: case ReleaseCompleteMsg: case FacilityMsg:
    case NotifyMsg: case StatusEnquiryMsg: case InformationMsg: case StatusMsg:
      return true;
    default:
      return false;
  }
}

const char* Q931::MessageTypeName(uint8_t type) {
  switch (type) {
    case AlertingMsg: return "ALERTING";
    case CallProceedingMsg: return "CALL PROCEEDING";
    case ProgressMsg: return "PROGRESS";
    case SetupMsg: return "SETUP";
    case ConnectMsg: return "CONNECT";
    case SetupAckMsg: return "SETUP ACKNOWLEDGE";
    case ConnectAckMsg: return "CONNECT ACKNOWLEDGE";
    case ReleaseMsg: return "RELEASE";
    case ReleaseCompleteMsg: return "RELEASE COMPLETE";
    case FacilityMsg: return "FACILITY";
    case NotifyMsg: return "NOTIFY";
    case StatusEnquiryMsg: return "STATUS ENQUIRY";
    case InformationMsg: return "INFORMATION";
    case StatusMsg: return "STATUS";
    default: return "unknown";
  }
}

}  // namespace h323
