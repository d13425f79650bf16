/*
 * Builds an identifier from octets carried in a message, giving Null() when the pointer is null or
 * the length is not the identifier's size.
 */
#include "h323/guid.h"

#include <algorithm>

OpalGloballyUniqueID OpalGloballyUniqueID::FromOctets(const uint8_t* data, size_t length) {
  platform::Guid::Bytes bytes{};
  if (data != nullptr && length == bytes.size()) std::copy(data, data + length, bytes.begin());
  return OpalGloballyUniqueID(bytes);
}
