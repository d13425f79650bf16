// The H.225.0 call-signalling message of a Q.931 message: the
// H323-UserInformation in its user-user element, as the signalling thread
// extracts it, and the texts the stack reads from it (aliases, numbers,
// display name, addresses).
#include "h323/signalling/signal_pdu.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  H323SignalPDU pdu;
  if (pdu.Decode(std::span<const uint8_t>(data, size)) != H323SignalPDU::ReadStatus::Ok) return 0;

  (void)pdu.GetSourceAliases();
  (void)pdu.GetDisplayName();
  (void)pdu.GetSourceE164();
  (void)pdu.GetDestinationE164();
  (void)pdu.GetDestinationAlias();
  if (!pdu.HasUserInformation()) return 0;

  const auto& body = pdu.GetH323UU().h323_message_body;
  if (body.is_setup()) {
    const auto& setup = body.setup();
    if (setup.sourceCallSignalAddress) (void)H323SignalPDU::TransportAddressText(*setup.sourceCallSignalAddress);
    if (setup.destCallSignalAddress) (void)H323SignalPDU::TransportAddressText(*setup.destCallSignalAddress);
  }
  if (body.is_connect() && body.connect().h245Address)
    (void)H323SignalPDU::TransportAddressText(*body.connect().h245Address);
  if (body.is_facility() && body.facility().alternativeAddress)
    (void)H323SignalPDU::TransportAddressText(*body.facility().alternativeAddress);

  h323::Bytes per;
  FUZZ_CHECK(pdu.GetQ931().GetUserUser(per));
  H225::H323_UserInformation value;
  FUZZ_CHECK(kelto::fuzz::PerRoundTrip(per, value));

  // Our encoding of the whole message reads back to the same message.
  const H225::H323_UserInformation decoded = pdu.GetUserInformation();
  const std::vector<uint8_t> encoded = pdu.Encode();
  if (encoded.empty()) return 0;  // a field the strict encoder refuses
  H323SignalPDU back;
  FUZZ_CHECK(back.Decode(encoded) == H323SignalPDU::ReadStatus::Ok);
  FUZZ_CHECK(back.HasUserInformation());
  FUZZ_CHECK(back.GetUserInformation() == decoded);
  FUZZ_CHECK(back.GetQ931().GetMessageType() == pdu.GetQ931().GetMessageType());
  return 0;
}
