// TPKT framing (RFC 1006) of Q.931 and H.245 messages on a TCP stream.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/socket.h"

namespace h323 {

enum class TpktStatus {
  Ok,
  Timeout,    // nothing arrived within the time allowed
  Closed,     // end of stream, or the stream was closed here
  Malformed,  // not a TPKT header (version 3, reserved 0, length above 4)
  Error,
};

// Reads the next message. Empty TPKTs (length 4, a keep-alive some endpoints
// send) are skipped. The time limit applies to the wait for the header; the
// rest of a started message must follow within kTpktBodyTimeoutMs.
TpktStatus ReadTpkt(platform::TcpStream& stream, std::vector<uint8_t>& message, int timeoutMs);

// Writes one message (at most 65531 octets) in a TPKT.
bool WriteTpkt(platform::TcpStream& stream, const std::vector<uint8_t>& message);

// The header and message as one block.
std::vector<uint8_t> FrameTpkt(const std::vector<uint8_t>& message);

inline constexpr int kTpktBodyTimeoutMs = 10000;
inline constexpr size_t kTpktMaxPayload = 0xFFFF - 4;

}  // namespace h323
