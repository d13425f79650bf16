// Q.931 messages with their information elements, as read from a TPKT. What
// decodes must encode to a message that decodes to the same header and
// elements, and the typed element readers must cope with any contents.
#include "h323/signalling/q931.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h323::Q931 q931;
  if (q931.Decode(std::span<const uint8_t>(data, size)) != h323::Q931::DecodeStatus::Ok) return 0;

  (void)q931.GetCause();
  (void)q931.GetDisplayName();
  (void)q931.GetCallingPartyNumber();
  (void)q931.GetCalledPartyNumber();
  (void)q931.GetKeypad();
  (void)q931.GetProgressIndicator();
  (void)q931.GetSignal();
  h323::Bytes userUser;
  (void)q931.GetUserUser(userUser);
  (void)h323::Q931::MessageTypeName(q931.GetMessageType());

  const h323::Bytes encoded = q931.Encode();
  h323::Q931 back;
  FUZZ_CHECK(back.Decode(encoded) == h323::Q931::DecodeStatus::Ok);
  FUZZ_CHECK(back.GetMessageType() == q931.GetMessageType());
  FUZZ_CHECK(back.GetCallReference() == q931.GetCallReference());
  FUZZ_CHECK(back.IsFromDestination() == q931.IsFromDestination());
  for (unsigned ie = 0; ie < 256; ++ie) {
    FUZZ_CHECK(back.HasIE(uint8_t(ie)) == q931.HasIE(uint8_t(ie)));
    FUZZ_CHECK(back.GetIE(uint8_t(ie)) == q931.GetIE(uint8_t(ie)));
  }
  FUZZ_CHECK(back.Encode() == encoded);
  return 0;
}
