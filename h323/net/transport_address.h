// Transport addresses in the text forms the endpoint is configured with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

// A TCP transport address as text: "host:port", "*:port" (every local
// interface), "host" (the default port applies), each optionally prefixed by
// "ip$" or "tcp$" as in "ip$10.0.0.1:1720".
class H323TransportAddress {
 public:
  H323TransportAddress() = default;
  H323TransportAddress(const char* text) : text(text ? text : "") {}
  H323TransportAddress(const std::string& text) : text(text) {}
  H323TransportAddress(const platform::SocketAddress& address);

  // Resolves host names; "*" gives the any address. Empty when the text is
  // not an address (a host of digits and dots must be a whole dotted quad).
  std::optional<platform::SocketAddress> GetSocketAddress(uint16_t defaultPort = kDefaultSignalPort) const;
  bool IsEmpty() const { return text.empty(); }
  // "ip$a.b.c.d:port" for an address that parses, else the text as given.
  std::string AsString() const;
  const std::string& GetText() const { return text; }

  static constexpr uint16_t kDefaultSignalPort = 1720;

 private:
  std::string text;
};
