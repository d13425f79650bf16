// Big-endian (network order) 16- and 32-bit fields, as the wire formats of
// the stack (TPKT, STUN, RTP, RTCP) carry them: Get reads one at a pointer,
// Put appends one to a message, Set writes one at a pointer.
#pragma once

#include <cstdint>
#include <vector>

namespace h323 {

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, uint16_t(v >> 16));
  Put16(out, uint16_t(v));
}

inline void Set16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Set32(uint8_t* p, uint32_t v) {
  Set16(p, uint16_t(v >> 16));
  Set16(p + 2, uint16_t(v));
}

}  // namespace h323
