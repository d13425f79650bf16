/*
 * Runs the H.450.1 framework for one call. OnReceived decodes each supplementary service APDU of a
 * received message, and OnApdu splits it into ROS components: invokes of the transfer operations,
 * and answers to our invokes still in pending, go to the CallTransfer, while anything else is
 * logged and, unless the message is a RELEASE COMPLETE, answered with a reject. Our components
 * wait in queue with a set of carrier bits, and AttachTo moves every one whose set includes the
 * outgoing message's bit into a single APDU. Flush sends a FACILITY for those that may travel in
 * one, and timers and the end of the call go straight to the transfer service.
 */
#include "h323/h450/supplementary_services.h"

#include <algorithm>

#include "h323/asn/h450.h"
#include "h323/h450/call_transfer.h"
#include "h323/signalling/signal_pdu.h"

namespace h323::h450 {

namespace {

// X.880 invoke problem: an operation we do not know.
constexpr int64_t kUnrecognizedOperation = 1;
// X.880 return result and return error problems: an invoke id we do not know.
constexpr int64_t kUnrecognizedInvocation = 0;
// Invoke ids wrap within 1..65535: after 65535 comes 65535 % 65535 + 1 = 1, so 0 is never handed
// out.
constexpr int64_t kMaxInvokeId = 65535;

std::string MessageName(Q931::MsgType type) { return Q931::MessageTypeName(type); }

// A local code is logged as its number; a global code is not spelled out.
std::string CodeText(const X880::Code& code) {
  if (auto local = ::h450::LocalValue(code)) return std::to_string(*local);
  return "(a global code)";
}

std::string ProblemText(const X880::Reject_problem& problem) {
  switch (problem.tag()) {
    case X880::Reject_problem::Tag::general: return "general problem " + std::to_string(problem.general());
    case X880::Reject_problem::Tag::invoke: return "invoke problem " + std::to_string(problem.invoke());
    case X880::Reject_problem::Tag::returnResult:
      return "return result problem " + std::to_string(problem.returnResult());
    case X880::Reject_problem::Tag::returnError:
      return "return error problem " + std::to_string(problem.returnError());
    default: return "a problem of an unknown kind";
  }
}

// Answers a return result (toResult) or a return error whose invoke id waits for nothing, with
// problem value 0 set in the group that matches the component's kind.
X880::ROS RejectAnswer(int64_t invokeId, bool toResult) {
  X880::ROS ros;
  X880::Reject& reject = ros.set_reject();
  reject.invokeId = invokeId;
  if (toResult) {
    reject.problem.set_returnResult(kUnrecognizedInvocation);
  } else {
    reject.problem.set_returnError(kUnrecognizedInvocation);
  }
  return ros;
}

}  // namespace

// AttachTo skips a message whose type maps to 0, so such messages never carry our components.
unsigned CarrierOf(Q931::MsgType type) {
  switch (type) {
    case Q931::SetupMsg: return kInSetup;
    case Q931::CallProceedingMsg: return kInCallProceeding;
    case Q931::AlertingMsg: return kInAlerting;
    case Q931::ConnectMsg: return kInConnect;
    case Q931::ProgressMsg: return kInProgress;
    case Q931::FacilityMsg: return kInFacility;
    case Q931::ReleaseCompleteMsg: return kInReleaseComplete;
    default: return 0;
  }
}

// The transfer service is given a reference to this object, which it keeps for its whole life, and
// it is destroyed along with this object.
SupplementaryServices::SupplementaryServices(CallLink& l) : link(l), transfer(std::make_unique<CallTransfer>(*this)) {}

SupplementaryServices::~SupplementaryServices() = default;

void SupplementaryServices::Log(const std::string& text) { link.Log("[" + link.CallToken() + "] " + text); }

// ---------------------------------------------------------------------------
// Received

void SupplementaryServices::OnReceived(const H323SignalPDU& pdu) {
  // Without user information there is no H.225.0 part and so no APDUs; returning here also skips
  // the transfer's OnMessage and the Flush.
  if (!pdu.HasUserInformation()) return;
  const Q931::MsgType type = pdu.GetQ931().GetMessageType();
  if (const auto& apdus = pdu.GetH323UU().h4501SupplementaryService) {
    for (const asn::Bytes& octets : *apdus) {
      H4501::SupplementaryService apdu;
      // A bad APDU is skipped alone; the other APDUs of the same message are still handled.
      if (asn::Result r = asn::Decode(octets, apdu); !r) {
        Log("H.450: a supplementary service APDU in " + MessageName(type) + " does not decode (" + r.error +
            "); ignored");
        continue;
      }
      OnApdu(apdu, type);
    }
  }
  // Runs after every component of the message, so the transfer sees answers carried in this very
  // message before acting on what the message means.
  transfer->OnMessage(type);
  // Answers to what a SETUP carried go with our answer to it; nothing can
  // answer a RELEASE COMPLETE.
  if (type != Q931::SetupMsg && type != Q931::ReleaseCompleteMsg) Flush();
}

void SupplementaryServices::OnApdu(const H4501::SupplementaryService& apdu, Q931::MsgType in) {
  // Only the rosApdus form is read; any other form is logged and dropped without an answer.
  if (!apdu.serviceApdu.is_rosApdus()) {
    Log("H.450: a service APDU of a form we do not know in " + MessageName(in) + "; ignored");
    return;
  }
  // Absent, it means rejectAnyUnrecognizedInvokePdu.
  const auto interpretation = apdu.interpretationApdu ? apdu.interpretationApdu->tag()
                                                      : H4501::InterpretationApdu::Tag::rejectAnyUnrecognizedInvokePdu;
  for (const X880::ROS& ros : apdu.serviceApdu.rosApdus()) {
    switch (ros.tag()) {
      case X880::ROS::Tag::invoke:
        OnInvoke(ros.invoke(), in, interpretation);
        break;
      case X880::ROS::Tag::returnResult: {
        const int64_t id = ros.returnResult().invokeId;
        // TakePending removes the id, so a second answer to the same invoke is treated as one that
        // waits for none and draws a reject.
        if (TakePending(id)) {
          transfer->OnReturnResult(id, in);
        } else {
          Log("H.450: a return result for invoke " + std::to_string(id) + ", which waits for none");
          // Queued for any answer, so the reject goes in our next message of the call or, failing
          // that, in the FACILITY that Flush sends.
          if (in != Q931::ReleaseCompleteMsg) Queue(RejectAnswer(id, true), kInAnyAnswer);
        }
        break;
      }
      case X880::ROS::Tag::returnError: {
        const int64_t id = ros.returnError().invokeId;
        if (TakePending(id)) {
          transfer->OnReturnError(id, ros.returnError().errorCode, in);
        } else {
          Log("H.450: a return error for invoke " + std::to_string(id) + ", which waits for none");
          if (in != Q931::ReleaseCompleteMsg) Queue(RejectAnswer(id, false), kInAnyAnswer);
        }
        break;
      }
      case X880::ROS::Tag::reject: {
        const int64_t id = ros.reject().invokeId;
        const std::string problem = ProblemText(ros.reject().problem);
        // A reject naming no pending invoke is only logged; nothing is sent back for it.
        if (TakePending(id)) {
          transfer->OnReject(id, problem, in);
        } else {
          Log("H.450: a reject (" + problem + ") for invoke " + std::to_string(id) + ", which waits for none");
        }
        break;
      }
      default:
        Log("H.450: a ROS component of a kind we do not know in " + MessageName(in) + "; ignored");
        break;
    }
  }
}

void SupplementaryServices::OnInvoke(const X880::Invoke& invoke, Q931::MsgType in,
                                     H4501::InterpretationApdu::Tag interpretation) {
  // A global opcode has no local value, so it never reaches the transfer service and takes the
  // unsupported path below.
  const std::optional<int64_t> opcode = ::h450::LocalValue(invoke.opcode);
  if (opcode && CallTransfer::IsOperation(*opcode)) {
    transfer->OnInvoke(invoke, in);
    return;
  }
  const std::string what = "H.450: operation " + CodeText(invoke.opcode) + " (invoke " +
                           std::to_string(invoke.invokeId) + ") in " + MessageName(in) + " is not supported";
  // After a received RELEASE COMPLETE nothing goes back, whatever the APDU's interpretation asks.
  if (in == Q931::ReleaseCompleteMsg) {
    Log(what + "; the call is over");
    return;
  }
  using Tag = H4501::InterpretationApdu::Tag;
  switch (interpretation) {
    case Tag::discardAnyUnrecognizedInvokePdu:
      Log(what + "; discarded as its APDU asks");
      return;
    case Tag::clearCallIfAnyInvokePduNotRecognized:
      // The sender asked for this: the call cannot go on without the
      // operation. The reject goes with our release.
      Log(what + "; its APDU asks to clear the call");
      Queue(::h450::RejectInvoke(invoke.invokeId, kUnrecognizedOperation), kInReleaseComplete);
      link.ClearCall(link.CallToken(), EndedByLocalUser);
      return;
    // Covers rejectAnyUnrecognizedInvokePdu, which is also what an APDU without an interpretation
    // gets.
    default:
      Log(what + "; rejected");
      Queue(::h450::RejectInvoke(invoke.invokeId, kUnrecognizedOperation), kInAnyAnswer);
      return;
  }
}

// OnApdu only tests the result for presence; a found id is removed in the same step, so each
// answer matches at most once.
std::optional<int64_t> SupplementaryServices::TakePending(int64_t invokeId) {
  auto it = pending.find(invokeId);
  if (it == pending.end()) return std::nullopt;
  const int64_t opcode = it->second;
  pending.erase(it);
  return opcode;
}

// ---------------------------------------------------------------------------
// Sending

int64_t SupplementaryServices::Invoke(int64_t opcode, const asn::Bytes& argument, unsigned carriers) {
  // Ids still waiting for an answer are skipped: with 1 pending and nextInvokeId at 1, the loop
  // takes 2 and leaves nextInvokeId at 3.
  int64_t id;
  do {
    id = nextInvokeId;
    nextInvokeId = nextInvokeId % kMaxInvokeId + 1;
  } while (pending.count(id) != 0);
  // Recorded before queuing, so an answer arriving in any later message is matched.
  pending[id] = opcode;
  X880::ROS ros = ::h450::Invoke(id, opcode);
  ros.invoke().argument = argument;
  Queue(std::move(ros), carriers);
  return id;
}

// Only invoke components are dropped from the queue; our answers to the far end's invokes that
// carry the same id stay queued.
void SupplementaryServices::Forget(int64_t invokeId) {
  pending.erase(invokeId);
  std::erase_if(queue, [&](const Queued& q) { return q.component.is_invoke() && q.component.invoke().invokeId == invokeId; });
}

void SupplementaryServices::Queue(X880::ROS component, unsigned carriers) {
  queue.push_back({std::move(component), carriers});
}

bool SupplementaryServices::HasQueuedFor(unsigned carrier) const {
  return std::any_of(queue.begin(), queue.end(), [&](const Queued& q) { return (q.carriers & carrier) != 0; });
}

// Returns true when nothing waits for a FACILITY, or when one was sent and nothing for a FACILITY
// is left queued afterwards. Otherwise, components whose only carrier is FACILITY are dropped,
// while those allowed in other messages stay for a later one: a reject queued with kInAnyAnswer
// survives, but an invoke queued with kInFacility alone is lost.
bool SupplementaryServices::Flush() {
  if (!HasQueuedFor(kInFacility)) return true;
  if (link.SendServiceFacility() && !HasQueuedFor(kInFacility)) return true;
  // Nothing may go any more: what waited for a FACILITY is dropped.
  std::erase_if(queue, [](const Queued& q) { return q.carriers == kInFacility; });
  return false;
}

void SupplementaryServices::AttachTo(H323SignalPDU& pdu) {
  if (!pdu.HasUserInformation()) return;
  const Q931::MsgType type = pdu.GetQ931().GetMessageType();
  const unsigned carrier = CarrierOf(type);
  if (carrier == 0) return;
  // Called before the queue is read, so anything the transfer queues for this very message (say, a
  // result for our RELEASE COMPLETE) goes in it.
  transfer->BeforeSending(type);
  std::vector<X880::ROS> components;
  // Components leave the queue in queue order as they are taken, so if the encoding fails below
  // they are gone and are not retried.
  std::erase_if(queue, [&](Queued& q) {
    if ((q.carriers & carrier) == 0) return false;
    components.push_back(std::move(q.component));
    return true;
  });
  if (components.empty()) return;
  try {
    auto& apdus = pdu.GetH323UU().h4501SupplementaryService;
    if (!apdus) apdus.emplace();
    apdus->push_back(::h450::EncodeApdu(std::move(components)));
  } catch (const asn::EncodeError& e) {
    Log(std::string("H.450: our APDU for ") + MessageName(type) + " does not encode (" + e.what() + "); not sent");
  }
}

// ---------------------------------------------------------------------------
// Timers and the end of the call

std::optional<Clock::time_point> SupplementaryServices::NextTimeout() const { return transfer->NextTimeout(); }

// Flushing after the timer sends at once what the transfer queued for a FACILITY when one of its
// timers ran out.
void SupplementaryServices::OnTimer() {
  transfer->OnTimer();
  Flush();
}

void SupplementaryServices::OnCallEnding(const std::string& reason) {
  // Later calls are ignored, so the transfer hears of the end of the call only once.
  if (ending) return;
  ending = true;
  transfer->OnCallEnding(reason);
}

}  // namespace h323::h450
