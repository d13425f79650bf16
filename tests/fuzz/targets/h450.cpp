// Supplementary service APDUs (call transfer and the operations around it)
// from the H.225.0 messages that carry them: PER decode and re-encode.
#include "h323/asn/gen/h4501.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::PerRoundTrip<H4501::SupplementaryService>(std::span<const uint8_t>(data, size));
  return 0;
}
