// The 16-byte globally unique identifiers of H.323 calls and conferences.
#pragma once

#include <cstdint>
#include <string>

#include "platform/guid.h"

// A call or conference identifier. A default-constructed one is new (random);
// Null() gives the all-zero identifier that H.323 uses for "none".
class OpalGloballyUniqueID {
 public:
  OpalGloballyUniqueID() : guid(platform::Guid::New()) {}
  explicit OpalGloballyUniqueID(const platform::Guid::Bytes& bytes) : guid(bytes) {}
  // From 16 octets as carried in a message; anything else gives Null().
  static OpalGloballyUniqueID FromOctets(const uint8_t* data, size_t length);
  static OpalGloballyUniqueID Null() { return OpalGloballyUniqueID(platform::Guid::Bytes{}); }

  const platform::Guid::Bytes& GetBytes() const { return guid.GetBytes(); }
  bool IsNULL() const { return guid.IsNull(); }
  // 8-4-4-4-12 lowercase hexadecimal digits.
  std::string AsString() const { return guid.AsString(); }

  bool operator==(const OpalGloballyUniqueID&) const = default;

 private:
  platform::Guid guid;
};
