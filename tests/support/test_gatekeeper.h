// Test support: a small H.225.0 RAS gatekeeper on our own codec. It answers
// GRQ, RRQ (full and keep-alive), URQ, ARQ and DRQ, checks the password
// tokens of what it gets when it has a password (RRJ/ARJ/URJ/DRJ with
// securityDenial when they fail), sends URQ, IRQ, BRQ, DRQ or any octets of
// its own to a registered endpoint, and records everything it receives.
// In-process for gtest tests, and behind tests/ras/test-gatekeeper for
// process tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "h323/asn/gen/h225.h"
#include "h323/ras/h235_auth.h"
#include "platform/socket.h"

namespace kelto::test {

class TestGatekeeper {
 public:
  using Tag = H225::RasMessage::Tag;

  struct Options {
    std::string identifier = "TestGK";
    std::string password;     // empty: nothing is checked
    unsigned timeToLive = 0;  // in the RCF; 0: none
  };

  struct Received {
    H225::RasMessage message;
    std::vector<uint8_t> octets;
    platform::SocketAddress from;
    h323::ras::TokenReport tokens;  // checked against the password (when one is set)
    std::chrono::steady_clock::time_point at;
  };

  struct Registration {
    std::string endpointId;
    std::vector<std::string> aliases;
    platform::SocketAddress ras;
    platform::SocketAddress callSignal;
    std::chrono::steady_clock::time_point confirmedAt;  // of the last RCF
  };

  explicit TestGatekeeper(Options options);
  ~TestGatekeeper();
  TestGatekeeper(const TestGatekeeper&) = delete;
  TestGatekeeper& operator=(const TestGatekeeper&) = delete;

  // Listens on the address (port 0: a free one). False when it cannot bind.
  bool Start(const platform::SocketAddress& address = {platform::IpAddress::Loopback(), 0});
  // Also answers GRQs sent to the discovery group 224.0.1.41:1718 on the
  // loopback interface (needs a multicast route there). False when it
  // cannot join.
  bool ListenForDiscovery();
  void Stop();
  platform::SocketAddress Address() const;

  // ---- Behaviour (any thread)
  // Answers of each kind are left out (to make requests time out).
  void SetSilent(Tag request, bool silent);
  // Requests of the kind get a RequestInProgress with the delay first, and
  // their answer only after it (0: at once).
  void SetProgressFirst(Tag request, unsigned delayMs);
  // Answers carry a sequence number one above the request's.
  void SetWrongSequenceNumbers(bool wrong);
  // Rejects every GRQ with this reason ("resourceUnavailable", ...); empty: confirms.
  void RejectDiscovery(const std::string& reason);
  // Rejects every ARQ with calledPartyNotRegistered.
  void RejectAdmissions(bool reject);
  // ACFs name this address (a gatekeeper-routed call when routed is set);
  // without one: the ARQ's destCallSignalAddress, else the registered
  // endpoint of the destination alias, else an ARJ.
  void SetAdmissionDestination(std::optional<platform::SocketAddress> address, bool routed = false);
  void SetTimeToLive(unsigned seconds);
  // Forgets every registration (the next keep-alive gets RRJ fullRegistrationRequired).
  void ForgetRegistrations();

  // ---- Messages of its own, to the registered endpoint's RAS address.
  // Each returns the sequence number it used (0 when it could not send).
  unsigned SendUnregistration(const std::string& endpointId);
  unsigned SendInfoRequest(unsigned callReference, const std::vector<uint8_t>& callIdentifier = {});
  unsigned SendBandwidthRequest(const std::string& endpointId, unsigned bandwidth, const std::vector<uint8_t>& callIdentifier,
                                const std::vector<uint8_t>& conferenceId, unsigned callReference);
  unsigned SendDisengage(const std::string& endpointId, const std::vector<uint8_t>& callIdentifier,
                         const std::vector<uint8_t>& conferenceId, unsigned callReference);
  // Sends a message as it is (its sequence number as set) or raw octets.
  bool Send(const H225::RasMessage& message, const platform::SocketAddress& to);
  bool SendOctets(const std::vector<uint8_t>& octets, const platform::SocketAddress& to);

  // ---- What it saw
  std::vector<Received> ReceivedMessages() const;
  std::vector<Received> ReceivedOf(Tag kind) const;
  // Waits until `count` messages of the kind arrived; the last of them.
  std::optional<Received> WaitFor(Tag kind, size_t count = 1, int timeoutMs = 5000) const;
  std::vector<Registration> Registrations() const;
  std::optional<Registration> RegistrationOf(const std::string& endpointId) const;
  // The endpoint of the last full registration's RAS address.
  platform::SocketAddress LastEndpointRas() const;

  // Every datagram it sent and received, for writing a capture.
  struct Datagram {
    bool sent;  // by the gatekeeper
    std::vector<uint8_t> octets;
  };
  std::vector<Datagram> Traffic() const;

  // Log lines for the executable (one per message received).
  void SetLog(std::function<void(const std::string&)> log);

  // The MD5 password hash (cryptoEPPwdHash) of the alias at the time stamp
  // as gatekeepers in the field compute it, worked out here on its own
  // rather than with the stack's token code: MD5 over the aligned PER octets
  // of the clear token {tokenOID {0 0}, timeStamp, password, generalID = the
  // alias}, each of the two strings with a terminating NUL counted as one
  // more character. Empty when a string does not fit the token (1 to 128
  // characters with the NUL).
  static std::vector<uint8_t> FieldPasswordHash(const std::string& alias, const std::string& password,
                                                uint32_t timeStamp);

 private:
  void Loop();
  void DiscoveryLoop();
  void Handle(Received& in, bool viaDiscovery);
  void Answer(H225::RasMessage& answer, const platform::SocketAddress& to, Tag request);
  bool Refused(const Received& in) const;
  unsigned NextSequence();

  Options options;
  platform::UdpSocket socket;
  int discoveryFd = -1;  // a plain socket: it joins the multicast group
  std::thread thread;
  std::thread discoveryThread;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Received> received;
  std::vector<Datagram> traffic;
  std::map<std::string, Registration> registrations;
  platform::SocketAddress lastRas;
  std::set<Tag> silent;
  std::map<Tag, unsigned> progressFirst;
  std::vector<std::thread> delayed;  // answers sent after a RequestInProgress
  bool wrongSequence = false;
  std::string discoveryReject;
  bool rejectAdmissions = false;
  std::optional<platform::SocketAddress> admissionDestination;
  bool routed = false;
  unsigned nextEndpoint = 1;
  unsigned sequence = 100;
  std::function<void(const std::string&)> log;
};

}  // namespace kelto::test
