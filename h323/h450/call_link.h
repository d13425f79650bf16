// What a call's supplementary services need from the rest of the stack.
// The call machine (h323::CallSignalling) implements it; the services reach
// nothing else, so they build and test apart from the connection.
#pragma once

#include <functional>
#include <string>

#include "h323/h450/follow.h"
#include "h323/signalling/call_end_reason.h"

namespace h323::h450 {

class SupplementaryServices;

// The timers of call transfer, in milliseconds.
struct TransferTimers {
  int ctT3 = 30000;  // transferring: the answer to our callTransferInitiate
  int ctT4 = 20000;  // transferred: the new call's answer to our callTransferSetup
};

class CallLink {
 public:
  virtual ~CallLink() = default;

  // ---- This call; with its connection locked.
  virtual std::string CallToken() const = 0;
  // Sends a FACILITY now that carries what is queued for one; false when the
  // call cannot send (not yet signalling, or released).
  virtual bool SendServiceFacility() = 0;
  // Places a new call to the destination ("alias@host:port", "host:port",
  // as MakeCall reads it) that continues this one. prepare runs on the new
  // call's services before its SETUP can go (the new call is locked); token
  // receives its call token.
  virtual PlaceResult PlaceFollowingCall(FollowKind kind, const std::string& destination,
                                         const std::function<void(SupplementaryServices&)>& prepare,
                                         std::string& token) = 0;
  // Tells the application how a transfer of this call ended (either side).
  virtual void OnTransferEnded(bool transferred, const std::string& reason) = 0;
  virtual TransferTimers GetTransferTimers() const = 0;

  // ---- Any thread, no lock needed.
  // Clears a call of the endpoint by token (this one or another).
  virtual void ClearCall(const std::string& token, CallEndReason reason) = 0;
  // One line for the stack's log.
  virtual void Log(const std::string& line) = 0;
};

}  // namespace h323::h450
