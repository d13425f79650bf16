// One H.323 call in either direction: its identity, state, clearing and the
// hooks the application overrides.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h323/signalling/call_end_reason.h"
#include "platform/guid.h"
#include "platform/socket.h"
#include "platform/sync.h"

class H323EndPoint;
class H323SignalPDU;

// The identifiers of H.323 calls and conferences (a new connection makes
// new ones; all zeros is "none").
using OpalGloballyUniqueID = platform::Guid;
class H323Channel;
class H323AudioCodec;

namespace h323 {
class CallSignalling;
}

class H323Connection {
 public:
  enum AnswerCallResponse {
    AnswerCallNow,
    AnswerCallDenied,
    AnswerCallPending,          // ALERTING sent; AnsweringCall decides later
    AnswerCallDeferred,         // nothing sent; AnsweringCall decides later
    AnswerCallAlertWithMedia,
    AnswerCallDeferredWithMedia,
    NumAnswerCallResponses
  };

  // Why the call ended (h323/signalling/call_end_reason.h), by the names
  // the connection has always given them.
  using CallEndReason = h323::CallEndReason;
  using enum h323::CallEndReason;

  enum ConnectionStates {
    NoConnectionActive,
    AwaitingGatekeeperAdmission,
    AwaitingTransportConnect,
    AwaitingSignalConnect,
    AwaitingLocalAnswer,
    HasExecutedSignalConnect,
    EstablishedConnection,
    ShuttingDownConnection,
    NumConnectionStates
  };

  // How SendUserInputTone sends a tone.
  enum SendUserInputModes {
    SendUserInputAsQ931,           // keypad element of an INFORMATION message
    SendUserInputAsString,         // H.245 alphanumeric
    SendUserInputAsTone,           // H.245 signal
    SendUserInputAsInlineRFC2833,  // telephone events in the media stream
    NumSendUserInputModes
  };

  // Built by H323EndPoint::CreateConnection. options: reserved, 0.
  H323Connection(H323EndPoint& endpoint, unsigned callReference, unsigned options = 0);
  virtual ~H323Connection();
  H323Connection(const H323Connection&) = delete;
  H323Connection& operator=(const H323Connection&) = delete;

  // ---- Lock (recursive for its owner)
  // False, without the lock, once the connection is shutting down.
  bool Lock();
  void Unlock();
  // The lock for one scope: taken unless the connection is shutting down
  // (test the guard), released at the end of the scope.
  class ScopedLock {
   public:
    explicit ScopedLock(H323Connection& c) : connection(c), locked(c.Lock()) {}
    ~ScopedLock() {
      if (locked) connection.Unlock();
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    explicit operator bool() const { return locked; }

   private:
    H323Connection& connection;
    const bool locked;
  };

  // ---- Identity
  // "ip$<remote signalling address>/<call reference>", e.g.
  // "ip$10.0.0.5:1720/4097"; unique among the endpoint's live calls.
  const std::string& GetCallToken() const { return callToken; }
  unsigned GetCallReference() const { return callReference; }
  const OpalGloballyUniqueID& GetCallIdentifier() const { return callIdentifier; }
  const OpalGloballyUniqueID& GetConferenceIdentifier() const { return conferenceIdentifier; }
  H323EndPoint& GetEndPoint() const { return endpoint; }
  bool IsOriginating() const { return originating; }

  // ---- The far end
  // "display [address]" when the peer sent a display name, else the address
  // (its aliases, or the signalling address when it sent none).
  std::string GetRemotePartyName() const;
  // Incoming: the calling party number (Q.931 element, else the first
  // dialedDigits source alias); outgoing: the called number.
  std::string GetRemotePartyNumber() const;
  // The signalling address "a.b.c.d:port".
  std::string GetRemotePartyAddress() const;
  // The peer's aliases as it sent them (SETUP source or CONNECT connected address).
  std::vector<std::string> GetRemotePartyAliases() const;
  // The vendor's product and version texts, when sent.
  std::string GetRemoteApplication() const;

  // ---- State
  ConnectionStates GetConnectionState() const { return connectionState.load(); }
  bool IsEstablished() const { return GetConnectionState() == EstablishedConnection; }
  CallEndReason GetCallEndReason() const { return callEndReason.load(); }
  // The Q.931 cause sent or received with the release (0 when none).
  unsigned GetQ931Cause() const { return q931Cause.load(); }
  bool IsFastStartActive() const;
  bool IsH245Tunneling() const;

  // ---- Operations
  // Queues the call for clearing and returns at once; false when the
  // endpoint no longer knows the call.
  bool ClearCall(CallEndReason reason = EndedByLocalUser);
  // The same with the Q.931 cause our RELEASE COMPLETE carries (for
  // example 47, resource unavailable, with EndedByLocalCongestion when a
  // thread the call needs could not be started).
  bool ClearCallWithCause(CallEndReason reason, unsigned q931Cause);
  // Incoming calls after AnswerCallPending or AnswerCallDeferred: answer now
  // (AnswerCallNow), refuse (AnswerCallDenied) or ring (AnswerCallPending).
  void AnsweringCall(AnswerCallResponse response);
  // Asks the far end to transfer this call to the party (H.450.2
  // callTransferInitiate in a FACILITY; "host[:port]", "alias@host[:port]"
  // as MakeCall reads it) and returns. The call identity travels when it is
  // a numeric string of one to four characters, else none goes (a transfer
  // without consultation). The far end clears the call once the transfer is
  // done; an error, a reject or no answer within CT-T3 leave the call as it
  // was. Each step is logged (OnStackLog); the endpoint's
  // OnCallTransferEnded tells how it ended.
  void TransferCall(const std::string& remoteParty, const std::string& callIdentity = {});
  // Sends a FACILITY with reason callForwarded and the party as the
  // alternative address and alias; false for an empty or unparsable party
  // or when the message cannot be sent. The call is not cleared.
  bool ForwardCall(const std::string& forwardParty);
  void SetSendUserInputMode(SendUserInputModes mode) { userInputMode = mode; }
  SendUserInputModes GetSendUserInputMode() const { return userInputMode.load(); }
  // User input to the peer: a text, or one tone in the chosen mode.
  void SendUserInputString(const std::string& value);
  void SendUserInputTone(char tone, unsigned duration = 0, unsigned logicalChannel = 0, unsigned rtpTimestamp = 0);
  // Outgoing calls: the Q.931 display name and calling number of our SETUP
  // (defaults: the endpoint's display name and first alias when all digits).
  void SetLocalDisplayName(const std::string& name);
  void SetLocalPartyNumber(const std::string& number);

  // ---- Hooks
  // Incoming SETUP: the answer. The base asks the endpoint.
  virtual AnswerCallResponse OnAnswerCall(const std::string& caller, const H323SignalPDU& setup,
                                          H323SignalPDU& connect);
  // Outgoing: the SETUP is about to go (connection locked); false cancels it.
  virtual bool OnSendSignalSetup(H323SignalPDU& setup);
  // Outgoing: the far end rings.
  virtual bool OnAlerting(const H323SignalPDU& alerting, const std::string& user);
  // The call is established; the base tells the endpoint.
  virtual void OnEstablished();
  // An audio direction opens (isEncoding: transmit). The base attaches
  // nothing and returns false, which keeps the channel closed.
  virtual bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec);
  virtual bool OnStartLogicalChannel(H323Channel& channel);
  // User input from the peer. The base passes a text to the endpoint; a
  // tone (a signal update arrives as ' ') goes to OnUserInputString as text.
  virtual void OnUserInputString(const std::string& value);
  virtual void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp);
  // End of the call, on the clean-up thread: closes the media, sends the
  // end of session and RELEASE COMPLETE when not yet sent, closes the
  // signalling and control channels and waits for their threads; at its
  // end the connection is shutting down and can no longer be found.
  virtual void CleanUpOnCallEnd();
  // After CleanUpOnCallEnd; the base tells the endpoint.
  virtual void OnCleared();

  // ---- The connection's own end (clean-up thread, connection NOT locked)
  // The call's clean-up is about to begin: ask the application's threads
  // that can reach this connection (a script) to end, without waiting for
  // them. The clean-up asks every call it took from its queue before it
  // cleans up any of them, so that their threads end together. The base
  // does nothing.
  virtual void OnCleanUpStarting();
  // After OnCleared, the connection out of the endpoint's table: whether the
  // application's threads that can reach it have all ended, so that it may
  // be deleted now. Answer at once, without waiting. While it is false the
  // connection waits apart and is asked again every little while (the
  // clean-up of other calls goes on meanwhile). The base says true.
  virtual bool IsReadyForDeletion();

  // Mapping between end reasons and Q.931 causes.
  static unsigned CallEndReasonToQ931Cause(CallEndReason reason);
  static CallEndReason Q931CauseToCallEndReason(unsigned cause);
  static const char* CallEndReasonName(CallEndReason reason);

 private:
  friend class H323EndPoint;
  friend class h323::CallSignalling;

  // Set once the endpoint queued the call for clean-up.
  bool IsClearing() const { return clearing.load(); }
  void SetCallEndReason(CallEndReason reason);
  void SetConnectionState(ConnectionStates state) { connectionState = state; }

  H323EndPoint& endpoint;
  const unsigned callReference;
  std::string callToken;
  OpalGloballyUniqueID callIdentifier = OpalGloballyUniqueID::New();
  OpalGloballyUniqueID conferenceIdentifier = OpalGloballyUniqueID::New();
  bool originating = false;

  PMutex mutex;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> clearing{false};
  std::atomic<ConnectionStates> connectionState{NoConnectionActive};
  std::atomic<CallEndReason> callEndReason{NumCallEndReasons};
  std::atomic<unsigned> q931Cause{0};
  std::atomic<unsigned> releaseCause{0};  // the cause our release carries, when set by ClearCallWithCause
  std::atomic<SendUserInputModes> userInputMode{SendUserInputAsString};

  // The far end, guarded by remoteMutex (read from any thread).
  mutable std::mutex remoteMutex;
  std::string remoteDisplayName;
  std::vector<std::string> remoteAliases;
  std::string remoteNumber;
  std::string remoteApplication;
  platform::SocketAddress remoteSignalAddress;
  std::string localDisplayName;
  std::string localPartyNumber;

  // The signalling machinery (threads, channels, H.245 transport).
  std::unique_ptr<h323::CallSignalling> signalling;
};
