#include "h323/net/transport_address.h"

namespace {

std::string WithoutPrefix(const std::string& text) {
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
  if (plain.empty()) return std::nullopt;
  // A host of digits and dots must be a whole dotted quad: the resolver
  // would take "5000" or "10.1" as the addresses 0.0.19.136 or 10.0.0.1.
  const std::string host = plain.substr(0, plain.rfind(':'));
  if (host.find_first_not_of("0123456789.") == std::string::npos && !platform::IpAddress::Parse(host))
    return std::nullopt;
  return platform::SocketAddress::Parse(plain, defaultPort);
}

std::string H323TransportAddress::AsString() const {
  auto address = GetSocketAddress();
  return address ? "ip$" + address->ToString() : text;
}
