// RAS messages (gatekeeper discovery, registration, admission, ...) as they
// arrive in a UDP datagram: PER decode and re-encode.
#include "h323/asn/gen/h225.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::PerRoundTrip<H225::RasMessage>(std::span<const uint8_t>(data, size));
  return 0;
}
