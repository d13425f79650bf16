// One UDP datagram on a media port pair, read as RTP (data port) and as an
// RTCP compound packet (control port). A packet that is accepted must lie
// within the datagram, and what we build from its contents must read back the
// same.
#include <algorithm>
#include <vector>

#include "h323/rtp/rtp_packet.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Rebuilds an accepted packet from its parsed fields with a header of exactly kRtpHeaderSize
// octets and the same payload, then parses it again; any header octets past kRtpHeaderSize in the
// input (payloadOffset may be larger) are not carried over, so only the fields compared below must
// survive.
void CheckRtp(const uint8_t* data, size_t size) {
  auto view = h323::ParseRtp(data, size);
  if (!view) return;
  FUZZ_CHECK(view->payloadOffset >= h323::kRtpHeaderSize);
  // The size bound is written as size - payloadOffset only after payloadOffset <= size holds, so
  // the subtraction cannot wrap; with a 20-octet datagram and offset 12, payloadSize may be at
  // most 8.
  FUZZ_CHECK(view->payloadOffset <= size && view->payloadSize <= size - view->payloadOffset);

  std::vector<uint8_t> again(h323::kRtpHeaderSize + view->payloadSize);
  h323::WriteRtpHeader(again.data(), view->payloadType, view->marker, view->sequence, view->timestamp, view->ssrc);
  // Reading the payload from the input is within the datagram only because of the two bound checks
  // above.
  std::copy_n(data + view->payloadOffset, view->payloadSize, again.begin() + h323::kRtpHeaderSize);
  auto back = h323::ParseRtp(again.data(), again.size());
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->payloadType == view->payloadType && back->marker == view->marker);
  FUZZ_CHECK(back->sequence == view->sequence && back->timestamp == view->timestamp && back->ssrc == view->ssrc);
  FUZZ_CHECK(back->payloadOffset == h323::kRtpHeaderSize && back->payloadSize == view->payloadSize);
}

// Compares every field of a report block, since report blocks are compared field by field rather
// than as whole structs.
bool SameBlock(const h323::RtcpReportBlock& a, const h323::RtcpReportBlock& b) {
  return a.ssrc == b.ssrc && a.fractionLost == b.fractionLost && a.cumulativeLost == b.cumulativeLost &&
         a.highestSequence == b.highestSequence && a.jitter == b.jitter &&
         a.lastSenderReport == b.lastSenderReport && a.delaySinceLastSenderReport == b.delaySinceLastSenderReport;
}

// Parses the datagram as an RTCP compound; if it is accepted, builds a new compound from the
// parsed SSRC, sender info, report blocks and BYE flag, parses that, and checks that each of those
// parts reads back the same.
void CheckRtcp(const uint8_t* data, size_t size) {
  auto received = h323::ParseRtcp(data, size);
  if (!received) return;
  // An RTCP report block takes 24 octets on the wire, so a datagram can hold at most size / 24 of
  // them; a 100-octet datagram gives at most 4.
  FUZZ_CHECK(received->reports.size() <= size / 24);

  h323::RtcpCompound compound;
  compound.ssrc = received->ssrc;
  compound.sender = received->sender;
  compound.reports = received->reports;
  // The CNAME is up to 300 raw input octets, NULs and all, so BuildRtcp must cope with any text
  // there; the CNAME is not compared afterwards.
  compound.cname = std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
  compound.bye = received->bye;
  const std::vector<uint8_t> built = h323::BuildRtcp(compound);
  auto back = h323::ParseRtcp(built.data(), built.size());
  FUZZ_CHECK(back);
  FUZZ_CHECK(back->ssrc == received->ssrc && back->bye == received->bye);
  FUZZ_CHECK(back->sender.has_value() == received->sender.has_value());
  if (back->sender) {
    FUZZ_CHECK(back->sender->ntp.seconds == received->sender->ntp.seconds);
    FUZZ_CHECK(back->sender->ntp.fraction == received->sender->ntp.fraction);
    FUZZ_CHECK(back->sender->rtpTimestamp == received->sender->rtpTimestamp);
    FUZZ_CHECK(back->sender->packetCount == received->sender->packetCount);
    FUZZ_CHECK(back->sender->octetCount == received->sender->octetCount);
  }
  // One report carries at most 31 blocks.
  FUZZ_CHECK(back->reports.size() == std::min<size_t>(received->reports.size(), 31));
  // Blocks are compared in order, and only as many as the rebuilt report holds.
  for (size_t i = 0; i < back->reports.size(); ++i) FUZZ_CHECK(SameBlock(back->reports[i], received->reports[i]));
}

}  // namespace

// The same datagram goes to both readers, since either port of the pair may receive it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckRtp(data, size);
  CheckRtcp(data, size);
  return 0;
}
