// Call transfer by rerouting (H.450.2), all three roles, on one call's
// supplementary services:
//   transferring   - Initiate: callTransferInitiate in a FACILITY, timer
//                    CT-T3; a return result ends the transfer (the far end
//                    clears the call); an error, a reject or CT-T3 leave the
//                    call as it was.
//   transferred    - on callTransferInitiate: a new call to the rerouting
//                    address whose SETUP carries callTransferSetup, timer
//                    CT-T4; once the new call is answered, the return result
//                    goes in our RELEASE COMPLETE of this call; when it
//                    fails, a return error in a FACILITY and the call goes on.
//   transferred-to - callTransferSetup in a SETUP is answered with its return
//                    result in our ALERTING or CONNECT.
// The new call of a transfer is a call of its own with its own services; it
// and the call it continues share a TransferLink (their only meeting point,
// with a lock of its own), so that neither thread takes the other call's
// lock: the new call decides the outcome and clears this call at once when
// it is answered; this call's thread sends a failure at its next look at the
// timers (within a second).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "h323/asn/gen/h4502.h"
#include "h323/h450/supplementary_services.h"

namespace h323 {
struct RemoteParty;
}

namespace h323::h450 {

// What the call being transferred and its new call share.
class TransferLink {
 public:
  enum class State { Pending, Done, Failed };
  TransferLink(std::string primaryToken, std::string destination)
      : primaryToken(std::move(primaryToken)), destination(std::move(destination)) {}

  const std::string primaryToken;
  const std::string destination;  // as the log shows it

  // The first decision counts; false when the transfer was decided already.
  bool Decide(State state, const std::string& reason);
  State GetState(std::string* reason = nullptr) const;
  void SetNewToken(const std::string& token);
  std::string GetNewToken() const;

 private:
  mutable std::mutex mutex;
  State state = State::Pending;
  std::string failure;
  std::string newToken;
};

// The rerouting address of a destination as MakeCall reads it: its alias
// (dialedDigits for a number, else h323-ID) and its transport address.
H4501::EndpointAddress ReroutingNumber(const RemoteParty& party);
// A received rerouting address as a destination MakeCall reads; empty when
// it names no host we can call.
std::string DestinationOf(const H4501::EndpointAddress& address);
// A call identity as it travels: a numeric string of one to four
// characters; no identity (empty, or not such a string) travels as one blank,
// as the independent endpoints send it for a transfer without consultation:
// every reader takes it as no identity, whereas an empty string is read in
// two ways by the decoders in use (with or without octet alignment after it).
std::string CallIdentityToSend(const std::string& text);

class CallTransfer {
 public:
  explicit CallTransfer(SupplementaryServices& services);
  CallTransfer(const CallTransfer&) = delete;
  CallTransfer& operator=(const CallTransfer&) = delete;

  // Transferring: asks the far end to transfer this call to the party
  // (destination: the party's text, for the log).
  void Initiate(const RemoteParty& party, const std::string& destination, const std::string& callIdentity);
  // This call is the new call of a transfer: its SETUP carries
  // callTransferSetup with the call identity.
  void CarrySetup(std::shared_ptr<TransferLink> link, const std::string& callIdentity);

  // ---- From the services
  static bool IsOperation(int64_t opcode);
  void OnInvoke(const X880::Invoke& invoke, Q931::MsgType in);
  void OnReturnResult(int64_t invokeId, Q931::MsgType in);
  void OnReturnError(int64_t invokeId, const X880::Code& error, Q931::MsgType in);
  void OnReject(int64_t invokeId, const std::string& problem, Q931::MsgType in);
  // The message itself, after its components.
  void OnMessage(Q931::MsgType type);
  // One of our messages is about to go.
  void BeforeSending(Q931::MsgType type);
  std::optional<Clock::time_point> NextTimeout() const;
  void OnTimer();
  void OnCallEnding(const std::string& reason);

 private:
  // Transferring: our callTransferInitiate waits for its answer.
  struct Initiated {
    int64_t invokeId;
    Clock::time_point ctT3;
    std::string destination;
  };
  // Transferred: the new call placed for the far end's callTransferInitiate.
  struct Following {
    std::shared_ptr<TransferLink> link;
    int64_t initiateInvokeId;
    Clock::time_point ctT4;
    bool doneReported = false;
  };
  // The new call of a transfer.
  struct AsNewCall {
    std::shared_ptr<TransferLink> link;
    int64_t setupInvokeId;
  };

  void OnInitiate(const X880::Invoke& invoke, const H4502::CTInitiateArg& argument);
  void OnSetup(const X880::Invoke& invoke, const H4502::CTSetupArg& argument, Q931::MsgType in);
  void InitiateEnded(bool transferred, const std::string& reason, const std::string& logText);
  // Transferred: what the new call decided, seen from this call. releasing:
  // our RELEASE COMPLETE is being built (the result or error joins it).
  void CheckFollowing(bool releasing);
  // The new call: its transfer is decided (answered, or failed).
  void NewCallDecided(bool answered, const std::string& how);
  void ReturnError(int64_t invokeId, int64_t code, unsigned carriers);

  SupplementaryServices& services;
  std::optional<Initiated> initiated;
  std::optional<Following> following;
  std::optional<AsNewCall> asNewCall;
};

}  // namespace h323::h450
