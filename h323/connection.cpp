/*
 * Keeps the call object's own state and hands signalling work to a CallSignalling member and
 * notifications to the endpoint. Actions from the application take the connection lock through
 * ScopedLock and do nothing once the call is shutting down. Remote and local party data are
 * guarded by a separate mutex, so readers do not wait on the connection lock. CleanUpOnCallEnd
 * closes media, sends release complete, closes channels and waits for threads, and only then makes
 * Lock fail. Static helpers map end reasons to and from Q.931 causes and to names.
 */
#include "h323/connection.h"

#include "h323/endpoint.h"
#include "h323/signalling/call_signalling.h"

H323Connection::H323Connection(H323EndPoint& ep, unsigned reference, unsigned /*options*/)
    : endpoint(ep), callReference(reference), signalling(std::make_unique<h323::CallSignalling>(*this)) {}

H323Connection::~H323Connection() = default;

// The flag is checked again after waiting, because it can be set while this thread waits for the
// mutex. On false the mutex is not held, so Unlock must not follow.
bool H323Connection::Lock() {
  if (shuttingDown) return false;
  mutex.Wait();
  if (shuttingDown) {
    mutex.Signal();
    return false;
  }
  return true;
}

void H323Connection::Unlock() { mutex.Signal(); }

std::string H323Connection::GetRemotePartyName() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  std::string address;
  for (const auto& alias : remoteAliases) {
    if (!address.empty()) address += ", ";
    address += alias;
  }
  // Aliases come first, joined with commas; for example 1001 and 1002 give "1001, 1002". The
  // signalling address is used only when there are no aliases.
  if (address.empty()) address = remoteSignalAddress.IsEmpty() ? std::string() : remoteSignalAddress.ToString();
  // The display name is added only when it differs from the address text, giving "Name [address]".
  if (remoteDisplayName.empty() || remoteDisplayName == address) return address;
  return remoteDisplayName + " [" + address + "]";
}

std::string H323Connection::GetRemotePartyNumber() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteNumber;
}

std::string H323Connection::GetRemotePartyAddress() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteSignalAddress.IsEmpty() ? std::string() : remoteSignalAddress.ToString();
}

std::vector<std::string> H323Connection::GetRemotePartyAliases() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteAliases;
}

std::string H323Connection::GetRemoteApplication() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteApplication;
}

bool H323Connection::IsFastStartActive() const { return signalling->IsFastStartActive(); }

bool H323Connection::IsH245Tunneling() const { return signalling->IsH245Tunneling(); }

// NumCallEndReasons marks "no reason yet". The compare-exchange stores the reason only from that
// state, so the first reason set wins, even across threads, and later calls change nothing.
void H323Connection::SetCallEndReason(CallEndReason reason) {
  CallEndReason unset = NumCallEndReasons;
  callEndReason.compare_exchange_strong(unset, reason);
}

bool H323Connection::ClearCall(CallEndReason reason) {
  return endpoint.ClearCall(callToken, reason);
}

void H323Connection::AnsweringCall(AnswerCallResponse response) {
  // Does nothing when the lock cannot be taken, that is once the call is shutting down.
  if (ScopedLock lock(*this); lock) signalling->AnsweringCall(response);
}

void H323Connection::TransferCall(const std::string& remoteParty, const std::string& callIdentity) {
  if (ScopedLock lock(*this); lock) signalling->TransferCall(remoteParty, callIdentity);
}

bool H323Connection::ForwardCall(const std::string& forwardParty) {
  // The party is parsed before locking, so a string that does not parse returns false without
  // taking the lock.
  auto party = h323::ParseRemoteParty(forwardParty);
  if (!party) return false;
  ScopedLock lock(*this);
  return lock && signalling->SendForward(*party);
}

void H323Connection::SendUserInputString(const std::string& value) {
  if (value.empty()) return;
  ScopedLock lock(*this);
  if (!lock) return;
  // Only the Q.931 mode is kept for strings; every other configured mode, tone modes included,
  // sends the value as a string.
  SendUserInputModes mode = userInputMode == SendUserInputAsQ931 ? SendUserInputAsQ931 : SendUserInputAsString;
  signalling->SendUserInput(value, mode, 0);
}

void H323Connection::SendUserInputTone(char tone, unsigned duration, unsigned /*logicalChannel*/, unsigned /*rtpTimestamp*/) {
  // Tones go out in the configured mode unchanged, with their duration.
  if (ScopedLock lock(*this); lock) signalling->SendUserInput(std::string(1, tone), userInputMode, duration);
}

void H323Connection::SetLocalDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(remoteMutex);
  localDisplayName = name;
}

void H323Connection::SetLocalPartyNumber(const std::string& number) {
  std::lock_guard<std::mutex> lock(remoteMutex);
  localPartyNumber = number;
}

H323Connection::AnswerCallResponse H323Connection::OnAnswerCall(const std::string& caller, const H323SignalPDU& setup,
                                                                H323SignalPDU& connect) {
  return endpoint.OnAnswerCall(*this, caller, setup, connect);
}

bool H323Connection::OnSendSignalSetup(H323SignalPDU& /*setup*/) { return true; }

bool H323Connection::OnAlerting(const H323SignalPDU& /*alerting*/, const std::string& /*user*/) { return true; }

void H323Connection::OnEstablished() { endpoint.OnConnectionEstablished(*this, callToken); }

bool H323Connection::OpenAudioChannel(bool /*isEncoding*/, unsigned /*bufferSize*/, H323AudioCodec& /*codec*/) { return false; }

bool H323Connection::OnStartLogicalChannel(H323Channel& channel) {
  return endpoint.OnStartLogicalChannel(*this, channel);
}

void H323Connection::OnUserInputString(const std::string& value) { endpoint.OnUserInputString(*this, value); }

void H323Connection::OnUserInputTone(char tone, unsigned /*duration*/, unsigned /*logicalChannel*/, unsigned /*rtpTimestamp*/) {
  // A space tone is dropped; any other tone is passed on as a one-character user input string.
  if (tone != ' ') OnUserInputString(std::string(1, tone));
}

void H323Connection::CleanUpOnCallEnd() {
  // Media is closed first. The release complete then goes out under the bare mutex rather than
  // through Lock, so it does not depend on the shutdown flag.
  signalling->CloseMedia();
  {
    PWaitAndSignal lock(mutex);  // taken even now that the call is clearing
    signalling->SendReleaseComplete();
  }
  signalling->CloseChannels();
  signalling->WaitForThreads(endpoint.GetTimeouts().cleanUp);
  // Only after the threads have been waited for, up to the cleanUp timeout, does shuttingDown make
  // every later Lock fail.
  connectionState = ShuttingDownConnection;
  shuttingDown = true;
}

void H323Connection::OnCleared() { endpoint.OnConnectionCleared(*this, callToken); }

// Reasons without a case of their own, such as EndedByLocalUser, map to normal call clearing.
unsigned H323Connection::CallEndReasonToQ931Cause(CallEndReason reason) {
  using Q = h323::Q931;
  switch (reason) {
    case EndedByNoAccept:
    case EndedByAnswerDenied:
    case EndedByRefusal:
    case EndedBySecurityDenial: return Q::CallRejected;
    case EndedByNoAnswer: return Q::NoAnswer;
    case EndedByTransportFail:
    case EndedByTemporaryFailure: return Q::TemporaryFailure;
    case EndedByConnectFail: return Q::NetworkOutOfOrder;
    case EndedByNoUser: return Q::UnallocatedNumber;
    case EndedByNoBandwidth: return Q::ResourceUnavailable;
    case EndedByCapabilityExchange: return Q::IncompatibleDestination;
    case EndedByCallForwarded: return Q::Redirection;
    case EndedByLocalBusy:
    case EndedByRemoteBusy: return Q::UserBusy;
    case EndedByLocalCongestion:
    case EndedByRemoteCongestion: return Q::Congestion;
    case EndedByUnreachable: return Q::NoRouteToDestination;
    case EndedByNoEndPoint: return Q::NoResponse;
    case EndedByHostOffline: return Q::DestinationOutOfOrder;
    default: return Q::NormalCallClearing;
  }
}

// Causes without a case of their own map to EndedByQ931Cause.
H323Connection::CallEndReason H323Connection::Q931CauseToCallEndReason(unsigned cause) {
  using Q = h323::Q931;
  switch (cause) {
    case Q::NormalCallClearing:
    case Q::NormalUnspecified: return EndedByRemoteUser;
    case Q::UserBusy: return EndedByRemoteBusy;
    case Q::NoResponse:
    case Q::NoAnswer: return EndedByNoAnswer;
    case Q::SubscriberAbsent: return EndedByNoEndPoint;
    case Q::CallRejected: return EndedByRefusal;
    case Q::UnallocatedNumber: return EndedByNoUser;
    case Q::NoRouteToNetwork:
    case Q::NoRouteToDestination: return EndedByUnreachable;
    case Q::Redirection: return EndedByCallForwarded;
    case Q::DestinationOutOfOrder: return EndedByHostOffline;
    case Q::NoCircuitChannelAvailable:
    case Q::Congestion:
    case Q::RequestedCircuitNotAvailable:
    case Q::ResourceUnavailable: return EndedByRemoteCongestion;
    case Q::TemporaryFailure:
    case Q::NetworkOutOfOrder: return EndedByTemporaryFailure;
    default: return EndedByQ931Cause;
  }
}

const char* H323Connection::CallEndReasonName(CallEndReason reason) {
  // Names follow the enum order, one per reason below NumCallEndReasons, so a new reason needs its
  // name at the same position.
  static const char* const names[NumCallEndReasons] = {
      "EndedByLocalUser",      "EndedByNoAccept",         "EndedByAnswerDenied",       "EndedByRemoteUser",
      "EndedByRefusal",        "EndedByNoAnswer",         "EndedByCallerAbort",        "EndedByTransportFail",
      "EndedByConnectFail",    "EndedByGatekeeper",       "EndedByNoUser",             "EndedByNoBandwidth",
      "EndedByCapabilityExchange", "EndedByCallForwarded", "EndedBySecurityDenial",    "EndedByLocalBusy",
      "EndedByLocalCongestion", "EndedByRemoteBusy",      "EndedByRemoteCongestion",   "EndedByUnreachable",
      "EndedByNoEndPoint",     "EndedByHostOffline",      "EndedByTemporaryFailure",   "EndedByQ931Cause",
      "EndedByDurationLimit",  "EndedByInvalidConferenceID"};
  // Values outside the range, NumCallEndReasons itself (the unset marker) included, give
  // "EndedByUnknown".
  return reason >= 0 && reason < NumCallEndReasons ? names[reason] : "EndedByUnknown";
}
