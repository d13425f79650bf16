// The call machine's received messages: the SETUP and the answer to it,
// the answers to our SETUP, release, facility, information and status
// (connection locked).
#include <algorithm>

#include "h323/endpoint.h"
#include "h323/signalling/call_signalling.h"
#include "h323/signalling/h225_fields.h"
#include "platform/text.h"

namespace h323 {

namespace {

constexpr unsigned kResponseToStatusEnquiry = 30;

}  // namespace

void CallSignalling::HandlePDU(H323SignalPDU& pdu) {
  const Q931& q931 = pdu.GetQ931();
  // For a call we placed, every message must come from the destination, and for a call we answer,
  // none may.
  if (q931.GetCallReference() != connection.GetCallReference() || q931.IsFromDestination() == !connection.IsOriginating()) {
    // Another call reference on this channel (or our own echoed): not ours.
    if (q931.GetMessageType() != Q931::ReleaseCompleteMsg && q931.GetCallReference() != 0) {
      // A RELEASE COMPLETE gets no answer, so two ends never keep refusing each other; nothing
      // answers call reference 0 either.
      H323SignalPDU release = RefusalOf(pdu, Q931::InvalidCallReference);
      WriteMessage(release);
    }
    return;
  }
  // Any message of the call counts as an answer to the idle probes, and the probe timer starts
  // again from now.
  unansweredProbes = 0;
  if (timerKind == TimerKind::IdleProbe) ArmTimer(endpoint.GetTimeouts().idleProbe);
  // Services and tunnelled H.245 see the message before the handler for its type, so a CONNECT's
  // tunnelled H.245 is taken before OnEstablished.
  OnReceivedCommon(pdu);
  switch (q931.GetMessageType()) {
    // A second SETUP for a call already under way is refused with a STATUS.
    case Q931::SetupMsg: SendStatus(Q931::MessageNotCompatibleWithCallState); break;
    case Q931::CallProceedingMsg: OnReceivedCallProceeding(pdu); break;
    case Q931::AlertingMsg: OnReceivedAlerting(pdu); break;
    case Q931::ConnectMsg: OnReceivedConnect(pdu); break;
    case Q931::ReleaseMsg:
    // RELEASE is handled like RELEASE COMPLETE: either one ends the call.
    case Q931::ReleaseCompleteMsg: OnReceivedReleaseComplete(pdu); break;
    case Q931::FacilityMsg: OnReceivedFacility(pdu); break;
    case Q931::InformationMsg: OnReceivedInformation(pdu); break;
    case Q931::StatusEnquiryMsg: OnReceivedStatusEnquiry(); break;
    case Q931::StatusMsg: OnReceivedStatus(pdu); break;
    case Q931::ProgressMsg:
    case Q931::NotifyMsg:
    case Q931::SetupAckMsg:
    case Q931::ConnectAckMsg:
      break;
  }
}

void CallSignalling::OnReceivedCommon(const H323SignalPDU& pdu) {
  if (!pdu.HasUserInformation()) return;
  services->OnReceived(pdu);
  const auto& uu = pdu.GetH323UU();
  bool peerTunnels = uu.h245Tunneling.value_or(false);
  // A peer that neither tunnels nor sends tunnelled H.245 has refused tunnelling, so a separate
  // H.245 connection takes over.
  if (!peerTunnels && !uu.h245Control && transport.IsTunnelling()) transport.OnTunnellingRefused();
  if (!h245) return;
  // Tunnelled H.245 in a RELEASE COMPLETE is ignored, because the call is ending.
  if (uu.h245Control && !uu.h323_message_body.is_releaseComplete()) {
    for (const auto& message : *uu.h245Control) transport.Receive(message);
  }
  // The rest concerns only answers to a SETUP we sent.
  if (!connection.IsOriginating()) return;
  // Answers to our SETUP: fast-start choice, tunnelling confirmed, H.245 address.
  using Tag = H225::H323_UU_PDU_h323_message_body::Tag;
  const auto& body = uu.h323_message_body;
  const std::optional<std::vector<asn::Bytes>>* fastStart = nullptr;
  const std::optional<H225::TransportAddress>* h245Address = nullptr;
  bool refused = false;
  // The five answer bodies share these field names, so one generic lambda reads any of them.
  auto answer = [&](const auto& message) {
    fastStart = &message.fastStart;
    h245Address = &message.h245Address;
    refused = message.fastConnectRefused.has_value();
  };
  switch (body.tag()) {
    case Tag::callProceeding: answer(body.callProceeding()); break;
    case Tag::alerting: answer(body.alerting()); break;
    case Tag::connect: answer(body.connect()); break;
    case Tag::progress: answer(body.progress()); break;
    case Tag::facility: answer(body.facility()); break;
    // Other bodies return here, before the null pointers set above would be dereferenced.
    default: return;
  }
  // Only the first deciding answer counts. A non-empty fastStart accepts; a refusal flag, or a
  // CONNECT without fastStart, refuses; CALL PROCEEDING or ALERTING without either leaves the
  // offer open.
  if (fastStartState == FastStart::Offered) {
    if (*fastStart && !(*fastStart)->empty()) {
      fastStartState = FastStart::Active;
      h245->OnFastStartAccepted(**fastStart);
    } else if (refused || body.tag() == Tag::connect) {
      fastStartState = FastStart::Refused;
      h245->OnFastStartRefused();
    }
  }
  // Tunnelled H.245 starts only once the peer confirms it tunnels as well.
  if (transport.IsTunnelling() && peerTunnels) transport.Start();
  // The peer's H.245 address may come in any of the answers; OnPeerH245Address does nothing when
  // it is absent.
  if (!transport.IsTunnelling()) OnPeerH245Address(*h245Address);
}

void CallSignalling::OnPeerH245Address(const std::optional<H225::TransportAddress>& address) {
  if (address) transport.ConnectTo(PeerAddress(*address), endpoint.GetTimeouts().connect);
}

void CallSignalling::SetRemoteFromSetup(const H323SignalPDU& setup) {
  const auto& body = setup.GetH323UU().h323_message_body.setup();
  std::lock_guard<std::mutex> lock(connection.remoteMutex);
  connection.remoteDisplayName = setup.GetDisplayName();
  connection.remoteAliases = body.sourceAddress ? AliasTexts(*body.sourceAddress) : std::vector<std::string>();
  std::string number = setup.GetQ931().GetCallingPartyNumber();
  if (number.empty()) number = setup.GetSourceE164();
  connection.remoteNumber = number;
  if (body.sourceInfo.vendor) {
    const auto& v = *body.sourceInfo.vendor;
    // NUL bytes are dropped from the product and version octets.
    auto text = [](const std::optional<asn::Bytes>& b) {
      std::string t;
      if (b) {
        for (uint8_t c : *b) {
          if (c != 0) t.push_back(char(c));
        }
      }
      return t;
    };
    connection.remoteApplication = text(v.productId);
    std::string version = text(v.versionId);
    // The version follows the product with a space, or stands alone when there is no product.
    if (!version.empty()) connection.remoteApplication += (connection.remoteApplication.empty() ? "" : " ") + version;
  }
}

void CallSignalling::OnReceivedSetup(H323SignalPDU& setup) {
  const auto& body = setup.GetH323UU().h323_message_body.setup();
  callState = Q931::CallStatePresent;
  SetRemoteFromSetup(setup);
  const auto& uu = setup.GetH323UU();
  // Tunnelling only when the caller offers it and this endpoint allows it.
  transport.SetTunnelling(uu.h245Tunneling.value_or(false) && !endpoint.IsH245TunnelingDisabled());
  if (h245) {
    if (body.fastStart && !body.fastStart->empty() && !endpoint.IsFastStartDisabled()) {
      pendingFastStart = h245->OnFastStartProposals(*body.fastStart);
      // When no proposal is usable the state is Refused, and SendConnect then marks the CONNECT
      // with fastConnectRefused.
      fastStartState = pendingFastStart.empty() ? FastStart::Refused : FastStart::Offered;
    }
    // The SETUP's own tunnelled H.245 is taken only after tunnelling is settled above.
    if (uu.h245Control && transport.IsTunnelling()) {
      transport.Start();
      for (const auto& message : *uu.h245Control) transport.Receive(message);
    }
    // The address is remembered, not connected to yet; SendConnect connects to it once the call is
    // answered.
    if (!transport.IsTunnelling() && body.h245Address) transport.RememberPeerAddress(PeerAddress(*body.h245Address));
  }

  services->OnReceived(setup);  // what it asks of us is known before we answer

  connection.SetConnectionState(H323Connection::AwaitingLocalAnswer);
  // The CONNECT is built before OnAnswerCall so that the application can fill it in before it is
  // sent.
  BuildMessage(pendingConnect, Q931::ConnectMsg);
  H323Connection::AnswerCallResponse response =
      connection.OnAnswerCall(connection.GetRemotePartyName(), setup, pendingConnect);
  AnsweringCall(response);

  std::string keypad = setup.GetQ931().GetKeypad();
  // The SETUP's keypad digits are passed on only if the answer did not clear the call.
  if (!keypad.empty() && !connection.IsClearing()) connection.OnUserInputString(keypad);
}

void CallSignalling::AnsweringCall(H323Connection::AnswerCallResponse response) {
  // A later answer after CONNECT or a release has been sent changes nothing, and outgoing calls
  // never answer.
  if (connectSent || releaseSent || connection.IsOriginating() || connection.IsClearing()) return;
  // A denial still goes ahead when the caller has gone, so the call is cleared with its own
  // reason.
  if (response != H323Connection::AnswerCallDenied && CallerHasGone()) {
    // The caller closed its connection while we decided: nobody to answer
    // or ring. The read loop takes what it sent last (its release, or the
    // end of the connection) and clears the call.
    return;
  }
  switch (response) {
    case H323Connection::AnswerCallNow:
      answerPending = false;
      SendConnect(pendingConnect);
      break;
    case H323Connection::AnswerCallDenied:
      answerPending = false;
      connection.ClearCall(H323Connection::EndedByAnswerDenied);
      break;
    case H323Connection::AnswerCallPending:
    case H323Connection::AnswerCallAlertWithMedia:
      // ALERTING goes only the first time, while the state is still Present; if it cannot be
      // written, no answer timer is armed.
      if (callState == Q931::CallStatePresent && !SendAlerting()) return;
      answerPending = true;
      ArmTimer(endpoint.GetTimeouts().answer);
      break;
    case H323Connection::AnswerCallDeferred:
    case H323Connection::AnswerCallDeferredWithMedia:
      // Deferring again does not restart the answer timer, so repeated deferrals cannot hold the
      // call open past its timeout.
      if (!answerPending) {
        answerPending = true;
        ArmTimer(endpoint.GetTimeouts().answer);
      }
      break;
    case H323Connection::NumAnswerCallResponses:
      break;
  }
}

bool CallSignalling::SendAlerting() {
  H323SignalPDU alerting;
  BuildMessage(alerting, Q931::AlertingMsg);
  endpoint.SetEndpointTypeInfo(alerting.GetH323UU().h323_message_body.alerting().destinationInfo);
  // The state is set before the write, so a failed write still leaves the call in Received.
  callState = Q931::CallStateReceived;
  return WritePDU(alerting);
}

void CallSignalling::SendConnect(H323SignalPDU& connect) {
  auto& body = connect.GetH323UU().h323_message_body.connect();
  endpoint.SetEndpointTypeInfo(body.destinationInfo);
  body.conferenceID = Octets(connection.GetConferenceIdentifier());
  body.multipleCalls = false;
  body.maintainConnection = false;
  body.connectedAddress = AliasAddresses(endpoint.GetAliasNames());
  std::string display;
  {
    std::lock_guard<std::mutex> lock(connection.remoteMutex);
    display = connection.localDisplayName;
  }
  if (display.empty()) display = endpoint.GetDefaultDisplayName();
  connect.GetQ931().SetDisplayName(display);
  connect.GetQ931().SetBearerCapability();
  // Tells the caller that none of its fast-start proposals was taken.
  if (fastStartState == FastStart::Refused) body.fastConnectRefused = asn::Null{};
  if (h245) {
    if (transport.IsTunnelling()) {
      transport.Start();  // our capability set and master/slave ride in the CONNECT
    } else if (!transport.ConnectToRememberedPeer(endpoint.GetTimeouts().connect)) {
      if (auto ours = ListenForH245()) body.h245Address = MakeTransportAddress(*ours);
    }
  }
  callState = Q931::CallStateActive;
  // Set before the write, so a failed write still counts as answered and AnsweringCall ignores
  // later answers.
  connectSent = true;
  // If the CONNECT cannot be written, the call is never marked established.
  if (!WritePDU(connect)) return;
  connection.SetConnectionState(H323Connection::EstablishedConnection);
  ArmTimer(endpoint.GetTimeouts().idleProbe);
  connection.OnEstablished();
}

void CallSignalling::OnReceivedCallProceeding(const H323SignalPDU& /*pdu*/) {
  // CALL PROCEEDING fits only a call we placed that is still in Initiated; the answer timer starts
  // again for the ringing.
  if (!connection.IsOriginating() || callState != Q931::CallStateInitiated) {
    SendStatus(Q931::MessageNotCompatibleWithCallState);
    return;
  }
  callState = Q931::CallStateOutgoingProceeding;
  ArmTimer(endpoint.GetTimeouts().answer);
}

void CallSignalling::OnReceivedAlerting(const H323SignalPDU& pdu) {
  // ALERTING may follow the SETUP directly or a CALL PROCEEDING; anything else gets a STATUS.
  if (!connection.IsOriginating() ||
      (callState != Q931::CallStateInitiated && callState != Q931::CallStateOutgoingProceeding)) {
    SendStatus(Q931::MessageNotCompatibleWithCallState);
    return;
  }
  callState = Q931::CallStateCallDelivered;
  ArmTimer(endpoint.GetTimeouts().answer);
  std::string user = pdu.GetDisplayName();
  // Without a display name in the ALERTING, the name already known for the remote party is used.
  if (user.empty()) user = connection.GetRemotePartyName();
  connection.OnAlerting(pdu, user);
}

void CallSignalling::OnReceivedConnect(const H323SignalPDU& pdu) {
  if (!connection.IsOriginating() ||
      (callState != Q931::CallStateInitiated && callState != Q931::CallStateOutgoingProceeding &&
       callState != Q931::CallStateCallDelivered)) {
    SendStatus(Q931::MessageNotCompatibleWithCallState);
    return;
  }
  callState = Q931::CallStateActive;
  {
    std::lock_guard<std::mutex> lock(connection.remoteMutex);
    connection.remoteDisplayName = pdu.GetDisplayName();
    const auto& body = pdu.GetH323UU().h323_message_body;
    if (pdu.HasUserInformation() && body.is_connect()) {
      const auto& connect = body.connect();
      if (connect.connectedAddress) connection.remoteAliases = AliasTexts(*connect.connectedAddress);
      // A conference ID is taken only when it is exactly 16 octets.
      if (connect.conferenceID.size() == 16)
        connection.conferenceIdentifier = OpalGloballyUniqueID::FromOctets(connect.conferenceID.data(), 16);
    }
  }
  // Neither tunnelling nor connecting means no answer carried an H.245 address, so a FACILITY with
  // startH245 offers ours.
  if (h245 && !transport.IsTunnelling() && !transport.IsConnecting()) {
    // The peer gave no H.245 address: offer ours.
    if (auto ours = ListenForH245()) {
      H323SignalPDU facility;
      BuildMessage(facility, Q931::FacilityMsg);
      auto& f = facility.GetH323UU().h323_message_body.facility();
      f.reason.set_startH245();
      f.h245Address = MakeTransportAddress(*ours);
      WritePDU(facility);
    }
  }
  connection.SetConnectionState(H323Connection::EstablishedConnection);
  ArmTimer(endpoint.GetTimeouts().idleProbe);
  connection.OnEstablished();
}

void CallSignalling::OnReceivedReleaseComplete(const H323SignalPDU& pdu) {
  releaseReceived = true;
  // No call timer may fire after the release.
  DisarmTimer();
  unsigned cause = pdu.GetQ931().GetCause();
  H323Connection::CallEndReason reason = H323Connection::EndedByRemoteUser;
  const auto& body = pdu.GetH323UU().h323_message_body;
  // A usable Q.931 cause is recorded and decides the reason; on ErrorInCauseIE the H.225.0 release
  // reason decides, and without one EndedByRemoteUser stands.
  if (cause != Q931::ErrorInCauseIE) {
    connection.q931Cause = cause;
    reason = H323Connection::Q931CauseToCallEndReason(cause);
  } else if (pdu.HasUserInformation() && body.is_releaseComplete() && body.releaseComplete().reason) {
    reason = EndReasonFromRelease(*body.releaseComplete().reason);
  }
  connection.ClearCall(reason);
}

void CallSignalling::OnReceivedFacility(const H323SignalPDU& pdu) {
  const auto& body = pdu.GetH323UU().h323_message_body;
  if (!pdu.HasUserInformation() || !body.is_facility()) return;
  const auto& facility = body.facility();
  if (facility.reason.is_startH245()) {
    // startH245 means the peer wants a separate H.245 connection, so tunnelling ends here.
    transport.SetTunnelling(false);
    OnPeerH245Address(facility.h245Address);
    return;
  }
  // Any FACILITY reason other than these two is ignored; an established incoming call ignores a
  // forward as well.
  if (!facility.reason.is_callForwarded()) return;
  if (connection.IsOriginating()) {
    FollowForward(facility);
  } else if (!connection.IsEstablished()) {
    connection.ClearCall(H323Connection::EndedByCallForwarded);  // only a called party moves a call
  }
}

void CallSignalling::FollowForward(const H225::Facility_UUIE& facility) {
  if (connection.IsClearing()) return;  // a second forward, or one that came as the call ends
  const std::string token = connection.GetCallToken();
  // The destination is built from the alternative aliases and address; empty means neither gave
  // anything callable.
  const std::string destination =
      DestinationText(facility.alternativeAliasAddress.value_or(std::vector<H225::AliasAddress>{}), facility.alternativeAddress);
  if (destination.empty()) {
    Log("[" + token + "] Forwarded to no address we can call; the call is released");
  } else {
    const std::string shown = platform::EscapeForLog(destination);  // the far end's alias
    std::string newToken;
    PlaceResult result = PlaceResult::Failed;
    if (H323Connection* placed = endpoint.MakeFollowingCall(connection, FollowKind::Forward, destination, newToken, result)) {
      // MakeFollowingCall returns the new call locked; the lock is released here.
      placed->Unlock();
      Log("[" + token + "] Forwarded to " + shown + ": new call " + newToken + " placed; the call is released");
    } else {
      const char* why = result == PlaceResult::Refused ? "not followed" : result == PlaceResult::Unplaceable
                                                                              ? "not an address we can call"
                                                                              : "the new call could not be placed";
      Log("[" + token + "] Forwarded to " + shown + ": " + why + "; the call is released");
    }
  }
  // The forwarded call is cleared whether or not the new call was placed.
  connection.ClearCall(H323Connection::EndedByCallForwarded);
}

void CallSignalling::OnReceivedInformation(const H323SignalPDU& pdu) {
  std::string keypad = pdu.GetQ931().GetKeypad();
  // An INFORMATION message's keypad digits reach the application as user input.
  if (!keypad.empty()) connection.OnUserInputString(keypad);
}

void CallSignalling::OnReceivedStatusEnquiry() { SendStatus(kResponseToStatusEnquiry); }

void CallSignalling::OnReceivedStatus(const H323SignalPDU& pdu) {
  Bytes state = pdu.GetQ931().GetIE(Q931::CallStateIE);
  // The peer has no such call any more.
  if (!state.empty() && (state[0] & 0x3F) == Q931::CallStateNull && callState != Q931::CallStateNull) {
    connection.ClearCall(H323Connection::EndedByRemoteUser);
  }
}

void CallSignalling::OnBadMessage(H323SignalPDU::ReadStatus status, const H323SignalPDU& /*pdu*/) {
  switch (status) {
    // A message that reads fine, or one that is not Q.931 at all, gets no STATUS.
    case H323SignalPDU::ReadStatus::Ok:
    case H323SignalPDU::ReadStatus::NotQ931:
      break;
    case H323SignalPDU::ReadStatus::UnknownMessage:
      // An unknown message type gets a STATUS saying it does not exist; bad contents get
      // InvalidIEContents.
      SendStatus(Q931::MessageTypeNonexistent);
      break;
    case H323SignalPDU::ReadStatus::BadQ931:
    case H323SignalPDU::ReadStatus::BadUserUser:
      SendStatus(Q931::InvalidIEContents);
      break;
  }
}

}  // namespace h323
