// The server's audio codecs, in the order it hands them to the stack, each
// made anew by its factory: for tests that try each codec alone or fill a
// capability table as the server does.
#pragma once

#include <functional>
#include <vector>

#include "h323/h245/capability.h"

namespace kelto::test {

inline std::vector<std::function<H323AudioCapability*()>> ServerCodecs() {
  return {
      [] { return new H323_G7231Capability(true); },
      [] { return new MicrosoftGSMAudioCapability(); },
      [] {
        auto* gsm = new H323_GSM0610Capability();
        gsm->SetTxFramesInPacket(4);
        return gsm;
      },
      [] { return new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k); },
      [] { return new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k); },
  };
}

}  // namespace kelto::test
