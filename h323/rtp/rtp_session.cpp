/*
 * Runs one RTP session over a data and a control UDP socket, with a random SSRC, first timestamp
 * and first sequence number. Open binds the pair and schedules the first report; Send writes
 * media, while Receive and TryReceive parse datagrams, filter them by remote address and SSRC, and
 * feed CountSequence, whose state MakeReport turns into RTCP report blocks. Incoming reports pass
 * through HandleControl and update round-trip and remote loss figures. The mutex guards remote
 * addresses, statistics and receive state; closed and nextReportTicks are atomics read without it,
 * and Close sends a final BYE once.
 */
#include "h323/rtp/rtp_session.h"

#include <cmath>
#include <random>

namespace h323 {

using platform::IoStatus;
using platform::SocketAddress;
using platform::UdpSocket;

namespace {

// Every session draws its SSRC, first timestamp and first sequence from this one generator, seeded
// once; the mutex serialises callers on different threads.
uint32_t RandomWord() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return uint32_t(generator());
}

}  // namespace

// Only the low 16 bits of a random word become the first sequence number.
RtpSession::RtpSession(const Options& options)
    : options(options),
      ssrc(RandomWord()),
      initialTimestamp(RandomWord()),
      nextSequence(uint16_t(RandomWord())),
      sourceValidator(options.clockRate) {
  stats.localSsrc = ssrc;
}

std::shared_ptr<RtpSession> RtpSession::Open(PortRange& ports, platform::IpAddress local, const Options& options) {
  return Open(
      [&](UdpSocket& data, UdpSocket& control, SocketAddress& announcedData, SocketAddress& announcedControl) {
        if (!ports.OpenPair(data, control, local)) return false;
        announcedData = data.GetLocalAddress();
        announcedControl = control.GetLocalAddress();
        return true;
      },
      options);
}

std::shared_ptr<RtpSession> RtpSession::Open(const PairBinder& bind, const Options& options) {
  // The constructor is private, so the object is created with new; when bind fails the session is
  // destroyed at once, and its Close finds nothing sent or received and sends no BYE.
  std::shared_ptr<RtpSession> session(new RtpSession(options));
  if (!bind(session->data, session->control, session->announcedData, session->announcedControl)) return nullptr;
  session->cname = options.cname.empty() ? "kelto@" + session->data.GetLocalAddress().GetIp().ToString() : options.cname;
  // The first report after half an interval, as for a new participant.
  session->ScheduleNextReport(Clock::now() - options.reportInterval / 2);
  return session;
}

RtpSession::~RtpSession() { Close(); }

void RtpSession::SetRemoteAddresses(const SocketAddress& newData, const SocketAddress& newControl) {
  std::lock_guard lock(mutex);
  // The remote moved its media (a channel opened again elsewhere): its source
  // there is a new one, taken with its first packet.
  if (newData != remoteData) sourceValidator.Reset();
  remoteData = newData;
  remoteControl = newControl;
  // A missing control port is taken from the data port plus one, and an unspecified control host
  // from the data host: data on host H port 5004 with an unspecified control address gives H port
  // 5005.
  if (remoteControl.GetPort() == 0 && remoteData.GetPort() != 0) {
    remoteControl = SocketAddress(remoteControl.GetIp().IsAny() ? remoteData.GetIp() : remoteControl.GetIp(),
                                  uint16_t(remoteData.GetPort() + 1));
  }
}

SocketAddress RtpSession::GetRemoteDataAddress() const {
  std::lock_guard lock(mutex);
  return remoteData;
}

SocketAddress RtpSession::GetRemoteControlAddress() const {
  std::lock_guard lock(mutex);
  return remoteControl;
}

uint32_t RtpSession::GetStreamStartTimestamp(unsigned clockRate, uint32_t packetSamples) const {
  std::lock_guard lock(mutex);
  if (stats.packetsSent == 0) return initialTimestamp;
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - firstSentAt).count();
  // Elapsed microseconds times the clock rate, in 64 bits: 2 s at 8000 Hz adds 16000. If the last
  // timestamp sent was initial + 17000 and packetSamples is 160, afterLast is initial + 17160 and
  // is returned.
  const uint32_t byClock = initialTimestamp + uint32_t(uint64_t(elapsed) * clockRate / 1000000);
  const uint32_t afterLast = lastSentTimestamp + packetSamples;
  // Serial-number comparison: the later of the two.
  return int32_t(byClock - afterLast) > 0 ? byClock : afterLast;
}

bool RtpSession::Send(uint8_t payloadType, uint32_t timestamp, bool marker, const uint8_t* payload, size_t size) {
  // A payload that would not fit the stack buffer with the header is refused before any state
  // changes.
  if (size + kRtpHeaderSize > kMaxRtpPacketSize) return false;
  uint8_t packet[kMaxRtpPacketSize];
  SocketAddress to;
  {
    // Sequence numbering and counters are updated together under the lock, so concurrent senders
    // never share a number; the copy and the send happen outside it. A failed send still uses up
    // its sequence number and counts as sent.
    std::lock_guard lock(mutex);
    if (closed.load() || remoteData.GetPort() == 0) return false;
    to = remoteData;
    WriteRtpHeader(packet, payloadType, marker, nextSequence++, timestamp, ssrc);
    if (stats.packetsSent++ == 0) firstSentAt = Clock::now();
    stats.octetsSent += size;
    lastSentTimestamp = timestamp;
  }
  std::copy(payload, payload + size, packet + kRtpHeaderSize);
  return data.SendTo(packet, kRtpHeaderSize + size, to);
}

bool RtpSession::AcceptsSource(const SocketAddress& from, bool isControl) const {
  // Media must come from the exact remote data address and port; reports may come from any port on
  // the data or control host.
  if (remoteData.GetPort() != 0) {
    if (!isControl) return from == remoteData;
    return from.GetIp() == remoteData.GetIp() || from.GetIp() == remoteControl.GetIp();
  }
  // Only the control address known (a receive-only channel): the host must match.
  return remoteControl.GetPort() != 0 && from.GetIp() == remoteControl.GetIp();
}

RtpSession::Read RtpSession::ReadData(RtpPacket& packet) {
  uint8_t buffer[kMaxRtpPacketSize];
  SocketAddress from;
  std::chrono::system_clock::time_point arrival;
  auto got = data.ReceiveFrom(buffer, sizeof buffer, from, 0, &arrival);
  if (!got) return got.status == IoStatus::Timeout ? Read::Nothing : Read::Closed;
  auto header = ParseRtp(buffer, got.bytes);
  std::lock_guard lock(mutex);
  // The checks run in order: malformed, wrong address, then another SSRC; each drop raises one
  // counter and never reaches CountSequence.
  if (!header) {
    stats.packetsMalformed++;
    return Read::Dropped;
  }
  if (!AcceptsSource(from, false)) {
    stats.packetsWrongSource++;
    return Read::Dropped;
  }
  // Packets of another SSRC from the remote's own address and port neither
  // restart the stream nor carry tones while the remote's source lives.
  if (!sourceValidator.Accept(header->ssrc, header->sequence, header->timestamp, arrival)) {
    stats.packetsOtherSsrc++;
    return Read::Dropped;
  }
  CountSequence(header->sequence, header->ssrc);
  stats.octetsReceived += header->payloadSize;
  packet.payloadType = header->payloadType;
  packet.marker = header->marker;
  packet.sequence = header->sequence;
  packet.timestamp = header->timestamp;
  packet.ssrc = header->ssrc;
  packet.payload.assign(buffer + header->payloadOffset, buffer + header->payloadOffset + header->payloadSize);
  packet.arrival = arrival;
  return Read::Packet;
}

RtpSession::ReceiveStatus RtpSession::TryReceive(RtpPacket& packet) {
  for (;;) {
    // Dropped datagrams are skipped so that a run of them cannot end the drain early; only an
    // empty or failed socket ends it.
    switch (ReadData(packet)) {
      case Read::Packet:
        return ReceiveStatus::Packet;
      case Read::Dropped:
        continue;
      case Read::Nothing:
        return ReceiveStatus::Timeout;
      case Read::Closed:
        return ReceiveStatus::Closed;
    }
  }
}

bool RtpSession::ReadReports() {
  uint8_t buffer[kMaxRtpPacketSize];
  for (;;) {
    SocketAddress from;
    auto report = control.ReceiveFrom(buffer, sizeof buffer, from, 0);
    // Timeout means the socket is drained, which counts as success; any other status ends reading.
    if (!report) return report.status == IoStatus::Timeout;
    HandleControl(buffer, report.bytes, from);
  }
}

RtpSession::ReceiveStatus RtpSession::Receive(RtpPacket& packet, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Whatever is there already: media first, then reports; then wait.
    auto status = TryReceive(packet);
    if (status != ReceiveStatus::Timeout) return status;
    if (!ReadReports()) return ReceiveStatus::Closed;
    // Rounded up, so a remainder under a millisecond still waits one millisecond instead of
    // returning early.
    int left = int(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return ReceiveStatus::Timeout;
    IoStatus waited;
    // A wait that times out loops back once more, drains anything that arrived at the last moment,
    // and then finds no time left.
    if (UdpSocket::WaitReadable({&data, &control}, left, waited) < 0 && waited != IoStatus::Timeout)
      return ReceiveStatus::Closed;
  }
}

void RtpSession::CountSequence(uint16_t sequence, uint32_t packetSsrc) {
  auto restart = [&] {
    baseSequence = sequence;
    maxSequence = sequence;
    sequenceCycles = 0;
    badSequence = 0x10000;
    stats.packetsReceived = 0;
    stats.octetsReceived = 0;
    expectedPrior = receivedPrior = 0;
  };
  if (!haveSource || packetSsrc != stats.remoteSsrc) {
    haveSource = true;
    stats.remoteSsrc = packetSsrc;
    haveTransit = false;
    jitter = 0;
    restart();
  } else {
    uint16_t delta = uint16_t(sequence - maxSequence);
    // Forward by less than 3000 counts as in order, allowing for gaps; a smaller sequence then
    // means a wrap. Example: maximum 65530 and sequence 3 give delta 9 and add 65536 to the
    // cycles.
    if (delta < 3000) {
      if (sequence < maxSequence) sequenceCycles += 0x10000;
      maxSequence = sequence;
    } else if (delta <= 0xFFFF - 100) {
      // A big jump: two packets in a row from the new place restart the count.
      if (sequence == badSequence) {
        restart();
      } else {
        // The first packet of a big jump is not counted; the number after it is remembered, and
        // only a packet carrying that number restarts the count.
        badSequence = (sequence + 1u) & 0xFFFF;
        return;
      }
    }
    // Otherwise a duplicate or a packet from a little while ago.
  }
  stats.packetsReceived++;
  uint64_t highest = uint64_t(sequenceCycles) + maxSequence;
  stats.highestSequence = uint32_t(highest);
  // Expected minus received: base 100, highest 109 and 8 received give 2 lost.
  stats.packetsLost = int64_t(highest - baseSequence + 1) - int64_t(stats.packetsReceived);
}

void RtpSession::NoteAudioArrival(const RtpPacket& packet) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(packet.arrival.time_since_epoch()).count();
  // Converts the arrival to timestamp units; nanoseconds since the epoch times the clock rate
  // overflows 64 bits, hence the 128-bit product.
  int64_t arrival = int64_t(__int128(nanos) * options.clockRate / 1000000000);
  std::lock_guard lock(mutex);
  // Only packets of the source counted by CountSequence feed the estimate.
  if (packet.ssrc != stats.remoteSsrc) return;
  // Differences of 32-bit timestamps, widened so that wrapping does no harm.
  int64_t transit = int64_t(uint32_t(arrival) - packet.timestamp);
  if (haveTransit) {
    // D is the signed 32-bit difference of consecutive transits, and J moves a sixteenth of the
    // way toward |D|; at 8000 Hz a J of 80 units is 10 ms.
    int64_t d = int32_t(uint32_t(transit - lastTransit));
    jitter += (std::fabs(double(d)) - jitter) / 16.0;
  }
  haveTransit = true;
  lastTransit = transit;
  stats.jitterMs = jitter * 1000.0 / options.clockRate;
}

void RtpSession::HandleControl(const uint8_t* buffer, size_t size, const SocketAddress& from) {
  // Parsing runs outside the lock; the address check comes first, so malformed datagrams from a
  // foreign address count as wrong source.
  auto report = ParseRtcp(buffer, size);
  std::lock_guard lock(mutex);
  if (!AcceptsSource(from, true)) {
    stats.packetsWrongSource++;
    return;
  }
  if (!report) {
    stats.packetsMalformed++;
    return;
  }
  stats.reportsReceived++;
  if (report->bye) stats.byeReceived = true;
  if (report->sender) {
    // The middle 32 bits of the NTP time are kept to be echoed as the last sender report in our
    // next block.
    lastSenderReport = report->sender->ntp.Middle();
    lastSenderReportArrival = Clock::now();
  }
  for (const auto& block : report->reports) {
    if (block.ssrc != ssrc) continue;
    stats.remoteReportedLost = block.cumulativeLost;
    stats.remoteReportedJitterMs = double(block.jitter) * 1000.0 / options.clockRate;
    if (block.lastSenderReport != 0) {
      // Round trip is now minus LSR minus DLSR in 1/65536 s units, and a result that comes out
      // negative is ignored. Example: 6554 units is about 100 ms.
      uint32_t rtt = NtpTime::Now().Middle() - block.lastSenderReport - block.delaySinceLastSenderReport;
      if (int32_t(rtt) >= 0) stats.roundTripMs = double(rtt) * 1000.0 / 65536.0;
    }
  }
}

RtcpCompound RtpSession::MakeReport(bool bye) {
  RtcpCompound compound;
  compound.ssrc = ssrc;
  compound.cname = cname;
  compound.bye = bye;
  // Sender info goes in only once media was sent, which makes the packet a sender report.
  if (stats.packetsSent > 0) {
    RtcpSenderInfo info;
    info.ntp = NtpTime::Now();
    info.rtpTimestamp = lastSentTimestamp;
    info.packetCount = uint32_t(stats.packetsSent);
    info.octetCount = uint32_t(stats.octetsSent);
    compound.sender = info;
  }
  if (haveSource) {
    RtcpReportBlock block;
    block.ssrc = stats.remoteSsrc;
    uint64_t expected = uint64_t(stats.highestSequence) - baseSequence + 1;
    // Fraction lost covers only the interval since the previous report, so MakeReport moves the
    // prior counters and each call changes the next result.
    int64_t expectedInterval = int64_t(expected - expectedPrior);
    int64_t receivedInterval = int64_t(stats.packetsReceived - receivedPrior);
    expectedPrior = expected;
    receivedPrior = stats.packetsReceived;
    int64_t lostInterval = expectedInterval - receivedInterval;
    // Lost times 256 over expected: 200 expected and 190 received give 12; a negative interval
    // loss from duplicates reports 0.
    block.fractionLost = expectedInterval <= 0 || lostInterval <= 0 ? 0 : uint8_t((lostInterval << 8) / expectedInterval);
    block.cumulativeLost = int32_t(stats.packetsLost);
    block.highestSequence = stats.highestSequence;
    block.jitter = uint32_t(jitter);
    if (lastSenderReport != 0) {
      block.lastSenderReport = lastSenderReport;
      // The delay since that report in 1/65536 s units: 1.5 s gives 98304.
      auto delay = Clock::now() - lastSenderReportArrival;
      block.delaySinceLastSenderReport =
          uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(delay).count() * 65536 / 1000000);
    }
    compound.reports.push_back(block);
  }
  return compound;
}

void RtpSession::SendControl(const RtcpCompound& compound) {
  if (remoteControl.GetPort() == 0) return;
  auto packet = BuildRtcp(compound);
  if (control.SendTo(packet.data(), packet.size(), remoteControl)) stats.reportsSent++;
}

void RtpSession::ScheduleNextReport(Clock::time_point now) {
  // Randomised between half and one and a half intervals (RFC 3550 6.3.1).
  double factor = 0.5 + double(RandomWord()) / 4294967296.0;
  auto next = now + std::chrono::duration_cast<Clock::duration>(options.reportInterval * factor);
  // Stored as a tick count in an atomic so SendReportIfDue can test the deadline without the lock.
  // Open schedules from half an interval in the past, so the first report comes 0 to 1 interval
  // after opening.
  nextReportTicks.store(next.time_since_epoch().count());
}

void RtpSession::SendReportIfDue(Clock::time_point now) {
  // The unlocked check keeps the usual not-yet-due call cheap; rescheduling happens before the
  // send, under the lock.
  if (now.time_since_epoch().count() < nextReportTicks.load() || closed.load()) return;
  std::lock_guard lock(mutex);
  if (now.time_since_epoch().count() < nextReportTicks.load() || closed.load()) return;  // another thread sent it
  ScheduleNextReport(now);
  SendControl(MakeReport(false));
}

void RtpSession::Close() {
  {
    std::lock_guard lock(mutex);
    // exchange lets only the first caller through; the BYE goes out while the sockets are still
    // open, and only when something was sent or received.
    if (closed.exchange(true)) return;
    if (stats.packetsSent > 0 || haveSource) SendControl(MakeReport(true));
  }
  data.Close();
  control.Close();
}

RtpStatistics RtpSession::GetStatistics() const {
  std::lock_guard lock(mutex);
  return stats;
}

}  // namespace h323
