// Our endpoint in each role of a transfer (and of a forward) against raw
// peers that send what the independent endpoints of the captures sent, with
// only the call reference (and the address to go to) changed. What we put
// on the wire is compared with what those endpoints put there, and tshark
// reads everything we sent: no malformed packet, every operation named.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "h323/asn/h450.h"
#include "h323/signalling/h225_fields.h"
#include "h450/h450_endpoint.h"
#include "h450/h450_test_support.h"

namespace {

using h323::Q931;
using h323test::RawPeer;
using h450test::H450EndPoint;
using namespace h450test;

// The messages between raw peers and our endpoint, as flows of a pcap: each
// raw peer is one TCP connection, the peer on port 1720.
class Recorder {
 public:
  void Watch(RawPeer& peer) {
    const uint16_t port = next++;
    peer.watch = [this, port](const h323::Bytes& q931, bool sentByPeer) {
      std::lock_guard<std::mutex> lock(mutex);
      flows.push_back({kt::Flow::kTcp, sentByPeer ? uint16_t(1720) : port, sentByPeer ? port : uint16_t(1720),
                       kt::Tpkt(q931)});
    };
  }
  // tshark reads all of it without a malformed packet, and finds each text.
  void ExpectTsharkReads(const std::vector<std::string>& texts) {
    if (!kt::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
    kt::TempFile pcap(".pcap");
    {
      std::lock_guard<std::mutex> lock(mutex);
      kt::WritePcap(pcap.path(), flows);
    }
    const std::string out = kt::RunTshark(pcap.path(), "-V");
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;
    for (const auto& text : texts) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }

 private:
  std::mutex mutex;
  std::vector<kt::Flow> flows;
  uint16_t next = 20000;  // below the ephemeral ports the captured messages name
};

struct RawListener {
  RawListener() { EXPECT_TRUE(listener.Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0))); }
  std::string Address() const { return listener.GetLocalAddress().ToString(); }
  bool Accept(RawPeer& peer) { return listener.Accept(peer.stream, 5000) == platform::IoStatus::Ok; }
  platform::TcpListener listener;
};

// Our endpoint, without H.245, has answered a raw caller's SETUP.
struct AnsweredRawCall {
  AnsweredRawCall(Recorder& recorder, const std::string& name, unsigned reference) : ours(name) {
    ours.withH245 = false;
    EXPECT_TRUE(peer.Connect(ours.Listen()));
    recorder.Watch(peer);
    peer.Send(h323test::ValidSetup(reference));
    H323SignalPDU connect;
    EXPECT_TRUE(peer.ReceiveType(Q931::ConnectMsg, connect));
  }
  H450EndPoint ours;
  RawPeer peer;
};

bool WaitFor(H450EndPoint& ep, const std::string& hook, const std::string& token = {}) {
  return ep.WaitUntil([&](const std::vector<h323test::HookEvent>& events) {
    for (const auto& e : events) {
      if (e.hook == hook && (token.empty() || e.token == token)) return true;
    }
    return false;
  });
}

// The captured callTransferInitiate with the transport address of its
// rerouting number changed (and nothing else: the rest re-encodes to the
// captured octets).
kt::Bytes WithReroutingTo(const kt::Bytes& q931, const std::string& address) {
  H323SignalPDU pdu;
  EXPECT_EQ(pdu.Decode(q931), H323SignalPDU::ReadStatus::Ok);
  auto& apdus = *pdu.GetH323UU().h4501SupplementaryService;
  H4501::SupplementaryService apdu;
  EXPECT_TRUE(asn::Decode(apdus[0], apdu));
  EXPECT_EQ(asn::Encode(apdu), apdus[0]);
  auto& invoke = apdu.serviceApdu.rosApdus()[0].invoke();
  H4502::CTInitiateArg argument;
  EXPECT_TRUE(h450::DecodeArgument(invoke, argument));
  EXPECT_EQ(asn::Encode(argument), *invoke.argument);
  for (auto& alias : argument.reroutingNumber.destinationAddress) {
    if (alias.is_transportID()) alias.set_transportID(h323::MakeTransportAddress(*platform::SocketAddress::Parse(address)));
  }
  invoke.argument = asn::Encode(argument);
  apdus[0] = asn::Encode(apdu);
  return pdu.Encode();
}

// The body's H.225 reason of a RELEASE COMPLETE, as text ("" when none).
std::string ReleaseReason(const H323SignalPDU& release) {
  const auto& body = release.GetH323UU().h323_message_body;
  if (!body.is_releaseComplete() || !body.releaseComplete().reason) return "";
  return body.releaseComplete().reason->is_facilityCallDeflection() ? "facilityCallDeflection" : "another";
}

// alice (ours, the transferred side) calls raw bob; raw bob asks for a
// transfer to raw carol as the independent transferring endpoint did.
struct TransferredSide {
  explicit TransferredSide(Recorder& recorder) {
    alice.withH245 = false;
    EXPECT_NE(alice.MakeCall(bobListener.Address(), primary), nullptr);
    EXPECT_TRUE(bobListener.Accept(bob));
    recorder.Watch(bob);
    H323SignalPDU setup;
    EXPECT_TRUE(bob.ReceiveType(Q931::SetupMsg, setup));
    reference = setup.GetQ931().GetCallReference();
    bob.Send(ForCall(c.primaryConnect->q931, reference, true));
    EXPECT_TRUE(WaitFor(alice, "established", primary));
    bob.Send(ForCall(WithReroutingTo(c.initiate->q931, carolListener.Address()), reference, true));
    EXPECT_TRUE(carolListener.Accept(carol));
    recorder.Watch(carol);
    EXPECT_TRUE(carol.ReceiveType(Q931::SetupMsg, newSetup));
  }
  CapturedTransfer c;
  H450EndPoint alice{"alice"};
  RawListener bobListener, carolListener;
  RawPeer bob, carol;
  std::string primary;
  unsigned reference = 0;
  H323SignalPDU newSetup;
};

TEST(TransferOnTheWire, TransferredSideCompletesWithTheIndependentEndpoints) {
  Recorder recorder;
  TransferredSide t(recorder);
  ASSERT_TRUE(t.c.Complete());
  // Our new call's SETUP: the independent endpoint's APDU, octet for octet,
  // to the address of the rerouting number.
  EXPECT_EQ(ApdusOf(t.newSetup), ApdusOf(t.c.setup->pdu));
  ASSERT_TRUE(t.newSetup.GetH323UU().h323_message_body.setup().destCallSignalAddress);
  EXPECT_EQ(H323SignalPDU::TransportAddressText(*t.newSetup.GetH323UU().h323_message_body.setup().destCallSignalAddress),
            t.carolListener.Address());
  // carol answers as the transferred-to endpoint did: our RELEASE COMPLETE of
  // the primary call carries the result the independent endpoint sent, for
  // the same reason.
  t.carol.Send(ForCall(t.c.connect->q931, t.newSetup.GetQ931().GetCallReference(), true));
  H323SignalPDU release;
  ASSERT_TRUE(t.bob.ReceiveType(Q931::ReleaseCompleteMsg, release));
  EXPECT_EQ(ApdusOf(release), ApdusOf(t.c.release->pdu));
  EXPECT_EQ(ReleaseReason(release), ReleaseReason(t.c.release->pdu));
  ASSERT_TRUE(WaitFor(t.alice, "transfer-done", t.primary));
  ASSERT_TRUE(WaitFor(t.alice, "destroyed", t.primary));
  EXPECT_EQ(t.alice.GetAllConnections().size(), 1u);  // the new call
  recorder.ExpectTsharkReads({"callTransferSetup", "returnResult", "facilityCallDeflection"});
}

TEST(TransferOnTheWire, TransferredSideAnswersAFailureWithAReturnError) {
  Recorder recorder;
  TransferredSide t(recorder);
  H323SignalPDU refusal;
  refusal.Build(Q931::ReleaseCompleteMsg, t.newSetup.GetQ931().GetCallReference(), true);
  refusal.GetQ931().SetCause(Q931::CallRejected);
  t.carol.Send(refusal.Encode());
  H323SignalPDU facility;
  ASSERT_TRUE(t.bob.ReceiveType(Q931::FacilityMsg, facility));
  EXPECT_EQ(Describe(ComponentsOf(facility)), std::vector<std::string>{"error 1 code 1006"});
  EXPECT_TRUE(facility.GetH323UU().h323_message_body.is_empty());
  EXPECT_TRUE(facility.GetQ931().HasIE(Q931::FacilityIE));
  // The primary call goes on.
  H323SignalPDU enquiry, status;
  enquiry.Build(Q931::StatusEnquiryMsg, t.reference, true);
  t.bob.Send(enquiry.Encode());
  ASSERT_TRUE(t.bob.ReceiveType(Q931::StatusMsg, status));
  EXPECT_TRUE(t.alice.HasConnection(t.primary));
  recorder.ExpectTsharkReads({"callTransferSetup", "returnError", "establishmentFailure"});
}

// bob (ours, the transferring side) answers raw alice's captured SETUP.
struct TransferringSide {
  explicit TransferringSide(Recorder& recorder) {
    bob.withH245 = false;
    EXPECT_TRUE(alice.Connect(bob.Listen()));
    recorder.Watch(alice);
    alice.Send(c.primarySetup->q931);
    reference = c.primarySetup->pdu.GetQ931().GetCallReference();
    H323SignalPDU connect;
    EXPECT_TRUE(alice.ReceiveType(Q931::ConnectMsg, connect));
    EXPECT_TRUE(WaitFor(bob, "established"));
    token = bob.GetAllConnections().front();
  }
  void Transfer(const std::string& to) {
    H323Connection* connection = bob.FindConnectionWithLock(token);
    ASSERT_NE(connection, nullptr);
    connection->TransferCall(to, "");
    connection->Unlock();
  }
  CapturedTransfer c;
  H450EndPoint bob{"bob"};
  RawPeer alice;
  unsigned reference = 0;
  std::string token;
};

TEST(TransferOnTheWire, TransferringSideSendsWhatTheIndependentEndpointSent) {
  Recorder recorder;
  TransferringSide t(recorder);
  ASSERT_TRUE(t.c.Complete());
  t.Transfer("127.0.0.1:17607");  // where the captured transfer went
  H323SignalPDU ours;
  ASSERT_TRUE(t.alice.ReceiveType(Q931::FacilityMsg, ours));
  const H323SignalPDU& theirs = t.c.initiate->pdu;
  // Where it travels: a FACILITY with its Facility element and an empty body.
  EXPECT_EQ(ours.GetQ931().HasIE(Q931::FacilityIE), theirs.GetQ931().HasIE(Q931::FacilityIE));
  EXPECT_EQ(ours.GetH323UU().h323_message_body.tag(), theirs.GetH323UU().h323_message_body.tag());
  EXPECT_EQ(ours.GetH323UU().h245Tunneling, theirs.GetH323UU().h245Tunneling);
  // What it says: the same APDU, octet for octet (no call identity goes as
  // one blank, as there).
  EXPECT_EQ(ApdusOf(ours), ApdusOf(theirs));

  // The transferred endpoint's RELEASE COMPLETE with the result.
  t.alice.Send(ForCall(t.c.release->q931, t.reference, false));
  ASSERT_TRUE(WaitFor(t.bob, "transfer-done", t.token));
  ASSERT_TRUE(WaitFor(t.bob, "destroyed", t.token));
  EXPECT_EQ(h323test::Find(t.bob.EventsOf(t.token), "cleared")->reason, H323Connection::EndedByCallForwarded);
  recorder.ExpectTsharkReads({"callTransferInitiate"});
}

TEST(TransferOnTheWire, TransferringSideGivesUpAfterCtT3AndRejectsALateAnswer) {
  Recorder recorder;
  TransferringSide t(recorder);
  t.bob.SetTransferTimers(100, 20000);
  t.Transfer("127.0.0.1:17607");
  H323SignalPDU facility;
  ASSERT_TRUE(t.alice.ReceiveType(Q931::FacilityMsg, facility));
  ASSERT_TRUE(WaitFor(t.bob, "transfer-failed", t.token));
  EXPECT_EQ(t.bob.Detail("transfer-failed"), "CT-T3 expired");
  H323SignalPDU late = MessageWith(Q931::FacilityMsg, {Apdu(h450::ReturnResult(1))});
  late.GetQ931().BuildMessage(Q931::FacilityMsg, t.reference, false);
  late.GetH323UU().h323_message_body.set_empty();
  t.alice.Send(late.Encode());
  H323SignalPDU reject;
  ASSERT_TRUE(t.alice.ReceiveType(Q931::FacilityMsg, reject));
  EXPECT_EQ(Describe(ComponentsOf(reject)), std::vector<std::string>{"reject 1 result 0"});
  EXPECT_TRUE(t.bob.HasConnection(t.token));
  EXPECT_EQ(t.bob.Count("transfer-done"), 0u);
  recorder.ExpectTsharkReads({"callTransferInitiate", "reject"});
}

TEST(TransferOnTheWire, TransferredToSideAnswersWithTheIndependentEndpointsResult) {
  Recorder recorder;
  CapturedTransfer c;
  ASSERT_TRUE(c.Complete());
  H450EndPoint carol("carol");
  carol.withH245 = false;
  RawPeer alice;
  ASSERT_TRUE(alice.Connect(carol.Listen()));
  recorder.Watch(alice);
  alice.Send(c.setup->q931);
  H323SignalPDU connect;
  ASSERT_TRUE(alice.ReceiveType(Q931::ConnectMsg, connect));
  EXPECT_EQ(ApdusOf(connect), ApdusOf(c.connect->pdu));
  EXPECT_TRUE(carol.Logged("this call is transferred here"));
  recorder.ExpectTsharkReads({"returnResult"});
}

// What no service of ours takes gets a reject; what does not decode is
// ignored; the call goes on.
TEST(ServicesOnTheWire, AnUnknownOperationIsRejectedAndTheCallGoesOn) {
  Recorder recorder;
  AnsweredRawCall call(recorder, "carol", 31);
  H450EndPoint& carol = call.ours;
  RawPeer& peer = call.peer;
  H323SignalPDU reply;
  auto facilityWith = [](asn::Bytes apdu) {
    H323SignalPDU f = MessageWith(Q931::FacilityMsg, {std::move(apdu)});
    f.GetQ931().BuildMessage(Q931::FacilityMsg, 31, false);
    f.GetH323UU().h323_message_body.set_empty();
    return f.Encode();
  };
  {
    // Not in the recording: tshark is to read what we send.
    auto watch = std::exchange(peer.watch, nullptr);
    peer.Send(facilityWith({0xFF, 0xFF}));
    peer.watch = watch;
  }
  peer.Send(facilityWith(Apdu(h450::Invoke(7, 99))));
  ASSERT_TRUE(peer.ReceiveType(Q931::FacilityMsg, reply));
  EXPECT_EQ(Describe(ComponentsOf(reply)), std::vector<std::string>{"reject 7 invoke 1"});
  H323SignalPDU enquiry;
  enquiry.Build(Q931::StatusEnquiryMsg, 31, false);
  peer.Send(enquiry.Encode());
  ASSERT_TRUE(peer.ReceiveType(Q931::StatusMsg, reply));
  EXPECT_EQ(carol.Count("cleared"), 0u);
  EXPECT_TRUE(carol.Logged("does not decode"));
  recorder.ExpectTsharkReads({"reject", "unrecognizedOperation"});
}

// Forwards: ours follows the captured one; the one we send names what the
// captured one names.
TEST(ForwardOnTheWire, TheCallerFollowsTheCapturedForward) {
  Recorder recorder;
  const auto all = CapturedMessages(kt::CapturesDir() + "/facility-call-forwarded.pcapng");
  const CapturedMessage *proceeding = nullptr, *forward = nullptr, *callerRelease = nullptr;
  for (const auto& m : all) {
    if (m.pdu.GetQ931().GetMessageType() == Q931::FacilityMsg && !forward) forward = &m;
  }
  ASSERT_TRUE(forward);
  for (const auto& m : all) {
    const auto type = m.pdu.GetQ931().GetMessageType();
    if (type == Q931::CallProceedingMsg && m.src == forward->src && !proceeding) proceeding = &m;
    if (type == Q931::ReleaseCompleteMsg && m.src == forward->dst && !callerRelease) callerRelease = &m;
  }
  ASSERT_TRUE(proceeding && forward && callerRelease);

  H450EndPoint alice("alice");
  alice.withH245 = false;
  RawListener fredListener, carolListener;
  std::string primary;
  ASSERT_NE(alice.MakeCall(fredListener.Address(), primary), nullptr);
  RawPeer fred, carol;
  ASSERT_TRUE(fredListener.Accept(fred));
  recorder.Watch(fred);
  H323SignalPDU setup;
  ASSERT_TRUE(fred.ReceiveType(Q931::SetupMsg, setup));
  const unsigned reference = setup.GetQ931().GetCallReference();
  fred.Send(ForCall(proceeding->q931, reference, true));
  H323SignalPDU facility;
  ASSERT_EQ(facility.Decode(forward->q931), H323SignalPDU::ReadStatus::Ok);
  facility.GetH323UU().h323_message_body.facility().alternativeAddress =
      h323::MakeTransportAddress(*platform::SocketAddress::Parse(carolListener.Address()));
  fred.Send(ForCall(facility.Encode(), reference, true));
  fred.Send(ForCall(facility.Encode(), reference, true));  // a second forward, arriving as the call ends

  // Released as the independent caller released it, then called anew, once.
  H323SignalPDU release;
  ASSERT_TRUE(fred.ReceiveType(Q931::ReleaseCompleteMsg, release));
  EXPECT_EQ(ReleaseReason(release), ReleaseReason(callerRelease->pdu));
  ASSERT_TRUE(carolListener.Accept(carol));
  recorder.Watch(carol);
  H323SignalPDU newSetup;
  ASSERT_TRUE(carol.ReceiveType(Q931::SetupMsg, newSetup));
  EXPECT_EQ(H323SignalPDU::TransportAddressText(*newSetup.GetH323UU().h323_message_body.setup().destCallSignalAddress),
            carolListener.Address());
  EXPECT_EQ(alice.Detail("follow"), "forward " + carolListener.Address());
  ASSERT_TRUE(WaitFor(alice, "destroyed", primary));
  EXPECT_EQ(alice.Count("follow"), 1u);
  EXPECT_EQ(alice.GetAllConnections().size(), 1u);

  // The forward we send, beside the captured one.
  AnsweredRawCall call(recorder, "bob", 32);
  H450EndPoint& bob = call.ours;
  RawPeer& caller = call.peer;
  H323Connection* c = bob.FindConnectionWithLock(bob.GetAllConnections().front());
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ForwardCall("127.0.0.1:17609"));
  c->Unlock();
  H323SignalPDU ours;
  ASSERT_TRUE(caller.ReceiveType(Q931::FacilityMsg, ours));
  const auto& mine = ours.GetH323UU().h323_message_body.facility();
  const auto& theirs = forward->pdu.GetH323UU().h323_message_body.facility();
  EXPECT_EQ(ours.GetQ931().HasIE(Q931::FacilityIE), forward->pdu.GetQ931().HasIE(Q931::FacilityIE));
  EXPECT_EQ(mine.reason.tag(), theirs.reason.tag());
  EXPECT_EQ(mine.alternativeAddress, theirs.alternativeAddress);
  EXPECT_EQ(mine.alternativeAliasAddress, theirs.alternativeAliasAddress);
  EXPECT_EQ(mine.multipleCalls, theirs.multipleCalls);
  EXPECT_EQ(mine.maintainConnection, theirs.maintainConnection);
  EXPECT_EQ(mine.callIdentifier.has_value(), theirs.callIdentifier.has_value());
  recorder.ExpectTsharkReads({"callForwarded", "facilityCallDeflection"});
}

}  // namespace
