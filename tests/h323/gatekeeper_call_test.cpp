// Endpoints of the stack with a gatekeeper (the test gatekeeper, in-process
// on 127.0.0.1): registration with the endpoint's identity, admission of
// calls both ways, calls to an alias and gatekeeper-routed calls, refusals,
// the gatekeeper ending a call, clearing during admission, DRQs and the URQ.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "call_fixture.h"
#include "h323/asn/gen/h225.h"
#include "h323/ras/ras_message.h"
#include "tests/support/capture.h"
#include "tests/support/test_gatekeeper.h"

namespace {

using h323test::Find;
using h323test::HookEvent;
using h323test::TestEndPoint;
using kelto::test::TestGatekeeper;
using platform::IpAddress;
using platform::SocketAddress;
using Tag = H225::RasMessage::Tag;
namespace ras = h323::ras;

// Short waits: 300 ms per request over two tries, and a 300 ms registration retry. Refused or
// unanswered RAS requests then end a test quickly.
h323::ras::Timers QuickTimers() {
  h323::ras::Timers timers;
  timers.requestTimeoutMs = 300;
  timers.tries = 2;
  timers.registrationRetryMs = 300;
  return timers;
}

// An endpoint that keeps its log lines and its registration reports.
class GatekeeperEndPoint : public TestEndPoint {
 public:
  // The timers are set before any UseGatekeeper call so that registration already uses them. Log
  // lines are appended under the mutex that Lines() also takes.
  explicit GatekeeperEndPoint(const std::string& name) : TestEndPoint(name) {
    SetGatekeeperTimers(QuickTimers());
    SetLogSink([this](const std::string& line) {
      std::lock_guard lock(linesMutex);
      lines.push_back(line);
    });
  }
  // Unregisters on destruction. The fixture's gatekeeper is destroyed after the test-body
  // endpoints, so it is still there to receive this.
  ~GatekeeperEndPoint() override { RemoveGatekeeper(); }

  // Registration reports become hook events, with the reason text in the detail that tests read
  // back.
  void OnGatekeeperRegistration(bool registered, const std::string& reason) override {
    Record({registered ? "registered" : "unregistered", "", {}, reason});
  }
  // Returns a copy, so callers can iterate it without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard lock(linesMutex);
    return lines;
  }

 private:
  std::mutex linesMutex;
  std::vector<std::string> lines;
};

class GatekeeperCallTest : public ::testing::Test {
 protected:
  // Every test starts with a default gatekeeper. StartGatekeeper can replace it with one built
  // from other options, and the earlier one is destroyed.
  void SetUp() override { StartGatekeeper({}); }
  void StartGatekeeper(TestGatekeeper::Options options) {
    gatekeeper = std::make_unique<TestGatekeeper>(options);
    ASSERT_TRUE(gatekeeper->Start());
  }
  // ASSERT inside a helper only leaves the helper. The test body keeps running after a failed
  // registration and fails later on its own checks.
  void Register(GatekeeperEndPoint& ep) { ASSERT_TRUE(ep.UseGatekeeper(gatekeeper->Address().ToString())); }

  // Places a call and waits until the callee (when given) and the caller
  // have it established.
  std::string Call(TestEndPoint& caller, const std::string& party, TestEndPoint* callee) {
    // WaitForCount needs at least one established event, so this helper only proves the first call
    // of each endpoint. The callee is waited for before the caller.
    std::string token;
    EXPECT_NE(caller.MakeCall(party, token), nullptr) << party;
    if (callee) {
      EXPECT_TRUE(callee->WaitForCount("established", 1));
    }
    EXPECT_TRUE(caller.WaitForCount("established", 1));
    return token;
  }
  // Matches on the token, unlike WaitForCount, which counts events of any call on the endpoint.
  static bool WaitDestroyed(TestEndPoint& ep, const std::string& token, int ms = 5000) {
    return ep.WaitUntil(
        [&](const std::vector<HookEvent>& events) {
          for (const auto& e : events)
            if (e.hook == "destroyed" && e.token == token) return true;
          return false;
        },
        ms);
  }
  // The messages of the kind that came from the endpoint with that RAS address.
  std::vector<TestGatekeeper::Received> From(Tag kind, const SocketAddress& ras) {
    // Picks out one sender by its RAS address, as recorded by the gatekeeper, because several
    // endpoints share the gatekeeper.
    std::vector<TestGatekeeper::Received> out;
    for (auto& r : gatekeeper->ReceivedOf(kind))
      if (r.from == ras) out.push_back(r);
    return out;
  }
  // Looks the endpoint up by the identifier it was given at registration. An unregistered endpoint
  // yields a default address, and From then finds nothing.
  static SocketAddress RasOf(const GatekeeperEndPoint& ep, TestGatekeeper& gk) {
    for (const auto& r : gk.Registrations())
      if (r.endpointId == ep.GetEndpointIdentifier()) return r.ras;
    return {};
  }

  std::unique_ptr<TestGatekeeper> gatekeeper;  // outlives the endpoints of a test
};

TEST_F(GatekeeperCallTest, RegistrationNamesTheEndpointItsListenerAndItsTokens) {
  // The gatekeeper is replaced with one that has its own identifier and checks the password given
  // here.
  StartGatekeeper({"TestGK", "ep-secret", 0});
  GatekeeperEndPoint ivr("ivr");
  ivr.AddAliasName("5000");
  ivr.SetTerminalType(H323EndPoint::e_MCUWithAudioMP);
  const std::string listener = ivr.Listen();
  // The password has to be set before UseGatekeeper for the RRQ to carry matching tokens.
  ivr.SetGatekeeperPassword("ep-secret");
  ASSERT_TRUE(ivr.UseGatekeeper(gatekeeper->Address().ToString()));
  EXPECT_TRUE(ivr.IsRegisteredWithGatekeeper());
  EXPECT_EQ(ivr.GetGatekeeperIdentifier(), "TestGK");
  EXPECT_FALSE(ivr.GetEndpointIdentifier().empty());

  auto rrq = gatekeeper->WaitFor(Tag::registrationRequest);
  ASSERT_TRUE(rrq);
  // Accepted tokens mean the gatekeeper verified the endpoint's password.
  EXPECT_TRUE(rrq->tokens.Accepted());
  const H225::RegistrationRequest& r = rrq->message.registrationRequest();
  EXPECT_EQ(ras::AliasTexts(r.terminalAlias), (std::vector<std::string>{"ivr", "5000"}));
  ASSERT_EQ(r.callSignalAddress.size(), 1u);
  // The RRQ advertises the listener, so Listen must come before registration.
  EXPECT_EQ(ras::ToSocketAddress(r.callSignalAddress[0])->ToString(), listener);
  EXPECT_TRUE(r.terminalType.mcu.has_value());
  EXPECT_TRUE(r.terminalType.mc);
  EXPECT_EQ(r.endpointVendor.vendor.manufacturerCode, 61u);

  // The gatekeeper's URQ: confirmed, registered again, both reported.
  gatekeeper->SendUnregistration(ivr.GetEndpointIdentifier());
  ASSERT_TRUE(ivr.WaitForCount("registered", 1));
  // The unregistration reason the gatekeeper sent shows up in the endpoint's report.
  EXPECT_EQ(Find(ivr.Events(), "unregistered")->detail, "unregistered by the gatekeeper: maintenance");
  EXPECT_TRUE(gatekeeper->WaitFor(Tag::unregistrationConfirm));

  // Another endpoint with the wrong password is refused and keeps nothing.
  GatekeeperEndPoint intruder("intruder");
  intruder.SetGatekeeperPassword("guess");
  EXPECT_FALSE(intruder.UseGatekeeper(gatekeeper->Address().ToString()));
  EXPECT_FALSE(intruder.IsRegisteredWithGatekeeper());
  EXPECT_EQ(intruder.GetGatekeeperIdentifier(), "");
  bool saidWhy = false;
  for (const std::string& line : intruder.Lines()) {
    // A refusal must say why in the log, while the tried password never appears in any log line.
    saidWhy = saidWhy || line.find("securityDenial") != std::string::npos;
    EXPECT_EQ(line.find("guess"), std::string::npos) << line;
  }
  EXPECT_TRUE(saidWhy);

  // Unregistration: the URQ, then no gatekeeper.
  EXPECT_TRUE(ivr.RemoveGatekeeper());
  EXPECT_TRUE(gatekeeper->WaitFor(Tag::unregistrationRequest));
  EXPECT_FALSE(ivr.IsRegisteredWithGatekeeper());
  // With no gatekeeper left, a second removal has nothing to remove.
  EXPECT_FALSE(ivr.RemoveGatekeeper());
  // The accepted password never reaches the log either.
  for (const std::string& line : ivr.Lines()) EXPECT_EQ(line.find("ep-secret"), std::string::npos) << line;
}

TEST_F(GatekeeperCallTest, ACallToAnAliasIsAdmittedOnBothSidesAndDisengagedByBoth) {
  GatekeeperEndPoint caller("caller"), callee("ivr");
  callee.AddAliasName("5000");
  const std::string calleeAddress = callee.Listen();
  Register(caller);
  Register(callee);
  // Without a gatekeeper a bare number names no party.
  TestEndPoint direct("direct");
  std::string ignored;
  EXPECT_EQ(direct.MakeCall("5000", ignored), nullptr);

  const std::string token = Call(caller, "5000", &callee);
  // The dialled alias shows up in the token after the ip$ prefix.
  EXPECT_EQ(token.rfind("ip$5000/", 0), 0u) << token;
  // The connection comes back locked, and it must be unlocked before the call is cleared.
  H323Connection* out = caller.FindConnectionWithLock(token);
  ASSERT_NE(out, nullptr);
  const std::string callIdentifier = out->GetCallIdentifier().AsString();
  EXPECT_EQ(out->GetRemotePartyAddress(), calleeAddress);
  out->Unlock();

  // The two ARQs are told apart by their senders' RAS addresses, taken from the gatekeeper's
  // registration list.
  const SocketAddress callerRas = RasOf(caller, *gatekeeper), calleeRas = RasOf(callee, *gatekeeper);
  auto outgoing = From(Tag::admissionRequest, callerRas);
  auto incoming = From(Tag::admissionRequest, calleeRas);
  ASSERT_EQ(outgoing.size(), 1u);
  ASSERT_EQ(incoming.size(), 1u);
  const H225::AdmissionRequest& a = outgoing[0].message.admissionRequest();
  const H225::AdmissionRequest& b = incoming[0].message.admissionRequest();
  // The caller's ARQ names only the dialled alias and leaves the address for the gatekeeper to
  // fill in. The callee's ARQ answers the call and names all its aliases and its own listener.
  EXPECT_FALSE(a.answerCall);
  EXPECT_EQ(ras::AliasTexts(a.destinationInfo), std::vector<std::string>{"5000"});
  EXPECT_FALSE(a.destCallSignalAddress.has_value()) << "the gatekeeper resolves the alias";
  EXPECT_EQ(ras::AliasTexts(a.srcInfo), std::vector<std::string>{"caller"});
  EXPECT_EQ(ras::FromBmp(a.endpointIdentifier), caller.GetEndpointIdentifier());
  EXPECT_TRUE(b.answerCall);
  EXPECT_EQ(ras::AliasTexts(b.destinationInfo), (std::vector<std::string>{"ivr", "5000"}));
  EXPECT_EQ(ras::ToSocketAddress(*b.destCallSignalAddress)->ToString(), calleeAddress);
  EXPECT_EQ(ras::AliasTexts(b.srcInfo), std::vector<std::string>{"caller"});
  ASSERT_TRUE(b.srcCallSignalAddress.has_value());
  EXPECT_EQ(ras::ToSocketAddress(*b.srcCallSignalAddress)->GetIp(), IpAddress::Loopback());
  // One call, as both sides name it.
  ASSERT_TRUE(a.callIdentifier && b.callIdentifier);
  EXPECT_EQ(a.callIdentifier->guid, b.callIdentifier->guid);
  EXPECT_EQ(platform::Guid::FromOctets(a.callIdentifier->guid.data(), 16).AsString(), callIdentifier);
  EXPECT_EQ(a.conferenceID, b.conferenceID);
  EXPECT_EQ(a.callReferenceValue, b.callReferenceValue);

  // The end: a DRQ from each side, with the call's release cause.
  caller.ClearCall(token);
  // Waits for two DRQs, one per side.
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::disengageRequest, 2));
  auto callerDrq = From(Tag::disengageRequest, callerRas);
  auto calleeDrq = From(Tag::disengageRequest, calleeRas);
  ASSERT_EQ(callerDrq.size(), 1u);
  ASSERT_EQ(calleeDrq.size(), 1u);
  // answeredCall tells the sides apart: false for the caller, true for the callee.
  EXPECT_EQ(callerDrq[0].message.disengageRequest().answeredCall, std::optional<bool>(false));
  EXPECT_EQ(calleeDrq[0].message.disengageRequest().answeredCall, std::optional<bool>(true));
  EXPECT_EQ(callerDrq[0].message.disengageRequest().callIdentifier->guid, a.callIdentifier->guid);
  ASSERT_TRUE(callerDrq[0].message.disengageRequest().terminationCause.has_value());
  EXPECT_TRUE(callerDrq[0].message.disengageRequest().terminationCause->is_releaseCompleteCauseIE());

  // Everything the endpoints sent decodes in an independent decoder.
  if (!kelto::test::HaveTshark()) return;
  std::vector<kelto::test::Flow> flows;
  // Traffic the gatekeeper sent goes from 1719 to 7000, and traffic it received goes the reverse
  // way. Every endpoint shares port 7000 in the pcap, because only direction matters for decoding.
  for (const auto& d : gatekeeper->Traffic())
    flows.push_back({kelto::test::Flow::kUdp, uint16_t(d.sent ? 1719 : 7000), uint16_t(d.sent ? 7000 : 1719), d.octets});
  kelto::test::TempFile pcap(".pcap");
  kelto::test::WritePcap(pcap.path(), flows);
  const std::string detail = kelto::test::RunTshark(pcap.path(), "-V");
  EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
  // Errors in tshark's expert info count as failures as well as Malformed frames.
  EXPECT_EQ(detail.find("[Expert Info (Error"), std::string::npos) << detail;
  for (const char* field : {"answerCall: True", "srcCallSignalAddress", "dialledDigits: 5000", "h323-ID: caller",
                            "answeredCall: True", "disengageConfirm"})
    EXPECT_NE(detail.find(field), std::string::npos) << "missing: " << field;
}

TEST_F(GatekeeperCallTest, RefusedAdmissionsEndCallsWithTheGatekeepersReason) {
  GatekeeperEndPoint caller("caller"), callee("ivr");
  const std::string calleeAddress = callee.Listen();
  Register(caller);
  Register(callee);
  gatekeeper->RejectAdmissions(true);  // calledPartyNotRegistered

  // Outgoing: no SETUP goes.
  std::string token;
  // MakeCall still returns a connection. The refusal only ends it afterwards, before any SETUP is
  // sent.
  ASSERT_NE(caller.MakeCall("5000", token), nullptr);
  ASSERT_TRUE(WaitDestroyed(caller, token));
  EXPECT_EQ(Find(caller.EventsOf(token), "cleared")->reason, H323Connection::EndedByGatekeeper);
  EXPECT_FALSE(Find(caller.Events(), "setup").has_value());

  // Incoming, from a caller that has no gatekeeper: refused before it is
  // answered, with the cause that fits the reason (20, subscriber absent).
  TestEndPoint outsider("outsider");
  // The outsider dials the callee's address directly, so only the callee's own ARQ is refused.
  ASSERT_NE(outsider.MakeCall(calleeAddress, token), nullptr);
  ASSERT_TRUE(WaitDestroyed(outsider, token));
  EXPECT_EQ(Find(outsider.EventsOf(token), "cleared")->detail, "20");
  EXPECT_EQ(Find(outsider.EventsOf(token), "cleared")->reason, H323Connection::EndedByNoEndPoint);
  ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
  EXPECT_EQ(Find(callee.Events(), "cleared")->reason, H323Connection::EndedByGatekeeper);
  // The callee clears the call before answering it.
  EXPECT_FALSE(Find(callee.Events(), "answer").has_value());
  // A refused call was never admitted: no DRQ.
  EXPECT_TRUE(gatekeeper->ReceivedOf(Tag::disengageRequest).empty());
}

TEST_F(GatekeeperCallTest, TheGatekeeperEndsACallWithItsDisengage) {
  GatekeeperEndPoint caller("caller"), callee("5000");
  callee.Listen();
  Register(caller);
  Register(callee);  // last: the gatekeeper's own requests go to it
  const std::string token = Call(caller, "5000", &callee);
  auto arq = From(Tag::admissionRequest, RasOf(callee, *gatekeeper));
  ASSERT_EQ(arq.size(), 1u);
  const H225::AdmissionRequest& admitted = arq[0].message.admissionRequest();
  // The DRQ reuses the identifiers from the callee's own ARQ so that it names the callee's call.
  gatekeeper->SendDisengage(callee.GetEndpointIdentifier(), admitted.callIdentifier->guid, admitted.conferenceID,
                            unsigned(admitted.callReferenceValue));
  // The callee confirms with a DCF before it clears the call.
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::disengageConfirm));
  ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
  EXPECT_EQ(Find(callee.Events(), "cleared")->reason, H323Connection::EndedByGatekeeper);
  ASSERT_TRUE(WaitDestroyed(caller, token));
  // Only the caller tells the gatekeeper: it ended the callee's call itself.
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::disengageRequest));
  // The callee sent no DRQ of its own, since the gatekeeper started this disengage.
  EXPECT_EQ(From(Tag::disengageRequest, RasOf(callee, *gatekeeper)).size(), 0u);
}

// The routed endpoint has no gatekeeper of its own. The caller reaches it only because the
// admission confirm carries its address in place of the dialled alias.
TEST_F(GatekeeperCallTest, AGatekeeperRoutedCallGoesWhereTheConfirmSays) {
  TestEndPoint elsewhere("routed");
  const std::string routedAddress = elsewhere.Listen();
  GatekeeperEndPoint caller("caller");
  Register(caller);
  gatekeeper->SetAdmissionDestination(SocketAddress::Parse(routedAddress), true);
  const std::string token = Call(caller, "5000", &elsewhere);
  H323Connection* out = caller.FindConnectionWithLock(token);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetRemotePartyAddress(), routedAddress);
  out->Unlock();
}

TEST_F(GatekeeperCallTest, ClearingACallEndsItsWaitForAdmission) {
  GatekeeperEndPoint caller("caller");
  h323::ras::Timers patient = QuickTimers();
  // A 5 s first try means a call that ends quickly cannot have ended through an ARQ timeout.
  patient.requestTimeoutMs = 5000;
  caller.SetGatekeeperTimers(patient);
  Register(caller);
  // The gatekeeper keeps quiet on ARQs, so the call stays waiting for admission.
  gatekeeper->SetSilent(Tag::admissionRequest, true);
  std::string token;
  ASSERT_NE(caller.MakeCall("5000", token), nullptr);
  ASSERT_TRUE(gatekeeper->WaitFor(Tag::admissionRequest));
  // Timing starts just before ClearCall, so only the clearing is measured.
  const auto cleared = std::chrono::steady_clock::now();
  caller.ClearCall(token);
  ASSERT_TRUE(WaitDestroyed(caller, token));
  // Well before the first try of the ARQ would have given up.
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::milliseconds(2500));
  // The gatekeeper may have admitted it after all: it hears of the end.
  EXPECT_TRUE(gatekeeper->WaitFor(Tag::disengageRequest));
}

TEST_F(GatekeeperCallTest, RemovingTheGatekeeperClearsCallsThenDisengagesThenUnregisters) {
  GatekeeperEndPoint caller("caller"), callee("5000");
  callee.Listen();
  Register(caller);
  Register(callee);
  const std::string token = Call(caller, "5000", &callee);
  const SocketAddress calleeRas = RasOf(callee, *gatekeeper);
  // RemoveGatekeeper clears the calls before it returns: the connection list is empty right away.
  ASSERT_TRUE(callee.RemoveGatekeeper());
  EXPECT_TRUE(callee.GetAllConnections().empty());
  ASSERT_TRUE(WaitDestroyed(caller, token));
  std::vector<std::string> order;
  for (const auto& r : gatekeeper->ReceivedMessages())
    if (r.from == calleeRas) order.push_back(ras::MessageName(r.message));
  // The callee's full RAS history from the gatekeeper's side, in arrival order: discovery and
  // registration, one admission, then DRQ before URQ.
  EXPECT_EQ(order, (std::vector<std::string>{"GRQ", "RRQ", "ARQ", "DRQ", "URQ"}));
  // Calls go direct again, without admission.
  std::string direct;
  // Without a gatekeeper a bare number is no longer a reachable party.
  EXPECT_EQ(callee.MakeCall("5000", direct), nullptr);
}

}  // namespace
