// STUN client: learns the type of NAT between us and a STUN server with the
// classic binding tests (RFC 3489, against servers with a second address and
// port; RFC 5780 servers answer them too), reads RFC 5389 responses
// (XOR-MAPPED-ADDRESS) as well as classic ones (MAPPED-ADDRESS), and binds
// RTP/RTCP pairs through the server so that their addresses as the far side
// sees them are known.
//
// Waits are bounded: each binding test tries `tries` times with the timeout
// between them. A server that does not answer costs that once (the type is
// then Blocked, with a log line) and never again: pairs are not mapped
// through it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "h323/net/port_range.h"
#include "platform/socket.h"

namespace h323 {

namespace stun {

inline constexpr uint16_t kDefaultPort = 3478;
inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

using TransactionId = std::array<uint8_t, 12>;

// A binding request; with the change flags the server answers from its
// other address and/or port (CHANGE-REQUEST).
std::vector<uint8_t> EncodeBindingRequest(const TransactionId& id, bool changeIp, bool changePort);

struct Message {
  uint16_t type = 0;  // kBindingSuccess, kBindingError, ...
  TransactionId id{};
  std::optional<platform::SocketAddress> mapped;      // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  std::optional<platform::SocketAddress> alternate;   // OTHER-ADDRESS, else CHANGED-ADDRESS
  std::optional<platform::SocketAddress> origin;      // RESPONSE-ORIGIN, else SOURCE-ADDRESS
  std::optional<unsigned> errorCode;                  // ERROR-CODE of an error response
};

// None for anything that is no well-formed STUN message.
std::optional<Message> Decode(std::span<const uint8_t> data);

// Loopback, private (RFC 1918), shared (RFC 6598) and link-local addresses:
// a peer there is on our side of any NAT, and media to it needs no mapping.
bool IsPrivateAddress(platform::IpAddress address);

}  // namespace stun

struct StunTimers {
  int requestTimeoutMs = 500;  // one try of a binding request
  int tries = 3;
};

class StunClient {
 public:
  enum class NatType {
    Unknown,             // not tested, or the server cannot run the tests
    Open,                // no NAT: the mapped address is our own
    FullCone,            // anyone may send to the mapped address
    RestrictedCone,      // only hosts we sent to
    PortRestrictedCone,  // only host and port we sent to
    Symmetric,           // a new mapping for each destination
    SymmetricFirewall,   // our own address, but only answers from where we sent
    Blocked,             // no answer from the server
  };
  static const char* NatTypeName(NatType type);

  using Timers = StunTimers;

  explicit StunClient(std::function<void(const std::string&)> log = {}, Timers timers = {});

  // "host[:port]" (port 3478 when none); the type is unknown again. False
  // when the name does not resolve.
  bool SetServer(const std::string& server);
  std::string GetServer() const;

  // Runs the binding tests from a socket of the range bound on the address
  // and remembers the outcome.
  NatType DetectNatType(PortRange& udpPorts, platform::IpAddress local = platform::IpAddress::Any());
  NatType GetNatType() const;
  // The mapped address of the first test (none before or when blocked).
  std::optional<platform::SocketAddress> GetMappedAddress() const;
  // A cone NAT: pairs bound through the server keep their mapping for the
  // far side, so advertising it works.
  bool CanMapPairs() const;

  // Binds an even/odd pair of the RTP range and learns both mapped
  // addresses; the mapped ports must be even and odd too (a few pairs are
  // tried). False when the NAT type does not allow it or no pair maps so;
  // the sockets are closed then and the caller binds a plain pair. A server
  // that stopped answering counts as blocked from then on (no more waits).
  bool OpenPair(PortRange& rtpPorts, platform::UdpSocket& data, platform::UdpSocket& control,
                platform::SocketAddress& mappedData, platform::SocketAddress& mappedControl,
                platform::IpAddress local = platform::IpAddress::Any());

  // One binding request from the socket, answered by the server (or from its
  // other address when asked); none after every try went unanswered.
  std::optional<stun::Message> Binding(platform::UdpSocket& socket, const platform::SocketAddress& to,
                                       bool changeIp = false, bool changePort = false);

 private:
  void Log(const std::string& line) const;

  std::function<void(const std::string&)> log;
  const Timers timers;
  mutable std::mutex mutex;
  std::string serverText;
  std::optional<platform::SocketAddress> server;
  NatType natType = NatType::Unknown;
  std::optional<platform::SocketAddress> mappedAddress;
};

}  // namespace h323
