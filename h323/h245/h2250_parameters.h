// The H.225.0 side of logical channels as H.245 carries it: addresses,
// payload types and the parameters of a channel proposal, shared by the
// logical-channel and fast-start procedures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "h323/asn/gen/h245.h"
#include "h323/h245/capability.h"
#include "platform/socket.h"

namespace h323 {

constexpr unsigned kAudioSession = 1;

// An address the peer gave, when it is one we can send to.
std::optional<platform::SocketAddress> ToSocketAddress(const std::optional<H245::TransportAddress>& address);
H245::TransportAddress ToTransportAddress(const platform::SocketAddress& address);
// The control address of a peer that gave only its media address.
platform::SocketAddress ControlBeside(const platform::SocketAddress& data);

// The capability as an audio one; null for another kind.
std::unique_ptr<H323AudioCapability> AsAudio(std::unique_ptr<H323Capability> c);
std::unique_ptr<H323AudioCapability> CloneAudio(const H323Capability& c);

// The payload type of a format on the wire: its static one, else the dynamic
// one the channel's parameters name, else our default.
int PayloadTypeFor(const H323Capability& format, const std::optional<int64_t>& dynamic);

const H245::H2250LogicalChannelParameters* ForwardH2250(const H245::OpenLogicalChannel& olc);
const H245::H2250LogicalChannelParameters* ReverseH2250(const H245::OpenLogicalChannel& olc);
bool IsAudioSession(int64_t sessionID);
// A proposal or channel from the peer that we would transmit on: nothing
// forward, audio in the reverse direction.
bool IsReverseAudio(const H245::OpenLogicalChannel& olc);

}  // namespace h323
