/*
 * Reads and writes TPKT frames: a 4-octet header (version 3, reserved 0, big-endian total length)
 * followed by the message. ReadTpkt skips empty keep-alive frames and maps stream results to
 * TpktStatus. WriteTpkt frames the message with FrameTpkt and sends it in one write.
 */
#include "h323/signalling/tpkt.h"

#include "h323/net/byte_order.h"

namespace h323 {

namespace {

// Error, and any value not listed, both give Error.
TpktStatus FromIo(platform::IoStatus status) {
  switch (status) {
    case platform::IoStatus::Ok: return TpktStatus::Ok;
    case platform::IoStatus::Timeout: return TpktStatus::Timeout;
    case platform::IoStatus::Closed: return TpktStatus::Closed;
    case platform::IoStatus::Error: break;
  }
  return TpktStatus::Error;
}

}  // namespace

TpktStatus ReadTpkt(platform::TcpStream& stream, std::vector<uint8_t>& message, int timeoutMs) {
  for (;;) {
    uint8_t header[4];
    // Only the first octet waits for the caller's timeout; once it has come, the other three must
    // follow within the body timeout.
    platform::IoResult r = stream.ReadExact(header, 1, timeoutMs);
    if (!r) return FromIo(r.status);
    r = stream.ReadExact(header + 1, 3, kTpktBodyTimeoutMs);
    // A timeout partway through a frame is Malformed rather than Timeout, since the stream is no
    // longer at a frame boundary.
    if (!r) return r.status == platform::IoStatus::Timeout ? TpktStatus::Malformed : FromIo(r.status);
    if (header[0] != 3 || header[1] != 0) return TpktStatus::Malformed;
    size_t length = Get16(header + 2);
    if (length < 4) return TpktStatus::Malformed;
    // After a keep-alive, the wait for the next header starts again with the full timeoutMs.
    if (length == 4) continue;  // keep-alive
    message.resize(length - 4);
    r = stream.ReadExact(message.data(), message.size(), kTpktBodyTimeoutMs);
    if (!r) return r.status == platform::IoStatus::Timeout ? TpktStatus::Malformed : FromIo(r.status);
    return TpktStatus::Ok;
  }
}

std::vector<uint8_t> FrameTpkt(const std::vector<uint8_t>& message) {
  size_t length = message.size() + 4;
  std::vector<uint8_t> out;
  out.reserve(length);
  out.push_back(3);
  out.push_back(0);
  // The length includes the header, e.g. the largest allowed payload of 65531 gives 65535.
  // WriteTpkt's size check keeps it within 16 bits.
  Put16(out, uint16_t(length));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

bool WriteTpkt(platform::TcpStream& stream, const std::vector<uint8_t>& message) {
  if (message.size() > kTpktMaxPayload) return false;
  std::vector<uint8_t> framed = FrameTpkt(message);
  return bool(stream.WriteAll(framed.data(), framed.size(), kTpktBodyTimeoutMs));
}

}  // namespace h323
