// Independent check: tshark's own H.225.0, RAS, H.245 and H.450 dissectors
// decode what our codec encodes, without malformed packets or expert errors,
// and see the values we put in.
#include <gtest/gtest.h>

#include "h323/asn/h450.h"
#include "tests/asn/sample_messages.h"
#include "tests/support/capture.h"

namespace kelto::test {
namespace {

// Q.931 message types
constexpr uint8_t kAlerting = 0x01, kCallProceeding = 0x02, kProgress = 0x03, kSetup = 0x05, kConnect = 0x07,
                  kReleaseComplete = 0x5A, kFacility = 0x62, kNotify = 0x6E, kStatus = 0x7D, kInformation = 0x7B;

// Maps the body tag to the Q.931 message type that frames it. Every other tag, including the empty
// body used below to carry tunnelled H.245 and H.450, is sent as FACILITY.
uint8_t Q931Type(const H225::H323_UserInformation& ui) {
  using Tag = H225::H323_UU_PDU_h323_message_body::Tag;
  switch (ui.h323_uu_pdu.h323_message_body.tag()) {
    case Tag::setup: return kSetup;
    case Tag::callProceeding: return kCallProceeding;
    case Tag::alerting: return kAlerting;
    case Tag::connect: return kConnect;
    case Tag::releaseComplete: return kReleaseComplete;
    case Tag::progress: return kProgress;
    case Tag::information: return kInformation;
    case Tag::status: return kStatus;
    case Tag::notify: return kNotify;
    default: return kFacility;
  }
}

class TsharkCheck : public ::testing::Test {
 protected:
  // Builds one capture for the whole suite. It then runs tshark twice: once with -V for the full
  // decoded tree that the checks search, and once without for one-line frame summaries. Without
  // tshark it returns early and leaves both pointers null. Each test's SetUp then skips before
  // anything is dereferenced.
  static void SetUpTestSuite() {
    if (!HaveTshark()) return;
    std::vector<Flow> flows;
    auto signalling = [&](const H225::H323_UserInformation& ui, bool from_caller) {
      // Each message is BER/PER-encoded, wrapped in Q.931 with call reference 0x1234 and TPKT, and
      // sent over TCP between port 40000 and port 1720. The third argument to BuildQ931 is true
      // for packets from the side on 1720.
      Bytes q931 = BuildQ931(Q931Type(ui), 0x1234, !from_caller, asn::Encode(ui));
      flows.push_back(Flow{Flow::kTcp, uint16_t(from_caller ? 40000 : 1720), uint16_t(from_caller ? 1720 : 40000),
                           Tpkt(q931)});
    };
    // Call-signalling samples alternate direction, starting with the caller.
    bool caller = true;
    for (const auto& [name, ui] : SampleCallSignalling()) {
      signalling(ui, caller);
      caller = !caller;
    }
    // Every H.245 sample tunnelled in its own FACILITY, every H.450 APDU likewise.
    for (const auto& [name, m] : SampleH245()) {
      H225::H323_UserInformation ui;
      ui.h323_uu_pdu.h323_message_body.set_empty();
      ui.h323_uu_pdu.h245Tunneling = true;
      ui.h323_uu_pdu.h245Control = std::vector<asn::Bytes>{asn::Encode(m)};
      signalling(ui, true);
    }
    for (const auto& [name, apdu] : SampleH450()) {
      H225::H323_UserInformation ui;
      ui.h323_uu_pdu.h323_message_body.set_empty();
      // H.450 APDUs go in their own field with tunnelling off, sent from the 1720 side.
      ui.h323_uu_pdu.h245Tunneling = false;
      ui.h323_uu_pdu.h4501SupplementaryService = std::vector<asn::Bytes>{asn::Encode(apdu)};
      signalling(ui, false);
    }
    for (const auto& [name, ras] : SampleRas()) {
      // RAS messages travel as bare encoded UDP datagrams on port 1719, with no Q.931 or TPKT
      // framing.
      flows.push_back(Flow{Flow::kUdp, 1719, 1719, asn::Encode(ras)});
    }
    TempFile pcap(".pcap");
    WritePcap(pcap.path(), flows);
    // These are heap-allocated once per suite and freed in TearDownTestSuite. Deleting them is a
    // no-op when tshark was missing and they stayed null.
    output_ = new std::string(RunTshark(pcap.path(), "-V"));
    frames_ = new std::string(RunTshark(pcap.path(), ""));
  }
  static void TearDownTestSuite() {
    delete output_;
    delete frames_;
  }
  void SetUp() override {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  }
  static std::string* output_;
  static std::string* frames_;
};

std::string* TsharkCheck::output_ = nullptr;
std::string* TsharkCheck::frames_ = nullptr;

// Any of these strings in the verbose output means a dissector rejected or misread something we
// encoded.
TEST_F(TsharkCheck, NoMalformedPacketsOrExpertErrors) {
  ASSERT_FALSE(output_->empty());
  EXPECT_EQ(output_->find("Malformed"), std::string::npos) << *output_;
  EXPECT_EQ(output_->find("[Expert Info (Error"), std::string::npos) << *output_;
  EXPECT_EQ(output_->find("Dissector bug"), std::string::npos);
  // On failure it prints the frame summaries, where the packet tshark could not place is easier to
  // find.
  EXPECT_EQ(output_->find("Unknown"), std::string::npos) << *frames_;
}

TEST_F(TsharkCheck, SeesTheMessagesAndValues) {
  // Each string is searched for as a substring of the verbose output. The trailing space in
  // "infoRequest " keeps infoRequestResponse from matching it.
  const char* expected[] = {
      // H.225.0 call signalling
      "h323-message-body: setup (0)", "h323-message-body: callProceeding (1)", "h323-message-body: connect (2)",
      "h323-message-body: alerting (3)", "h323-message-body: information (4)",
      "h323-message-body: releaseComplete (5)", "h323-message-body: facility (6)",
      "h323-message-body: progress (7)", "h323-message-body: empty (8)", "h323-message-body: status (9)",
      "h323-message-body: notify (12)", "dialledDigits: 0123456789#*,", "h323-ID: Kelto IVR \xc3\xa9",
      "manufacturerCode: 21324", "h245Tunnelling: True", "reason: callForwarded (1)",
      // fast start, tunnelled H.245
      "gsmFullRate", "maxAl-sduAudioFrames: 1", "audioTelephoneEvent: 0-16", "sessionID: 1",
      "dynamicRTPPayloadType: 96", "tsapIdentifier: 5002", "terminalType: 180", "signalType: 7",
      "duration: 250", "alphanumeric: 1234#", "endSessionCommand", "roundTripDelayRequest",
      "functionNotUnderstood", "masterSlaveDeterminationRelease", "openLogicalChannelConfirm",
      "requestChannelCloseReject", "terminalCapabilitySetReject", "closeLogicalChannelAck",
      // RAS
      "gatekeeperRequest", "gatekeeperConfirm", "gatekeeperReject", "registrationRequest", "keepAlive: True",
      "registrationConfirm", "registrationReject", "admissionRequest", "admissionConfirm", "admissionReject",
      "disengageRequest", "disengageConfirm", "unregistrationRequest", "unregistrationConfirm", "infoRequest ",
      "infoRequestResponse", "endpointIdentifier: ep-0001",
      // H.450
      "callTransferInitiate", "callIdentity: 1234", "returnResult", "returnError", "establishmentFailure",
      "callTransferSetup", "callTransferComplete", "callStatus: alerting (1)",
  };
  // Each missing string fails on its own, so one run lists every absent message or value.
  for (const char* e : expected) EXPECT_NE(output_->find(e), std::string::npos) << "missing: " << e;
}

}  // namespace
}  // namespace kelto::test
