/*
 * Parses pcap and pcapng files into flat lists of UDP datagrams and TCP segments. Each record is
 * peeled from the outside in: Frame strips the link header, Ip strips the IP header and Transport
 * strips the UDP or TCP header, and all three append to one Capture in record order. ReassembleTcp
 * turns the segments into one byte stream per direction. SplitTpkt and ParseQ931 then take those
 * streams apart, while BuildQ931 and Tpkt produce the same framing. WritePcap goes the other way,
 * turning Flow records into a raw-IPv4 pcap with invented TCP handshakes and sequence numbers, so
 * that ReadCapture or tshark can read the file back.
 */
#include "tests/support/capture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "h323/net/byte_order.h"

namespace kelto::test {

namespace {

using h323::Get16;
using h323::Get32;

// Reads fields at absolute offsets of the whole buffer as little-endian, byte-swapping when swap
// is set. A read past the end throws rather than returning garbage.
struct Reader {
  const Bytes& b;
  bool swap;  // file byte order differs from little endian
  uint32_t u32(size_t off) const {
    if (off + 4 > b.size()) throw std::runtime_error("truncated capture");
    uint32_t v = uint32_t(b[off]) | (uint32_t(b[off + 1]) << 8) | (uint32_t(b[off + 2]) << 16) |
                 (uint32_t(b[off + 3]) << 24);
    return swap ? __builtin_bswap32(v) : v;
  }
  uint16_t u16(size_t off) const {
    if (off + 2 > b.size()) throw std::runtime_error("truncated capture");
    uint16_t v = uint16_t(b[off] | (b[off + 1] << 8));
    return swap ? __builtin_bswap16(v) : v;
  }
};

std::string Ipv4Text(const uint8_t* p) {
  return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
}

// Prints all eight groups with no zero compression, so ::1 becomes "0:0:0:0:0:0:0:1".
std::string Ipv6Text(const uint8_t* p) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%x:%x:%x:%x:%x:%x:%x:%x", Get16(p), Get16(p + 2), Get16(p + 4), Get16(p + 6),
                Get16(p + 8), Get16(p + 10), Get16(p + 12), Get16(p + 14));
  return buf;
}

void Transport(Capture& cap, size_t frame, uint8_t proto, const std::string& src, const std::string& dst,
               const uint8_t* p, size_t n) {
  if (proto == 17 && n >= 8) {
    // The UDP length covers the header plus the data and is capped at the captured size. For
    // example, length 20 with 30 bytes captured keeps 12 payload bytes. A length under 8 leaves no
    // room for a header.
    size_t len = std::min<size_t>(Get16(p + 4), n);
    if (len < 8) return;
    UdpDatagram d;
    d.frame = frame;
    d.src = {src, Get16(p)};
    d.dst = {dst, Get16(p + 2)};
    d.payload.assign(p + 8, p + len);
    cap.udp.push_back(std::move(d));
  } else if (proto == 6 && n >= 20) {
    // The data offset is the top nibble of byte 12, counted in 32-bit words: 0x50 gives 20 bytes
    // and 0x80 gives 32. An offset below 20 or past the captured bytes drops the segment.
    size_t off = size_t(p[12] >> 4) * 4;
    if (off < 20 || off > n) return;
    TcpSegment s;
    s.frame = frame;
    s.src = {src, Get16(p)};
    s.dst = {dst, Get16(p + 2)};
    s.seq = Get32(p + 4);
    // Only these three flags are kept, and ReassembleTcp reads only syn.
    s.fin = p[13] & 0x01;
    s.syn = p[13] & 0x02;
    s.rst = p[13] & 0x04;
    s.payload.assign(p + off, p + n);
    cap.tcp.push_back(std::move(s));
  }
}

// The end of an IPv4 packet is its total length capped at the captured size, which trims
// link-layer padding from short frames.
void Ip(Capture& cap, size_t frame, const uint8_t* p, size_t n) {
  if (n < 1) return;
  if ((p[0] >> 4) == 4 && n >= 20) {
    size_t ihl = size_t(p[0] & 15) * 4;
    size_t total = std::min<size_t>(Get16(p + 2), n);
    if (ihl < 20 || total < ihl) return;
    // The mask keeps the more-fragments bit and the 13-bit offset but not don't-fragment (0x4000).
    // An unfragmented packet with DF set therefore passes, while every fragment, the first one
    // included, is skipped.
    if ((Get16(p + 6) & 0x3FFF) != 0) return;  // fragments are not reassembled
    Transport(cap, frame, p[9], Ipv4Text(p + 12), Ipv4Text(p + 16), p + ihl, total - ihl);
  } else if ((p[0] >> 4) == 6 && n >= 40) {
    // The IPv6 payload length excludes the 40-byte fixed header, so 40 is added before capping.
    // p[6] is passed on as the protocol without walking any extension headers.
    size_t total = std::min<size_t>(size_t(Get16(p + 4)) + 40, n);
    Transport(cap, frame, p[6], Ipv6Text(p + 8), Ipv6Text(p + 24), p + 40, total - 40);
  }
}

// An unknown link type adds nothing, but its record has already used a frame number in the caller.
void Frame(Capture& cap, size_t frame, uint32_t link, const uint8_t* p, size_t n) {
  switch (link) {
    case 1: {  // Ethernet
      if (n < 14) return;
      size_t off = 12;
      uint16_t type = Get16(p + off);
      // Skips stacked 0x8100 and 0x88A8 tags of four bytes each. One tag moves the type field from
      // offset 12 to 16, so IP then starts at 18.
      while ((type == 0x8100 || type == 0x88A8) && off + 6 <= n) {
        off += 4;
        type = Get16(p + off);
      }
      if (type == 0x0800 || type == 0x86DD) Ip(cap, frame, p + off + 2, n - off - 2);
      return;
    }
    case 113:  // Linux cooked
      if (n >= 16) Ip(cap, frame, p + 16, n - 16);
      return;
    case 276:  // Linux cooked v2
      if (n >= 20) Ip(cap, frame, p + 20, n - 20);
      return;
    case 0:  // BSD loopback
    case 108:
      // The 4-byte header is never read, because Ip takes the IP version from the packet itself.
      if (n >= 4) Ip(cap, frame, p + 4, n - 4);
      return;
    // For these link types the frame is passed through with no header stripped; 101 is the type
    // that WritePcap writes.
    case 12:
    case 101:
    case 228:
    case 229:
      Ip(cap, frame, p, n);
      return;
    default:
      return;
  }
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

// The first four bytes select the format: the pcapng section-header type, or a pcap magic in
// either byte order. Anything else throws. Frame numbers count every packet record from 1, whether
// or not the record yields a datagram or segment.
Capture ReadCapture(const std::string& path) {
  Bytes b = ReadFile(path);
  Capture cap;
  if (b.size() < 24) throw std::runtime_error("not a capture file: " + path);
  uint32_t magic = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  size_t frame = 0;
  if (magic == 0x0A0D0D0A) {  // pcapng
    std::vector<uint32_t> links;
    // The block type is read before swap is known. This works because the section-header type
    // reads the same in both byte orders.
    Reader r{b, false};
    size_t off = 0;
    while (off + 12 <= b.size()) {
      uint32_t type = r.u32(off);
      if (type == 0x0A0D0D0A) {
        // The byte-order magic is read as raw little-endian, so seeing it reversed means a
        // big-endian section. The interface list is cleared because interface numbers restart in
        // each section.
        uint32_t bom = uint32_t(b[off + 8]) | (uint32_t(b[off + 9]) << 8) | (uint32_t(b[off + 10]) << 16) |
                       (uint32_t(b[off + 11]) << 24);
        r.swap = bom == 0x4D3C2B1A;
        links.clear();
      }
      uint32_t len = r.u32(off + 4);
      // The block length includes the 12 bytes of type, length and trailing length. A length under
      // 12 would stall the walk, and one past the end would overrun the buffer.
      if (len < 12 || off + len > b.size()) throw std::runtime_error("corrupt pcapng block in " + path);
      const uint8_t* body = b.data() + off + 8;
      // An interface description block. Its position in links is the interface number that later
      // packet blocks refer to.
      if (type == 1) {
        links.push_back(r.u16(off + 8));
      } else if (type == 6) {
        uint32_t ifc = r.u32(off + 8);
        uint32_t caplen = r.u32(off + 20);
        if (caplen + 20 > len - 12) throw std::runtime_error("corrupt packet block in " + path);
        // An interface with no description falls back to Ethernet (link type 1).
        Frame(cap, ++frame, ifc < links.size() ? links[ifc] : 1, body + 20, caplen);
      } else if (type == 3) {
        uint32_t orig = r.u32(off + 8);
        size_t caplen = std::min<size_t>(orig, len - 16);
        Frame(cap, ++frame, links.empty() ? 1 : links[0], body + 4, caplen);
      } else if (type == 2) {
        uint16_t ifc = r.u16(off + 8);
        uint32_t caplen = r.u32(off + 20);
        if (caplen + 20 > len - 12) throw std::runtime_error("corrupt packet block in " + path);
        Frame(cap, ++frame, ifc < links.size() ? links[ifc] : 1, body + 20, caplen);
      }
      // Blocks of other types are skipped whole by their own length.
      off += len;
    }
    return cap;
  }
  bool swap;
  // The microsecond and nanosecond magics are treated alike, because timestamps are never read.
  if (magic == 0xA1B2C3D4 || magic == 0xA1B23C4D) {
    swap = false;
  } else if (magic == 0xD4C3B2A1 || magic == 0x4D3CB2A1) {
    swap = true;
  } else {
    throw std::runtime_error("not a pcap or pcapng file: " + path);
  }
  Reader r{b, swap};
  uint32_t link = r.u32(20) & 0xFFFF;
  size_t off = 24;
  // Each record is a 16-byte header followed by caplen bytes. A trailing partial header is
  // ignored, while data running past the end throws.
  while (off + 16 <= b.size()) {
    uint32_t caplen = r.u32(off + 8);
    if (off + 16 + caplen > b.size()) throw std::runtime_error("truncated pcap record in " + path);
    Frame(cap, ++frame, link, b.data() + off + 16, caplen);
    off += 16 + caplen;
  }
  return cap;
}

// Keys streams by the (src, dst) pair, so each direction of a connection is separate. A SYN
// flushes any earlier stream for that pair and starts fresh, so a reused port pair gives separate
// streams. Streams without data are dropped, and the result is ordered by each stream's first
// frame.
std::vector<TcpStream> ReassembleTcp(const Capture& cap) {
  struct State {
    TcpStream stream;
    uint32_t next = 0;
    bool started = false;
    std::map<uint32_t, Bytes> pending;  // out-of-order segments by sequence number
  };
  std::vector<TcpStream> done;
  std::map<std::pair<Endpoint, Endpoint>, State> open;
  auto flush = [&](State& s) {
    if (!s.stream.data.empty()) done.push_back(std::move(s.stream));
  };
  for (const TcpSegment& seg : cap.tcp) {
    auto key = std::make_pair(seg.src, seg.dst);
    auto it = open.find(key);
    if (seg.syn) {
      if (it != open.end()) {
        flush(it->second);
        open.erase(it);
      }
      State s;
      s.stream.src = seg.src;
      s.stream.dst = seg.dst;
      s.stream.first_frame = seg.frame;
      // The SYN uses one sequence number. For example, WritePcap's SYN at 999 makes 1000 the first
      // data byte.
      s.next = seg.seq + 1;
      s.started = true;
      it = open.emplace(key, std::move(s)).first;
    } else if (it == open.end()) {
      State s;
      s.stream.src = seg.src;
      s.stream.dst = seg.dst;
      s.stream.first_frame = seg.frame;
      it = open.emplace(key, std::move(s)).first;
    }
    State& s = it->second;
    // FIN and RST do not close a stream; only a later SYN or the end of the capture flushes it.
    if (seg.payload.empty()) continue;
    if (!s.started) {
      s.next = seg.seq;
      s.started = true;
    }
    // A retransmission at the same sequence number replaces the stored copy instead of adding a
    // second one.
    s.pending[seg.seq] = seg.payload;
    // Apply every pending segment that reaches the next expected byte.
    for (auto p = s.pending.begin(); p != s.pending.end();) {
      // The difference is taken modulo 2^32 and read as signed, so it survives wraparound. For
      // example, next 0xFFFFFFF0 with a segment at 0x10 gives ahead 32.
      int32_t ahead = int32_t(p->first - s.next);
      // A gap makes this and every later segment wait. Segments still pending at the end are
      // dropped.
      if (ahead > 0) break;
      // Bytes already delivered are skipped. For example, next 1010 and a 30-byte segment at 1000
      // append 20 bytes and set next to 1030. A segment that is entirely old is erased without
      // adding anything.
      size_t skip = size_t(-ahead);
      if (skip < p->second.size()) {
        s.stream.data.insert(s.stream.data.end(), p->second.begin() + std::ptrdiff_t(skip), p->second.end());
        s.next += uint32_t(p->second.size() - skip);
      }
      p = s.pending.erase(p);
    }
  }
  for (auto& [k, s] : open) flush(s);
  std::sort(done.begin(), done.end(), [](const TcpStream& a, const TcpStream& b) { return a.first_frame < b.first_frame; });
  return done;
}

// The length field includes the 4-byte header, so 03 00 00 0A carries 6 bytes. A bad header
// returns false but leaves the packets already appended in out.
bool SplitTpkt(const Bytes& stream, std::vector<Bytes>& out) {
  size_t off = 0;
  while (off + 4 <= stream.size()) {
    if (stream[off] != 3 || stream[off + 1] != 0) return false;
    size_t len = Get16(&stream[off + 2]);
    if (len < 4) return false;
    if (off + len > stream.size()) break;
    out.emplace_back(stream.begin() + std::ptrdiff_t(off + 4), stream.begin() + std::ptrdiff_t(off + len));
    off += len;
  }
  return true;
}

// Checks only the discriminator, so ParseQ931 may still reject the message.
bool IsQ931(const Bytes& p) { return !p.empty() && p[0] == 0x08; }

std::optional<Q931Message> ParseQ931(const Bytes& p) {
  if (p.size() < 3 || p[0] != 0x08) return std::nullopt;
  size_t crlen = p[1] & 0x0F;
  // The message type needs one more byte, so a 2-byte call reference requires at least 5 bytes.
  if (crlen > 2 || 2 + crlen >= p.size()) return std::nullopt;
  Q931Message m;
  if (crlen >= 1) {
    // For example, the bytes 0x80 0x05 set from_destination and give call reference 5.
    m.from_destination = p[2] & 0x80;
    m.call_reference = p[2] & 0x7F;
    if (crlen == 2) m.call_reference = uint16_t((m.call_reference << 8) | p[3]);
  }
  size_t off = 2 + crlen;
  m.type = p[off++];
  while (off < p.size()) {
    uint8_t id = p[off++];
    // An element with the top bit set is a single byte with no length.
    if (id & 0x80) continue;  // single-octet element
    size_t len;
    // 0x7E is read with a 2-byte big-endian length, and every other element with a 1-byte length.
    if (id == 0x7E) {
      if (off + 2 > p.size()) return std::nullopt;
      len = Get16(&p[off]);
      off += 2;
    } else {
      if (off + 1 > p.size()) return std::nullopt;
      len = p[off++];
    }
    if (off + len > p.size()) return std::nullopt;
    // The 0x05 byte is dropped, and a later user-user element overwrites an earlier one.
    if (id == 0x7E && len >= 1 && p[off] == 0x05) m.user_user = Bytes(p.begin() + std::ptrdiff_t(off + 1), p.begin() + std::ptrdiff_t(off + len));
    off += len;
  }
  return m;
}

// Always writes a 2-byte call reference, and bit 15 of the reference is masked off. For example,
// 0x1234 from the destination gives 08 02 92 34.
Bytes BuildQ931(uint8_t type, uint16_t call_reference, bool from_destination, const Bytes& h323_uu) {
  Bytes m{0x08, 0x02, uint8_t(((call_reference >> 8) & 0x7F) | (from_destination ? 0x80 : 0)),
          uint8_t(call_reference & 0xFF), type};
  if (!h323_uu.empty()) {
    // The length also counts the 0x05 discriminator, hence the + 1.
    size_t len = h323_uu.size() + 1;
    m.push_back(0x7E);
    m.push_back(uint8_t(len >> 8));
    m.push_back(uint8_t(len));
    m.push_back(0x05);
    m.insert(m.end(), h323_uu.begin(), h323_uu.end());
  }
  return m;
}

// The length includes the 4-byte header, so a 6-byte payload gives 03 00 00 0A, which SplitTpkt
// reverses.
Bytes Tpkt(const Bytes& payload) {
  size_t len = payload.size() + 4;
  Bytes out{3, 0, uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string CapturesDir() { return std::string(KELTO_SOURCE_DIR) + "/tests/data/captures"; }

// Collects both .pcap and .pcapng files, sorted so that the test order is stable.
// directory_iterator throws if the folder is missing.
std::vector<std::string> CaptureFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(CapturesDir())) {
    if (e.path().extension() == ".pcapng" || e.path().extension() == ".pcap") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

using h323::Put16;
using h323::Put32;

void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Forward means sent from 127.0.0.1. The transport bytes are appended unchanged.
Bytes Ipv4Packet(bool forward, uint8_t proto, const Bytes& transport, uint16_t id) {
  Bytes ip;
  ip.push_back(0x45);
  ip.push_back(0);
  Put16(ip, uint16_t(20 + transport.size()));
  Put16(ip, id);
  Put16(ip, 0x4000);  // don't fragment
  ip.push_back(64);
  ip.push_back(proto);
  Put16(ip, 0);
  uint8_t a[4] = {127, 0, 0, 1}, b[4] = {127, 0, 0, 2};
  const uint8_t* src = forward ? a : b;
  const uint8_t* dst = forward ? b : a;
  ip.insert(ip.end(), src, src + 4);
  ip.insert(ip.end(), dst, dst + 4);
  uint32_t sum = 0;
  // The header checksum is the ones' complement of the 16-bit word sum, taken while the checksum
  // field is still 0, with carries folded back in.
  for (size_t i = 0; i < 20; i += 2) sum += Get16(&ip[i]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t cks = uint16_t(~sum);
  ip[10] = uint8_t(cks >> 8);
  ip[11] = uint8_t(cks);
  ip.insert(ip.end(), transport.begin(), transport.end());
  return ip;
}

}  // namespace

// Each record has a fixed seconds value and microseconds stepping by 1000. UDP flows become one
// datagram each. TCP flows attach to a connection by port pair in either order, and payload goes
// out in 1400-byte segments with the running sequence number and the peer's sequence number as the
// ack.
void WritePcap(const std::string& path, const std::vector<Flow>& flows) {
  Bytes out;
  PutLe32(out, 0xA1B2C3D4);
  out.push_back(2);
  out.push_back(0);
  out.push_back(4);
  out.push_back(0);
  PutLe32(out, 0);
  PutLe32(out, 0);
  PutLe32(out, 65535);
  PutLe32(out, 101);  // raw IP
  uint32_t usec = 0;
  uint16_t ipid = 1;
  auto record = [&](const Bytes& pkt) {
    PutLe32(out, 1700000000);
    PutLe32(out, usec += 1000);
    PutLe32(out, uint32_t(pkt.size()));
    PutLe32(out, uint32_t(pkt.size()));
    out.insert(out.end(), pkt.begin(), pkt.end());
  };
  struct Conn {
    uint16_t a_port, b_port;  // a: the side that sent first (127.0.0.1)
    // Each SYN carries its side's number minus 1, so the data on the two sides starts at 1000 and
    // 5000.
    uint32_t seq_a = 1000, seq_b = 5000;
  };
  std::vector<Conn> conns;
  std::map<std::pair<uint16_t, uint16_t>, bool> udp_dir;  // ports -> sent from 127.0.0.1
  auto tcp = [&](bool forward, const Conn& c, uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t* data, size_t n) {
    Bytes t;
    Put16(t, forward ? c.a_port : c.b_port);
    Put16(t, forward ? c.b_port : c.a_port);
    Put32(t, seq);
    Put32(t, ack);
    t.push_back(0x50);
    t.push_back(flags);
    Put16(t, 65535);
    Put16(t, 0);
    Put16(t, 0);
    t.insert(t.end(), data, data + n);
    record(Ipv4Packet(forward, 6, t, ipid++));
  };
  for (const Flow& f : flows) {
    if (f.proto == Flow::kUdp) {
      auto key = std::minmax(f.src_port, f.dst_port);
      auto it = udp_dir.find(key);
      // The first datagram on a port pair decides which port sits on 127.0.0.1. For example, after
      // 5000→6000, a later 6000→5000 gives true == false, so it is sent backward from 127.0.0.2.
      bool forward = it == udp_dir.end() ? true : (it->second == (f.src_port == key.first));
      if (it == udp_dir.end()) udp_dir[key] = f.src_port == key.first;
      Bytes u;
      Put16(u, f.src_port);
      Put16(u, f.dst_port);
      Put16(u, uint16_t(8 + f.payload.size()));
      Put16(u, 0);
      u.insert(u.end(), f.payload.begin(), f.payload.end());
      record(Ipv4Packet(forward, 17, u, ipid++));
      continue;
    }
    Conn* c = nullptr;
    bool forward = true;
    // At most one connection matches, because a pair is only added when neither orientation is
    // found.
    for (Conn& k : conns) {
      if (k.a_port == f.src_port && k.b_port == f.dst_port) {
        c = &k;
        forward = true;
      } else if (k.b_port == f.src_port && k.a_port == f.dst_port) {
        c = &k;
        forward = false;
      }
    }
    if (!c) {
      conns.push_back(Conn{f.src_port, f.dst_port});
      c = &conns.back();
      // A new connection gets SYN (0x02), SYN-ACK (0x12) and then ACK (0x10).
      tcp(true, *c, 0x02, c->seq_a - 1, 0, nullptr, 0);
      tcp(false, *c, 0x12, c->seq_b - 1, c->seq_a, nullptr, 0);
      tcp(true, *c, 0x10, c->seq_a, c->seq_b, nullptr, 0);
    }
    // This is a reference, so the sequence number keeps advancing across flows on the same
    // connection.
    uint32_t& seq = forward ? c->seq_a : c->seq_b;
    uint32_t ack = forward ? c->seq_b : c->seq_a;
    // Data segments are flagged PSH+ACK (0x18). An empty payload still opens the connection but
    // sends no data segment.
    for (size_t off = 0; off < f.payload.size(); off += 1400) {
      size_t n = std::min<size_t>(1400, f.payload.size() - off);
      tcp(forward, *c, 0x18, seq, ack, f.payload.data() + off, n);
      seq += uint32_t(n);
    }
  }
  std::ofstream fo(path, std::ios::binary);
  fo.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  if (!fo) throw std::runtime_error("cannot write " + path);
}

// Found on the path, not run: a run loads every dissector, seconds on a busy
// machine.
bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// -n turns off name resolution and stderr is discarded. The exit status is not checked, so a
// failure shows up only as short output.
std::string RunTshark(const std::string& file, const std::string& extra_args) {
  std::string cmd = "tshark -n -r '" + file + "' " + extra_args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run tshark");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The process id plus a per-process counter keeps paths distinct across and within processes. No
// file is created here.
TempFile::TempFile(const std::string& suffix) {
  static int counter = 0;
  path_ = std::string(KELTO_BINARY_DIR) + "/tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + suffix;
}

TempFile::~TempFile() { std::remove(path_.c_str()); }

}  // namespace kelto::test
