// H.225.0 fields of call-signalling messages, built from and read into the
// stack's own values: addresses, aliases, identifiers and release reasons.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "h323/signalling/call_end_reason.h"
#include "h323/signalling/signal_pdu.h"
#include "platform/guid.h"
#include "platform/socket.h"

namespace h323 {

// Digits, '*' and '#' only (and not empty): a number rather than a name.
bool AllDigits(const std::string& text);
H225::TransportAddress MakeTransportAddress(const platform::SocketAddress& address);
// The peer's transport address (an H.245 address); empty when it is not an IP address.
platform::SocketAddress PeerAddress(const H225::TransportAddress& address);
// A call or conference identifier as its 16 octets.
asn::Bytes Octets(const platform::Guid& id);
H225::CallIdentifier MakeCallIdentifier(const platform::Guid& id);
// Our aliases as H.225 alias addresses; none when there is no alias.
std::optional<std::vector<H225::AliasAddress>> AliasAddresses(const std::vector<std::string>& aliases);
// The texts of the peer's alias addresses (those of kinds without a text left out).
std::vector<std::string> AliasTexts(const std::vector<H225::AliasAddress>& addresses);
// The H.225 release reason we send with an end reason, when there is one.
std::optional<H225::ReleaseCompleteReason> ReleaseReasonFor(CallEndReason reason);
// The end reason of a received release reason.
CallEndReason EndReasonFromRelease(const H225::ReleaseCompleteReason& reason);
// RELEASE COMPLETE with the cause, for a message that belongs to no call of
// ours (with the call identifier of a refused SETUP).
H323SignalPDU RefusalOf(const H323SignalPDU& message, unsigned cause);
// Where a call that the far end moves elsewhere (a forward, a transfer) is to
// go, as MakeCall reads it: "alias@a.b.c.d:port" or "a.b.c.d:port" from the
// first textual alias and the transport address (the given one, else the
// first transportID among the aliases); with no address, a URL or e-mail
// alias that names its host. Empty when nothing names a host: a bare name or
// number needs a gatekeeper to be found.
std::string DestinationText(const std::vector<H225::AliasAddress>& aliases,
                            const std::optional<H225::TransportAddress>& address);

}  // namespace h323
