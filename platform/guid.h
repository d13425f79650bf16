// Globally unique identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A 16-byte identifier. New() makes one unique across hosts and processes
// (122 random bits, RFC 4122 version 4); a default-constructed one is all
// zeros, the "none" of H.323 call and conference identifiers. Its text: 32
// lowercase hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by
// hyphens.
class Guid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Guid() : bytes{} {}  // all zeros
  explicit Guid(const Bytes& b) : bytes(b) {}
  static Guid New();
  // From 16 octets as a message carries them; any other length gives all zeros.
  static Guid FromOctets(const uint8_t* data, size_t length);

  const Bytes& GetBytes() const { return bytes; }
  bool IsNull() const;
  std::string AsString() const;

  bool operator==(const Guid&) const = default;

 private:
  Bytes bytes;
};

}  // namespace platform
