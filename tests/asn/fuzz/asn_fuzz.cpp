// libFuzzer target for the PER decoders. The first input octet picks the
// message type; the rest is decoded. Whatever decodes is re-encoded, and our
// own encoding must decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "h323/asn/gen/h225.h"
#include "h323/asn/gen/h245.h"
#include "h323/asn/gen/h4501.h"

namespace {

template <class T>
void Check(const uint8_t* data, size_t size) {
  T value;
  if (!asn::Decode(std::span<const uint8_t>(data, size), value).ok) return;
  asn::Bytes again;
  try {
    again = asn::Encode(value);
  } catch (const asn::EncodeError&) {
    return;  // decoded leniently, refused by the strict encoder
  }
  T back;
  if (!asn::Decode(again, back).ok || !(back == value)) abort();
  (void)asn::Dump(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 5) {
    case 0: Check<H225::H323_UserInformation>(data + 1, size - 1); break;
    case 1: Check<H225::RasMessage>(data + 1, size - 1); break;
    case 2: Check<H245::MultimediaSystemControlMessage>(data + 1, size - 1); break;
    case 3: Check<H4501::SupplementaryService>(data + 1, size - 1); break;
    case 4: Check<H245::OpenLogicalChannel>(data + 1, size - 1); break;
  }
  return 0;
}
