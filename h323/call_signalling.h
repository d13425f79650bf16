// The call-signalling machinery of one connection: the signalling channel
// and its thread, the Q.931/H.225.0 state machine, timers, and the release.
// Internal to the stack; the application sees H323Connection only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h323/connection.h"
#include "h323/h245_link.h"
#include "h323/signal_pdu.h"
#include "platform/socket.h"
#include "platform/thread.h"

class H323EndPoint;

namespace h323 {

// Where an outgoing call goes: the signalling address and the alias (empty
// when the party named only a host).
struct RemoteParty {
  platform::SocketAddress address;
  std::string alias;
};
// "host", "host:port", "alias@host[:port]", "h323:alias@host[:port]"
// (also "h323:host"); names are resolved. Empty when not an address.
std::optional<RemoteParty> ParseRemoteParty(const std::string& text);

// A stack thread that runs a function and deletes itself; the endpoint
// counts it so that its destructor can wait for every one to end.
class StackThread : public PThread {
 public:
  static void Start(H323EndPoint& endpoint, const std::string& name, std::function<void()> body);

 protected:
  void Main() override;

 private:
  StackThread(H323EndPoint& endpoint, const std::string& name, std::function<void()> body);
  H323EndPoint& endpoint;
  std::function<void()> body;
};

class CallSignalling : public H245Sender {
 public:
  // Reads the SETUP of an accepted signalling connection, creates the
  // connection and runs the call (on a new signalling thread).
  static void RunIncomingSignalling(H323EndPoint& endpoint, std::shared_ptr<platform::TcpStream> stream);

  explicit CallSignalling(H323Connection& connection);
  ~CallSignalling();
  CallSignalling(const CallSignalling&) = delete;
  CallSignalling& operator=(const CallSignalling&) = delete;

  // Incoming call, on the thread that read the SETUP: handles it and reads
  // the channel until it closes.
  void RunIncoming(std::shared_ptr<platform::TcpStream> stream, H323SignalPDU& setup);
  // Outgoing call, from the placing thread: starts the signalling thread,
  // which connects, takes the connection lock and sends the SETUP.
  void StartOutgoing(const RemoteParty& party);

  // With the connection locked.
  void AnsweringCall(H323Connection::AnswerCallResponse response);
  bool SendKeypad(const std::string& keys);
  bool SendForward(const RemoteParty& party);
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

  // Closes the channels (wakes the threads); any thread. After our RELEASE
  // COMPLETE the signalling channel is not closed here: its thread lets go
  // of the call and reads the channel until the peer closes it (a second
  // at most), so that the peer reads our release whole.
  void CloseChannels();
  // Asks the H.245 side's media threads to stop, without waiting; the
  // clean-up thread, before the call's clean-up, connection NOT locked.
  void StopMedia();
  // Stops the H.245 side's media; clean-up thread, connection NOT locked.
  void CloseMedia();
  // Waits for the call's threads to end; true when they did in time.
  bool WaitForThreads(int timeoutMs);

  bool IsFastStartActive() const { return fastStartState == FastStart::Active; }
  bool IsH245Tunneling() const { return h245Tunneling; }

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
  void OnReceivedStatusEnquiry();
  void OnReceivedStatus(const H323SignalPDU& pdu);
  void OnBadMessage(H323SignalPDU::ReadStatus status, const H323SignalPDU& pdu);
  // The common part of every received message: tunnelling flag, keypad.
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
  void StartH245();  // the handler may send from now on
  // The separate H.245 connection: listen for the peer (returns our address)
  // or connect to its address; each on an H.245 control thread.
  std::optional<platform::SocketAddress> ListenForH245();
  void ConnectH245(const platform::SocketAddress& address);
  void RunH245(std::shared_ptr<platform::TcpStream> control);
  void OnPeerH245Address(const std::optional<H225::TransportAddress>& address);
  void OnAnswerFastStart(const std::optional<std::vector<asn::Bytes>>& fastStart);
  bool CanTunnelNow() const;
  // Attaches pending tunnelled messages and the fast-start choice.
  void AddPending(H323SignalPDU& pdu);
  void ArmTimer(int ms);
  void DisarmTimer();

  H323Connection& connection;
  H323EndPoint& endpoint;

  mutable std::mutex streamMutex;  // the stream pointer; writes are serialised by the connection lock
  std::shared_ptr<platform::TcpStream> stream;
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
  bool h245Tunneling = false;

  // H.245
  std::unique_ptr<H245Handler> h245;
  bool h245Started = false;
  bool h245Connecting = false;  // a separate connection is being set up or is up
  std::vector<asn::Bytes> pendingTunnel;
  std::mutex h245Mutex;  // the separate connection's stream and listener
  std::shared_ptr<platform::TcpStream> h245Stream;
  std::shared_ptr<platform::TcpListener> h245Listener;
  std::shared_ptr<platform::TcpStream> h245Connector;
  bool channelsClosed = false;  // under h245Mutex
  std::optional<H225::TransportAddress> peerH245Address;  // from an incoming SETUP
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
};

}  // namespace h323
