// Writes the fuzz targets' seed inputs: messages, streams and datagrams of
// every capture of independent peers, the sample messages, the installation's
// files, and small hand-made inputs for the structured targets. One folder
// per target below the folder given.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "h323/rtp/rtp_packet.h"
#include "tests/asn/capture_messages.h"
#include "tests/asn/sample_messages.h"

namespace {

using kelto::test::Bytes;
namespace fs = std::filesystem;

// Writes each seed as root/target/seed-N, where N counts up from 0 separately for each target.
class Seeds {
 public:
  explicit Seeds(fs::path root) : root(std::move(root)) {}

  // create_directories does nothing if the folder exists, so calling it on every Add is harmless.
  // The post-increment makes the first seed of a target seed-0.
  void Add(const std::string& target, const Bytes& bytes) {
    fs::create_directories(root / target);
    std::ofstream f(root / target / ("seed-" + std::to_string(counts[target]++)), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  void Add(const std::string& target, const std::string& text) { Add(target, Bytes(text.begin(), text.end())); }
  // Reads at most limit octets and shrinks the buffer to what was read. A file that cannot be
  // opened reads 0 octets, so it still adds an empty seed.
  void AddFile(const std::string& target, const fs::path& file, size_t limit) {
    std::ifstream f(file, std::ios::binary);
    Bytes bytes(limit);
    f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(limit));
    bytes.resize(size_t(f.gcount()));
    Add(target, bytes);
  }
  // The sum of the per-target counters, which is the number of files written.
  size_t Total() const {
    size_t n = 0;
    for (const auto& [target, count] : counts) n += count;
    return n;
  }

 private:
  fs::path root;
  std::map<std::string, size_t> counts;
};

// Prepends the selector octet that the h245 target reads first: an even octet selects
// MultimediaSystemControlMessage and an odd one selects OpenLogicalChannel.
Bytes With(uint8_t first, const Bytes& rest) {
  Bytes out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Appends the low octets of value, most significant first, to match the Reader's big-endian
// fields. For example, Put(out, 0x01020304, 2) appends 03 04.
void Put(Bytes& out, uint32_t value, int octets) {
  for (int i = octets - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

// Adds the PER messages taken from each capture, grouped by kind, then the sample messages encoded
// by our own encoder. Sample call-signalling messages go to h225 wrapped in a built Q.931 message.
void AddPerMessages(Seeds& seeds) {
  using kelto::test::PerMessage;
  for (const std::string& file : kelto::test::CaptureFiles()) {
    for (const PerMessage& m : kelto::test::ExtractMessages(file)) {
      switch (m.kind) {
        case PerMessage::kH225: break;  // whole Q.931 messages below
        case PerMessage::kH245: seeds.Add("h245", With(0, m.bytes)); break;
        case PerMessage::kFastStart: seeds.Add("h245", With(1, m.bytes)); break;
        case PerMessage::kH450: seeds.Add("h450", m.bytes); break;
        case PerMessage::kRas: seeds.Add("ras", m.bytes); break;
      }
    }
  }
  for (const auto& [name, v] : kelto::test::SampleRas()) seeds.Add("ras", asn::Encode(v));
  for (const auto& [name, v] : kelto::test::SampleH245()) seeds.Add("h245", With(0, asn::Encode(v)));
  for (const auto& [name, v] : kelto::test::SampleH450()) seeds.Add("h450", asn::Encode(v));
  for (const auto& [name, v] : kelto::test::SampleCallSignalling())
    seeds.Add("h225", kelto::test::BuildQ931(0x05, 1, false, asn::Encode(v)));
}

// Signalling and H.245 connections: the streams as TPKT reads them (their
// first few kilobytes), and each Q.931 message.
void AddStreams(Seeds& seeds, const kelto::test::Capture& capture) {
  // Streams that do not split into TPKT PDUs, or that split into none, add nothing.
  for (const kelto::test::TcpStream& s : kelto::test::ReassembleTcp(capture)) {
    std::vector<Bytes> pdus;
    if (!kelto::test::SplitTpkt(s.data, pdus) || pdus.empty()) continue;
    // Only the first 4096 octets of a stream become the tpkt seed, to keep the seed small.
    seeds.Add("tpkt", Bytes(s.data.begin(), s.data.begin() + long(std::min<size_t>(s.data.size(), 4096))));
    for (const Bytes& pdu : pdus) {
      // Only Q.931 PDUs are kept; each one seeds both the q931 and the h225 target.
      if (!kelto::test::IsQ931(pdu)) continue;
      seeds.Add("q931", pdu);
      seeds.Add("h225", pdu);
    }
  }
}

// The codec selector of the jitter buffer target for a payload type and size.
int CodecOf(const h323::RtpHeaderView& rtp) {
  // Any payload type not listed falls to the size test: a payload of 130 octets gives 3, while 160
  // octets gives -1 and the packet is left out.
  switch (rtp.payloadType) {
    case 0: return 0;
    case 8: return 1;
    case 3: return 2;
    case 4: return 4;
    default: return rtp.payloadSize % 65 == 0 ? 3 : -1;
  }
}

// Media datagrams: some of each flow as RTP/RTCP, each audio flow's start as a
// jitter buffer input, each flow of telephone events as event records.
void AddMedia(Seeds& seeds, const kelto::test::Capture& capture) {
  // Per direction: datagrams counts non-RTCP datagrams seen; audio and events are the inputs being
  // built; codec is -1 until the first audio packet fixes it.
  struct Flow {
    size_t datagrams = 0;
    Bytes audio, events;
    int codec = -1;
    size_t audioPackets = 0;
  };
  // The key is the ordered pair of source and destination, so each direction of a call is a
  // separate flow.
  std::map<std::pair<kelto::test::Endpoint, kelto::test::Endpoint>, Flow> flows;
  for (const kelto::test::UdpDatagram& d : capture.udp) {
    // Datagrams to or from ports 1718 and 1719, the H.225.0 RAS ports, are not media, and RAS
    // already has its own seeds.
    if (d.src.port == 1718 || d.src.port == 1719 || d.dst.port == 1718 || d.dst.port == 1719) continue;
    Flow& flow = flows[{d.src, d.dst}];
    // RTCP packets carry a packet type of 200 to 204 in their second octet.
    const bool rtcp = d.payload.size() >= 2 && d.payload[1] >= 200 && d.payload[1] <= 204;
    // Every RTCP datagram is added. Short-circuiting means only non-RTCP datagrams advance the
    // counter, so each flow also adds its first six other datagrams.
    if (rtcp || flow.datagrams++ < 6) seeds.Add("rtp", d.payload);
    auto rtp = h323::ParseRtp(d.payload.data(), d.payload.size());
    if (!rtp) continue;
    const uint8_t* payload = d.payload.data() + rtp->payloadOffset;
    // A 4-octet payload with a dynamic payload type is taken as a telephone event. Its record is 9
    // octets: the low bit of the SSRC, the 4-octet timestamp and the payload.
    if (rtp->payloadType >= 96 && rtp->payloadSize == 4) {
      flow.events.push_back(uint8_t(rtp->ssrc & 1));
      Put(flow.events, rtp->timestamp, 4);
      flow.events.insert(flow.events.end(), payload, payload + 4);
      continue;
    }
    const int codec = CodecOf(*rtp);
    // Packets are dropped when their payload is not a known codec, when the flow already has 40
    // audio packets, or when the codec differs from the one the flow started with.
    if (codec < 0 || flow.audioPackets >= 40 || (flow.codec >= 0 && codec != flow.codec)) continue;
    // The codec selector is written once, as the first octet of the input, by the flow's first
    // audio packet.
    if (flow.codec < 0) flow.audio.push_back(uint8_t(flow.codec = codec));
    // Packet record: the low two bits of the SSRC, then the 2-octet sequence number, the 4-octet
    // timestamp, the 2-octet size and the payload.
    flow.audio.push_back(uint8_t(rtp->ssrc & 3));
    Put(flow.audio, rtp->sequence, 2);
    Put(flow.audio, rtp->timestamp, 4);
    Put(flow.audio, uint32_t(rtp->payloadSize), 2);
    flow.audio.insert(flow.audio.end(), payload, payload + rtp->payloadSize);
    if (++flow.audioPackets % 2 == 0) flow.audio.push_back(0x81);  // two frames pulled
  }
  // Flows that gathered no audio or no events add no seed for that target.
  for (const auto& [ends, flow] : flows) {
    if (!flow.audio.empty()) seeds.Add("jitter_buffer", flow.audio);
    if (!flow.events.empty()) seeds.Add("telephone_event", flow.events);
  }
}

// WAV headers: the installation's prompts (their headers and first audio) and
// shapes the installation does not have.
void AddWav(Seeds& seeds, const fs::path& source) {
  // Only the first 1024 octets of each file are used, which covers the headers and the start of
  // the audio.
  for (const char* file : {"dist/sounds/0.wav", "dist/script/prompts/welcome.wav",
                           "tests/data/media/sox-wav49.wav", "tests/data/media/sox-wav49-source.wav"})
    seeds.AddFile("wav", source / file, 1024);
  // RIFF chunk: 4-character id, then the body size in four octets, least significant first, then
  // the body. An odd size gets one pad octet, so a 5-octet body is followed by one 0.
  auto chunk = [](Bytes& out, const char* id, const Bytes& body) {
    out.insert(out.end(), id, id + 4);
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
  };
  const Bytes fmt{1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
  const Bytes audio{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int shape = 0; shape < 3; ++shape) {
    // The RIFF size field is left 0 rather than filled in.
    Bytes wav{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    if (shape == 1) chunk(wav, "LIST", Bytes{'I', 'N', 'F', 'O', 'x'});  // odd size, padded
    chunk(wav, "fmt ", fmt);
    // Removing the last four octets of the format body leaves the format chunk declaring more
    // octets than follow before the data chunk.
    if (shape == 2) wav.erase(wav.end() - 4, wav.end());  // cut inside the format
    chunk(wav, "data", audio);
    seeds.Add("wav", wav);
  }
}

// Seeds the ini and args targets from the installed config and hand-made text, and the script_args
// target from typed values.
void AddTexts(Seeds& seeds, const fs::path& source) {
  seeds.AddFile("ini", source / "dist/config/config.ini", 65536);
  // Hand-made edge cases: a bare key, spaces in a section name, a CRLF line end, a second "=", an
  // empty key, a comment, an unclosed section and a last line with no newline.
  seeds.Add("ini", std::string("; stored settings\n[Options]\nport = 1720\nuser=alice\nno-gatekeeper\n"
                               "[ Other Section ]\r\nKey=Value=more\n=no key\n#comment\n[broken\nlast"));

  // Entries begin at the start and after each ":" or ".", each a letter, "-" and a name, which is
  // the layout the args target parses. The letter s is declared twice, with two different names.
  const std::string spec =
      "c-config:g-gatekeeper:G-gatekeeper-id:h-help.n-no-gatekeeper.l-port:u-user:p-password:s-secret:"
      "m-use-mera.s-use-stun:i-priority:j-dbu:k-dbp:d-dsn:";
  const std::string stored = "[Options]\nport=1722\nuser=stored\ngatekeeper=gk.example\n";
  // Builds the args input: the declarations, the stored settings and each argument, separated by
  // NUL octets.
  auto args = [&](std::vector<std::string> list) {
    std::string input = spec + '\0' + stored;
    for (const std::string& a : list) input += '\0' + a;
    seeds.Add("args", input);
  };
  args({"-l1720", "-u", "alice", "-u", "bob", "--no-gatekeeper", "param"});
  args({"--port", "1721", "-hn", "--", "-x"});
  args({"-c", "/tmp/other.ini", "--no-port", "-lu", "-"});
  args({"--unknown", "-q", "--user"});

  // Each value is written as its kind octet followed by its octets.
  auto script = [&](std::vector<std::pair<uint8_t, Bytes>> values) {
    Bytes input;
    for (auto& [kind, value] : values) {
      input.push_back(kind);
      input.insert(input.end(), value.begin(), value.end());
    }
    seeds.Add("script_args", input);
  };
  // Prefixes a text with its length in one octet, so texts longer than 255 octets are not
  // representable here.
  auto text = [](const std::string& t) {
    Bytes b{uint8_t(t.size())};
    b.insert(b.end(), t.begin(), t.end());
    return b;
  };
  script({{3, text("welcome.wav")}, {6, {0, 0, 0x13, 0x88}}, {1, {1}}});
  // The explicit length keeps the NUL inside "a\0b"; without it the string would stop at "a".
  script({{3, text("  42.9e1 ")}, {3, text("0x10")}, {3, text(std::string("a\0b", 3))}, {0, {}}});
  script({{2, {0x7F, 0xF8, 0, 0, 0, 0, 0, 1}}, {2, {0x41, 0xE0, 0, 0, 0, 0, 0, 0}}, {4, {}}, {5, {}}});
}

}  // namespace

// Needs exactly the output folder, otherwise it prints usage and exits with status 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds FOLDER\n";
    return 2;
  }
  // Clears the folder first, so no seed files from an earlier run survive next to the newly
  // numbered ones.
  fs::remove_all(argv[1]);
  Seeds seeds(argv[1]);
  const fs::path source = KELTO_SOURCE_DIR;
  AddPerMessages(seeds);
  // Each capture is read again here for its TCP streams and UDP datagrams; AddPerMessages has
  // already taken the decoded messages from the same files.
  for (const std::string& file : kelto::test::CaptureFiles()) {
    const kelto::test::Capture capture = kelto::test::ReadCapture(file);
    AddStreams(seeds, capture);
    AddMedia(seeds, capture);
  }
  AddWav(seeds, source);
  AddTexts(seeds, source);
  std::cout << seeds.Total() << " seeds in " << argv[1] << "\n";
  return 0;
}
