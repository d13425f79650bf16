// The PER-encoded messages in a capture: H.225.0 call signalling (user-user
// element), tunnelled and separate H.245, fast-start channel proposals, H.450
// APDUs and RAS.
#pragma once

#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace kelto::test {

struct PerMessage {
  enum Kind { kH225, kH245, kFastStart, kH450, kRas };
  Kind kind;
  std::string where;  // file name, frame and position, for failure messages
  Bytes bytes;
};

const char* KindName(PerMessage::Kind k);

// Every message in the capture; nested ones (tunnelled H.245, fast start,
// H.450) are found by decoding the H.225.0 message that carries them.
std::vector<PerMessage> ExtractMessages(const std::string& capture_path);

}  // namespace kelto::test
