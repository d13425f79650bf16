/*
 * Helpers for the H.245 tests: the server's capability table, H.245 and fast-start PDUs taken from
 * capture files, and tshark's verbose view of PDUs we encode. The capture readers skip anything
 * that fails to decode, so callers see only messages that parsed. TsharkProblems and
 * ContainsInOrder then read the text that TsharkDecodeH245 returns.
 */
#include "tests/h245/h245_test_util.h"

#include <filesystem>
#include <sstream>

#include "h323/asn/gen/h225.h"
#include "tests/asn/capture_messages.h"
#include "tests/support/capture.h"
#include "tests/support/server_codecs.h"

namespace kelto::test {

void AddServerCapabilities(H323Capabilities& table) {
  // Each codec() call makes a fresh capability for descriptor 0, set 0. User input goes to set 1,
  // giving the two alternative sets the tests expect.
  for (const auto& codec : ServerCodecs()) table.SetCapability(0, 0, codec());
  table.AddAllUserInputCapabilities(0, 1);
}

std::vector<CapturedH245> CapturedH245Messages(const std::string& capturePath) {
  std::vector<CapturedH245> out;
  for (const PerMessage& m : ExtractMessages(capturePath)) {
    if (m.kind != PerMessage::kH245) continue;
    CapturedH245 c;
    c.where = m.where;
    if (!asn::Decode(m.bytes, c.message)) continue;  // the codec's own tests report such failures
    // "<file> tcp <ip>:<port>->..." names the sender's port.
    size_t colon = m.where.find(':', m.where.find(" tcp "));
    if (colon != std::string::npos) c.srcPort = static_cast<uint16_t>(std::stoi(m.where.substr(colon + 1)));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<asn::Bytes> CapturedSetupFastStart(const std::string& capturePath) {
  for (const TcpStream& stream : ReassembleTcp(ReadCapture(capturePath))) {
    std::vector<Bytes> pdus;
    if (!SplitTpkt(stream.data, pdus)) continue;
    for (const Bytes& pdu : pdus) {
      std::optional<Q931Message> q931 = ParseQ931(pdu);
      if (!q931 || !q931->user_user) continue;
      H225::H323_UserInformation info;
      if (!asn::Decode(*q931->user_user, info)) continue;
      const auto& body = info.h323_uu_pdu.h323_message_body;
      // Returns the fast-start list of the first SETUP that has one, across all reassembled
      // streams.
      if (body.is_setup() && body.setup().fastStart) return *body.setup().fastStart;
    }
  }
  return {};
}

std::string TsharkDecodeH245(const std::vector<asn::Bytes>& pdus) {
  if (!HaveTshark()) return {};
  constexpr uint16_t kPort = 7001;
  std::vector<Flow> flows;
  // Each PDU becomes its own TPKT-framed flow, all from port 40000 to kPort. The -d option makes
  // tshark decode that port as H.245.
  for (const asn::Bytes& pdu : pdus) flows.push_back(Flow{Flow::kTcp, 40000, kPort, Tpkt(pdu)});
  TempFile file(".pcap");
  WritePcap(file.path(), flows);
  return RunTshark(file.path(), "-d tcp.port==" + std::to_string(kPort) + ",h245 -V");
}

std::vector<std::string> TsharkProblems(const std::string& verbose) {
  std::vector<std::string> problems;
  std::istringstream in(verbose);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Malformed") != std::string::npos || line.find("Expert Info (Error") != std::string::npos ||
        line.find("Expert Info (Warning") != std::string::npos) {
      problems.push_back(line);
    }
  }
  return problems;
}

// Each search starts where the previous match ended, so a repeated needle needs a later occurrence
// of its own. On failure, missing names the first needle not found.
bool ContainsInOrder(const std::string& text, const std::vector<std::string>& needles, std::string& missing) {
  size_t at = 0;
  for (const std::string& n : needles) {
    size_t found = text.find(n, at);
    if (found == std::string::npos) {
      missing = n;
      return false;
    }
    at = found + n.size();
  }
  return true;
}

}  // namespace kelto::test
