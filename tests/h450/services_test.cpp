// The supplementary services of one call against a recording call link: the
// APDUs of the captured transfer between independent endpoints fed to each
// of our roles, with what we send compared to what those endpoints sent; the
// H.450.1 answers to what no service takes; the outcomes of a transfer on
// both sides. A test of a timer sets it to zero: it is due at once.
#include <gtest/gtest.h>

#include "h323/asn/h450.h"
#include "h323/h450/call_transfer.h"
#include "h323/signalling/remote_party.h"
#include "h450/h450_test_support.h"

namespace {

using namespace h450test;
using h323::Q931;
using h323::h450::SupplementaryServices;
using Interpretation = H4501::InterpretationApdu::Tag;
using Op = H4502::CallTransferOperation;

H4501::EndpointAddress ReroutingTo(const std::string& destination) {
  auto party = h323::ParseRemoteParty(destination);
  EXPECT_TRUE(party) << destination;
  return h323::h450::ReroutingNumber(*party);
}

X880::ROS InitiateInvoke(int64_t id, const H4501::EndpointAddress& to, const std::string& identity = "") {
  H4502::CTInitiateArg argument;
  argument.callIdentity = identity;
  argument.reroutingNumber = to;
  return h450::Invoke(id, int64_t(Op::callTransferInitiate), argument);
}

// ---------------------------------------------------------------------------
// The captured transfer, role by role

TEST(TransferReplay, TransferredSideSendsWhatTheIndependentEndpointSent) {
  CapturedTransfer c;
  ASSERT_TRUE(c.Complete());
  FakeCall primary("ip$b/1");
  primary.Receive(c.initiate->pdu);
  // A new call to the rerouting address, and nothing yet on this one.
  ASSERT_EQ(primary.placeRequests.size(), 1u);
  EXPECT_EQ(primary.placeRequests[0].kind, h323::FollowKind::Transfer);
  EXPECT_EQ(primary.placeRequests[0].destination, "127.0.0.1:17607");
  EXPECT_EQ(primary.FacilitiesSent(), 0u);
  EXPECT_TRUE(primary.clears.empty());
  ASSERT_EQ(primary.newCalls.size(), 1u);
  FakeCall& newCall = *primary.newCalls[0];

  // The new call's SETUP carries the APDU the independent endpoint sent,
  // octet for octet (its call identity " " travels as the empty one, as
  // there).
  EXPECT_EQ(ApdusOf(newCall.Send(Q931::SetupMsg)), ApdusOf(c.setup->pdu));
  // The transferred-to endpoint's CONNECT with the result: the call being
  // transferred is released...
  newCall.Receive(c.connect->pdu);
  ASSERT_EQ(newCall.clears.size(), 1u);
  EXPECT_EQ(newCall.clears[0].token, primary.token);
  EXPECT_EQ(newCall.clears[0].reason, h323::EndedByCallForwarded);
  // ... and its RELEASE COMPLETE carries the result as the independent
  // endpoint's did; nothing went in a FACILITY.
  primary.services.OnTimer();
  ASSERT_EQ(primary.transfers.size(), 1u);
  EXPECT_TRUE(primary.transfers[0].transferred);
  EXPECT_EQ(ApdusOf(primary.Send(Q931::ReleaseCompleteMsg)), ApdusOf(c.release->pdu));
  EXPECT_EQ(primary.FacilitiesSent(), 0u);
  EXPECT_TRUE(primary.Logged("Transfer requested to 127.0.0.1:17607"));
}

TEST(TransferReplay, TransferringSideSendsTheIndependentEndpointsInvoke) {
  CapturedTransfer c;
  ASSERT_TRUE(c.Complete());
  FakeCall primary("ip$a/1");
  primary.services.Transfer().Initiate(*h323::ParseRemoteParty("127.0.0.1:17607"), "127.0.0.1:17607", "");
  ASSERT_EQ(primary.FacilitiesSent(), 1u);
  const H323SignalPDU& ours = primary.sent.back();
  const H323SignalPDU& theirs = c.initiate->pdu;
  // Where it travels: a FACILITY with an empty body; what it says, octet for
  // octet (no call identity: one blank, as there).
  EXPECT_EQ(ours.GetQ931().GetMessageType(), theirs.GetQ931().GetMessageType());
  EXPECT_EQ(ours.GetH323UU().h323_message_body.tag(), theirs.GetH323UU().h323_message_body.tag());
  EXPECT_EQ(ApdusOf(ours), ApdusOf(theirs));

  // The transferred endpoint's RELEASE COMPLETE with the result ends it.
  primary.Receive(c.release->pdu);
  ASSERT_EQ(primary.transfers.size(), 1u);
  EXPECT_TRUE(primary.transfers[0].transferred);
  EXPECT_TRUE(primary.clears.empty());
}

TEST(TransferReplay, TransferredToSideAnswersWithTheResultInItsFirstAnswer) {
  CapturedTransfer c;
  ASSERT_TRUE(c.Complete());
  for (Q931::MsgType first : {Q931::AlertingMsg, Q931::ConnectMsg}) {
    SCOPED_TRACE(Q931::MessageTypeName(first));
    FakeCall called("ip$a/2");
    called.Receive(c.setup->pdu);
    EXPECT_EQ(called.FacilitiesSent(), 0u);  // the answer to a SETUP goes with our answer
    EXPECT_EQ(ApdusOf(called.Send(first)), ApdusOf(c.connect->pdu));
    EXPECT_TRUE(ApdusOf(called.Send(Q931::ConnectMsg)).empty());
    EXPECT_TRUE(called.clears.empty());
  }
  // A call refused carries no result in its release.
  FakeCall refused("ip$a/3");
  refused.Receive(c.setup->pdu);
  EXPECT_TRUE(ApdusOf(refused.Send(Q931::ReleaseCompleteMsg)).empty());
}

// ---------------------------------------------------------------------------
// What no service takes, and what does not decode

TEST(ServicesFramework, AnswersAsH4501Asks) {
  const auto identifier = ReroutingTo("127.0.0.1:1720").destinationAddress;
  H4501::EndpointAddress nameOnly;
  nameOnly.destinationAddress.push_back(H323SignalPDU::MakeAlias("bob"));
  X880::ROS global = h450::Invoke(7, 0);
  global.invoke().opcode.set_global(asn::ObjectId::FromText("1.2.3"));
  X880::ROS mistyped = h450::Invoke(7, int64_t(Op::callTransferInitiate));
  mistyped.invoke().argument = asn::Bytes{0xFF, 0x00};
  X880::ROS transferSetup = h450::Invoke(7, int64_t(Op::callTransferSetup), H4502::CTSetupArg{});

  enum Where { Now, WithAnswer, WithRelease, Nowhere };
  struct Case {
    const char* name;
    Q931::MsgType in;
    asn::Bytes apdu;
    Where where;
    std::vector<std::string> answer;
    bool cleared = false;
    const char* logged = "";
  };
  const Case cases[] = {
      {"unknown operation", Q931::FacilityMsg, Apdu(h450::Invoke(7, 99)), Now, {"reject 7 invoke 1"}},
      {"unknown operation, reject asked", Q931::FacilityMsg,
       Apdu(h450::Invoke(7, 99), Interpretation::rejectAnyUnrecognizedInvokePdu), Now, {"reject 7 invoke 1"}},
      {"unknown operation, discard asked", Q931::FacilityMsg,
       Apdu(h450::Invoke(7, 99), Interpretation::discardAnyUnrecognizedInvokePdu), Nowhere, {}, false, "discarded"},
      {"unknown operation, clearing asked", Q931::FacilityMsg,
       Apdu(h450::Invoke(7, 99), Interpretation::clearCallIfAnyInvokePduNotRecognized), WithRelease,
       {"reject 7 invoke 1"}, true},
      {"unknown operation in a SETUP", Q931::SetupMsg, Apdu(h450::Invoke(7, 99)), WithAnswer, {"reject 7 invoke 1"}},
      {"unknown operation in a RELEASE COMPLETE", Q931::ReleaseCompleteMsg, Apdu(h450::Invoke(7, 99)), Nowhere, {}},
      {"global operation code", Q931::FacilityMsg, Apdu(global), Now, {"reject 7 invoke 1"}},
      {"argument that does not decode", Q931::FacilityMsg, Apdu(mistyped), Now, {"reject 7 invoke 2"}},
      {"transfer with consultation", Q931::FacilityMsg, Apdu(h450::Invoke(7, int64_t(Op::callTransferIdentify))), Now,
       {"error 7 code 3"}},
      {"abandon, which has no answer", Q931::FacilityMsg, Apdu(h450::Invoke(7, int64_t(Op::callTransferAbandon))),
       Nowhere, {}, false, "ignored"},
      {"result nobody waits for", Q931::FacilityMsg, Apdu(h450::ReturnResult(42)), Now, {"reject 42 result 0"}},
      {"error nobody waits for", Q931::FacilityMsg, Apdu(h450::ReturnError(42, 1008)), Now, {"reject 42 error 0"}},
      {"reject nobody waits for", Q931::FacilityMsg, Apdu(h450::RejectInvoke(42, 1)), Nowhere, {}},
      {"APDU that does not decode", Q931::FacilityMsg, asn::Bytes{0xFF, 0xFF, 0xFF}, Nowhere, {}, false,
       "does not decode"},
      {"transferred-to outside a SETUP", Q931::FacilityMsg, Apdu(transferSetup), Now, {"error 7 code 7"}},
      {"rerouting number without a host", Q931::FacilityMsg, Apdu(InitiateInvoke(7, nameOnly)), Now,
       {"error 7 code 1004"}},
      {"two components, both answered in one APDU", Q931::FacilityMsg,
       Apdu({h450::Invoke(7, 99), h450::Invoke(8, int64_t(Op::callTransferIdentify))}), Now,
       {"reject 7 invoke 1", "error 8 code 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCall call("ip$peer/1");
    call.Receive(c.in, {c.apdu});
    EXPECT_EQ(call.FacilitiesSent(), c.where == Now ? 1u : 0u);
    std::vector<X880::ROS> answered;
    switch (c.where) {
      case Now: answered = call.LastComponents(); break;
      case WithAnswer: answered = ComponentsOf(call.Send(Q931::ConnectMsg)); break;
      case WithRelease: answered = ComponentsOf(call.Send(Q931::ReleaseCompleteMsg)); break;
      case Nowhere: answered = ComponentsOf(call.Send(Q931::FacilityMsg)); break;
    }
    EXPECT_EQ(Describe(answered), c.answer);
    EXPECT_EQ(call.clears.size(), c.cleared ? 1u : 0u);
    if (c.cleared && !call.clears.empty()) {
      EXPECT_EQ(call.clears[0].token, call.token);
    }
    EXPECT_TRUE(call.placeRequests.empty());
    if (*c.logged) {
      EXPECT_TRUE(call.Logged(c.logged));
    }
  }
}

// ---------------------------------------------------------------------------
// The transferring side

TEST(TransferringSide, EveryAnswerEndsTheTransferOnce) {
  enum class Answer { ResultInRelease, ResultInFacility, Error, Reject, ReleaseWithout, Timer };
  struct Case {
    const char* name;
    Answer answer;
    bool transferred;
    std::string reason;
    bool clearsItself;  // the call is done with, although the far end did not release it
  };
  const Case cases[] = {
      {"result in RELEASE COMPLETE", Answer::ResultInRelease, true, "", false},
      {"result in FACILITY", Answer::ResultInFacility, true, "", true},
      {"return error", Answer::Error, false, "error establishmentFailure", false},
      {"reject", Answer::Reject, false, "rejected", false},
      {"released without an answer", Answer::ReleaseWithout, false, "released", false},
      {"no answer within CT-T3", Answer::Timer, false, "CT-T3 expired", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCall call("ip$b/1");
    if (c.answer == Answer::Timer) call.timers.ctT3 = 0;
    call.services.Transfer().Initiate(*h323::ParseRemoteParty("carol@127.0.0.1:1730"), "carol@127.0.0.1:1730", "12");
    ASSERT_EQ(call.FacilitiesSent(), 1u);
    ASSERT_EQ(call.LastComponents().size(), 1u);
    const X880::Invoke invoke = call.LastComponents()[0].invoke();
    H4502::CTInitiateArg argument;
    ASSERT_TRUE(h450::DecodeArgument(invoke, argument));
    EXPECT_EQ(argument.callIdentity, "12");
    EXPECT_EQ(argument.reroutingNumber, ReroutingTo("carol@127.0.0.1:1730"));
    const int64_t id = invoke.invokeId;
    switch (c.answer) {
      case Answer::ResultInRelease: call.Receive(Q931::ReleaseCompleteMsg, {Apdu(h450::ReturnResult(id))}); break;
      case Answer::ResultInFacility: call.Receive(Q931::FacilityMsg, {Apdu(h450::ReturnResult(id))}); break;
      case Answer::Error: call.Receive(Q931::FacilityMsg, {Apdu(h450::ReturnError(id, 1006))}); break;
      case Answer::Reject: call.Receive(Q931::FacilityMsg, {Apdu(h450::RejectInvoke(id, 1))}); break;
      case Answer::ReleaseWithout: call.Receive(Q931::ReleaseCompleteMsg, {}); break;
      case Answer::Timer:
        ASSERT_TRUE(call.services.NextTimeout());
        call.services.OnTimer();
        break;
    }
    ASSERT_EQ(call.transfers.size(), 1u);
    EXPECT_EQ(call.transfers[0].transferred, c.transferred);
    EXPECT_EQ(call.transfers[0].reason, c.reason);
    EXPECT_EQ(call.clears.size(), c.clearsItself ? 1u : 0u);
    if (c.clearsItself) {
      EXPECT_EQ(call.clears[0].reason, h323::EndedByCallForwarded);
    }
    EXPECT_FALSE(call.services.NextTimeout());
    // An answer that comes later finds nothing waiting: rejected, no second end.
    call.Receive(Q931::FacilityMsg, {Apdu(h450::ReturnResult(id))});
    EXPECT_EQ(Describe(call.LastComponents()), std::vector<std::string>{"reject " + std::to_string(id) + " result 0"});
    EXPECT_EQ(call.transfers.size(), 1u);
  }
}

TEST(TransferringSide, WhatCannotStartIsLoggedAndLeavesNothingWaiting) {
  // The call cannot send a FACILITY (not yet signalling, or released).
  FakeCall mute("ip$b/1");
  mute.canSend = false;
  mute.services.Transfer().Initiate(*h323::ParseRemoteParty("127.0.0.1:1730"), "127.0.0.1:1730", "");
  ASSERT_EQ(mute.transfers.size(), 1u);
  EXPECT_EQ(mute.transfers[0].reason, "not sent");
  EXPECT_FALSE(mute.services.NextTimeout());
  EXPECT_TRUE(ComponentsOf(mute.Send(Q931::ReleaseCompleteMsg)).empty());

  // A second transfer while the first waits for its answer.
  FakeCall busy("ip$b/2");
  busy.services.Transfer().Initiate(*h323::ParseRemoteParty("127.0.0.1:1730"), "127.0.0.1:1730", "");
  busy.services.Transfer().Initiate(*h323::ParseRemoteParty("127.0.0.1:1731"), "127.0.0.1:1731", "");
  EXPECT_EQ(busy.FacilitiesSent(), 1u);
  EXPECT_TRUE(busy.Logged("waits for its answer"));
}

// No identity travels as the independent endpoints send it: one blank.
TEST(TransferringSide, OnlyANumericStringOfFourAtMostTravelsAsCallIdentity) {
  const std::pair<std::string, std::string> cases[] = {
      {"", " "}, {"7", "7"}, {"1234", "1234"}, {" 12", " 12"}, {"12345", " "}, {"Kelto_IVR", " "}, {"12a", " "}};
  for (const auto& [given, sent] : cases) EXPECT_EQ(h323::h450::CallIdentityToSend(given), sent) << given;
}

// ---------------------------------------------------------------------------
// The transferred side

TEST(TransferredSide, ANewCallThatFailsLeavesTheCallWithAReturnError) {
  enum class Failure { ErrorInConnect, RejectInAlerting, NewCallEnds, Timer };
  struct Case {
    const char* name;
    Failure failure;
    const char* reason;
    const char* clearsNewCall;  // "new": it clears itself; "primary": this call clears it
  };
  const Case cases[] = {
      {"return error in CONNECT", Failure::ErrorInConnect, "refused it: return error unrecognizedCallIdentity", "new"},
      {"reject in ALERTING", Failure::RejectInAlerting, "refused it: rejected", "new"},
      {"the new call ends", Failure::NewCallEnds, "EndedByConnectFail", ""},
      {"no answer within CT-T4", Failure::Timer, "CT-T4", "primary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCall primary("ip$b/1");
    if (c.failure == Failure::Timer) primary.timers.ctT4 = 0;
    primary.Receive(Q931::FacilityMsg, {Apdu(InitiateInvoke(5, ReroutingTo("127.0.0.1:1730")))});
    ASSERT_EQ(primary.newCalls.size(), 1u);
    FakeCall& newCall = *primary.newCalls[0];
    const auto setup = ComponentsOf(newCall.Send(Q931::SetupMsg));
    ASSERT_EQ(Describe(setup), std::vector<std::string>{"invoke 1 op 10"});
    switch (c.failure) {
      case Failure::ErrorInConnect: newCall.Receive(Q931::ConnectMsg, {Apdu(h450::ReturnError(1, 1005))}); break;
      case Failure::RejectInAlerting: newCall.Receive(Q931::AlertingMsg, {Apdu(h450::RejectInvoke(1, 1))}); break;
      case Failure::NewCallEnds: newCall.services.OnCallEnding("EndedByConnectFail"); break;
      case Failure::Timer: break;
    }
    if (c.failure != Failure::Timer) {
      // This call's thread acts at its next look at the timers (an expired
      // CT-T4 is seen at any look).
      EXPECT_EQ(primary.FacilitiesSent(), 0u);
      ASSERT_TRUE(primary.services.NextTimeout());
    }
    primary.services.OnTimer();
    ASSERT_EQ(primary.FacilitiesSent(), 1u);
    EXPECT_EQ(Describe(primary.LastComponents()), std::vector<std::string>{"error 5 code 1006"});
    ASSERT_EQ(primary.transfers.size(), 1u);
    EXPECT_FALSE(primary.transfers[0].transferred);
    EXPECT_NE(primary.transfers[0].reason.find(c.reason), std::string::npos) << primary.transfers[0].reason;
    // The call goes on; the new call does not.
    std::vector<std::string> cleared;
    for (const auto& cl : primary.clears) cleared.push_back("primary clears " + cl.token);
    for (const auto& cl : newCall.clears) cleared.push_back("new clears " + cl.token);
    std::vector<std::string> expected;
    if (std::string(c.clearsNewCall) == "new") expected = {"new clears " + newCall.token};
    if (std::string(c.clearsNewCall) == "primary") expected = {"primary clears " + newCall.token};
    EXPECT_EQ(cleared, expected);
    EXPECT_FALSE(primary.services.NextTimeout());
    // A later answer of the new call changes nothing.
    newCall.Receive(Q931::ConnectMsg, {});
    primary.services.OnTimer();
    EXPECT_EQ(primary.transfers.size(), 1u);
    EXPECT_TRUE(primary.clears.size() <= 1u);
  }
}

TEST(TransferredSide, WhatCannotBePlacedIsAnsweredAtOnce) {
  struct Case {
    h323::PlaceResult result;
    std::string answer;
  };
  const Case cases[] = {{h323::PlaceResult::Refused, "error 5 code 3"},
                        {h323::PlaceResult::Unplaceable, "error 5 code 1004"},
                        {h323::PlaceResult::Failed, "error 5 code 1006"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeCall primary("ip$b/1");
    primary.placeResult = c.result;
    primary.Receive(Q931::FacilityMsg, {Apdu(InitiateInvoke(5, ReroutingTo("bob@127.0.0.1:1730")))});
    ASSERT_EQ(primary.placeRequests.size(), 1u);
    EXPECT_EQ(primary.placeRequests[0].destination, "bob@127.0.0.1:1730");
    EXPECT_EQ(Describe(primary.LastComponents()), std::vector<std::string>{c.answer});
    ASSERT_EQ(primary.transfers.size(), 1u);
    EXPECT_FALSE(primary.transfers[0].transferred);
    EXPECT_TRUE(primary.clears.empty());
  }
}

TEST(TransferredSide, OneTransferAtATimeAndAnAnswerInAlertingIsEnough) {
  FakeCall primary("ip$b/1");
  primary.Receive(Q931::FacilityMsg, {Apdu(InitiateInvoke(5, ReroutingTo("127.0.0.1:1730")))});
  primary.Receive(Q931::FacilityMsg, {Apdu(InitiateInvoke(6, ReroutingTo("127.0.0.1:1731")))});
  EXPECT_EQ(Describe(primary.LastComponents()), std::vector<std::string>{"error 6 code 7"});
  ASSERT_EQ(primary.newCalls.size(), 1u);
  FakeCall& newCall = *primary.newCalls[0];
  newCall.Send(Q931::SetupMsg);
  newCall.Receive(Q931::AlertingMsg, {Apdu(h450::ReturnResult(1))});
  ASSERT_EQ(newCall.clears.size(), 1u);
  EXPECT_EQ(newCall.clears[0].token, primary.token);
  // The result waits for the release of this call; no FACILITY meanwhile.
  primary.services.OnTimer();
  EXPECT_FALSE(primary.services.NextTimeout());
  EXPECT_EQ(Describe(ComponentsOf(primary.Send(Q931::ReleaseCompleteMsg))), std::vector<std::string>{"result 5"});
  EXPECT_EQ(primary.FacilitiesSent(), 1u);  // the error of the second request only
  ASSERT_EQ(primary.transfers.size(), 2u);
  EXPECT_FALSE(primary.transfers[0].transferred);
  EXPECT_TRUE(primary.transfers[1].transferred);
}

}  // namespace
