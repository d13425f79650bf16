// The call machine and the gatekeeper: admission of a call before its
// SETUP goes (outgoing) or is taken up (incoming), what a refusal sends, and
// the DRQ at the end. Admission runs without the connection lock: a
// gatekeeper may take seconds to answer, and nobody should wait for the
// call's lock meanwhile; a clearing call ends the wait (CancelAdmission),
// and so does an incoming call's caller hanging up (the endpoint's hang-up
// watch clears the call).
#include <utility>

#include "h323/endpoint.h"
#include "h323/ras/gatekeeper_link.h"
#include "h323/signalling/call_signalling.h"
#include "h323/signalling/h225_fields.h"

namespace h323 {

namespace {

using RefusalCode = std::pair<unsigned, H225::ReleaseCompleteReason::Tag>;

// What the caller of an incoming call the gatekeeper refused is told, by the
// ARJ's reason: the Q.931 cause and the H.225.0 release reason.
RefusalCode RefusalFor(const ras::AdmissionResult& result) {
  using R = H225::ReleaseCompleteReason::Tag;
  if (result.status != ras::AdmissionResult::Status::Rejected) return {Q931::TemporaryFailure, R::unreachableGatekeeper};
  static const std::pair<const char*, RefusalCode> table[] = {
      {"calledPartyNotRegistered", {Q931::SubscriberAbsent, R::calledPartyNotRegistered}},
      {"invalidPermission", {Q931::CallRejected, R::noPermission}},
      {"requestDenied", {Q931::CallRejected, R::noPermission}},
      {"callerNotRegistered", {Q931::CallRejected, R::callerNotRegistered}},
      {"invalidEndpointIdentifier", {Q931::CallRejected, R::callerNotRegistered}},
      {"resourceUnavailable", {Q931::ResourceUnavailable, R::gatekeeperResources}},
      {"exceedsCallCapacity", {Q931::ResourceUnavailable, R::gatekeeperResources}},
      {"securityDenial", {Q931::CallRejected, R::securityDenied}},
      {"securityError", {Q931::CallRejected, R::securityDenied}},
      {"securityDHmismatch", {Q931::CallRejected, R::securityDenied}},
      {"incompleteAddress", {Q931::InvalidNumberFormat, R::badFormatAddress}},
      {"aliasesInconsistent", {Q931::InvalidNumberFormat, R::badFormatAddress}},
      {"routeCallToSCN", {Q931::NoRouteToDestination, R::unreachableDestination}},
      {"noRouteToDestination", {Q931::NoRouteToDestination, R::unreachableDestination}},
      {"unallocatedNumber", {Q931::UnallocatedNumber, R::unreachableDestination}},
      {"neededFeatureNotSupported", {Q931::CallRejected, R::neededFeatureNotSupported}},
  };
  for (const auto& [name, refusal] : table) {
    if (result.reason == name) return refusal;
  }
  return {Q931::CallRejected, R::undefinedReason};
}

H225::ReleaseCompleteReason ReleaseReason(H225::ReleaseCompleteReason::Tag tag) {
  H225::ReleaseCompleteReason reason;
  using R = H225::ReleaseCompleteReason::Tag;
  switch (tag) {
    case R::calledPartyNotRegistered: reason.set_calledPartyNotRegistered(); break;
    case R::noPermission: reason.set_noPermission(); break;
    case R::callerNotRegistered: reason.set_callerNotRegistered(); break;
    case R::gatekeeperResources: reason.set_gatekeeperResources(); break;
    case R::securityDenied: reason.set_securityDenied(); break;
    case R::badFormatAddress: reason.set_badFormatAddress(); break;
    case R::unreachableDestination: reason.set_unreachableDestination(); break;
    case R::neededFeatureNotSupported: reason.set_neededFeatureNotSupported(); break;
    case R::unreachableGatekeeper: reason.set_unreachableGatekeeper(); break;
    default: reason.set_undefinedReason(); break;
  }
  return reason;
}

}  // namespace

ras::CallIdentity CallSignalling::Identity() const {
  ras::CallIdentity identity;
  identity.callIdentifier = Octets(connection.GetCallIdentifier());
  identity.conferenceId = Octets(connection.GetConferenceIdentifier());
  identity.callReference = connection.GetCallReference();
  return identity;
}

ras::AdmissionResult CallSignalling::Admit(const std::shared_ptr<GatekeeperLink>& gatekeeper,
                                           const ras::AdmissionRequest& request) {
  connection.SetConnectionState(H323Connection::AwaitingGatekeeperAdmission);
  {
    std::lock_guard<std::mutex> lock(admissionMutex);
    admissionGatekeeper = gatekeeper;
  }
  if (connection.IsClearing()) admissionCancelled = true;
  return gatekeeper->Client().Admission(request, &admissionCancelled);
}

bool CallSignalling::AdmitOutgoing(RemoteParty& party) {
  std::shared_ptr<GatekeeperLink> gatekeeper = endpoint.GetGatekeeperLink();
  if (!gatekeeper) {
    if (!party.address.IsEmpty()) return true;
    // An alias only, and no gatekeeper (any more) to resolve it.
    connection.ClearCall(H323Connection::EndedByNoUser);
    return false;
  }
  ras::AdmissionRequest request;
  request.call = Identity();
  if (!party.alias.empty()) request.destinationAliases = {party.alias};
  if (!party.address.IsEmpty()) request.destCallSignalAddress = party.address;
  ras::AdmissionResult result = Admit(gatekeeper, request);
  if (!result.Admitted()) {
    if (result.status != ras::AdmissionResult::Status::Cancelled)
      connection.ClearCall(H323Connection::EndedByGatekeeper);
    return false;
  }
  // Where the gatekeeper sends us (itself, when it routes the call), and the
  // alias it mapped ours to (we said it may).
  party.address = result.destCallSignalAddress;
  if (!result.destinationAliases.empty()) party.alias = result.destinationAliases.front();
  std::lock_guard<std::mutex> lock(connection.remoteMutex);
  connection.remoteSignalAddress = party.address;
  return true;
}

bool CallSignalling::AdmitIncoming(const H323SignalPDU& setup, const platform::TcpStream& s) {
  std::shared_ptr<GatekeeperLink> gatekeeper = endpoint.GetGatekeeperLink();
  if (!gatekeeper) return true;
  const auto& body = setup.GetH323UU().h323_message_body.setup();
  ras::AdmissionRequest request;
  request.call = Identity();
  request.answerCall = true;
  request.destinationAliases = endpoint.GetGatekeeperAliasNames();  // as the gatekeeper knows us
  request.destCallSignalAddress = s.GetLocalAddress();
  if (body.sourceAddress) request.sourceAliases = AliasTexts(*body.sourceAddress);
  if (request.sourceAliases.empty()) {
    std::string number = setup.GetQ931().GetCallingPartyNumber();
    if (!number.empty()) request.sourceAliases.push_back(number);
  }
  request.srcCallSignalAddress = s.GetPeerAddress();
  // Nobody reads the caller's connection while the gatekeeper decides: a
  // caller that hangs up meanwhile clears the call, which ends the wait.
  const platform::TcpHangupWatch::Id watched =
      endpoint.hangupWatch.Add(s, [&ep = endpoint, token = connection.GetCallToken()] {
        ep.ClearCall(token, H323Connection::EndedByTransportFail);
      });
  ras::AdmissionResult result = Admit(gatekeeper, request);
  endpoint.hangupWatch.Remove(watched);
  if (result.Admitted()) return true;
  if (result.status != ras::AdmissionResult::Status::Cancelled) {
    const RefusalCode code = RefusalFor(result);
    admissionRefusal = Refusal{code.first, ReleaseReason(code.second)};
    connection.ClearCall(H323Connection::EndedByGatekeeper);
  }
  return false;
}

void CallSignalling::CancelAdmission() {
  admissionCancelled = true;
  std::shared_ptr<GatekeeperLink> gatekeeper;
  {
    std::lock_guard<std::mutex> lock(admissionMutex);
    gatekeeper = admissionGatekeeper;
  }
  if (gatekeeper) gatekeeper->Client().WakeRequests();
}

void CallSignalling::Disengage() {
  std::shared_ptr<GatekeeperLink> gatekeeper;
  {
    std::lock_guard<std::mutex> lock(admissionMutex);
    gatekeeper.swap(admissionGatekeeper);
  }
  if (!gatekeeper) return;
  // The client sends a DRQ only for a call it admitted (or may have).
  ras::DisengageRequest request;
  request.call = Identity();
  request.answeredCall = !connection.IsOriginating();
  request.q931Cause = connection.GetQ931Cause();
  gatekeeper->Disengage(request);
}

}  // namespace h323
