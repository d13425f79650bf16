// PER codec throughput on real messages: the 54-channel fast-start SETUP and
// the 38-entry TerminalCapabilitySet from the captures. Reports messages and
// bytes per second for decoding and for re-encoding.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "h323/asn/gen/h225.h"
#include "h323/asn/gen/h245.h"
#include "tests/asn/capture_messages.h"

namespace {

using kelto::test::PerMessage;

// The largest message of a kind in a capture.
asn::Bytes Largest(const char* file, PerMessage::Kind kind) {
  // Keeps a message only when strictly larger, so among equal sizes the first one found in the
  // capture wins.
  asn::Bytes best;
  for (const PerMessage& m : kelto::test::ExtractMessages(kelto::test::CapturesDir() + "/" + file)) {
    if (m.kind == kind && m.bytes.size() > best.size()) best = m.bytes;
  }
  // A capture without a message of the kind fails here, before any timing starts.
  if (best.empty()) throw std::runtime_error(std::string("no message in ") + file);
  return best;
}

const asn::Bytes& Setup() {
  // Function-local static: the capture is read and scanned once, on first use, so file I/O never
  // falls inside a timed loop.
  static const asn::Bytes b = Largest("codec-gsm0610-faststart.pcapng", PerMessage::kH225);
  return b;
}
const asn::Bytes& Tcs() {
  static const asn::Bytes b = Largest("codec-rich-tcs-video-nofaststart-h245tcp.pcapng", PerMessage::kH245);
  return b;
}

template <class T>
void Decode(benchmark::State& state, const asn::Bytes& bytes) {
  for (auto _ : state) {
    // A fresh value each iteration, so no decoded state carries over from the previous pass.
    T v;
    if (!asn::Decode(bytes, v)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are counted as the size of the encoded input message.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

template <class T>
void Encode(benchmark::State& state, const asn::Bytes& bytes) {
  T v;
  // Decoded once, outside the loop, so only the encoding is timed.
  if (!asn::Decode(bytes, v)) state.SkipWithError("decode failed");
  for (auto _ : state) {
    asn::Bytes out = asn::Encode(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  // Counted in the captured message's size, not the size of what Encode produced.
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

// Decoding the SETUP and then each of its fast-start proposals, as the stack does.
void DecodeSetupWithFastStart(benchmark::State& state) {
  const asn::Bytes& bytes = Setup();
  // Only the SETUP's own bytes count; the proposals nested inside it are not added a second time.
  size_t total = bytes.size();
  for (auto _ : state) {
    H225::H323_UserInformation ui;
    if (!asn::Decode(bytes, ui)) state.SkipWithError("decode failed");
    // Dereferences the optional fastStart field and assumes the body is a setup, which holds for
    // the fast-start capture chosen in Setup().
    for (const asn::Bytes& olc_bytes : *ui.h323_uu_pdu.h323_message_body.setup().fastStart) {
      H245::OpenLogicalChannel olc;
      if (!asn::Decode(olc_bytes, olc)) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(olc);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * total));
}

void DecodeSetup(benchmark::State& s) { Decode<H225::H323_UserInformation>(s, Setup()); }
void EncodeSetup(benchmark::State& s) { Encode<H225::H323_UserInformation>(s, Setup()); }
void DecodeTcs(benchmark::State& s) { Decode<H245::MultimediaSystemControlMessage>(s, Tcs()); }
void EncodeTcs(benchmark::State& s) { Encode<H245::MultimediaSystemControlMessage>(s, Tcs()); }

BENCHMARK(DecodeSetup);
BENCHMARK(DecodeSetupWithFastStart);
BENCHMARK(EncodeSetup);
BENCHMARK(DecodeTcs);
BENCHMARK(EncodeTcs);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
