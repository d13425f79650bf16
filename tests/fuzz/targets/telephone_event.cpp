// RFC 2833 telephone events as the receive media thread reads them. Input:
// records of a source (one octet, low bit), a timestamp (4) and the 4-octet
// event payload, in arrival order. A packet repeating the one before it (an
// update or a repeated end) never reports a tone again, and a tone we send
// ourselves, packet by packet, is reported exactly once.
#include "h323/rtp/telephone_event.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void RoundTrip(kelto::fuzz::Reader& in) {
  static const char kTones[] = "0123456789*#ABCD!";
  const char tone = kTones[in.U8() % 17];
  const uint32_t duration = in.U16();
  const uint32_t timestamp = in.U32();
  const uint32_t packetSamples = 80 + in.U8() % 8 * 80;

  h323::TelephoneEventEncoder encoder;
  FUZZ_CHECK(encoder.Start(tone, duration, timestamp));
  h323::TelephoneEventDecoder decoder;
  int reported = 0;
  while (encoder.IsActive()) {
    for (const auto& packet : encoder.Next(packetSamples)) {
      FUZZ_CHECK(packet.timestamp == timestamp);
      if (auto got = decoder.Process(7, packet.timestamp, packet.payload.data(), packet.payload.size())) {
        FUZZ_CHECK(got->tone == tone && got->timestamp == timestamp);
        ++reported;
      }
    }
  }
  FUZZ_CHECK(reported == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::Reader in(data, size);
  h323::TelephoneEventDecoder decoder;
  uint32_t lastSsrc = 0, lastTimestamp = 0;
  bool haveLast = false;
  while (!in.Empty()) {
    const uint32_t ssrc = in.U8() & 1;
    const uint32_t timestamp = in.U32();
    auto payload = in.Block(4);
    auto tone = decoder.Process(ssrc, timestamp, payload.data(), payload.size());
    if (tone) {
      FUZZ_CHECK(h323::TelephoneEventCode(tone->tone) >= 0);
      FUZZ_CHECK(tone->timestamp == timestamp);
    }
    if (payload.size() < 4) continue;
    if (haveLast && ssrc == lastSsrc && timestamp == lastTimestamp) FUZZ_CHECK(!tone);
    haveLast = true;
    lastSsrc = ssrc;
    lastTimestamp = timestamp;
  }
  kelto::fuzz::Reader again(data, size);
  RoundTrip(again);
  return 0;
}
