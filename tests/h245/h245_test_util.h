// Helpers shared by the H.245 tests: the server's capability table, H.245
// messages from the captures, and tshark's view of messages we build.
#pragma once

#include <string>
#include <vector>

#include "h323/asn/gen/h245.h"
#include "h323/h245/capabilities.h"

namespace kelto::test {

// The capabilities the server hands the stack at start-up, in its order.
void AddServerCapabilities(H323Capabilities& table);

// Every H.245 message of a capture (tunnelled or on its own connection),
// decoded, with the port of the side that sent it.
struct CapturedH245 {
  std::string where;
  uint16_t srcPort = 0;
  H245::MultimediaSystemControlMessage message;
};
std::vector<CapturedH245> CapturedH245Messages(const std::string& capturePath);

// The fast-start proposals of the captured SETUP (empty when it has none).
std::vector<asn::Bytes> CapturedSetupFastStart(const std::string& capturePath);

// tshark's verbose decoding of the messages, each sent as one TPKT packet on
// a TCP connection that tshark is told carries H.245. Empty when tshark is
// missing.
std::string TsharkDecodeH245(const std::vector<asn::Bytes>& pdus);

// Problems tshark reports in a verbose decoding: malformed packets and
// expert warnings or errors.
std::vector<std::string> TsharkProblems(const std::string& verbose);

// True when every needle occurs in the text, in this order.
bool ContainsInOrder(const std::string& text, const std::vector<std::string>& needles, std::string& missing);

}  // namespace kelto::test
