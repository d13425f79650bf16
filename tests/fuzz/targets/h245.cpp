// H.245 as it arrives: a MultimediaSystemControlMessage (tunnelled or on its
// own connection) when the first octet is even, a fast-start
// OpenLogicalChannel proposal when it is odd. PER decode and re-encode.
#include "h323/asn/gen/h245.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> message(data + 1, size - 1);
  if (data[0] % 2 == 0)
    kelto::fuzz::PerRoundTrip<H245::MultimediaSystemControlMessage>(message);
  else
    kelto::fuzz::PerRoundTrip<H245::OpenLogicalChannel>(message);
  return 0;
}
