/*
 * Holds a transport address as text and converts it to a socket address. The text may carry an
 * "ip$" or "tcp$" prefix, or none; AsString gives the "ip$" form.
 */
#include "h323/transport_address.h"

namespace {

std::string WithoutPrefix(const std::string& text) {
  // Only the first matching prefix is removed.
  for (const char* prefix : {"ip$", "tcp$"}) {
    std::string p(prefix);
    if (text.compare(0, p.size(), p) == 0) return text.substr(p.size());
  }
  return text;
}

}  // namespace

H323TransportAddress::H323TransportAddress(const platform::SocketAddress& address)
    : text("ip$" + address.ToString()) {}

std::optional<platform::SocketAddress> H323TransportAddress::GetSocketAddress(uint16_t defaultPort) const {
  std::string plain = WithoutPrefix(text);
  // An empty address, with or without a prefix, gives no socket address.
  if (plain.empty()) return std::nullopt;
  return platform::SocketAddress::Parse(plain, defaultPort);
}

std::string H323TransportAddress::AsString() const {
  auto address = GetSocketAddress();
  // Text that parses is rewritten in the "ip$" form with the port the default argument fills in.
  // Text that does not parse is returned unchanged.
  return address ? "ip$" + address->ToString() : text;
}
