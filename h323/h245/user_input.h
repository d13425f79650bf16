// User input by H.245: the peer's indications to the owner, and ours
// (alphanumeric, signal, signal update). Telephone events in the media
// stream are the logical channels' (their receive thread reports them).
#pragma once

#include <string>

#include "h323/h245/session.h"

namespace h323 {

class UserInputProcedure {
 public:
  explicit UserInputProcedure(H245Session& session) : session(session) {}

  void OnIndication(const H245::UserInputIndication& pdu);
  bool SendString(const std::string& value);
  // One of 0-9 * # A-D and ! (flash); false for another key.
  bool SendTone(char tone, unsigned durationMs, unsigned logicalChannel, unsigned rtpTimestamp);
  bool SendSignalUpdate(unsigned durationMs, unsigned logicalChannel);

 private:
  H245Session& session;
};

}  // namespace h323
