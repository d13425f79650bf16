// RTP and RTCP wire formats (RFC 3550): building and checking packets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace h323 {

inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr size_t kMaxRtpPacketSize = 1500;

// A received RTP packet.
struct RtpPacket {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint8_t> payload;
  std::chrono::system_clock::time_point arrival;  // when the system received it
};

// Where the fields of an RTP packet lie; the payload excludes CSRCs, the
// header extension and padding.
struct RtpHeaderView {
  uint8_t payloadType;
  bool marker;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  size_t payloadOffset;
  size_t payloadSize;
};

// Checks a packet: version 2, room for the CSRCs and the extension, padding
// that fits; RTCP packet types sent to the RTP port are refused too.
std::optional<RtpHeaderView> ParseRtp(const uint8_t* data, size_t size);

// Writes the 12-byte fixed header (no CSRC, extension or padding).
void WriteRtpHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence, uint32_t timestamp,
                    uint32_t ssrc);

// ---------------------------------------------------------------- RTCP

enum RtcpType : uint8_t {
  kRtcpSenderReport = 200,
  kRtcpReceiverReport = 201,
  kRtcpSourceDescription = 202,
  kRtcpBye = 203,
  kRtcpApplication = 204,
};

// A 64-bit NTP time stamp (seconds since 1900 and a binary fraction).
struct NtpTime {
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  uint32_t Middle() const { return seconds << 16 | fraction >> 16; }
  static NtpTime Now();
};

struct RtcpReportBlock {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;  // 24 bits on the wire
  uint32_t highestSequence = 0;
  uint32_t jitter = 0;
  uint32_t lastSenderReport = 0;
  uint32_t delaySinceLastSenderReport = 0;
};

struct RtcpSenderInfo {
  NtpTime ntp;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};

// A compound packet: a sender or receiver report, a source description with
// the CNAME, and optionally a BYE.
struct RtcpCompound {
  uint32_t ssrc = 0;
  std::optional<RtcpSenderInfo> sender;  // present: sender report
  std::vector<RtcpReportBlock> reports;
  std::string cname;
  bool bye = false;
};

std::vector<uint8_t> BuildRtcp(const RtcpCompound& compound);

// What a received compound packet tells: reports, sender info, BYE.
struct RtcpReceived {
  uint32_t ssrc = 0;
  std::optional<RtcpSenderInfo> sender;
  std::vector<RtcpReportBlock> reports;
  bool bye = false;
};

// Checks the compound packet (every part version 2, lengths adding up to the
// datagram, a report first) and reads it.
std::optional<RtcpReceived> ParseRtcp(const uint8_t* data, size_t size);

}  // namespace h323
