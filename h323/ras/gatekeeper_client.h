// The endpoint's side of H.225.0 RAS: gatekeeper discovery, registration
// with keep-alive, unregistration, admission and disengage of calls, and the
// answers to what the gatekeeper asks on its own (URQ, DRQ, IRQ, BRQ; an
// unknown message gets an XRS).
//
// Requests (Discover, Register, Unregister, Admission, Disengage) are
// synchronous: they send, wait for the answer and try again after each
// timeout. Any thread may call them, several at once.
//
// Threads: the RAS receive thread delivers answers and handles the
// gatekeeper's requests; the registration thread sends the keep-alive RRQs
// and registers again after the gatekeeper unregistered us or a keep-alive
// failed. The owner's hooks run on these two threads and must not call the
// client's requests (the receive thread would wait for itself).
//
// Security: only the gatekeeper's address is listened to once it is known;
// a message that does not decode is dropped with a log line. With a
// password every message we send carries the MD5, CAT and procedure I tokens
// (h235_auth.h); the password never appears in a log line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "h323/asn/gen/h225.h"
#include "h323/net/port_range.h"
#include "h323/ras/h235_auth.h"
#include "h323/ras/ras_channel.h"
#include "h323/ras/ras_timers.h"
#include "platform/line_limit.h"
#include "platform/socket.h"

namespace h323::ras {

// The identifiers of one call, as the call signalling knows them.
struct CallIdentity {
  asn::Bytes callIdentifier;  // 16 octets
  asn::Bytes conferenceId;    // 16 octets
  unsigned callReference = 0;
};

struct AdmissionRequest {
  CallIdentity call;
  bool answerCall = false;  // an incoming call
  // Whom the call is for: aliases, an address or both (at least one).
  std::vector<std::string> destinationAliases;
  std::optional<platform::SocketAddress> destCallSignalAddress;
  // Who calls: for an outgoing call empty (our aliases); for an incoming one
  // the caller's aliases and signalling address.
  std::vector<std::string> sourceAliases;
  std::optional<platform::SocketAddress> srcCallSignalAddress;
  unsigned bandwidth = 1280;  // 100 bit/s units, both directions: two 64 kbit/s streams
};

struct AdmissionResult {
  enum class Status { Admitted, Rejected, NoAnswer, NotRegistered, Invalid, Cancelled };
  Status status = Status::NoAnswer;
  // Admitted: where to send the SETUP (the gatekeeper's address when it
  // routes the call), and what it granted or mapped.
  platform::SocketAddress destCallSignalAddress;
  bool gatekeeperRouted = false;
  unsigned bandwidth = 0;
  std::vector<std::string> destinationAliases;
  unsigned irrFrequency = 0;  // seconds; 0: the gatekeeper asked for none
  // Otherwise why not: the ARJ's reason ("calledPartyNotRegistered", ...) or
  // what went wrong here.
  std::string reason;
  bool Admitted() const { return status == Status::Admitted; }
};

struct DisengageRequest {
  CallIdentity call;
  bool answeredCall = false;
  unsigned q931Cause = 0;  // the call's release cause; 0: none given
  bool forced = false;     // ended by us against the other side's will (reason forcedDrop)
};

// The outcome of Discover, Register and Unregister.
struct RasResult {
  bool ok = false;
  std::string reason;  // a reject reason ("securityDenial") or what went wrong
  explicit operator bool() const { return ok; }
};

class GatekeeperClient : private RasChannel::Handler {
 public:
  // What the client needs from its endpoint.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Our aliases as the gatekeeper knows them, the first one first (the
    // user name of the tokens).
    virtual std::vector<std::string> GetAliasNames() = 0;
    // Where our calls arrive; an any-address is replaced by the address that
    // faces the gatekeeper. Port 0: we take no calls (no address is sent).
    virtual platform::SocketAddress GetCallSignalAddress() = 0;
    // Our endpoint type as we announce it (terminal, gateway, MCU ...,
    // with the vendor) and the vendor on its own.
    virtual void SetEndpointType(H225::EndpointType& type) = 0;
    virtual void SetVendorIdentifier(H225::VendorIdentifier& vendor) = 0;
    // The UDP port range the RAS socket is bound from.
    virtual h323::PortRange& GetUdpPortRange() = 0;
    virtual void Log(const std::string& line) = 0;

    // Hooks. A registration lost or renewed on the client's own threads
    // (keep-alive, gatekeeper URQ), not by the owner's own requests.
    virtual void OnRegistrationChanged(bool /*registered*/, const std::string& /*reason*/) {}
    // The gatekeeper ended a call with a DRQ (already confirmed): clear it.
    virtual void OnDisengagedByGatekeeper(const CallIdentity& /*call*/) {}
  };

  explicit GatekeeperClient(Owner& owner, Timers timers = {});
  // Stops the threads without unregistering (Unregister first for that).
  ~GatekeeperClient() override;
  GatekeeperClient(const GatekeeperClient&) = delete;
  GatekeeperClient& operator=(const GatekeeperClient&) = delete;

  // The password of every message from now on; empty: no tokens.
  void SetPassword(const std::string& password);

  // Looks for the gatekeeper: a GRQ to "host[:port]" (port 1719 when none),
  // or with an empty address to the discovery group 224.0.1.41:1718 (the
  // first GCF wins; with an identifier only that gatekeeper's). The RAS
  // socket is bound on localAddress ("" or "*": every interface).
  RasResult Discover(const std::string& address, const std::string& gatekeeperId = "",
                     const std::string& localAddress = "");
  // A full RRQ to the discovered gatekeeper; keep-alives follow before the
  // time to live runs out. A reject asking for discovery runs it again once.
  RasResult Register();
  // URQ; the registration ends here whatever the answer. tries: how often
  // the URQ goes at most (0: as the timers say).
  RasResult Unregister(int tries = 0);

  // With cancelled: another thread may set the flag and call WakeRequests
  // to end the wait (status Cancelled). The gatekeeper may have admitted the
  // call all the same, so a cancelled call is disengaged like an admitted one.
  AdmissionResult Admission(const AdmissionRequest& request, const std::atomic<bool>* cancelled = nullptr);
  void WakeRequests();
  // DRQ for an admitted call; a call never admitted (or already ended by the
  // gatekeeper) sends nothing and succeeds. cancelled as for Admission.
  bool Disengage(const DisengageRequest& request, const std::atomic<bool>* cancelled = nullptr);

  // Stops both threads and closes the socket (no URQ). Not from a hook.
  void Close();

  bool IsRegistered() const;
  std::string GetGatekeeperIdentifier() const;
  std::string GetEndpointIdentifier() const;
  platform::SocketAddress GetGatekeeperAddress() const;
  platform::SocketAddress GetRasAddress() const;  // ours, as we announce it
  std::vector<std::string> GetRegisteredAliases() const;  // as the RCF confirmed them
  size_t GetAdmittedCallCount() const;

 private:
  struct AdmittedCall {
    CallIdentity identity;
    bool answerCall = false;
    unsigned bandwidth = 0;
    bool gatekeeperRouted = false;
  };

  // RasChannel::Handler, on the receive thread.
  void OnUnsolicited(const H225::RasMessage& message, std::span<const uint8_t> octets,
                     const platform::SocketAddress& from) override;
  void OnMalformed(const platform::SocketAddress& from, const std::string& error) override;

  void AnswerUnregistration(const H225::UnregistrationRequest& urq);
  void AnswerDisengage(const H225::DisengageRequest& drq);
  void AnswerInfoRequest(const H225::InfoRequest& irq, const platform::SocketAddress& from);
  void AnswerBandwidth(const H225::BandwidthRequest& brq);
  void AnswerUnknown(const H225::RasMessage& message, std::span<const uint8_t> octets);

  // With registrationMutex held.
  RasResult DiscoverLocked(const std::string& address, const std::string& gatekeeperId,
                           const std::string& localAddress);
  RasResult RegisterLocked(bool keepAlive);
  // A full RRQ, with discovery again when the gatekeeper asks for it; with
  // onlyWhileWanted nothing once Unregister ran.
  RasResult FullRegistration(bool onlyWhileWanted);
  void RegistrationLoop();
  bool StartRegistrationThread();
  void ScheduleKeepAlive(unsigned timeToLive);

  // Message building.
  unsigned NextSequenceNumber();
  PasswordTokens::Identity TokenIdentity() const;
  asn::Bytes Encode(H225::RasMessage& message);
  platform::SocketAddress CallSignalAddress();
  bool IsGatekeeperAddress(const platform::SocketAddress& from) const;
  RasChannel::Answer Request(H225::RasMessage& message, std::vector<H225::RasMessage::Tag> answers, int tries = 0,
                             const std::atomic<bool>* cancelled = nullptr);
  // Our call signalling address as a list of none or one.
  std::vector<H225::TransportAddress> CallSignalAddresses();
  void Reply(H225::RasMessage& message, const platform::SocketAddress& to);
  // Log lines about what came from elsewhere or does not decode: at most
  // one a second of each kind, so that a flood cannot fill the log.
  void LogIgnored(platform::LineLimit& limit, const std::string& line);

  Owner& owner;
  const Timers timers;
  PasswordTokens tokens;
  RasChannel channel;

  // Held through one registration exchange (full or keep-alive).
  std::mutex registrationMutex;

  // Everything below: stateMutex (taken after registrationMutex, never
  // across a wait for an answer).
  mutable std::mutex stateMutex;
  unsigned sequence = 0;
  std::string discoveryAddress, discoveryGatekeeperId, discoveryLocal;
  bool discovered = false;
  platform::SocketAddress gatekeeperRas;                // where our requests go
  std::vector<platform::SocketAddress> gatekeeperFrom;  // where its messages may come from
  platform::IpAddress localIp;                          // what we announce
  std::string gatekeeperId;
  std::string endpointId;
  std::vector<std::string> registeredAliases;
  bool registered = false;
  bool wantRegistered = false;  // keep the registration alive (until Unregister)
  bool reregister = false;      // the registration thread must register anew
  std::chrono::steady_clock::time_point nextKeepAlive;
  bool keepAliveDue = false;
  std::vector<AdmittedCall> calls;
  platform::LineLimit foreignLog, malformedLog;

  std::condition_variable wake;  // the registration thread's
  bool stopping = false;
  std::thread registrationThread;
};

}  // namespace h323::ras
