// A received RTP audio stream as the receive media thread handles it: packets
// with any sequence numbers, timestamps, sources and payloads go into the
// jitter buffer, which orders them and decodes them with the call's codec
// while frames are pulled at the frame rate.
//
// Input: the codec (one octet, see AudioFormat), then records: an octet with
// the high bit set pulls (its low 3 bits + 1) frames; any other is a packet
// from one of four sources (its low 2 bits): sequence (2), timestamp (4),
// payload length (2, at most 1500) and the payload.
#include <vector>

#include "h323/codecs/audio_engine.h"
#include "h323/rtp/jitter_buffer.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::Reader in(data, size);
  const auto format = h323::AudioFormat(in.U8() % 5);
  std::unique_ptr<h323::AudioEngine> engine = h323::CreateAudioEngine(format);
  FUZZ_CHECK(engine);
  h323::JitterBuffer buffer(*engine);
  std::vector<int16_t> frame(buffer.GetFrameSamples() + 1, 0x5A5A);
  const int16_t guard = frame.back();

  uint64_t pulls = 0, packets = 0;
  while (!in.Empty()) {
    const uint8_t op = in.U8();
    if (op & 0x80) {
      for (int i = 0; i <= (op & 7); ++i, ++pulls) buffer.Pull(frame.data());
      FUZZ_CHECK(frame.back() == guard);  // one frame written, no more
      continue;
    }
    h323::RtpPacket packet;
    packet.payloadType = uint8_t(engine->GetPayloadType() < 0 ? 96 : engine->GetPayloadType());
    packet.ssrc = 0x1000 + (op & 3);
    packet.sequence = in.U16();
    packet.timestamp = in.U32();
    const size_t length = std::min<size_t>(in.U16(), h323::kMaxRtpPacketSize);
    auto payload = in.Block(length);
    packet.payload.assign(payload.begin(), payload.end());
    buffer.Insert(packet);
    ++packets;
  }
  buffer.Pull(frame.data());
  ++pulls;

  const h323::JitterStatistics stats = buffer.GetStatistics();
  FUZZ_CHECK(stats.framesPlayed == pulls);
  FUZZ_CHECK(stats.packetsInserted + stats.packetsDuplicate + stats.packetsLate + stats.packetsOverflow >= packets);
  FUZZ_CHECK(stats.targetDelayMs <= 200);
  return 0;
}
