/*
 * Encodes and decodes the RTP fixed header and RTCP compound packets at the byte level, using the
 * big-endian Get/Set/Put helpers. ParseRtp checks one media datagram and reports where its payload
 * lies without copying it, and WriteRtpHeader writes the matching header for sending. BuildRtcp
 * serialises a RtcpCompound as a report, an SDES chunk and an optional BYE. ParseRtcp walks a
 * received compound part by part, keeping only reports, sender info and BYE. NtpTime::Now turns
 * the system clock into the 1900-based NTP format used in sender reports.
 */
#include "h323/rtp/rtp_packet.h"

#include <algorithm>

#include "h323/net/byte_order.h"

namespace h323 {

namespace {

// Seconds from 1900 to 1970.
constexpr uint64_t kNtpEpochOffset = 2208988800ULL;

}  // namespace

std::optional<RtpHeaderView> ParseRtp(const uint8_t* data, size_t size) {
  if (size < kRtpHeaderSize || (data[0] >> 6) != 2) return std::nullopt;
  uint8_t payloadType = data[1] & 0x7F;
  // Payload types 72-76 with the marker are RTCP packet types 200-204.
  if (payloadType >= 72 && payloadType <= 76) return std::nullopt;
  // The low four bits count the CSRC entries, four bytes each; with a count of 3 the header is 12
  // + 12 = 24 bytes.
  size_t header = kRtpHeaderSize + 4 * size_t(data[0] & 0x0F);
  if (data[0] & 0x10) {
    if (size < header + 4) return std::nullopt;
    // The extension starts with a 4-byte header whose second half is its length in 32-bit words,
    // not counting that header; the check above makes sure those 4 bytes exist.
    header += 4 + 4 * size_t(Get16(data + header + 2));
  }
  if (size < header) return std::nullopt;
  size_t padding = 0;
  if (data[0] & 0x20) {
    // The last byte holds the padding count, which includes itself, so zero or more than the bytes
    // after the header is invalid. Example: 172 bytes, a 12-byte header and padding 4 give a
    // 156-byte payload.
    padding = data[size - 1];
    if (padding == 0 || padding > size - header) return std::nullopt;
  }
  return RtpHeaderView{payloadType, (data[1] & 0x80) != 0, Get16(data + 2), Get32(data + 4), Get32(data + 8),
                       header, size - header - padding};
}

void WriteRtpHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp,
                    uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
  Set16(out + 2, sequence);
  Set32(out + 4, timestamp);
  Set32(out + 8, ssrc);
}

NtpTime NtpTime::Now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count();
  NtpTime ntp;
  ntp.seconds = uint32_t(uint64_t(seconds.count()) + kNtpEpochOffset);
  // Scales microseconds to a 32-bit binary fraction of a second: 500000 microseconds becomes 2^31.
  ntp.fraction = uint32_t((uint64_t(micros) << 32) / 1000000);
  return ntp;
}

std::vector<uint8_t> BuildRtcp(const RtcpCompound& compound) {
  std::vector<uint8_t> out;
  out.reserve(128);
  // The report count field has five bits, so at most 31 blocks go out and any further ones are
  // left out.
  const size_t blocks = std::min<size_t>(compound.reports.size(), 31);

  // Sender or receiver report.
  size_t words = 1 + (compound.sender ? 5 : 0) + 6 * blocks;
  // The length field is the packet size in 32-bit words minus one: the SSRC word, five sender-info
  // words and six per block. A receiver report with one block has length 7 and is 32 bytes long.
  out.push_back(uint8_t(0x80 | blocks));
  out.push_back(compound.sender ? kRtcpSenderReport : kRtcpReceiverReport);
  Put16(out, uint16_t(words));
  Put32(out, compound.ssrc);
  if (compound.sender) {
    Put32(out, compound.sender->ntp.seconds);
    Put32(out, compound.sender->ntp.fraction);
    Put32(out, compound.sender->rtpTimestamp);
    Put32(out, compound.sender->packetCount);
    Put32(out, compound.sender->octetCount);
  }
  for (size_t i = 0; i < blocks; ++i) {
    const auto& r = compound.reports[i];
    Put32(out, r.ssrc);
    // The wire field is a signed 24-bit value, so the count is clamped to its range before the
    // upper byte is masked off.
    int32_t lost = std::clamp<int32_t>(r.cumulativeLost, -0x800000, 0x7FFFFF);
    Put32(out, uint32_t(r.fractionLost) << 24 | (uint32_t(lost) & 0xFFFFFF));
    Put32(out, r.highestSequence);
    Put32(out, r.jitter);
    Put32(out, r.lastSenderReport);
    Put32(out, r.delaySinceLastSenderReport);
  }

  // Source description: one chunk with the CNAME, ended by a null item and
  // padded to a 32-bit boundary.
  std::string cname = compound.cname.substr(0, 255);
  // SSRC, item type and length, the text and a terminating null, rounded up to whole words: a
  // 10-byte CNAME gives 17, rounded to 20 bytes, and a length field of 5; the zero fill below
  // supplies the null and the padding.
  size_t chunk = 4 + 2 + cname.size() + 1;
  chunk = (chunk + 3) & ~size_t(3);
  out.push_back(0x81);
  out.push_back(kRtcpSourceDescription);
  Put16(out, uint16_t(chunk / 4));
  Put32(out, compound.ssrc);
  out.push_back(1);  // CNAME
  out.push_back(uint8_t(cname.size()));
  out.insert(out.end(), cname.begin(), cname.end());
  out.resize(out.size() + (chunk - 4 - 2 - cname.size()), 0);

  if (compound.bye) {
    out.push_back(0x81);
    out.push_back(kRtcpBye);
    Put16(out, 1);
    Put32(out, compound.ssrc);
  }
  return out;
}

std::optional<RtcpReceived> ParseRtcp(const uint8_t* data, size_t size) {
  RtcpReceived received;
  size_t offset = 0;
  bool first = true;
  while (offset < size) {
    if (size - offset < 4) return std::nullopt;
    const uint8_t* p = data + offset;
    if ((p[0] >> 6) != 2) return std::nullopt;
    // The length field counts words minus one, so a field of 7 covers 32 bytes including this
    // header.
    size_t length = 4 * (size_t(Get16(p + 2)) + 1);
    if (length > size - offset) return std::nullopt;
    // Padding is allowed only on the last packet of a compound.
    if ((p[0] & 0x20) && offset + length != size) return std::nullopt;
    uint8_t type = p[1];
    if (first && type != kRtcpSenderReport && type != kRtcpReceiverReport) return std::nullopt;
    first = false;
    unsigned count = p[0] & 0x1F;
    if (type == kRtcpSenderReport || type == kRtcpReceiverReport) {
      // Sender reports carry 20 bytes of sender info after the header and SSRC, receiver reports
      // none; each report block takes 24 bytes.
      size_t fixed = type == kRtcpSenderReport ? 28 : 8;
      if (length < fixed + 24 * size_t(count)) return std::nullopt;
      received.ssrc = Get32(p + 4);
      if (type == kRtcpSenderReport) {
        RtcpSenderInfo info;
        info.ntp.seconds = Get32(p + 8);
        info.ntp.fraction = Get32(p + 12);
        info.rtpTimestamp = Get32(p + 16);
        info.packetCount = Get32(p + 20);
        info.octetCount = Get32(p + 24);
        received.sender = info;
      }
      for (unsigned i = 0; i < count; ++i) {
        const uint8_t* b = p + fixed + 24 * i;
        RtcpReportBlock block;
        block.ssrc = Get32(b);
        block.fractionLost = b[4];
        uint32_t lost = Get32(b + 4) & 0xFFFFFF;
        // Sign-extends the 24-bit cumulative loss, so 0xFFFFFF reads as -1.
        block.cumulativeLost = (lost & 0x800000) ? int32_t(lost | 0xFF000000) : int32_t(lost);
        block.highestSequence = Get32(b + 8);
        block.jitter = Get32(b + 12);
        block.lastSenderReport = Get32(b + 16);
        block.delaySinceLastSenderReport = Get32(b + 20);
        received.reports.push_back(block);
      }
    } else if (type == kRtcpBye) {
      received.bye = true;
    }
    // Source descriptions, application packets and unknown types are skipped whole by their
    // length.
    offset += length;
  }
  // Zero-length input never enters the loop and is refused here.
  if (first) return std::nullopt;
  return received;
}

}  // namespace h323
