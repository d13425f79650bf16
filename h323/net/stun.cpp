/*
 * Encodes STUN binding requests and decodes responses, then drives the classic NAT tests from one
 * UDP socket. Binding sends a request with a random transaction identifier and waits, with
 * retries, for a success or error response carrying that identifier. DetectNatType chains the
 * tests and records the outcome and mapped address under the mutex. OpenPair uses the recorded
 * type to decide whether RTP pairs can be mapped. SetServer resets that outcome, so detection must
 * run again after each server change.
 */
#include "h323/net/stun.h"

#include <chrono>
#include <random>

#include "h323/net/byte_order.h"
#include "platform/local_route.h"

namespace h323 {

using platform::IpAddress;
using platform::SocketAddress;

namespace stun {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;

enum Attribute : uint16_t {
  kMappedAddress = 0x0001,
  kChangeRequest = 0x0003,
  kSourceAddress = 0x0004,
  kChangedAddress = 0x0005,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kXorMappedAddressOld = 0x8020,  // before RFC 5389 had its number
  kResponseOrigin = 0x802B,
  kOtherAddress = 0x802C,
};

// An IPv4 address attribute (family 1); IPv6 ones are of no use here.
std::optional<SocketAddress> AddressValue(std::span<const uint8_t> v, bool xored) {
  // The value holds a reserved byte, the family in byte 1, the port in bytes 2-3 and the address
  // in bytes 4-7, so anything shorter than 8 bytes or of another family gives nothing.
  if (v.size() < 8 || v[1] != 0x01) return std::nullopt;
  uint16_t port = Get16(&v[2]);
  uint32_t ip = Get32(&v[4]);
  if (xored) {
    // The port is XORed with the high 16 bits of the cookie and the address with the whole cookie.
    port ^= uint16_t(kMagicCookie >> 16);
    ip ^= kMagicCookie;
  }
  return SocketAddress(IpAddress(ip), port);
}

}  // namespace

std::vector<uint8_t> EncodeBindingRequest(const TransactionId& id, bool changeIp, bool changePort) {
  std::vector<uint8_t> out;
  bool change = changeIp || changePort;
  Put16(out, kBindingRequest);
  // The header length counts only the attributes: 8 is the CHANGE-REQUEST header plus its 4-byte
  // value.
  Put16(out, change ? 8 : 0);
  Put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  if (change) {
    Put16(out, kChangeRequest);
    Put16(out, 4);
    // These are the change flags of CHANGE-REQUEST: 0x04 asks for another IP and 0x02 for another
    // port, so both together give 0x06.
    Put32(out, (changeIp ? 0x04u : 0u) | (changePort ? 0x02u : 0u));
  }
  return out;
}

std::optional<Message> Decode(std::span<const uint8_t> data) {
  // STUN messages have a 20-byte header and the two top bits of the first byte clear, which sets
  // them apart from other traffic on the same socket.
  if (data.size() < 20 || (data[0] & 0xC0) != 0) return std::nullopt;
  size_t length = Get16(&data[2]);
  // Attributes fill whole 4-byte words, and the declared length must fit in the datagram; any
  // bytes after it are ignored.
  if (length % 4 != 0 || 20 + length > data.size()) return std::nullopt;
  Message m;
  m.type = Get16(&data[0]);
  std::copy(data.begin() + 8, data.begin() + 20, m.id.begin());
  // Without the cookie, the sender is a classic server, so XOR attributes are ignored; decoding
  // them with the cookie would give a wrong address.
  bool cookie = Get32(&data[4]) == kMagicCookie;
  std::optional<SocketAddress> plainMapped, xorMapped, other, changed, origin, source;
  size_t at = 20;
  while (at + 4 <= 20 + length) {
    uint16_t type = Get16(&data[at]);
    size_t size = Get16(&data[at + 2]);
    // One attribute running past the declared length rejects the whole message.
    if (at + 4 + size > 20 + length) return std::nullopt;
    std::span<const uint8_t> value = data.subspan(at + 4, size);
    switch (type) {
      case kMappedAddress: plainMapped = AddressValue(value, false); break;
      case kXorMappedAddress:
      case kXorMappedAddressOld:
        if (cookie) xorMapped = AddressValue(value, true);
        break;
      case kChangedAddress: changed = AddressValue(value, false); break;
      case kOtherAddress: other = AddressValue(value, false); break;
      case kSourceAddress: source = AddressValue(value, false); break;
      case kResponseOrigin: origin = AddressValue(value, false); break;
      case kErrorCode:
        // The error class is in the low 3 bits of byte 2 and the number is in byte 3: class 4 and
        // number 20 give 420.
        if (size >= 4) m.errorCode = (value[2] & 0x07) * 100u + value[3];
        break;
      default: break;
    }
    // Values are padded to 4 bytes: an attribute of size 5 advances the cursor by 4 + 8 = 12.
    at += 4 + (size + 3) / 4 * 4;
  }
  // Each field prefers the newer attribute and falls back to the classic one when the newer is
  // absent or is not IPv4.
  m.mapped = xorMapped ? xorMapped : plainMapped;
  m.alternate = other ? other : changed;
  m.origin = origin ? origin : source;
  return m;
}

}  // namespace stun

const char* StunClient::NatTypeName(NatType type) {
  switch (type) {
    case NatType::Unknown: return "unknown";
    case NatType::Open: return "open (no NAT)";
    case NatType::FullCone: return "full cone NAT";
    case NatType::RestrictedCone: return "restricted cone NAT";
    case NatType::PortRestrictedCone: return "port restricted cone NAT";
    case NatType::Symmetric: return "symmetric NAT";
    case NatType::SymmetricFirewall: return "symmetric firewall";
    case NatType::Blocked: return "blocked";
  }
  return "?";
}

bool stun::IsPrivateAddress(IpAddress address) {
  const uint32_t a = address.ToHostOrder();
  // This compares only the top bits of the prefix: a /8 network matches when the first octet is
  // equal.
  auto in = [a](uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
  return in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
         in(0x64400000, 10) || in(0xA9FE0000, 16);
}

StunClient::StunClient(std::function<void(const std::string&)> log, Timers timers)
    : log(std::move(log)), timers(timers) {}

void StunClient::Log(const std::string& line) const {
  if (log) log(line);
}

bool StunClient::SetServer(const std::string& text) {
  std::optional<SocketAddress> address = SocketAddress::Parse(text, stun::kDefaultPort);
  std::lock_guard lock(mutex);
  serverText = text;
  // A name that fails to parse, or parses to the any address, leaves no server; the old NAT result
  // is dropped either way so that it cannot apply to a new server.
  server = address && !address->GetIp().IsAny() ? address : std::nullopt;
  natType = NatType::Unknown;
  mappedAddress.reset();
  return server.has_value();
}

std::string StunClient::GetServer() const {
  std::lock_guard lock(mutex);
  return serverText;
}

StunClient::NatType StunClient::GetNatType() const {
  std::lock_guard lock(mutex);
  return natType;
}

std::optional<SocketAddress> StunClient::GetMappedAddress() const {
  std::lock_guard lock(mutex);
  return mappedAddress;
}

bool StunClient::CanMapPairs() const {
  NatType type = GetNatType();
  // Only the cone types keep one mapping per local port whatever the destination, which OpenPair
  // needs.
  return type == NatType::FullCone || type == NatType::RestrictedCone || type == NatType::PortRestrictedCone;
}

std::optional<stun::Message> StunClient::Binding(platform::UdpSocket& socket, const SocketAddress& to, bool changeIp,
                                                 bool changePort) {
  // Each thread seeds its own generator once, so concurrent Binding calls share no generator
  // state.
  static thread_local std::mt19937 random{std::random_device{}()};
  stun::TransactionId id;
  for (uint8_t& b : id) b = uint8_t(random());
  std::vector<uint8_t> request = stun::EncodeBindingRequest(id, changeIp, changePort);
  uint8_t buffer[1500];
  // At least one attempt is made even when tries is configured as zero or negative.
  for (int attempt = 0; attempt < std::max(1, timers.tries); ++attempt) {
    if (!socket.SendTo(request.data(), request.size(), to)) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timers.requestTimeoutMs);
    for (;;) {
      // The time left is recomputed after each datagram, so stray packets do not extend the wait
      // past the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      SocketAddress from;
      platform::IoResult got = socket.ReceiveFrom(buffer, sizeof buffer, from, int(left.count()));
      if (got.status == platform::IoStatus::Closed) return std::nullopt;
      // A timeout or other receive failure goes round again, and the loop ends once the deadline
      // has passed.
      if (!got) continue;
      // Answers may come from the server's other address: the transaction
      // identifier tells ours.
      std::optional<stun::Message> answer = stun::Decode({buffer, got.bytes});
      // Only a binding success or error with our identifier ends the wait; anything else is
      // skipped and the wait goes on.
      if (answer && answer->id == id && (answer->type == stun::kBindingSuccess || answer->type == stun::kBindingError)) return answer;
    }
  }
  return std::nullopt;
}

StunClient::NatType StunClient::DetectNatType(PortRange& udpPorts, IpAddress local) {
  std::optional<SocketAddress> to;
  std::string name;
  {
    std::lock_guard lock(mutex);
    to = server;
    name = serverText;
  }
  // This records the outcome and logs it while holding the mutex, and every return of the
  // detection goes through it.
  auto finish = [&](NatType type, std::optional<SocketAddress> mapped, const std::string& why) {
    std::lock_guard lock(mutex);
    natType = type;
    mappedAddress = mapped;
    Log("STUN server " + name + ": " + NatTypeName(type) +
        (mapped ? ", mapped address " + mapped->ToString() : std::string()) + (why.empty() ? "" : " (" + why + ")"));
    return type;
  };
  if (!to) return finish(NatType::Unknown, std::nullopt, "no usable server address");
  platform::UdpSocket socket;
  if (!udpPorts.Open(socket, local)) return finish(NatType::Unknown, std::nullopt, "no free UDP port");
  SocketAddress own = socket.GetLocalAddress();
  // For a socket bound to the any address, the local address routed toward the server takes its
  // place, so that the comparison with the mapped address means something.
  if (own.GetIp().IsAny()) own = SocketAddress(platform::LocalAddressToward(*to).value_or(IpAddress::Any()), own.GetPort());

  // Test I: where do we appear?
  std::optional<stun::Message> first = Binding(socket, *to);
  if (!first) {
    // This reports the total time spent: with 3 tries of 500 ms, it says 1500 ms.
    auto waited = std::max(1, timers.tries) * timers.requestTimeoutMs;
    return finish(NatType::Blocked, std::nullopt, "no answer in " + std::to_string(waited) + " ms");
  }
  if (!first->mapped) return finish(NatType::Unknown, std::nullopt, "no mapped address in its answer");
  SocketAddress mapped = *first->mapped;
  std::optional<SocketAddress> alternate = first->alternate;

  // Test II: an answer from the other address and port.
  auto changed = [&](bool ip, bool port, const SocketAddress& target) { return Binding(socket, target, ip, port); };
  // A mapped address equal to our own means no NAT; an answer from the server's other IP and port
  // then separates an open host from a filtering firewall.
  if (mapped == own) {
    if (!alternate) return finish(NatType::Open, mapped, "");
    std::optional<stun::Message> second = changed(true, true, *to);
    return finish(second ? NatType::Open : NatType::SymmetricFirewall, mapped, "");
  }
  if (!alternate) return finish(NatType::Unknown, mapped, "the server has no second address to test with");
  std::optional<stun::Message> second = changed(true, true, *to);
  // An answer sent from an address we never sent to got through, so anyone may reach the mapping.
  if (second && !second->errorCode) return finish(NatType::FullCone, mapped, "");
  if (second) return finish(NatType::Unknown, mapped, "the server refused to answer from its other address");
  // Test I again, to the other address: the same mapping?
  std::optional<stun::Message> again = Binding(socket, *alternate);
  if (!again || !again->mapped) return finish(NatType::Unknown, mapped, "no answer from " + alternate->ToString());
  // Another destination got another mapping, so the NAT is symmetric.
  if (!(*again->mapped == mapped)) return finish(NatType::Symmetric, mapped, "");
  // Test III: an answer from the other port only.
  std::optional<stun::Message> third = changed(false, true, *to);
  if (third && third->errorCode) return finish(NatType::Unknown, mapped, "the server refused to change its port");
  // An answer from the same IP but another port got through: only the host is filtered, not the
  // port.
  return finish(third ? NatType::RestrictedCone : NatType::PortRestrictedCone, mapped, "");
}

bool StunClient::OpenPair(PortRange& rtpPorts, platform::UdpSocket& data, platform::UdpSocket& control,
                          SocketAddress& mappedData, SocketAddress& mappedControl, IpAddress local) {
  if (!CanMapPairs()) return false;
  std::optional<SocketAddress> to;
  {
    std::lock_guard lock(mutex);
    to = server;
  }
  if (!to) return false;
  // A NAT may map the two ports apart; a few pairs are tried.
  constexpr int kPairTries = 3;
  // Each attempt binds a fresh pair from the range; a failure to bind ends the search at once.
  for (int attempt = 0; attempt < kPairTries; ++attempt) {
    if (!rtpPorts.OpenPair(data, control, local)) return false;
    std::optional<stun::Message> d = Binding(data, *to);
    // The control socket is queried only when the data socket got a mapped address.
    std::optional<stun::Message> c = d && d->mapped ? Binding(control, *to) : std::nullopt;
    // This accepts only an even data port with the control port one above it on the same public
    // IP, as RTP/RTCP pairing needs on the far side.
    if (c && c->mapped && d->mapped->GetPort() % 2 == 0 && c->mapped->GetIp() == d->mapped->GetIp() &&
        c->mapped->GetPort() == d->mapped->GetPort() + 1) {
      mappedData = *d->mapped;
      mappedControl = *c->mapped;
      return true;
    }
    data.Close();
    control.Close();
    // No answer for the data socket means the server went silent; marking it Blocked makes
    // CanMapPairs false, so later calls skip it.
    if (!d) {
      // The server stopped answering: no call waits for it again.
      std::lock_guard lock(mutex);
      natType = NatType::Blocked;
      break;
    }
  }
  Log("STUN: no RTP pair could be mapped as an even/odd pair through " + to->ToString());
  return false;
}

}  // namespace h323
