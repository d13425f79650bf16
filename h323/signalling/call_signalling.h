// The Q.931/H.225.0 call machine of one connection: the signalling channel
// and its thread, the call states, timers and the release, and the carriage
// of fast start and H.245 (through the call's H245Transport). Internal to
// the stack; the application sees H323Connection only. The thread, reading,
// sending and release are in call_signalling.cpp, the received messages in
// call_messages.cpp, the H.225.0 fields in h225_fields.h.
//
// Where more of the stack plugs in: the supplementary services (h323/h450,
// one h450::SupplementaryServices per call, reaching the call only through
// the h450::CallLink this class implements) read the APDUs of every received
// message of the call in OnReceivedCommon (the SETUP's in OnReceivedSetup,
// before it is answered), add theirs to every message we send in AddPending
// (SendServiceFacility sends a FACILITY for them when no other message is
// due), run their timers with the call's (ReadLoop, CheckTimers) and hear of
// the end of the call in CloseChannels; a call they place (a transfer, a
// followed forward) goes through H323EndPoint::MakeFollowingCall. Admission by a
// gatekeeper goes before the connect in RunOutgoing and, for an incoming
// call, in RunIncoming before the connection lock is taken for the SETUP
// (a gatekeeper may take seconds to answer; nobody should wait for the
// call's lock meanwhile), and its disengage at the end of the endpoint's
// CleanUpConnection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h323/connection.h"
#include "h323/h245/h245_handler.h"
#include "h323/h245/h245_transport.h"
#include "h323/h450/call_link.h"
#include "h323/h450/supplementary_services.h"
#include "h323/signalling/remote_party.h"
#include "h323/signalling/signal_pdu.h"
#include "platform/socket.h"

class H323EndPoint;

namespace h323 {

class GatekeeperLink;
namespace ras {
struct AdmissionRequest;
struct AdmissionResult;
struct CallIdentity;
}  // namespace ras

class CallSignalling final : public H245Sender, private H245Transport::Carrier, private h450::CallLink {
 public:
  // The first message of an accepted signalling connection: a SETUP creates
  // the connection and runs the call (on the call's new signalling thread);
  // anything else is refused.
  // A SETUP that waited too long since it was read is refused (cause 42),
  // and one whose caller has closed its connection meanwhile is dropped
  // unanswered.
  static void RunIncomingSignalling(H323EndPoint& endpoint, std::shared_ptr<platform::TcpStream> stream,
                                    const std::vector<uint8_t>& firstMessage,
                                    std::chrono::steady_clock::time_point setupRead);
  // Refuses the call of a first message with the cause (when it is a Q.931
  // message that can be answered) and closes the connection. True when the
  // refusal went out (else there was nothing to answer); the caller logs why.
  static bool RefuseIncoming(platform::TcpStream& stream, const std::vector<uint8_t>& firstMessage, unsigned cause);

  explicit CallSignalling(H323Connection& connection);
  ~CallSignalling();
  CallSignalling(const CallSignalling&) = delete;
  CallSignalling& operator=(const CallSignalling&) = delete;

  // Incoming call, on the thread that read the SETUP: handles it and reads
  // the channel until it closes.
  void RunIncoming(std::shared_ptr<platform::TcpStream> stream, H323SignalPDU& setup);
  // Outgoing call, from the placing thread: starts the signalling thread,
  // which connects, takes the connection lock and sends the SETUP. False
  // when the system refused the thread.
  bool StartOutgoing(const RemoteParty& party);

  // With the connection locked.
  void AnsweringCall(H323Connection::AnswerCallResponse response);
  bool SendKeypad(const std::string& keys);
  bool SendForward(const RemoteParty& party);
  // Asks the far end to transfer the call (H.450.2, we are the transferring
  // side); the outcome goes to the endpoint's OnCallTransferEnded.
  void TransferCall(const std::string& destination, const std::string& callIdentity);
  // Sends RELEASE COMPLETE with the end reason's cause unless one was sent
  // or received; the H.245 side ends its session first.
  void SendReleaseComplete();
  // H245Sender (connection locked).
  bool SendH245(const H245Octets& message) override;
  platform::IpAddress GetLocalSignallingAddress() const override;
  void OnEndSessionReceived() override;
  // User input through the H.245 side in the connection's mode, or as a
  // Q.931 keypad (connection locked).
  bool SendUserInput(const std::string& value, H323Connection::SendUserInputModes mode, unsigned durationMs);

  // Closes the channels (wakes the threads); any thread without the
  // connection lock (the supplementary services hear of the end of the call
  // here, with the lock). After our RELEASE COMPLETE the signalling channel
  // is not closed here: its thread lets go of the call and reads the channel
  // until the peer closes it (a second at most), so that the peer reads our
  // release whole.
  void CloseChannels();
  // Asks the H.245 side's media threads to stop, without waiting; the
  // clean-up thread, before the call's clean-up, connection NOT locked.
  void StopMedia();
  // Stops the H.245 side's media; clean-up thread, connection NOT locked.
  void CloseMedia();
  // Waits for the call's threads to end; true when they did in time.
  bool WaitForThreads(int timeoutMs);
  // Ends a wait for the gatekeeper's admission (the call is being cleared);
  // clean-up thread, before the call's clean-up.
  void CancelAdmission();
  // The DRQ of a call the gatekeeper was asked about (queued, once); at the
  // end of the clean-up.
  void Disengage();

  bool IsFastStartActive() const { return fastStartState == FastStart::Active; }
  bool IsH245Tunneling() const { return transport.IsTunnelling(); }

 private:
  using Clock = std::chrono::steady_clock;

  // The signalling thread's reading, shared with the thread itself: once the
  // call lets go of it (after our RELEASE COMPLETE) the thread no longer
  // touches the call, which may be deleted while it still reads.
  struct Reader {
    std::mutex mutex;
    bool reading = false;   // in a read that uses nothing of the call
    bool done = false;      // the thread has finished with the call
    bool released = false;  // the call no longer waits for the thread
    Clock::time_point lingerUntil;  // when a released thread closes the channel
  };
  enum class ReadEnd { Ended, Released };

  void RunOutgoing(RemoteParty party);
  // Admission by the gatekeeper in use (none: admitted), without the
  // connection lock. Outgoing: the ACF says where the SETUP goes. False:
  // the call was refused or is being cleared (the clean-up follows).
  bool AdmitOutgoing(RemoteParty& party);
  bool AdmitIncoming(const H323SignalPDU& setup, const platform::TcpStream& s);
  ras::AdmissionResult Admit(const std::shared_ptr<GatekeeperLink>& gatekeeper, const ras::AdmissionRequest& request);
  ras::CallIdentity Identity() const;
  // Builds and sends our SETUP (connection locked). Admission of an outgoing
  // call (a gatekeeper's) belongs before the connect in RunOutgoing.
  void SendSetup(const RemoteParty& party);
  // Reads and handles messages until the channel ends (Ended: the thread is
  // still counted) or the call lets go of the thread (Released: it is no
  // longer counted and must not touch the call any more).
  ReadEnd ReadLoop(const std::shared_ptr<platform::TcpStream>& s, const std::shared_ptr<Reader>& r);
  // The end of a signalling thread's work for the call.
  void FinishReading(ReadEnd end, const std::shared_ptr<platform::TcpStream>& s, const std::shared_ptr<Reader>& r);
  // Lets go of the signalling thread after our release (clean-up thread).
  void ReleaseReader();
  void ThreadBegins();
  void ThreadEnds();

  // PDU handling, connection locked.
  void HandlePDU(H323SignalPDU& pdu);
  void OnReceivedSetup(H323SignalPDU& setup);
  void OnReceivedCallProceeding(const H323SignalPDU& pdu);
  void OnReceivedAlerting(const H323SignalPDU& pdu);
  void OnReceivedConnect(const H323SignalPDU& pdu);
  void OnReceivedReleaseComplete(const H323SignalPDU& pdu);
  void OnReceivedFacility(const H323SignalPDU& pdu);
  void OnReceivedInformation(const H323SignalPDU& pdu);
  // A FACILITY callForwarded to a call we placed: the new call, this one cleared.
  void FollowForward(const H225::Facility_UUIE& facility);
  void OnReceivedStatusEnquiry();
  void OnReceivedStatus(const H323SignalPDU& pdu);
  void OnBadMessage(H323SignalPDU::ReadStatus status, const H323SignalPDU& pdu);
  // The common part of every received message of the call: tunnelling,
  // tunnelled H.245, and for an outgoing call the answer's fast start and
  // H.245 address.
  void OnReceivedCommon(const H323SignalPDU& pdu);
  void CheckTimers();

  // Building and sending, connection locked.
  void BuildMessage(H323SignalPDU& pdu, Q931::MsgType type);
  void SendConnect(H323SignalPDU& connect);
  bool SendAlerting();
  void SendStatus(unsigned cause);
  // Sends a message of the call, with the pending tunnelled H.245 and fast
  // start it can carry.
  bool WritePDU(H323SignalPDU& pdu);
  // Sends the message as it is (a failure clears the call).
  bool WriteMessage(H323SignalPDU& pdu);
  void SetRemoteFromSetup(const H323SignalPDU& setup);
  // The sockets only (the destructor: the connection is already gone).
  void CloseStreams();
  // The peer has closed or reset the signalling connection (nothing read).
  bool CallerHasGone() const;
  // The separate H.245 connection: listen for the peer on our signalling
  // address (returns our address), or connect to the address it gave.
  std::optional<platform::SocketAddress> ListenForH245();
  void OnPeerH245Address(const std::optional<H225::TransportAddress>& address);

  // H245Transport::Carrier (call locked unless said otherwise).
  bool CanTunnelNow() const override;
  bool SendTunnelCarrier() override;
  bool LockCall() override;
  void UnlockCall() override;
  bool StartCallThread(const std::string& name, std::function<void()> body) override;
  void OnControlConnectionLost() override;
  // Attaches pending tunnelled messages, the fast-start choice and the
  // supplementary services' APDUs.
  void AddPending(H323SignalPDU& pdu);

  // h450::CallLink (call locked unless said otherwise).
  std::string CallToken() const override;
  bool SendServiceFacility() override;
  PlaceResult PlaceFollowingCall(FollowKind kind, const std::string& destination,
                                 const std::function<void(h450::SupplementaryServices&)>& prepare,
                                 std::string& token) override;
  void OnTransferEnded(bool transferred, const std::string& reason) override;
  h450::TransferTimers GetTransferTimers() const override;
  void ClearCall(const std::string& token, H323Connection::CallEndReason reason) override;  // any thread
  void Log(const std::string& line) override;                                              // any thread
  void ArmTimer(int ms);
  void DisarmTimer();

  H323Connection& connection;
  H323EndPoint& endpoint;

  mutable std::mutex streamMutex;  // the stream pointers; writes are serialised by the connection lock
  std::shared_ptr<platform::TcpStream> stream;
  std::shared_ptr<platform::TcpStream> connecting;  // an outgoing call's stream while it connects
  const std::shared_ptr<Reader> reader = std::make_shared<Reader>();
  std::atomic<bool> releaseWritten{false};  // our RELEASE COMPLETE went out and our sending ended

  std::mutex threadsMutex;
  std::condition_variable threadsChanged;
  int runningThreads = 0;

  // Connection-locked state.
  Q931::CallStates callState = Q931::CallStateNull;
  bool releaseSent = false;
  bool releaseReceived = false;
  bool connectSent = false;

  // The supplementary services (H.450) of the call.
  const std::unique_ptr<h450::SupplementaryServices> services;

  // H.245: the call's handler and how its messages travel. The handler is
  // set once, on the signalling thread with the connection locked; the
  // clean-up thread reads it without that lock (StopMedia, CloseMedia), so
  // the assignment and those reads take handlerMutex (a leaf).
  void SetHandler(std::unique_ptr<H245Handler> handler);
  H245Handler* HandlerForCleanUp() const;
  mutable std::mutex handlerMutex;
  std::unique_ptr<H245Handler> h245;
  H245Transport transport{*this};
  enum class FastStart { Off, Offered, Active, Refused };
  FastStart fastStartState = FastStart::Off;
  std::vector<asn::Bytes> pendingFastStart;  // our choice, for the first answer
  bool fastStartAnswerQueued = false;        // it is in the message being sent
  H323SignalPDU pendingConnect;  // while the answer is pending
  bool answerPending = false;

  enum class TimerKind { None, SetupResponse, Answer, IdleProbe };
  TimerKind timerKind = TimerKind::None;
  Clock::time_point deadline;
  int unansweredProbes = 0;
  std::optional<Clock::time_point> endSessionDeadline;  // the peer's release is due

  // Admission: the gatekeeper asked, kept for the DRQ (admissionMutex, a
  // leaf); the flag that ends the wait for its answer.
  std::mutex admissionMutex;
  std::shared_ptr<GatekeeperLink> admissionGatekeeper;
  std::atomic<bool> admissionCancelled{false};
  // What the RELEASE COMPLETE of a call the gatekeeper refused says
  // (written before the call is cleared, read by its clean-up).
  struct Refusal {
    unsigned cause = 0;
    std::optional<H225::ReleaseCompleteReason> reason;
  };
  std::optional<Refusal> admissionRefusal;
};

}  // namespace h323
