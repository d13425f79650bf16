// The supplementary services of one call: the H.450.1 framework. Reads the
// h4501SupplementaryService APDUs of every message the call receives and
// hands each ROS component to its service (call transfer is the only one);
// answers what no service takes as H.450.1 asks (a reject unless the APDU's
// interpretation says to discard it or to clear the call); keeps our invoke
// ids and the invokes that wait for an answer; queues our components with
// the messages each may travel in and adds them to the next such message we
// send (a FACILITY carries them when nothing else is due).
//
// One per call, owned by its call machine; every operation runs with the
// connection locked, except OnCallEnding (clean-up thread).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "h323/asn/gen/h4501.h"
#include "h323/asn/gen/x880.h"
#include "h323/h450/call_link.h"
#include "h323/signalling/q931.h"

class H323SignalPDU;

namespace h323::h450 {

class CallTransfer;

using Clock = std::chrono::steady_clock;

// The messages a component may travel in, as a set of bits.
enum Carrier : unsigned {
  kInSetup = 1u << 0,
  kInCallProceeding = 1u << 1,
  kInAlerting = 1u << 2,
  kInConnect = 1u << 3,
  kInProgress = 1u << 4,
  kInFacility = 1u << 5,
  kInReleaseComplete = 1u << 6,
};
// An answer to an invoke: whatever message of the call goes next.
inline constexpr unsigned kInAnyAnswer =
    kInCallProceeding | kInAlerting | kInConnect | kInProgress | kInFacility | kInReleaseComplete;
// The carrier bit of a message type; 0 for messages that carry no APDU.
unsigned CarrierOf(Q931::MsgType type);

class SupplementaryServices {
 public:
  explicit SupplementaryServices(CallLink& link);
  ~SupplementaryServices();
  SupplementaryServices(const SupplementaryServices&) = delete;
  SupplementaryServices& operator=(const SupplementaryServices&) = delete;

  // ---- The call machine's hooks
  // Every received message of the call, the SETUP included (before it is
  // answered). Components first, then what the message itself means to the
  // services (an answer, a release).
  void OnReceived(const H323SignalPDU& pdu);
  // Every message we send, just before it goes: adds the queued components
  // that may travel in it, as one APDU.
  void AttachTo(H323SignalPDU& pdu);
  // When the call machine's thread should look at the timers next.
  std::optional<Clock::time_point> NextTimeout() const;
  void OnTimer();
  // The call is being cleaned up, for the reason named (once, before the
  // services go).
  void OnCallEnding(const std::string& reason);

  CallTransfer& Transfer() { return *transfer; }

  // ---- For the services
  CallLink& Link() { return link; }
  // Queues an invoke of ours and remembers it until its answer comes
  // (which goes to the service of its operation); returns its invoke id.
  int64_t Invoke(int64_t opcode, const asn::Bytes& argument, unsigned carriers);
  // Stops waiting for an invoke's answer and drops it if still queued.
  void Forget(int64_t invokeId);
  void Queue(X880::ROS component, unsigned carriers);
  // Sends a FACILITY now when components wait for one; false when they
  // could not go.
  bool Flush();
  // "[token] text" to the stack's log.
  void Log(const std::string& text);

 private:
  struct Queued {
    X880::ROS component;
    unsigned carriers;
  };

  void OnApdu(const H4501::SupplementaryService& apdu, Q931::MsgType in);
  void OnInvoke(const X880::Invoke& invoke, Q931::MsgType in, H4501::InterpretationApdu::Tag interpretation);
  // The operation of one of our invokes that waits for an answer (and no
  // longer waits); none for an id we do not know.
  std::optional<int64_t> TakePending(int64_t invokeId);
  bool HasQueuedFor(unsigned carrier) const;

  CallLink& link;
  std::unique_ptr<CallTransfer> transfer;
  int64_t nextInvokeId = 1;
  std::map<int64_t, int64_t> pending;  // invoke id -> operation code
  std::vector<Queued> queue;
  bool ending = false;
};

}  // namespace h323::h450
