/*
 * Converts between H.245 transport addresses and socket addresses, and reads the parts of an
 * OpenLogicalChannel that the channel procedures need: the H.225.0 parameters in each direction,
 * the session and the RTP payload type. None of the functions keeps state, so the logical-channel
 * and fast-start code can call them in any order.
 */
#include "h323/h245/h2250_parameters.h"

namespace h323 {

namespace {

// RTP's dynamic payload-type range. A dynamic number the peer names outside 96..127 is ignored in
// favour of our default.
constexpr int64_t kFirstDynamic = 96;
constexpr int64_t kLastDynamic = 127;

}  // namespace

std::optional<platform::SocketAddress> ToSocketAddress(const std::optional<H245::TransportAddress>& address) {
  if (!address || !address->is_unicastAddress() || !address->unicastAddress().is_iPAddress()) return std::nullopt;
  const H245::UnicastAddress_iPAddress& ip = address->unicastAddress().iPAddress();
  // Only IPv4 (four network octets) with a port from 1 to 65535 is usable. Anything else gives no
  // address rather than a bad one.
  if (ip.network.size() != 4 || ip.tsapIdentifier <= 0 || ip.tsapIdentifier > 65535) return std::nullopt;
  return platform::SocketAddress(platform::IpAddress(ip.network[0], ip.network[1], ip.network[2], ip.network[3]),
                                 static_cast<uint16_t>(ip.tsapIdentifier));
}

H245::TransportAddress ToTransportAddress(const platform::SocketAddress& address) {
  H245::TransportAddress out;
  H245::UnicastAddress_iPAddress& ip = out.set_unicastAddress().set_iPAddress();
  uint32_t a = address.GetIp().ToHostOrder();
  ip.network = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
  ip.tsapIdentifier = address.GetPort();
  return out;
}

platform::SocketAddress ControlBeside(const platform::SocketAddress& data) {
  // Control goes on the port after the media port: a media port of 5004 gives a control port of
  // 5005.
  return platform::SocketAddress(data.GetIp(), static_cast<uint16_t>(data.GetPort() + 1));
}

std::unique_ptr<H323AudioCapability> AsAudio(std::unique_ptr<H323Capability> c) {
  if (!c || c->GetMainType() != H323Capability::e_Audio) return nullptr;
  // The main type was just checked, so the static_cast holds. release hands ownership to the new
  // pointer, and a non-audio capability is destroyed along with c.
  return std::unique_ptr<H323AudioCapability>(static_cast<H323AudioCapability*>(c.release()));
}

std::unique_ptr<H323AudioCapability> CloneAudio(const H323Capability& c) { return AsAudio(c.Clone()); }

int PayloadTypeFor(const H323Capability& format, const std::optional<int64_t>& dynamic) {
  if (format.GetPayloadType() >= 0) return format.GetPayloadType();
  // Example: a format with no static type and a dynamic 101 gives 101, while a dynamic 50 falls
  // back to the format's default.
  if (dynamic && *dynamic >= kFirstDynamic && *dynamic <= kLastDynamic) return static_cast<int>(*dynamic);
  return format.GetDefaultDynamicPayloadType();
}

const H245::H2250LogicalChannelParameters* ForwardH2250(const H245::OpenLogicalChannel& olc) {
  const auto& mp = olc.forwardLogicalChannelParameters.multiplexParameters;
  return mp.is_h2250LogicalChannelParameters() ? &mp.h2250LogicalChannelParameters() : nullptr;
}

const H245::H2250LogicalChannelParameters* ReverseH2250(const H245::OpenLogicalChannel& olc) {
  if (!olc.reverseLogicalChannelParameters || !olc.reverseLogicalChannelParameters->multiplexParameters) return nullptr;
  const auto& mp = *olc.reverseLogicalChannelParameters->multiplexParameters;
  return mp.is_h2250LogicalChannelParameters() ? &mp.h2250LogicalChannelParameters() : nullptr;
}

bool IsAudioSession(int64_t sessionID) { return sessionID == kAudioSession || sessionID == 0; }

bool IsReverseAudio(const H245::OpenLogicalChannel& olc) {
  return olc.forwardLogicalChannelParameters.dataType.is_nullData() && olc.reverseLogicalChannelParameters &&
         olc.reverseLogicalChannelParameters->dataType.is_audioData();
}

}  // namespace h323
