// The H.323 endpoint: local identity, configuration switches, listeners, the
// table of calls with its cleaner thread, call making and the endpoint hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "h323/connection.h"
#include "h323/h245/capabilities.h"
#include "h323/h245/h245_handler.h"
#include "h323/listener.h"
#include "h323/net/port_range.h"
#include "h323/transport_address.h"
#include "platform/socket.h"

namespace H225 {
struct EndpointType;
}  // namespace H225

class H323SignalPDU;

namespace h323 {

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
  // Stops the listeners, clears every call and waits for them, stops the
  // cleaner.
  virtual ~H323EndPoint();
  H323EndPoint(const H323EndPoint&) = delete;
  H323EndPoint& operator=(const H323EndPoint&) = delete;

  // ---- Identity
  // Replaces the alias list by one name; an empty name changes nothing.
  void SetLocalUserName(const std::string& name);
  // The first alias.
  std::string GetLocalUserName() const;
  // Appends an alias unless the list holds it; false for an empty name or a duplicate.
  bool AddAliasName(const std::string& name);
  std::vector<std::string> GetAliasNames() const;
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
  // Kept for the NAT traversal of a later version; false for an empty server.
  bool SetSTUNServer(const std::string& server);
  std::string GetSTUNServer() const;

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

  // ---- Gatekeeper (registration comes with a later version)
  void SetGatekeeperPassword(const std::string& password);
  // False: no gatekeeper support yet; nothing is sent.
  bool UseGatekeeper(const std::string& address = {}, const std::string& identifier = {},
                     const std::string& localAddress = {});
  bool RemoveGatekeeper(int reason = -1);
  bool IsRegisteredWithGatekeeper() const { return false; }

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
  bool HasConnection(const std::string& token) const;
  std::vector<std::string> GetAllConnections() const;
  // Asks for the call to be cleared; false when the token is unknown.
  bool ClearCall(const std::string& token, H323Connection::CallEndReason reason = H323Connection::EndedByLocalUser);
  // Clears every call; with wait, returns when all are destroyed.
  void ClearAllCalls(H323Connection::CallEndReason reason = H323Connection::EndedByLocalUser, bool wait = true);
  // Cleans up, on this thread, every connection that is waiting for it.
  void CleanUpConnections();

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
  // The H.245 side of a new call (on its signalling thread, connection
  // locked); null: the call runs without H.245 (no fast start, no media).
  virtual std::unique_ptr<h323::H245Handler> CreateH245Handler(H323Connection& connection, h323::H245Sender& sender);

  // ---- Timers of the call signalling (milliseconds; tests shorten them)
  struct Timeouts {
    int connect = 10000;       // TCP connect of an outgoing call
    int setupResponse = 15000; // first answer to our SETUP
    int answer = 180000;       // alerting or waiting for the answer
    int firstMessage = 10000;  // SETUP on an accepted connection
    int idleProbe = 30000;     // quiet established call: STATUS ENQUIRY
    int probeLimit = 3;        // unanswered probes before the call is cleared
    int cleanUp = 10000;       // wait for the peer's side of the clearing
  };
  void SetTimeouts(const Timeouts& t) { timeouts = t; }
  const Timeouts& GetTimeouts() const { return timeouts; }

  // ---- Stack internals
  // Takes over an accepted signalling connection (listener thread).
  void NewIncomingConnection(std::unique_ptr<platform::TcpStream> stream);
  // A thread of the stack starts or ends; the destructor waits for them all.
  void ThreadStarted();
  void ThreadEnded();

 private:
  class CleanerThread;
  friend class H323Connection;
  friend class h323::CallSignalling;

  unsigned NextCallReference();
  void InsertConnection(H323Connection& connection);
  // The clean-up of one call, on the thread that took it from the queue.
  void CleanUpConnection(H323Connection& connection);

  mutable std::mutex identityMutex;
  std::vector<std::string> aliases;
  std::string displayName;
  std::string stunServer;
  std::string gatekeeperPassword;
  TerminalTypes terminalType = e_TerminalOnly;
  H323Capabilities capabilities;  // under identityMutex

  h323::PortRange rtpPorts{h323::PortRange::Kind::Rtp};
  h323::PortRange udpPorts{h323::PortRange::Kind::Udp};

  std::atomic<bool> disableFastStart{false};
  std::atomic<bool> disableH245Tunneling{false};
  std::atomic<bool> disableH245inSetup{false};
  Timeouts timeouts;

  H323ListenerList listeners;

  // The connections table: every live connection by token, and the tokens
  // queued for clean-up. Never held while a hook runs.
  mutable std::mutex connectionsMutex;
  std::condition_variable connectionsChanged;
  std::map<std::string, H323Connection*> connections;
  std::deque<std::string> toBeCleaned;
  unsigned beingDestroyed = 0;  // out of the table, destructor still running
  std::atomic<unsigned> lastCallReference;

  std::unique_ptr<CleanerThread> cleaner;

  std::mutex threadsMutex;
  std::condition_variable threadsChanged;
  unsigned runningThreads = 0;
};
