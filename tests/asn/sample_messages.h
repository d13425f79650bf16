// Representative values of every message the stack sends, for round trips,
// the independent tshark check and benchmarks.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "h323/asn/gen/h225.h"
#include "h323/asn/gen/h245.h"
#include "h323/asn/gen/h4501.h"

namespace kelto::test {

template <class T>
using Samples = std::vector<std::pair<std::string, T>>;

Samples<H225::H323_UserInformation> SampleCallSignalling();
Samples<H225::RasMessage> SampleRas();
Samples<H245::MultimediaSystemControlMessage> SampleH245();
Samples<H4501::SupplementaryService> SampleH450();

// Pieces, also used on their own.
H245::TerminalCapabilitySet SampleCapabilitySet();
H245::OpenLogicalChannel SampleAudioChannel(int64_t number, uint16_t rtp_port, bool g711);
H225::H323_UserInformation SampleSetup(bool with_fast_start);

}  // namespace kelto::test
