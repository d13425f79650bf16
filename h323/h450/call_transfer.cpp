/*
 * Runs H.450.2 call transfer for one call in three roles. Transferring: Initiate sends
 * callTransferInitiate in a FACILITY and waits up to CT-T3 for an answer. Transferred: OnInitiate
 * places a new call whose SETUP carries callTransferSetup via CarrySetup, then waits up to CT-T4.
 * New call: NewCallDecided settles on the first answer. The two calls share only a mutex-guarded
 * TransferLink. The new call decides; the old call reads that decision in CheckFollowing and
 * answers the far end. NextTimeout says when OnTimer is due.
 */
#include "h323/h450/call_transfer.h"

#include "h323/asn/h450.h"
#include "h323/signalling/h225_fields.h"
#include "h323/signalling/remote_party.h"
#include "h323/signalling/signal_pdu.h"
#include "platform/text.h"

namespace h323::h450 {

namespace {

using Op = H4502::CallTransferOperation;

// X.880 invoke problem: the argument is not what the operation takes.
constexpr int64_t kMistypedArgument = 2;
// H.450.1 general errors that call transfer uses.
constexpr int64_t kNotAvailable = int64_t(H4501::GeneralErrorList::notAvailable);
constexpr int64_t kInvalidCallState = int64_t(H4501::GeneralErrorList::invalidCallState);
constexpr int64_t kInvalidReroutingNumber = int64_t(H4502::CallTransferErrors::invalidReroutingNumber);
constexpr int64_t kEstablishmentFailure = int64_t(H4502::CallTransferErrors::establishmentFailure);

std::string MessageName(Q931::MsgType type) { return Q931::MessageTypeName(type); }

// Names an error for the log. A code without a local value gets a generic text, and an unlisted
// local value is shown as "error N".
std::string ErrorName(const X880::Code& code) {
  const std::optional<int64_t> value = ::h450::LocalValue(code);
  if (!value) return "a global error code";
  switch (*value) {
    case int64_t(H4502::CallTransferErrors::unspecified): return "unspecified";
    case int64_t(H4502::CallTransferErrors::invalidReroutingNumber): return "invalidReroutingNumber";
    case int64_t(H4502::CallTransferErrors::unrecognizedCallIdentity): return "unrecognizedCallIdentity";
    case int64_t(H4502::CallTransferErrors::establishmentFailure): return "establishmentFailure";
    case kNotAvailable: return "notAvailable";
    case kInvalidCallState: return "invalidCallState";
    case int64_t(H4501::GeneralErrorList::supplementaryServiceInteractionNotAllowed):
      return "supplementaryServiceInteractionNotAllowed";
    default: return "error " + std::to_string(*value);
  }
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A call identity travels without the blanks some endpoints pad an empty
// one with (one answered a transfer without consultation with " ").
std::string WithoutBlanks(const std::string& text) {
  // For "  12 " the first non-blank is at 2 and the last at 4, so substr(2, 3) gives "12". An
  // empty or all-blank text gives an empty string.
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// The link between a call being transferred and its new call

bool TransferLink::Decide(State s, const std::string& reason) {
  // Only the first decision counts. Once the state leaves Pending every later call returns false,
  // so of two racing calls only one acts on the outcome.
  std::lock_guard<std::mutex> lock(mutex);
  if (state != State::Pending) return false;
  state = s;
  failure = reason;
  return true;
}

// The reason is copied under the same lock as the state, so the two always belong together.
TransferLink::State TransferLink::GetState(std::string* reason) const {
  std::lock_guard<std::mutex> lock(mutex);
  if (reason) *reason = failure;
  return state;
}

void TransferLink::SetNewToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex);
  newToken = token;
}

std::string TransferLink::GetNewToken() const {
  std::lock_guard<std::mutex> lock(mutex);
  return newToken;
}

// ---------------------------------------------------------------------------
// Addresses and identities

H4501::EndpointAddress ReroutingNumber(const RemoteParty& party) {
  // Lists the alias first, when there is one, and always a transport address, so the transferred
  // endpoint can reach the party either way.
  H4501::EndpointAddress address;
  if (!party.alias.empty()) address.destinationAddress.push_back(H323SignalPDU::MakeAlias(party.alias));
  H225::AliasAddress transport;
  transport.set_transportID(MakeTransportAddress(party.address));
  address.destinationAddress.push_back(std::move(transport));
  return address;
}

std::string DestinationOf(const H4501::EndpointAddress& address) {
  return DestinationText(address.destinationAddress, std::nullopt);
}

// Accepts 1 to 4 characters, each a digit or a blank; anything else, including an empty text,
// becomes a single blank. For example, "12" is sent as is, while "12345" and "ab" both go out as "
// ".
std::string CallIdentityToSend(const std::string& text) {
  const std::string none = " ";
  if (text.empty() || text.size() > 4) return none;
  for (char c : text) {
    if (c != ' ' && (c < '0' || c > '9')) return none;
  }
  return text;
}

// ---------------------------------------------------------------------------

CallTransfer::CallTransfer(SupplementaryServices& s) : services(s) {}

// The switch sees the value converted to Op, so a larger opcode could match by its low bits. A
// case is accepted only when the opcode survives a round trip through int32.
bool CallTransfer::IsOperation(int64_t opcode) {
  switch (Op(opcode)) {
    case Op::callTransferIdentify:
    case Op::callTransferAbandon:
    case Op::callTransferInitiate:
    case Op::callTransferSetup:
    case Op::callTransferUpdate:
    case Op::subaddressTransfer:
    case Op::callTransferComplete:
    case Op::callTransferActive:
      return opcode == int64_t(int32_t(opcode));
  }
  return false;
}

// carriers is a set of kIn* flags naming the messages that may carry the error.
void CallTransfer::ReturnError(int64_t invokeId, int64_t code, unsigned carriers) {
  services.Queue(::h450::ReturnError(invokeId, code), carriers);
}

// ---------------------------------------------------------------------------
// Transferring

void CallTransfer::Initiate(const RemoteParty& party, const std::string& destination, const std::string& callIdentity) {
  const std::string identity = CallIdentityToSend(callIdentity);
  // Only one of our own transfers may be outstanding at a time. A second request is only logged;
  // the application is not told it ended.
  if (initiated) {
    services.Log("Transfer to " + destination + " not started: a transfer to " + initiated->destination +
                 " waits for its answer");
    return;
  }
  H4502::CTInitiateArg argument;
  argument.callIdentity = identity;
  argument.reroutingNumber = ReroutingNumber(party);
  const int64_t id = services.Invoke(int64_t(Op::callTransferInitiate), asn::Encode(argument), kInFacility);
  if (!services.Flush()) {
    services.Forget(id);
    InitiateEnded(false, "not sent",
                  "Transfer to " + destination + " failed: the call cannot send a FACILITY now");
    return;
  }
  const int t3 = services.Link().GetTransferTimers().ctT3;
  // The deadline is absolute: with the default 30000 ms, an answer must come within 30 s of now or
  // OnTimer ends the attempt.
  initiated = Initiated{id, Clock::now() + std::chrono::milliseconds(t3), destination};
  std::string note;
  // The note appears only when the caller gave a text that CallIdentityToSend replaced with a
  // blank.
  if (!callIdentity.empty() && identity != callIdentity) note = " (" + Quoted(callIdentity) + " is no call identity: sent none)";
  services.Log("Transfer to " + destination + ": callTransferInitiate sent (invoke " + std::to_string(id) +
               ", call identity " + Quoted(identity) + ")" + note + "; CT-T3 " + std::to_string(t3) + " ms");
}

// Requires initiated to be set. Clearing initiated lets a new Initiate start, and the application
// hears the outcome last.
void CallTransfer::InitiateEnded(bool transferred, const std::string& reason, const std::string& logText) {
  services.Forget(initiated->invokeId);  // an answer after this one finds nothing waiting
  initiated.reset();
  services.Log(logText);
  services.Link().OnTransferEnded(transferred, reason);
}

// ---------------------------------------------------------------------------
// Invokes of the far end

void CallTransfer::OnInvoke(const X880::Invoke& invoke, Q931::MsgType in) {
  Op op{};
  ::h450::CallTransferArgument argument;
  // An argument that does not decode is rejected as mistyped, unless it came in RELEASE COMPLETE;
  // nothing can carry an answer after that message.
  if (asn::Result r = ::h450::DecodeCallTransferArgument(invoke, op, argument); !r) {
    services.Log("H.450: the argument of call transfer operation " + std::to_string(::h450::LocalValue(invoke.opcode).value_or(0)) +
                 " (invoke " + std::to_string(invoke.invokeId) + ") does not decode (" + r.error + "); rejected");
    if (in != Q931::ReleaseCompleteMsg) services.Queue(::h450::RejectInvoke(invoke.invokeId, kMistypedArgument), kInAnyAnswer);
    return;
  }
  // A well-formed operation in RELEASE COMPLETE is only logged, since the call is ending and no
  // answer can go back.
  if (in == Q931::ReleaseCompleteMsg) {
    services.Log("H.450: call transfer operation " + std::to_string(int(op)) + " in RELEASE COMPLETE; the call is over");
    return;
  }
  switch (op) {
    case Op::callTransferInitiate:
      OnInitiate(invoke, std::get<H4502::CTInitiateArg>(argument));
      break;
    case Op::callTransferSetup:
      OnSetup(invoke, std::get<H4502::CTSetupArg>(argument), in);
      break;
    case Op::callTransferIdentify:
      // We keep no calls for a transfer with consultation.
      services.Log("Transfer: callTransferIdentify (invoke " + std::to_string(invoke.invokeId) +
                   ") answered notAvailable: no transfer with consultation here");
      // kInAnyAnswer lets whichever answering message goes next carry the error.
      ReturnError(invoke.invokeId, kNotAvailable, kInAnyAnswer);
      break;
    default:
      // Operations without an answer, of procedures we do not take part in.
      services.Log("Transfer: call transfer operation " + std::to_string(int(op)) + " (invoke " +
                   std::to_string(invoke.invokeId) + ") in " + MessageName(in) + " ignored");
      break;
  }
}

// Transferred: the far end asks us to call the rerouting address.
void CallTransfer::OnInitiate(const X880::Invoke& invoke, const H4502::CTInitiateArg& argument) {
  // An empty destination means the rerouting number held nothing callable; it is refused below
  // with invalidReroutingNumber.
  const std::string destination = DestinationOf(argument.reroutingNumber);
  const std::string identity = WithoutBlanks(argument.callIdentity);
  // The far end's texts, as the log shows them.
  const std::string shown =
      destination.empty() ? std::string("an address we cannot call") : platform::EscapeForLog(destination);
  // Every refusal both answers the invoke with a return error and tells the application the
  // transfer ended without a transfer.
  const auto refuse = [&](int64_t code, const std::string& why) {
    services.Log("Transfer to " + shown + " refused (invoke " + std::to_string(invoke.invokeId) + "): " + why +
                 "; return error sent");
    ReturnError(invoke.invokeId, code, kInAnyAnswer);
    services.Link().OnTransferEnded(false, why);
  };
  // One transfer per call in any role: following a new call, being the new call of one, or waiting
  // on our own callTransferInitiate.
  if (following || asNewCall || initiated) {
    refuse(kInvalidCallState, "a transfer of this call is in progress");
    return;
  }
  if (destination.empty()) {
    refuse(kInvalidReroutingNumber, "no host in the rerouting number");
    return;
  }
  services.Log("Transfer requested to " + shown + " (invoke " + std::to_string(invoke.invokeId) +
               ", call identity " + Quoted(platform::EscapeForLog(identity)) + ")");
  // Shared by this call and the new one. It carries this call's token, so the new call can clear
  // this one once answered, and the shown destination for the logs.
  auto link = std::make_shared<TransferLink>(services.Link().CallToken(), shown);
  std::string newToken;
  // The prepare step makes the new call's SETUP carry callTransferSetup with the far end's
  // identity, and links the new call to this one through link.
  const PlaceResult placed = services.Link().PlaceFollowingCall(
      FollowKind::Transfer, destination,
      [&](SupplementaryServices& newCall) { newCall.Transfer().CarrySetup(link, identity); }, newToken);
  // Each way the placing can fail maps to its own H.450 error: not followed gives notAvailable,
  // uncallable gives invalidReroutingNumber, and failed gives establishmentFailure.
  switch (placed) {
    case PlaceResult::Refused: refuse(kNotAvailable, "the application does not follow it"); return;
    case PlaceResult::Unplaceable: refuse(kInvalidReroutingNumber, "the rerouting number cannot be called"); return;
    case PlaceResult::Failed: refuse(kEstablishmentFailure, "the new call could not be placed"); return;
    case PlaceResult::Placed: break;
  }
  // The new token is needed later so that a CT-T4 expiry can clear the new call.
  link->SetNewToken(newToken);
  const int t4 = services.Link().GetTransferTimers().ctT4;
  // With the default 20000 ms, the new call must be answered within 20 s, or CheckFollowing fails
  // the transfer.
  following = Following{link, invoke.invokeId, Clock::now() + std::chrono::milliseconds(t4)};
  services.Log("Transfer to " + shown + ": new call " + newToken + " placed; CT-T4 " + std::to_string(t4) + " ms");
}

// Transferred-to: the SETUP of a transferred call. We keep no identities of
// our own, so every call identity is one of a transfer without consultation.
void CallTransfer::OnSetup(const X880::Invoke& invoke, const H4502::CTSetupArg& argument, Q931::MsgType in) {
  // callTransferSetup belongs only in a SETUP; anywhere else it is answered with invalidCallState.
  if (in != Q931::SetupMsg) {
    services.Log("Transfer: callTransferSetup (invoke " + std::to_string(invoke.invokeId) + ") outside a SETUP, in " +
                 MessageName(in) + "; return error invalidCallState");
    ReturnError(invoke.invokeId, kInvalidCallState, kInAnyAnswer);
    return;
  }
  services.Log("Transfer: this call is transferred here (callTransferSetup, invoke " + std::to_string(invoke.invokeId) +
               ", call identity " + Quoted(platform::EscapeForLog(argument.callIdentity)) +
               "); its return result goes with our answer");
  // The result is not sent now; it rides in our ALERTING or CONNECT, whichever goes out first.
  services.Queue(::h450::ReturnResult(invoke.invokeId), kInAlerting | kInConnect);
}

// ---------------------------------------------------------------------------
// Answers to our invokes

void CallTransfer::OnReturnResult(int64_t invokeId, Q931::MsgType in) {
  // A result for our own callTransferInitiate means the transferred endpoint accepted the
  // transfer.
  if (initiated && initiated->invokeId == invokeId) {
    const std::string destination = initiated->destination;
    InitiateEnded(true, "", "Transfer to " + destination + " done: the transferred endpoint answered (return result in " +
                                MessageName(in) + ")");
    // The transferred endpoint clears this call; when the result came on its
    // own, the call has no more use either.
    if (in != Q931::ReleaseCompleteMsg) services.Link().ClearCall(services.Link().CallToken(), EndedByCallForwarded);
    return;
  }
  // A result for the callTransferSetup we sent in SETUP counts as the new call being answered.
  if (asNewCall && asNewCall->setupInvokeId == invokeId) NewCallDecided(true, "return result in " + MessageName(in));
}

void CallTransfer::OnReturnError(int64_t invokeId, const X880::Code& error, Q931::MsgType in) {
  if (initiated && initiated->invokeId == invokeId) {
    const std::string name = ErrorName(error);
    InitiateEnded(false, "error " + name,
                  "Transfer to " + initiated->destination + " failed: return error " + name + " in " + MessageName(in) +
                      "; the call goes on");
    return;
  }
  if (asNewCall && asNewCall->setupInvokeId == invokeId)
    NewCallDecided(false, "return error " + ErrorName(error) + " in " + MessageName(in));
}

void CallTransfer::OnReject(int64_t invokeId, const std::string& problem, Q931::MsgType in) {
  if (initiated && initiated->invokeId == invokeId) {
    InitiateEnded(false, "rejected",
                  "Transfer to " + initiated->destination + " failed: rejected (" + problem + ") in " + MessageName(in) +
                      "; the call goes on");
    return;
  }
  if (asNewCall && asNewCall->setupInvokeId == invokeId) NewCallDecided(false, "rejected (" + problem + ")");
}

// ---------------------------------------------------------------------------
// The messages themselves

void CallTransfer::OnMessage(Q931::MsgType type) {
  // CONNECT also counts as answered. NewCallDecided clears asNewCall, so only the first of CONNECT
  // and the setup result acts.
  if (type == Q931::ConnectMsg && asNewCall) NewCallDecided(true, "CONNECT");
  if (type != Q931::ReleaseCompleteMsg) {
    // Any other message gives the transferred side a chance to act on a decision the new call has
    // made meanwhile.
    if (following) CheckFollowing(false);
    return;
  }
  // A release with our initiate still unanswered ends that attempt as failed.
  if (initiated) {
    InitiateEnded(false, "released", "Transfer to " + initiated->destination +
                                         " failed: the call was released without an answer");
  }
  if (following) {
    // The far end released the call itself: the new call goes on alone.
    if (following->link->GetState() != TransferLink::State::Done) {
      services.Log("Transfer to " + following->link->destination +
                   ": the far end released the call before the new call was answered; the new call goes on");
    }
    following.reset();
  }
}

// Runs before our own messages leave. When we send RELEASE COMPLETE after a successful new call,
// CheckFollowing queues the return result into it.
void CallTransfer::BeforeSending(Q931::MsgType type) {
  if (following) CheckFollowing(type == Q931::ReleaseCompleteMsg);
}

// The new call of a transfer: the first answer decides.
void CallTransfer::NewCallDecided(bool answered, const std::string& how) {
  // The link is copied before the reset, because resetting asNewCall releases its hold on it.
  std::shared_ptr<TransferLink> link = asNewCall->link;
  asNewCall.reset();
  CallLink& call = services.Link();
  if (answered) {
    // Decide fails when this side's CT-T4 expiry or the old call's end already settled the link;
    // then nothing is cleared.
    if (!link->Decide(TransferLink::State::Done, "")) return;
    services.Log("Transfer: the transferred-to endpoint took the call (" + how + "); releasing " + link->primaryToken);
    // The new call clears the old one. The old call's own CheckFollowing then returns the result
    // in its RELEASE COMPLETE.
    call.ClearCall(link->primaryToken, EndedByCallForwarded);
    return;
  }
  if (!link->Decide(TransferLink::State::Failed, "the transferred-to endpoint refused it: " + how)) return;
  services.Log("Transfer: the transferred-to endpoint refused the call (" + how + "); clearing it");
  // On refusal the new call clears itself; the old call finds Failed and sends
  // establishmentFailure.
  call.ClearCall(call.CallToken(), EndedByLocalUser);
}

// Transferred: what the new call decided, acted on with this call's lock.
void CallTransfer::CheckFollowing(bool releasing) {
  // Requires following to be set.
  Following& f = *following;
  std::string reason;
  TransferLink::State state = f.link->GetState(&reason);
  if (state == TransferLink::State::Pending) {
    // Still pending before CT-T4: nothing to do yet.
    if (Clock::now() < f.ctT4) return;
    const std::string expired = "no answer within CT-T4 (" + std::to_string(services.Link().GetTransferTimers().ctT4) + " ms)";
    // If the new call decided first, this Decide returns false and the re-read below picks up the
    // new call's decision instead.
    if (f.link->Decide(TransferLink::State::Failed, expired)) {
      const std::string newToken = f.link->GetNewToken();
      // The new call is cleared only when this side's expiry won the decision.
      if (!newToken.empty()) services.Link().ClearCall(newToken, EndedByNoAnswer);
    }
    state = f.link->GetState(&reason);
  }
  const std::string destination = f.link->destination;
  if (state == TransferLink::State::Done) {
    // doneReported tells the application exactly once, while following is kept until the release.
    if (!f.doneReported) {
      f.doneReported = true;
      services.Log("Transfer to " + destination + " done: new call " + f.link->GetNewToken() +
                   " answered; this call is released with the return result");
      services.Link().OnTransferEnded(true, "");
    }
    // The return result to callTransferInitiate rides only in our own RELEASE COMPLETE, which
    // BeforeSending signals through releasing.
    if (releasing) {
      services.Queue(::h450::ReturnResult(f.initiateInvokeId), kInReleaseComplete);
      following.reset();
    }
    return;
  }
  // Failed: the far end hears it and the call goes on.
  ReturnError(f.initiateInvokeId, kEstablishmentFailure, kInFacility | kInReleaseComplete);
  following.reset();
  services.Log("Transfer to " + destination + " failed: " + reason + "; return error establishmentFailure sent");
  services.Link().OnTransferEnded(false, reason);
}

// The new call of a transfer: its SETUP carries the far end's call identity.
void CallTransfer::CarrySetup(std::shared_ptr<TransferLink> link, const std::string& callIdentity) {
  H4502::CTSetupArg argument;
  argument.callIdentity = callIdentity;
  // Queued for the SETUP; answers are matched against this id in the OnReturn* methods.
  const int64_t id = services.Invoke(int64_t(Op::callTransferSetup), asn::Encode(argument), kInSetup);
  asNewCall = AsNewCall{std::move(link), id};
}

// ---------------------------------------------------------------------------
// Timers and the end of the call

std::optional<Clock::time_point> CallTransfer::NextTimeout() const {
  // Takes the earlier of CT-T3 and the following due time. Pending gives CT-T4. Failed, or Done
  // not yet reported, gives now, so OnTimer acts at once. Done and reported gives nothing, because
  // only the release is awaited.
  std::optional<Clock::time_point> next;
  if (initiated) next = initiated->ctT3;
  if (following) {
    // A decision of the new call is acted on at once; a call answered waits
    // for its release.
    std::optional<Clock::time_point> due;
    const TransferLink::State state = following->link->GetState();
    if (state == TransferLink::State::Pending) {
      due = following->ctT4;
    } else if (state == TransferLink::State::Failed || !following->doneReported) {
      due = Clock::now();
    }
    if (due) next = next ? std::min(*next, *due) : *due;
  }
  return next;
}

void CallTransfer::OnTimer() {
  // CT-T3 expired without an answer: the attempt ends and the call goes on.
  if (initiated && Clock::now() >= initiated->ctT3) {
    InitiateEnded(false, "CT-T3 expired",
                  "Transfer to " + initiated->destination + " failed: no answer within CT-T3 (" +
                      std::to_string(services.Link().GetTransferTimers().ctT3) + " ms); the call goes on");
  }
  if (following) CheckFollowing(false);
}

// If the new call ends before any answer, the link becomes Failed so the old call returns
// establishmentFailure. Decide returns false if a decision already came.
void CallTransfer::OnCallEnding(const std::string& reason) {
  if (asNewCall) {
    std::shared_ptr<TransferLink> link = asNewCall->link;
    asNewCall.reset();
    if (link->Decide(TransferLink::State::Failed,
                     "the new call ended (" + reason + ")"))
      services.Log("Transfer: the new call ended before it was answered");
  }
  // Transferred: the new call goes on without this one.
  following.reset();
}

}  // namespace h323::h450
