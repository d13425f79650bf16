/*
 * New fills 16 bytes from the kernel's random source, or else from std::random_device, then sets
 * the version and variant bits; AsString prints the bytes as hexadecimal groups.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace platform {

Guid Guid::New() {
  Bytes b;
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = getrandom(b.data() + done, b.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    // An error other than EINTR, or a read of 0 bytes, stops the loop; the fallback then refills
    // every byte.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done < b.size()) {  // no kernel random source: the library's one
    std::random_device device;
    for (auto& byte : b) byte = static_cast<uint8_t>(device());
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Guid(b);
}

Guid Guid::FromOctets(const uint8_t* data, size_t length) {
  Bytes b{};
  if (data != nullptr && length == b.size()) std::copy(data, data + length, b.begin());
  return Guid(b);
}

bool Guid::IsNull() const {
  for (uint8_t byte : bytes)
    if (byte != 0) return false;
  return true;
}

std::string Guid::AsString() const {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace platform
