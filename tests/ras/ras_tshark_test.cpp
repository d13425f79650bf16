// Every RAS message the client sends in a full session with a password
// (discovery, registration and keep-alive, admissions both ways, the
// gatekeeper's IRQ, BRQ, DRQ, URQ and an unknown message, disengage,
// unregistration) decodes in tshark without a malformed packet.
#include <set>

#include "tests/ras/ras_fixture.h"
#include "tests/support/capture.h"

namespace h323::ras::testing {
namespace {

using kelto::test::Flow;

TEST_F(RasTest, TsharkDecodesEveryMessageWeSend) {
  if (!kelto::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  // The gatekeeper requires a password, so every request from the client carries tokens.
  StartGatekeeper({"TestGK", "pw-for-tshark", 1});
  NewClient().SetPassword("pw-for-tshark");
  Register();
  // The second RRQ is the keep-alive, so the capture holds one with keepAlive set.
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::registrationRequest, 2));  // the keep-alive
  gatekeeper->SetAdmissionDestination(SocketAddress(IpAddress::Loopback(), 1730));
  ASSERT_TRUE(AdmitOutgoing(1).Admitted());
  AdmissionRequest incoming;
  incoming.call = TestCall(2);
  // Admits an incoming call, with source aliases and a source signalling address, alongside the
  // outgoing one.
  incoming.answerCall = true;
  incoming.destinationAliases = {"ivr"};
  incoming.sourceAliases = {"peer", "200"};
  incoming.srcCallSignalAddress = SocketAddress(IpAddress::Loopback(), 40000);
  ASSERT_TRUE(client->Admission(incoming).Admitted());
  std::string id = client->GetEndpointIdentifier();
  gatekeeper->SendInfoRequest(0);
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::infoRequestResponse));
  // The client answers the gatekeeper's BRQ for call 1 with a BCF.
  gatekeeper->SendBandwidthRequest(id, 640, TestCall(1).callIdentifier, TestCall(1).conferenceId, 1);
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::bandwidthConfirm));
  // The DRQ for call 2 draws a DCF and the owner's first event.
  gatekeeper->SendDisengage(id, TestCall(2).callIdentifier, TestCall(2).conferenceId, 2);
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::disengageConfirm));
  // The client does not handle an LRQ, so it answers with unknownMessageResponse (XRS).
  H225::RasMessage lrq;
  H225::LocationRequest& l = lrq.set_locationRequest();
  l.requestSeqNum = 77;
  l.destinationInfo.push_back(MakeAlias("5000"));
  l.replyAddress = MakeTransportAddress(gatekeeper->Address());
  gatekeeper->Send(lrq, gatekeeper->LastEndpointRas());
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::unknownMessageResponse));
  DisengageRequest end{TestCall(1)};
  // Cause 16 shows in tshark as releaseCompleteCauseIE 8090, the value with its high bit set
  // (0x90).
  end.q931Cause = 16;
  ASSERT_TRUE(client->Disengage(end));
  // The client confirms with UCF, loses its registration and registers again. With the earlier
  // disengage, that makes three events.
  gatekeeper->SendUnregistration(client->GetEndpointIdentifier());
  // Disengaged by the gatekeeper, unregistered by it, registered again.
  ASSERT_EQ(owner.WaitForEvents(3).size(), 3u);
  ASSERT_TRUE(client->Unregister());

  std::vector<Flow> flows;
  std::set<std::string> sent;
  size_t ours = 0;
  for (const auto& d : gatekeeper->Traffic()) {
    // Gatekeeper port 1719 and client port 7000 are fixed in the written capture. That way tshark
    // decodes every datagram as RAS whatever ports the test used.
    flows.push_back(Flow{Flow::kUdp, uint16_t(d.sent ? 1719 : 7000), uint16_t(d.sent ? 7000 : 1719), d.octets});
    // Only the client's messages are counted and decoded; the gatekeeper's are still written to
    // the capture.
    if (d.sent) continue;
    ++ours;
    H225::RasMessage m;
    ASSERT_TRUE(asn::Decode(d.octets, m).ok);
    sent.insert(MessageName(m));
  }
  EXPECT_EQ(sent, (std::set<std::string>{"GRQ", "RRQ", "ARQ", "DRQ", "URQ", "UCF", "IRR", "BCF", "DCF", "XRS"}));

  kelto::test::TempFile pcap(".pcap");
  kelto::test::WritePcap(pcap.path(), flows);
  std::string detail = kelto::test::RunTshark(pcap.path(), "-V");
  std::string summary = kelto::test::RunTshark(pcap.path(), "");
  ASSERT_FALSE(detail.empty());
  EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("[Expert Info (Error"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("Dissector bug"), std::string::npos);
  size_t decoded = 0;
  // Each RAS packet puts "RAS: " in its summary line, so the count must equal the number of
  // datagrams. Starting the next search one past the last match keeps any match from being counted
  // twice.
  for (size_t at = 0; (at = summary.find("RAS: ", at)) != std::string::npos; ++at) ++decoded;
  EXPECT_EQ(decoded, flows.size()) << summary;
  EXPECT_GT(ours, 10u);
  for (const char* field :
       {"keepAlive: True", "answerCall: True", "nestedcryptoToken", "cryptoEPPwdHash", "tokenOID: 1.2.840.113548.10.1.2.1",
        "h323-ID: ivr", "dialledDigits: 5000", "releaseCompleteCauseIE: 8090", "unknownMessageResponse",
        "infoRequestResponse", "perCallInfo", "bandwidthConfirm"}) {
    EXPECT_NE(detail.find(field), std::string::npos) << "missing: " << field;
  }
  // The password must not appear in clear anywhere in the decoded traffic.
  EXPECT_EQ(detail.find("pw-for-tshark"), std::string::npos);
}

}  // namespace
}  // namespace h323::ras::testing
