// The H.323 endpoint: local identity, configuration switches, listeners, the
// table of calls with its cleaner thread, call making and the endpoint hooks.
//
// The end of a call: ClearCall queues it for the cleaner thread, which takes
// every queued call at once, asks the media and the application's threads of
// all of them to stop, then cleans up each in turn (CleanUpOnCallEnd,
// OnCleared, out of the table). A connection is deleted only when no thread
// can reach it any more: the stack's threads of the call have ended, the
// application says its own have (H323Connection::IsReadyForDeletion), and
// nobody holds its lock. One that is not ready waits apart and is looked at
// again while the cleaner goes on with other calls: no call's clean-up waits
// for another call's threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "h323/connection.h"
#include "h323/h245/capabilities.h"
#include "h323/h245/h245_handler.h"
#include "h323/h450/follow.h"
#include "h323/listener.h"
#include "h323/net/port_range.h"
#include "h323/net/stun.h"
#include "h323/net/transport_address.h"
#include "h323/ras/ras_timers.h"
#include "h323/rtp/rtp_session.h"
#include "platform/socket.h"
#include "platform/line_limit.h"

namespace H225 {
struct EndpointType;
struct VendorIdentifier;
}  // namespace H225

class H323SignalPDU;

namespace h323 {

class GatekeeperLink;
struct RemoteParty;

// An H.221 vendor code: country, extension, manufacturer.
struct H221NonStandard {
  unsigned t35CountryCode = 0;
  unsigned t35Extension = 0;
  unsigned manufacturerCode = 0;
};

// How our H.225 messages name their vendor: the H.221 code and, when set,
// the product and version octets as they go on the wire.
struct VendorIdentifier {
  H221NonStandard vendor;
  std::optional<std::vector<uint8_t>> productId;
  std::optional<std::vector<uint8_t>> versionId;
};

}  // namespace h323

class H323EndPoint {
 public:
  // Terminal types as H.245 master/slave determination numbers them.
  enum TerminalTypes {
    e_TerminalOnly = 50,
    e_TerminalAndMC = 70,
    e_GatewayOnly = 60,
    e_GatewayAndMC = 80,
    e_GatewayAndMCWithDataMP = 90,
    e_GatewayAndMCWithAudioMP = 100,
    e_GatewayAndMCWithAVMP = 110,
    e_GatekeeperOnly = 120,
    e_GatekeeperWithDataMP = 130,
    e_GatekeeperWithAudioMP = 140,
    e_GatekeeperWithAVMP = 150,
    e_MCUOnly = 160,
    e_MCUWithDataMP = 170,
    e_MCUWithAudioMP = 180,
    e_MCUWithAVMP = 190,
  };

  // Our H.221 vendor code (country, extension, manufacturer).
  static constexpr unsigned kT35CountryCode = 9;
  static constexpr unsigned kT35Extension = 0;
  static constexpr unsigned kManufacturerCode = 61;

  // Starts the connection cleaner thread; the local user name is the
  // operating system's user name.
  H323EndPoint();
  // ShutDown, if it has not run.
  virtual ~H323EndPoint();
  H323EndPoint(const H323EndPoint&) = delete;
  H323EndPoint& operator=(const H323EndPoint&) = delete;

  // ---- Identity
  // Each alias is one name, the one calls announce (SETUP's sourceAddress,
  // CONNECT's connectedAddress, the default display name). A gatekeeper may
  // know it by another form (a softswitch that wants a password with every
  // alias): given as `gatekeeperForm`, only RAS messages carry that form.
  // Replaces the alias list by one name; an empty name changes nothing.
  void SetLocalUserName(const std::string& name, const std::string& gatekeeperForm = {});
  // The first alias.
  std::string GetLocalUserName() const;
  // Appends an alias unless the list holds it; false for an empty name or a duplicate.
  bool AddAliasName(const std::string& name, const std::string& gatekeeperForm = {});
  // The aliases as calls announce them.
  std::vector<std::string> GetAliasNames() const;
  // The aliases as RAS messages carry them: each one's gatekeeper form where
  // it has one, else its name.
  std::vector<std::string> GetGatekeeperAliasNames() const;
  // The Q.931 display name of our calls; empty: the local user name.
  void SetDefaultDisplayName(const std::string& name);
  std::string GetDefaultDisplayName() const;
  void SetTerminalType(TerminalTypes type) { terminalType = type; }
  TerminalTypes GetTerminalType() const { return terminalType; }
  bool IsTerminal() const;
  bool IsGateway() const;
  bool IsGatekeeper() const;
  bool IsMCU() const;
  // Fills the H.225 endpoint type of our messages from the terminal type
  // and the vendor identification.
  void SetEndpointTypeInfo(H225::EndpointType& info) const;
  // Fills an H.225 vendor field from SetVendorIdentifierInfo.
  void FillVendorIdentifier(H225::VendorIdentifier& vendor) const;
  // Called whenever the stack fills a vendor field; the base sets the H.221
  // code through SetH221NonStandardInfo and no product or version.
  virtual void SetVendorIdentifierInfo(h323::VendorIdentifier& info) const;
  void SetH221NonStandardInfo(h323::H221NonStandard& info) const;

  // ---- Media and port settings
  void SetRtpIpPorts(unsigned base, unsigned max) { rtpPorts.Set(base, max); }
  unsigned GetRtpIpPortBase() const { return rtpPorts.GetBase(); }
  unsigned GetRtpIpPortMax() const { return rtpPorts.GetMax(); }
  void SetUDPPorts(unsigned base, unsigned max) { udpPorts.Set(base, max); }
  unsigned GetUDPPortBase() const { return udpPorts.GetBase(); }
  unsigned GetUDPPortMax() const { return udpPorts.GetMax(); }
  h323::PortRange& GetRtpPortRange() { return rtpPorts; }
  h323::PortRange& GetUdpPortRange() { return udpPorts; }
  // "host[:port]" of a STUN server: the NAT type is learnt at once (a
  // bounded wait, with a log line); behind a cone NAT the RTP pairs of calls
  // to peers outside our private networks are bound through the server and
  // announce their mapped addresses. Empty: no STUN. False when there is
  // no usable server.
  bool SetSTUNServer(const std::string& server);
  std::string GetSTUNServer() const;
  // "open", "port restricted cone", ... ("unknown" without a server).
  std::string GetNatTypeName() const;
  // From the next SetSTUNServer on (tests shorten them).
  void SetStunTimers(const h323::StunTimers& timers);

  // ---- Capabilities
  // Appends the capability (the table takes it) to the descriptor's
  // simultaneous set; the same format handed over again is a second entry.
  unsigned SetCapability(unsigned descriptor, unsigned simultaneous, H323Capability* capability);
  // Every user-input form into one simultaneous set.
  void AddAllUserInputCapabilities(unsigned descriptor, unsigned simultaneous);
  // A copy of the table as it stands (each call negotiates with its copy).
  H323Capabilities GetCapabilities() const;

  // ---- Signalling switches
  void DisableFastStart(bool mode) { disableFastStart = mode; }
  bool IsFastStartDisabled() const { return disableFastStart; }
  void DisableH245Tunneling(bool mode) { disableH245Tunneling = mode; }
  bool IsH245TunnelingDisabled() const { return disableH245Tunneling; }
  void DisableH245inSetup(bool mode) { disableH245inSetup = mode; }
  bool IsH245inSetupDisabled() const { return disableH245inSetup; }

  // ---- Listeners
  // "*:port" listens on every interface; false when it cannot listen.
  bool StartListener(const H323TransportAddress& address);
  H323ListenerList& GetListeners() { return listeners; }

  // ---- Gatekeeper (H.225.0 RAS)
  // The password of the H.235 tokens of every RAS message, from the next
  // UseGatekeeper on; empty: no tokens. It is never logged.
  void SetGatekeeperPassword(const std::string& password);
  // Finds the gatekeeper at "host[:port]" (1719), or with an empty address
  // by multicast (that identifier's when one is given), and registers with
  // it from a port of the UDP range on localAddress ("" for any); true when
  // registered. On failure (logged) no gatekeeper is kept. A gatekeeper in
  // use is given up first. From then on every call needs its admission, and
  // its end is reported (DRQ).
  bool UseGatekeeper(const std::string& address = {}, const std::string& identifier = {},
                     const std::string& localAddress = {});
  // Clears every call and waits for them, lets their DRQs go, unregisters
  // and forgets the gatekeeper; false when there was none. reason: -1 (no
  // reason in the URQ).
  bool RemoveGatekeeper(int reason = -1);
  // The process is about to end: one URQ try, without clearing any call.
  // Any thread.
  void UnregisterBeforeExit();
  bool IsRegisteredWithGatekeeper() const;
  // The gatekeeper in use and what it named us; empty without one.
  std::string GetGatekeeperIdentifier() const;
  std::string GetEndpointIdentifier() const;
  // Why the last UseGatekeeper failed ("securityDenial", "no answer from
  // ..."); empty after a success.
  std::string GetLastGatekeeperError() const;
  // From the next UseGatekeeper on (tests shorten them).
  void SetGatekeeperTimers(const h323::ras::Timers& timers);

  // ---- Log
  // Where the stack's own log lines go (gatekeeper, STUN, a call refused
  // for want of a thread, connections closed before their SETUP, a call
  // whose threads outlived its clean-up); they never hold a password. Any
  // stack thread, maybe with a connection locked: the sink takes only leaf
  // locks. Set it before the endpoint is used; unset: nowhere.
  void SetLogSink(std::function<void(const std::string&)> sink);
  void Log(const std::string& line) const;

  // ---- Calls
  // Places a call to "host", "host:port", "alias@host[:port]" or
  // "h323:alias@host[:port]" (the default port is 1720). Returns the new
  // connection (not locked) or null when the call cannot be started; token
  // receives its call token.
  H323Connection* MakeCall(const std::string& remoteParty, std::string& token, void* userData = nullptr);
  // As MakeCall, but the connection comes back locked: the caller sets what
  // it needs and then calls Unlock. The call's thread takes the lock before
  // it sends the SETUP.
  H323Connection* MakeCallLocked(const std::string& remoteParty, std::string& token, void* userData = nullptr);
  // The connection with the token, locked; null when there is none or it has
  // been cleaned up. While another thread holds it, retries every 20 ms.
  H323Connection* FindConnectionWithLock(const std::string& token);
  // As FindConnectionWithLock, but null at once while another thread holds
  // the connection: for a media thread, which must never wait for a call.
  H323Connection* TryFindConnectionWithLock(const std::string& token);
  bool HasConnection(const std::string& token) const;
  std::vector<std::string> GetAllConnections() const;
  // Asks for the call to be cleared; false when the token is unknown.
  bool ClearCall(const std::string& token, H323Connection::CallEndReason reason = H323Connection::EndedByLocalUser);
  // Clears every call; with wait, returns when all are destroyed. Once the
  // listeners are gone (or ShutDown has begun) that includes the calls
  // whose SETUP a listener had taken: they are refused (RELEASE COMPLETE,
  // temporary failure) as their connections reach the table, and waited for.
  void ClearAllCalls(H323Connection::CallEndReason reason = H323Connection::EndedByLocalUser, bool wait = true);
  // Cleans up, on this thread, every connection that is waiting for it, and
  // deletes those waiting apart that have become ready.
  void CleanUpConnections();
  // Stops the listeners, clears every call (and refuses those still on
  // their way in) and waits until each is deleted,
  // stops the cleaner and waits for the stack's last threads. The owner of a
  // derived endpoint calls it before destroying it (a destructor that starts
  // while the cleaner runs a hook races with it, even one that calls this
  // first): afterwards no thread of the stack calls the endpoint's hooks.
  // Once only; later calls return at once.
  void ShutDown();

  // ---- Hooks
  // A new connection object for a call. Incoming: on the signalling thread
  // that read the SETUP; outgoing: on the placing thread.
  virtual H323Connection* CreateConnection(unsigned callReference);
  // The form MakeCall uses; the base ignores the user data.
  virtual H323Connection* CreateConnection(unsigned callReference, void* userData);
  virtual H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& connection, const std::string& caller,
                                                          const H323SignalPDU& setup, H323SignalPDU& connect);
  virtual void OnConnectionEstablished(H323Connection& connection, const std::string& token);
  virtual void OnConnectionCleared(H323Connection& connection, const std::string& token);
  virtual bool OnStartLogicalChannel(H323Connection& connection, H323Channel& channel);
  virtual void OnUserInputString(H323Connection& connection, const std::string& value);
  // The registration was lost or renewed by the RAS client on its own
  // (keep-alive, the gatekeeper's URQ), on a RAS thread; no RAS request
  // may be made from here.
  virtual void OnGatekeeperRegistration(bool registered, const std::string& reason);
  // The H.245 side of a new call (on its signalling thread, connection
  // locked); null: the call runs without H.245 (no fast start, no media).
  virtual std::unique_ptr<h323::H245Handler> CreateH245Handler(H323Connection& connection, h323::H245Sender& sender);

  // ---- Calls that continue elsewhere: the far end forwards a call we placed
  // (FACILITY callForwarded) or asks us to transfer a call (H.450.2
  // callTransferInitiate); the stack places the new call itself.
  // Whether to follow, on the call's signalling thread with the call locked.
  // The base follows. A forward not followed is cleared; a transfer not
  // followed is refused (the call goes on).
  virtual bool OnFollowCall(H323Connection& from, h323::FollowKind kind, const std::string& destination);
  // The connection of the new call (same thread; `from` locked, the new
  // call not yet). The base: CreateConnection(reference, nullptr).
  virtual H323Connection* CreateFollowingConnection(unsigned callReference, H323Connection& from, h323::FollowKind kind);
  // How a transfer of the call ended, on either side: transferred when the
  // call continues elsewhere (it is being released), else reason says why
  // not (the call goes on). On a thread of the call (signalling, or the
  // clean-up thread as the call is released) with the call locked.
  virtual void OnCallTransferEnded(H323Connection& connection, bool transferred, const std::string& reason);
  // One line for the log from the stack: the steps of transfers and
  // forwards, supplementary service APDUs we cannot read. Any stack thread,
  // maybe with a connection locked: take only leaf locks. The base drops it.
  virtual void OnStackLog(const std::string& line);

  // ---- Timers of the call signalling (milliseconds; tests shorten them)
  struct Timeouts {
    int connect = 10000;       // TCP connect of an outgoing call
    int setupResponse = 15000; // first answer to our SETUP
    int answer = 180000;       // alerting or waiting for the answer
    int firstMessage = 10000;  // SETUP on an accepted connection
    // A SETUP handled this long after it was read (the server was too busy
    // to get to it sooner; the caller's own timer, T303, is 4 s) is refused
    // with cause 42 rather than answered. A caller slow to send its SETUP
    // is not late.
    int lateSetup = 4000;
    int idleProbe = 30000;     // quiet established call: STATUS ENQUIRY
    int probeLimit = 3;        // unanswered probes before the call is cleared
    int cleanUp = 10000;       // wait for the peer's side of the clearing
    // Call transfer: the transferring side waits this long for the answer to
    // its callTransferInitiate (CT-T3), the transferred side for its new
    // call's answer to callTransferSetup (CT-T4; shorter, so that its error
    // comes before the other side gives up).
    int callTransferT3 = 30000;
    int callTransferT4 = 20000;
  };
  void SetTimeouts(const Timeouts& t) { timeouts = t; }
  const Timeouts& GetTimeouts() const { return timeouts; }

  // ---- Accepted connections before their SETUP (see h323/signalling/setup_wait.h)
  // At most `total` of them wait at once (and never more than a quarter of
  // the process's descriptor limit), at most `perAddress` from one source
  // address; beyond a cap the one that has waited longest is closed.
  void SetSetupWaitLimits(size_t total, size_t perAddress);
  size_t GetSetupWaitTotal() const { return setupWaitTotal.load(); }
  size_t GetSetupWaitPerAddress() const { return setupWaitPerAddress.load(); }

  // ---- Overload
  // The calls already up take more than the machine gives: the media threads
  // wake late or work nearly all of the time (MediaScheduler's measure).
  // While it holds, new incoming calls are refused (RELEASE COMPLETE, cause
  // 42) before any thread is spent on them. `why` gets the figures.
  virtual bool IsOverloaded(std::string& why) const;

  // ---- Stack internals
  // Takes over an accepted signalling connection with its first message
  // (listener thread): a new signalling thread handles the call. While the
  // endpoint is overloaded, or when the system refuses the thread, the call
  // is refused here (RELEASE COMPLETE, cause 42 or 47) with a log line (at
  // most one a second for overload, with the count).
  void NewIncomingConnection(std::unique_ptr<platform::TcpStream> stream, std::vector<uint8_t> firstMessage);
  // Refusals of new calls that may come in floods: logged at most once a
  // second per reason, with the count since the last line.
  enum class Refusal { Overloaded, LateSetup, CallerGone };
  void LogRefusal(Refusal reason, const std::string& line);
  // The RTP session of a call to or from remote, on the local address:
  // through the STUN server when it can map pairs and the peer is outside
  // our private networks, else a plain pair of the RTP range.
  std::shared_ptr<h323::RtpSession> OpenRtpSession(platform::IpAddress local, platform::IpAddress remote,
                                                   const h323::RtpSession::Options& options);
  // A thread of the stack starts or ends; the destructor waits for them all.
  void ThreadStarted();
  void ThreadEnded();

 private:
  class CleanerThread;
  friend class H323Connection;
  friend class h323::CallSignalling;
  friend class h323::GatekeeperLink;

  unsigned NextCallReference();
  // Puts the connection into the table under its new token. An incoming
  // call names the stream its SETUP came on (its arrival ends here); while
  // the endpoint takes no incoming calls it is cleared at once and the
  // result is false: its thread lets it go without answering.
  bool InsertConnection(H323Connection& connection, const platform::TcpStream* arrival = nullptr);
  // An incoming call on its way from a listener to the table, from the
  // hand-over of its SETUP: counted until InsertConnection takes it or the
  // holder (its thread's work) goes.
  std::shared_ptr<void> BeginArrival(const std::shared_ptr<const platform::TcpStream>& stream);
  // While false, an arriving call is refused and ClearAllCalls waits for
  // the arrivals too: once ShutDown has begun, or while no listener is left.
  bool TakesIncomingCalls() const;
  bool ClearCall(const std::string& token, H323Connection::CallEndReason reason, unsigned q931Cause);
  // Marks the call clearing and queues it for the cleaner (connectionsMutex
  // held); false when it was clearing already.
  bool QueueClearingLocked(H323Connection& connection, H323Connection::CallEndReason reason, unsigned q931Cause);
  // The clean-up of one call, on the thread that took it from the queue; at
  // its end the connection is out of the table and deleted, or waiting apart.
  void CleanUpConnection(H323Connection& connection);
  // Deletes the connection when nothing can reach it any more; false leaves
  // it as it is.
  bool DeleteIfUnreachable(H323Connection& connection);
  // The connection, locked when its lock was free; busy says it was held.
  H323Connection* TryFindConnection(const std::string& token, bool& busy);
  // The connections waiting apart that have become ready are deleted.
  void FinishWaitingConnections();
  // The cleaner runs (started anew when the system refused it before).
  bool StartCleaner();
  void WakeCleaner();
  // How long the cleaner may sleep: for ever, or a while when connections
  // wait apart.
  int CleanerSleepMs();
  // Starts the call of a new connection to the party; it comes back locked
  // (null when there is no connection).
  H323Connection* StartCall(const h323::RemoteParty& party, H323Connection* connection, std::string& token);
  // A call placed from inside the stack for `from` (its thread, `from`
  // locked): asks OnFollowCall, then places the call; locked when placed.
  H323Connection* MakeFollowingCall(H323Connection& from, h323::FollowKind kind, const std::string& destination,
                                    std::string& token, h323::PlaceResult& result);
  // The gatekeeper in use (null: none); a call keeps its copy from its
  // admission to its DRQ.
  std::shared_ptr<h323::GatekeeperLink> GetGatekeeperLink() const;
  // The gatekeeper ended the call with this identifier (RAS thread).
  void ClearCallOfIdentifier(const OpalGloballyUniqueID& callIdentifier, H323Connection::CallEndReason reason);

  mutable std::mutex identityMutex;
  struct Alias {
    std::string name;
    std::string gatekeeperForm;  // empty: the name
  };
  std::vector<Alias> aliases;
  std::string displayName;
  std::string stunServer;
  std::shared_ptr<h323::StunClient> stun;  // null: no STUN
  h323::StunTimers stunTimers;
  std::string gatekeeperPassword;
  h323::ras::Timers gatekeeperTimers;
  std::function<void(const std::string&)> logSink;
  TerminalTypes terminalType = e_TerminalOnly;
  H323Capabilities capabilities;  // under identityMutex

  h323::PortRange rtpPorts{h323::PortRange::Kind::Rtp};
  h323::PortRange udpPorts{h323::PortRange::Kind::Udp};

  std::atomic<bool> disableFastStart{false};
  std::atomic<bool> disableH245Tunneling{false};
  std::atomic<bool> disableH245inSetup{false};
  Timeouts timeouts;

  H323ListenerList listeners;

  // The gatekeeper in use; gatekeeperMutex guards only the pointer (a leaf).
  mutable std::mutex gatekeeperMutex;
  std::shared_ptr<h323::GatekeeperLink> gatekeeper;
  std::string lastGatekeeperError;

  // The connections table: every live connection by token, and the tokens
  // queued for clean-up. Never held while a hook runs.
  mutable std::mutex connectionsMutex;
  std::condition_variable connectionsChanged;
  std::map<std::string, H323Connection*> connections;
  std::deque<std::string> toBeCleaned;
  std::set<const platform::TcpStream*> arrivingCalls;  // see BeginArrival
  unsigned beingDestroyed = 0;  // out of the table, not yet deleted (waiting apart or in the destructor)
  // Cleaned up, out of the table, not deletable yet, with the time each
  // began to wait.
  struct WaitingConnection {
    H323Connection* connection;
    std::chrono::steady_clock::time_point since;
    bool threadsOverran;
  };
  std::vector<WaitingConnection> waitingApart;
  std::atomic<unsigned> lastCallReference;

  std::atomic<size_t> setupWaitTotal{256};
  std::atomic<size_t> setupWaitPerAddress{64};
  std::array<platform::LineLimit, size_t(Refusal::CallerGone) + 1> refusalLines;  // one per Refusal

  std::mutex cleanerMutex;  // the cleaner pointer; a leaf
  std::unique_ptr<CleanerThread> cleaner;
  bool cleanerStopped = false;  // by ShutDown: not started again
  std::atomic<bool> shutDown{false};

  std::mutex threadsMutex;
  std::condition_variable threadsChanged;
  unsigned runningThreads = 0;

  // The connections of calls that wait without reading them (an incoming
  // call during its admission): a caller that hangs up clears its call.
  // Last, so that it goes first.
  platform::TcpHangupWatch hangupWatch;
};
