/*
 * Converts between text, socket addresses and H.225.0 RAS types, and reads the common fields of a
 * message. Aliases become dialedDigits or an h323-ID depending on their characters. IPv4 transport
 * addresses map to and from socket addresses through four octets and a port. The log name and the
 * sequence number come from the message's chosen alternative, the latter through VisitBody. None
 * of these functions keeps state.
 */
#include "h323/ras/ras_message.h"

namespace h323::ras {

const asn::ObjectId& ProtocolIdentifier() {
  static const asn::ObjectId id{0, 0, 8, 2250, 0, 4};
  return id;
}

namespace {

bool IsDialedDigits(const std::string& text) {
  // Empty text, or text longer than 128 characters, is never taken as digits, so a 129-digit
  // number becomes an h323-ID.
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '#' || c == '*' || c == ',')) return false;
  }
  return true;
}

}  // namespace

H225::AliasAddress MakeAlias(const std::string& text) {
  H225::AliasAddress alias;
  if (IsDialedDigits(text)) {
    alias.set_dialedDigits(text);
  } else {
    // An h323-ID holds at most 256 characters.
    std::u16string id = ToBmp(text);
    // The limit is counted in UTF-16 code units after conversion, not in UTF-8 bytes.
    if (id.size() > 256) id.resize(256);
    alias.set_h323_ID(id);
  }
  return alias;
}

std::vector<H225::AliasAddress> MakeAliases(const std::vector<std::string>& texts) {
  std::vector<H225::AliasAddress> aliases;
  for (const std::string& text : texts) {
    // Empty texts are skipped, so no alias with empty content is built.
    if (!text.empty()) aliases.push_back(MakeAlias(text));
  }
  return aliases;
}

std::string AliasText(const H225::AliasAddress& alias) {
  using T = H225::AliasAddress::Tag;
  switch (alias.tag()) {
    case T::dialedDigits: return alias.dialedDigits();
    case T::h323_ID: return FromBmp(alias.h323_ID());
    case T::url_ID: return alias.url_ID();
    case T::email_ID: return alias.email_ID();
    // Other alternatives give empty text, which AliasTexts then drops.
    default: return {};
  }
}

std::vector<std::string> AliasTexts(const std::optional<std::vector<H225::AliasAddress>>& aliases) {
  std::vector<std::string> texts;
  if (!aliases) return texts;
  for (const H225::AliasAddress& alias : *aliases) {
    std::string text = AliasText(alias);
    if (!text.empty()) texts.push_back(text);
  }
  return texts;
}

// When there is no '|', find returns npos and the whole text is kept; "alice|secret" shows as
// "alice".
std::string AliasForLog(const std::string& text) { return text.substr(0, text.find('|')); }

H225::TransportAddress MakeTransportAddress(const platform::SocketAddress& address) {
  H225::TransportAddress transport;
  H225::TransportAddress_ipAddress& ip = transport.set_ipAddress();
  uint32_t host = address.GetIp().ToHostOrder();
  ip.ip = {uint8_t(host >> 24), uint8_t(host >> 16), uint8_t(host >> 8), uint8_t(host)};
  ip.port = address.GetPort();
  return transport;
}

std::optional<platform::SocketAddress> ToSocketAddress(const H225::TransportAddress& address) {
  if (!address.is_ipAddress()) return std::nullopt;
  const H225::TransportAddress_ipAddress& ip = address.ipAddress();
  // Anything but four octets, or a port outside 0 to 65535, gives no socket address rather than a
  // truncated one.
  if (ip.ip.size() != 4 || ip.port < 0 || ip.port > 65535) return std::nullopt;
  return platform::SocketAddress(platform::IpAddress(ip.ip[0], ip.ip[1], ip.ip[2], ip.ip[3]), uint16_t(ip.port));
}

std::u16string ToBmp(const std::string& utf8) { return asn::FromUtf8(utf8); }
std::string FromBmp(const std::u16string& text) { return asn::ToUtf8(text); }

std::string MessageName(const H225::RasMessage& message) {
  static const char* const kNames[] = {
      "GRQ", "GCF", "GRJ", "RRQ", "RCF", "RRJ", "URQ", "UCF", "URJ", "ARQ", "ACF",
      "ARJ", "BRQ", "BCF", "BRJ", "DRQ", "DCF", "DRJ", "LRQ", "LCF", "LRJ", "IRQ",
      "IRR", "NonStandardMessage", "XRS", "RIP", "RAI", "RAC", "IACK", "INAK", "SCI", "SCR",
      "ACF sequence"};
  size_t index = message.index();
  // The lookup relies on kNames listing the names in the order of the RasMessage alternatives. An
  // index past the table falls back to the generic name.
  if (index < sizeof kNames / sizeof kNames[0]) return kNames[index];
  return "unknown RAS message";
}

std::optional<unsigned> SequenceNumber(const H225::RasMessage& message) {
  std::optional<unsigned> seq;
  // seq stays empty for any kind that VisitBody does not cover.
  VisitBody(message, [&](const auto& body) { seq = unsigned(body.requestSeqNum); });
  return seq;
}

}  // namespace h323::ras
