// Test support: reading packet captures (pcap and pcapng), reassembling TCP
// streams, splitting TPKT and Q.931, listing UDP payloads; writing pcap files of
// synthesised TCP/UDP traffic and running tshark on them for independent checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelto::test {

using Bytes = std::vector<uint8_t>;

struct Endpoint {
  std::string ip;  // dotted IPv4 or textual IPv6
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
  bool operator<(const Endpoint& o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
};

struct UdpDatagram {
  size_t frame = 0;  // 1-based frame number in the capture
  Endpoint src, dst;
  Bytes payload;
};

struct TcpSegment {
  size_t frame = 0;
  Endpoint src, dst;
  uint32_t seq = 0;
  bool syn = false, fin = false, rst = false;
  Bytes payload;
};

struct Capture {
  std::vector<UdpDatagram> udp;
  std::vector<TcpSegment> tcp;
};

// Reads a pcapng or pcap file (Ethernet, Linux cooked, BSD loopback or raw IP
// frames). Throws std::runtime_error on a file it cannot read.
Capture ReadCapture(const std::string& path);

// One direction of one TCP connection, payload in sequence order (duplicate
// and retransmitted bytes dropped).
struct TcpStream {
  Endpoint src, dst;
  Bytes data;
  size_t first_frame = 0;
};
std::vector<TcpStream> ReassembleTcp(const Capture& cap);

// Splits a byte stream into TPKT payloads (version 3, reserved, 16-bit length).
// Bytes after the last whole packet are ignored; returns false when the stream
// holds something that is not TPKT.
bool SplitTpkt(const Bytes& stream, std::vector<Bytes>& out);

// A Q.931 message (protocol discriminator 0x08).
struct Q931Message {
  uint8_t type = 0;
  uint16_t call_reference = 0;
  bool from_destination = false;
  // The user-user information element's contents after its protocol
  // discriminator (0x05): the PER-encoded H323-UserInformation.
  std::optional<Bytes> user_user;
};
bool IsQ931(const Bytes& tpkt_payload);
std::optional<Q931Message> ParseQ931(const Bytes& tpkt_payload);

// Builds a Q.931 message with the given type, call reference and, when given,
// a user-user element carrying h323_uu (discriminator 0x05).
Bytes BuildQ931(uint8_t type, uint16_t call_reference, bool from_destination, const Bytes& h323_uu);
Bytes Tpkt(const Bytes& payload);

// Captures folder: tests/data/captures in the source tree.
std::string CapturesDir();
std::vector<std::string> CaptureFiles();  // every *.pcapng there, sorted

// ---------------------------------------------------------------------------
// Writing captures and running tshark

struct Flow {
  enum Proto { kTcp, kUdp } proto = kTcp;
  uint16_t src_port = 0, dst_port = 0;
  Bytes payload;
};

// Writes a classic pcap (link type raw IPv4) of the flows between 127.0.0.1
// and 127.0.0.2; every TCP connection (by ports) gets a handshake and correct
// sequence numbers.
void WritePcap(const std::string& path, const std::vector<Flow>& flows);

// Runs tshark with the given arguments on a file; returns its standard output.
// extra_args is appended (for example "-V" or "-T fields -e h225.setup_element").
std::string RunTshark(const std::string& file, const std::string& extra_args);
bool HaveTshark();

// A temporary file path in the build tree, removed by the destructor.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelto::test
