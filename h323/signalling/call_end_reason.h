// Why a call ended. H323Connection shows these as its own
// (H323Connection::CallEndReason, H323Connection::EndedByRemoteUser, ...);
// they live here so that the H.225.0 fields and the supplementary services
// can name them without the connection.
#pragma once

namespace h323 {

enum CallEndReason {
  EndedByLocalUser,
  EndedByNoAccept,
  EndedByAnswerDenied,
  EndedByRemoteUser,
  EndedByRefusal,
  EndedByNoAnswer,
  EndedByCallerAbort,
  EndedByTransportFail,
  EndedByConnectFail,
  EndedByGatekeeper,
  EndedByNoUser,
  EndedByNoBandwidth,
  EndedByCapabilityExchange,
  EndedByCallForwarded,
  EndedBySecurityDenial,
  EndedByLocalBusy,
  EndedByLocalCongestion,
  EndedByRemoteBusy,
  EndedByRemoteCongestion,
  EndedByUnreachable,
  EndedByNoEndPoint,
  EndedByHostOffline,
  EndedByTemporaryFailure,
  EndedByQ931Cause,
  EndedByDurationLimit,
  EndedByInvalidConferenceID,
  NumCallEndReasons
};

}  // namespace h323
