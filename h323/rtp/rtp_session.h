// One RTP session (RFC 3550) on an even/odd UDP port pair: sending and
// receiving media packets, sequence and jitter statistics, and the RTCP
// reports that go with them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "h323/net/port_range.h"
#include "h323/rtp/rtp_packet.h"
#include "h323/rtp/source_validator.h"
#include "platform/socket.h"

namespace h323 {

struct RtpStatistics {
  uint32_t localSsrc = 0;
  uint32_t remoteSsrc = 0;  // 0 until a packet arrived
  // Sent.
  uint64_t packetsSent = 0;
  uint64_t octetsSent = 0;  // payload octets
  // Received, from the remote address only.
  uint64_t packetsReceived = 0;
  uint64_t octetsReceived = 0;
  int64_t packetsLost = 0;  // expected less received; duplicates can make it negative
  uint32_t highestSequence = 0;  // extended
  double jitterMs = 0;           // interarrival jitter of the audio packets
  // Dropped before they reached the stream.
  uint64_t packetsMalformed = 0;    // not RTP: bad version, too short, bad padding, RTCP on the data port
  uint64_t packetsWrongSource = 0;  // RTP or RTCP from an address other than the remote's
  uint64_t packetsOtherSsrc = 0;    // RTP from the remote's address of an SSRC not taken (SourceValidator)
  // RTCP.
  uint64_t reportsSent = 0;
  uint64_t reportsReceived = 0;
  bool byeReceived = false;
  double roundTripMs = -1;       // from the remote's report on our packets; -1 until known
  int32_t remoteReportedLost = 0;
  double remoteReportedJitterMs = -1;  // the remote's interarrival jitter of our packets; -1 until reported
};

class RtpSession {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    unsigned sessionId = 1;  // 1 for audio in H.323
    std::string cname;       // empty: "kelto@" and the local address
    unsigned clockRate = 8000;
    std::chrono::milliseconds reportInterval{5000};
  };

  // Opens the session on the next free RTP pair of the range at the local
  // address; null when no pair is free.
  static std::shared_ptr<RtpSession> Open(PortRange& ports, platform::IpAddress local, const Options& options);
  static std::shared_ptr<RtpSession> Open(PortRange& ports, platform::IpAddress local) {
    return Open(ports, local, Options{});
  }
  // Opens the session on a pair that bind opens, with the addresses the far
  // side is to send to (a pair bound through a STUN server announces its
  // mapped addresses); null when bind fails.
  using PairBinder = std::function<bool(platform::UdpSocket& data, platform::UdpSocket& control,
                                        platform::SocketAddress& announcedData, platform::SocketAddress& announcedControl)>;
  static std::shared_ptr<RtpSession> Open(const PairBinder& bind, const Options& options);

  RtpSession(const RtpSession&) = delete;
  RtpSession& operator=(const RtpSession&) = delete;
  // Closes the session (sending BYE) when Close was not called.
  ~RtpSession();

  unsigned GetSessionId() const { return options.sessionId; }
  uint32_t GetSsrc() const { return ssrc; }
  // A random first timestamp for this session's transmitted media.
  uint32_t GetInitialTimestamp() const { return initialTimestamp; }
  // The first timestamp of a transmit stream that starts now: the initial one
  // on a session that has sent nothing yet. A stream that follows another on
  // the session (a channel opened again after a pause) goes on from the
  // media clock, so that this source's timestamps never run back (RFC 3550):
  // the time since the first packet was sent, and at least one packet
  // interval past the last timestamp sent. A peer that kept its jitter
  // buffer would otherwise take the new audio for late and drop it.
  uint32_t GetStreamStartTimestamp(unsigned clockRate, uint32_t packetSamples) const;
  platform::SocketAddress GetLocalDataAddress() const { return data.GetLocalAddress(); }
  platform::SocketAddress GetLocalControlAddress() const { return control.GetLocalAddress(); }
  // What our channels announce: the local pair, or what a NAT maps it to.
  platform::SocketAddress GetAnnouncedDataAddress() const { return announcedData; }
  platform::SocketAddress GetAnnouncedControlAddress() const { return announcedControl; }

  // Where the remote endpoint receives media and reports. Packets are
  // accepted only from the remote data address (or, while only the control
  // address is known, from its host); until one is set nothing is accepted.
  // Of those, media packets are passed on from one source (SSRC) at a time,
  // as the SourceValidator decides.
  // A control address without a port is taken as the data port plus one.
  void SetRemoteAddresses(const platform::SocketAddress& remoteData, const platform::SocketAddress& remoteControl);
  platform::SocketAddress GetRemoteDataAddress() const;
  platform::SocketAddress GetRemoteControlAddress() const;

  // Sends one media packet with the next sequence number. False when the
  // session is closed, no remote data address is known or the send failed.
  bool Send(uint8_t payloadType, uint32_t timestamp, bool marker, const uint8_t* payload, size_t size);

  enum class ReceiveStatus { Packet, Timeout, Closed };
  // Waits up to timeoutMs for the next valid media packet from the remote;
  // handles RTCP arriving meanwhile and drops (and counts) everything else.
  ReceiveStatus Receive(RtpPacket& packet, int timeoutMs);
  // The next valid media packet that is there already (Timeout: none),
  // without looking at reports: for a receiver that drains the socket once
  // per frame and calls ReadReports now and then.
  ReceiveStatus TryReceive(RtpPacket& packet);
  // Handles the RTCP packets that are there already; false once closed.
  bool ReadReports();

  // The receiver calls this for each audio packet it takes (not for
  // telephone events, whose timestamps stand still), for the jitter estimate.
  void NoteAudioArrival(const RtpPacket& packet);

  // Sends the periodic RTCP report when it is due; the media threads call it.
  void SendReportIfDue(Clock::time_point now = Clock::now());

  // Sends BYE (when a remote is known), closes both sockets and wakes a
  // thread in Receive. Further calls do nothing.
  void Close();
  bool IsOpen() const { return !closed.load(); }

  RtpStatistics GetStatistics() const;

 private:
  explicit RtpSession(const Options& options);
  bool AcceptsSource(const platform::SocketAddress& from, bool control) const;  // with mutex held
  // Reads one datagram from the data socket: a packet, nothing (Timeout) or
  // Closed; dropped datagrams are counted and count as read.
  enum class Read { Packet, Dropped, Nothing, Closed };
  Read ReadData(RtpPacket& packet);
  void HandleControl(const uint8_t* buffer, size_t size, const platform::SocketAddress& from);
  void CountSequence(uint16_t sequence, uint32_t packetSsrc);  // with mutex held
  RtcpCompound MakeReport(bool bye);                           // with mutex held
  void SendControl(const RtcpCompound& compound);              // with mutex held
  void ScheduleNextReport(Clock::time_point now);

  const Options options;
  const uint32_t ssrc;
  const uint32_t initialTimestamp;
  platform::UdpSocket data;
  platform::UdpSocket control;
  platform::SocketAddress announcedData;     // set once when opened
  platform::SocketAddress announcedControl;
  std::string cname;

  std::atomic<bool> closed{false};
  std::atomic<int64_t> nextReportTicks{0};

  mutable std::mutex mutex;  // everything below
  platform::SocketAddress remoteData;
  platform::SocketAddress remoteControl;
  uint16_t nextSequence;
  RtpStatistics stats;
  uint32_t lastSentTimestamp = 0;
  Clock::time_point firstSentAt;  // with stats.packetsSent > 0
  // The source whose media packets are passed on (RFC 3550 8.2, A.1).
  SourceValidator sourceValidator;
  // Receive sequence state (RFC 3550 A.1).
  bool haveSource = false;
  uint16_t maxSequence = 0;
  uint32_t sequenceCycles = 0;
  uint32_t baseSequence = 0;
  uint32_t badSequence = 0x10000;
  uint64_t expectedPrior = 0;
  uint64_t receivedPrior = 0;
  // Jitter (RFC 3550 A.8), in timestamp units.
  bool haveTransit = false;
  int64_t lastTransit = 0;
  double jitter = 0;
  // The remote's last sender report.
  uint32_t lastSenderReport = 0;
  Clock::time_point lastSenderReportArrival;
};

}  // namespace h323
