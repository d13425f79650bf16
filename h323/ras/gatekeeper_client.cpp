/*
 * Runs the endpoint side of H.225 RAS against one gatekeeper. Discover sends a GRQ and records
 * where the gatekeeper is and what it is called. Register sends a full RRQ and starts a thread
 * that sends lightweight keep-alive RRQs before the time to live runs out and re-registers after a
 * failure or a gatekeeper URQ. Admission and Disengage send ARQs and DRQs and keep the list of
 * admitted calls, which the answers to the gatekeeper's own URQ, DRQ, IRQ and BRQ read and change.
 * registrationMutex serializes discovery, registration and unregistration exchanges. stateMutex
 * guards the fields the getters read, and Request copies what it needs under stateMutex and
 * releases it before waiting on the channel.
 */
#include "h323/ras/gatekeeper_client.h"

#include <algorithm>
#include <random>
#include <system_error>

#include "h323/ras/ras_message.h"
#include "platform/local_route.h"
#include "platform/text.h"

namespace h323::ras {

using Clock = std::chrono::steady_clock;
using Tag = H225::RasMessage::Tag;
using platform::IpAddress;
using platform::SocketAddress;

namespace {

// An IRR names at most this many calls, so that it fits one datagram.
constexpr size_t kMaxCallsPerIrr = 400;

// These are the kinds that answer a request of ours; OnUnsolicited drops them instead of replying
// with an XRS.
bool IsAnswer(Tag tag) {
  switch (tag) {
    case Tag::gatekeeperConfirm:
    case Tag::gatekeeperReject:
    case Tag::registrationConfirm:
    case Tag::registrationReject:
    case Tag::unregistrationConfirm:
    case Tag::unregistrationReject:
    case Tag::admissionConfirm:
    case Tag::admissionReject:
    case Tag::bandwidthConfirm:
    case Tag::bandwidthReject:
    case Tag::disengageConfirm:
    case Tag::disengageReject:
    case Tag::locationConfirm:
    case Tag::locationReject:
    case Tag::unknownMessageResponse:
    case Tag::requestInProgress:
    case Tag::resourcesAvailableConfirm:
    case Tag::infoRequestAck:
    case Tag::infoRequestNak:
    case Tag::serviceControlResponse:
    case Tag::admissionConfirmSequence:
      return true;
    default:
      return false;
  }
}

// An identifier in a line, escaped: most come from the gatekeeper.
std::string Quoted(const std::string& text) { return "'" + platform::EscapeForLog(text) + "'"; }

// Why a request got no confirm, for results and log lines.
std::string FailureText(const RasChannel::Answer& answer, const SocketAddress& to) {
  using S = RasChannel::Answer::Status;
  switch (answer.status) {
    // Each non-answer status gets its own text, with the address the request went to where that
    // helps.
    case S::NoAnswer: return "no answer from " + to.ToString();
    case S::SendFailed: return "cannot send to " + to.ToString();
    case S::Closed: return "closed";
    case S::Cancelled: return "cancelled";
    case S::Answered: break;
  }
  // An answer that was neither the confirm nor the reject the caller handles is named by its kind;
  // an XRS gets its own text.
  if (answer.message.is_unknownMessageResponse()) return "not understood by the gatekeeper";
  return "unexpected " + MessageName(answer.message);
}

void SetSequenceNumber(H225::RasMessage& message, unsigned seq) {
  // This writes the sequence number into the message's body, whichever request kind it holds.
  VisitBody(message, [&](auto& body) { body.requestSeqNum = seq; });
}

bool SameCall(const CallIdentity& a, const CallIdentity& b) {
  // The call identifiers are compared only when both sides have one; otherwise the conference
  // identifier and call reference must both match.
  if (!a.callIdentifier.empty() && !b.callIdentifier.empty()) return a.callIdentifier == b.callIdentifier;
  return a.conferenceId == b.conferenceId && a.callReference == b.callReference;
}

// An all-zero identifier stands for none.
asn::Bytes IdentifierOrNone(const asn::Bytes& guid) {
  // Mapping the all-zero identifier to empty makes SameCall fall back to the conference identifier
  // and call reference.
  return std::all_of(guid.begin(), guid.end(), [](uint8_t b) { return b == 0; }) ? asn::Bytes() : guid;
}

bool ValidIdentity(const CallIdentity& call) {
  // Both identifiers must be 16 octets, and the call reference must fit 16 bits, as the ARQ and
  // DRQ carry them.
  return call.callIdentifier.size() == 16 && call.conferenceId.size() == 16 && call.callReference <= 65535;
}

}  // namespace

GatekeeperClient::GatekeeperClient(Owner& owner, Timers timers) : owner(owner), timers(timers), channel(*this) {
  std::random_device random;
  // The start is random in 0..65534; NextSequenceNumber then gives 1..65535.
  sequence = random() % 65535;
}

GatekeeperClient::~GatekeeperClient() { Close(); }

void GatekeeperClient::SetPassword(const std::string& password) { tokens.SetPassword(password); }

void GatekeeperClient::Close() {
  {
    std::lock_guard lock(stateMutex);
    stopping = true;
    // The notify is made under the lock so that the registration thread, between its check and its
    // wait, cannot miss stopping.
    wake.notify_all();
  }
  // Closing the channel ends a request the registration thread waits for.
  channel.Close();
  // The join is skipped when Close runs on the registration thread itself, since a thread cannot
  // join itself.
  if (registrationThread.joinable() && registrationThread.get_id() != std::this_thread::get_id())
    registrationThread.join();
  std::lock_guard lock(stateMutex);
  registered = false;
  wantRegistered = false;
  discovered = false;
  // Clearing stopping after the join lets a later Register start a new registration thread.
  stopping = false;
}

// ---------------------------------------------------------------- state

bool GatekeeperClient::IsRegistered() const {
  std::lock_guard lock(stateMutex);
  return registered;
}

std::string GatekeeperClient::GetGatekeeperIdentifier() const {
  std::lock_guard lock(stateMutex);
  return gatekeeperId;
}

std::string GatekeeperClient::GetEndpointIdentifier() const {
  std::lock_guard lock(stateMutex);
  return endpointId;
}

SocketAddress GatekeeperClient::GetGatekeeperAddress() const {
  std::lock_guard lock(stateMutex);
  return gatekeeperRas;
}

SocketAddress GatekeeperClient::GetRasAddress() const {
  std::lock_guard lock(stateMutex);
  // The address is the announced IP from discovery with the channel's bound port, which is the
  // same RAS address the RRQ carries.
  return SocketAddress(localIp, channel.GetLocalAddress().GetPort());
}

std::vector<std::string> GatekeeperClient::GetRegisteredAliases() const {
  std::lock_guard lock(stateMutex);
  return registeredAliases;
}

size_t GatekeeperClient::GetAdmittedCallCount() const {
  std::lock_guard lock(stateMutex);
  return calls.size();
}

bool GatekeeperClient::IsGatekeeperAddress(const SocketAddress& from) const {
  std::lock_guard lock(stateMutex);
  // gatekeeperFrom holds the gatekeeper's RAS address and, if different, the address its GCF came
  // from.
  return std::find(gatekeeperFrom.begin(), gatekeeperFrom.end(), from) != gatekeeperFrom.end();
}

// ---------------------------------------------------------------- building

unsigned GatekeeperClient::NextSequenceNumber() {
  std::lock_guard lock(stateMutex);
  // The number wraps from 65535 to 1 and is never 0: 65534 gives 65535, and 65535 gives 1.
  sequence = sequence % 65535 + 1;
  return sequence;
}

PasswordTokens::Identity GatekeeperClient::TokenIdentity() const {
  std::vector<std::string> aliases = owner.GetAliasNames();
  PasswordTokens::Identity who;
  // The first alias serves as the user name for the tokens.
  if (!aliases.empty()) who.userName = aliases.front();
  std::lock_guard lock(stateMutex);
  // Before registration, the user name stands in for the endpoint identifier, and the identifier
  // asked for in discovery stands in for the gatekeeper's.
  who.sendersId = endpointId.empty() ? who.userName : endpointId;
  who.gatekeeperId = gatekeeperId.empty() ? discoveryGatekeeperId : gatekeeperId;
  return who;
}

asn::Bytes GatekeeperClient::Encode(H225::RasMessage& message) {
  try {
    // An encoding failure is logged and becomes an empty result, which every caller treats as
    // nothing to send.
    return tokens.Encode(message, TokenIdentity());
  } catch (const asn::EncodeError& e) {
    owner.Log("RAS: cannot encode " + MessageName(message) + ": " + e.what());
    return {};
  }
}

SocketAddress GatekeeperClient::CallSignalAddress() {
  SocketAddress address = owner.GetCallSignalAddress();
  // A signalling listener on the any address is announced with the IP used toward the gatekeeper
  // and its own port.
  if (address.GetIp().IsAny()) {
    std::lock_guard lock(stateMutex);
    address = SocketAddress(localIp, address.GetPort());
  }
  return address;
}

std::vector<H225::TransportAddress> GatekeeperClient::CallSignalAddresses() {
  SocketAddress address = CallSignalAddress();
  // Port 0 means no signalling address is known, so none is sent.
  if (address.GetPort() == 0) return {};
  return {MakeTransportAddress(address)};
}

RasChannel::Answer GatekeeperClient::Request(H225::RasMessage& message, std::vector<Tag> answers, int tries,
                                             const std::atomic<bool>* cancelled) {
  SocketAddress to;
  std::vector<SocketAddress> from;
  {
    std::lock_guard lock(stateMutex);
    to = gatekeeperRas;
    from = gatekeeperFrom;
  }
  // A fresh sequence number goes into the message before encoding, and Expect matches answers
  // against the same number.
  unsigned seq = NextSequenceNumber();
  SetSequenceNumber(message, seq);
  asn::Bytes octets = Encode(message);
  if (octets.empty()) return RasChannel::Answer{RasChannel::Answer::Status::SendFailed, {}, {}};
  RasChannel::Expect expect;
  expect.sequenceNumber = seq;
  expect.answers = std::move(answers);
  // The lambda captures a copy of the address list taken at send time; an answer from any other
  // sender is ignored.
  expect.accept = [from](const H225::RasMessage&, const SocketAddress& sender) {
    return std::find(from.begin(), from.end(), sender) != from.end();
  };
  expect.timeoutMs = timers.requestTimeoutMs;
  // Zero or negative tries fall back to the configured count.
  expect.tries = tries > 0 ? tries : timers.tries;
  expect.cancelled = cancelled;
  return channel.Transact(octets, to, expect);
}

void GatekeeperClient::Reply(H225::RasMessage& message, const SocketAddress& to) {
  asn::Bytes octets = Encode(message);
  // An encoding failure was already logged by Encode, so only a failed send is logged here.
  if (!octets.empty() && !channel.Send(octets, to))
    owner.Log("RAS: cannot send " + MessageName(message) + " to " + to.ToString());
}

void GatekeeperClient::LogIgnored(platform::LineLimit& limit, const std::string& line) {
  unsigned before = 0;
  // The limiter may drop the line; once one is let through, before counts the lines dropped since
  // the last one.
  if (!limit.Admit(platform::LineLimit::Clock::now(), before)) return;
  owner.Log(before == 0 ? line : line + " (and " + std::to_string(before) + " more ignored before)");
}

// ---------------------------------------------------------------- discovery

RasResult GatekeeperClient::Discover(const std::string& address, const std::string& gatekeeperIdentifier,
                                     const std::string& localAddress) {
  std::lock_guard registration(registrationMutex);
  return DiscoverLocked(address, gatekeeperIdentifier, localAddress);
}

RasResult GatekeeperClient::DiscoverLocked(const std::string& address, const std::string& gatekeeperIdentifier,
                                           const std::string& localAddress) {
  IpAddress local = IpAddress::Any();
  // An empty local address or "*" leaves the channel on the any address.
  if (!localAddress.empty() && localAddress != "*") {
    std::optional<IpAddress> parsed = IpAddress::Resolve(localAddress);
    if (!parsed) return {false, "bad local address " + Quoted(localAddress)};
    local = *parsed;
  }
  // An empty gatekeeper address means multicast discovery to the RAS group.
  bool multicast = address.empty();
  SocketAddress target(kDiscoveryGroup, kDiscoveryPort);
  if (!multicast) {
    std::optional<SocketAddress> parsed = SocketAddress::Parse(address, kRasPort);
    if (!parsed || parsed->GetIp().IsAny()) return {false, "cannot resolve the gatekeeper address " + Quoted(address)};
    target = *parsed;
  }
  // The channel is opened once from the UDP range; later discoveries reuse the same socket and
  // port.
  if (!channel.IsOpen() && !channel.Open(owner.GetUdpPortRange(), local)) {
    owner.Log("RAS: " + channel.LastError());
    return {false, channel.LastError()};
  }
  // What we announce: the bound address, or the one that faces the gatekeeper.
  IpAddress announce = channel.GetLocalAddress().GetIp();
  // A socket bound to the any address announces the local address routed toward the target
  // instead; with no route, discovery fails.
  if (announce.IsAny()) {
    std::optional<IpAddress> toward = platform::LocalAddressToward(target);
    if (!toward) return {false, "no route to " + target.ToString()};
    announce = *toward;
  }
  {
    std::lock_guard lock(stateMutex);
    discoveryAddress = address;
    discoveryGatekeeperId = gatekeeperIdentifier;
    discoveryLocal = localAddress;
    localIp = announce;
    // A new discovery drops any earlier registration and gatekeeper, so RegisterLocked fails with
    // "no gatekeeper" until the GCF arrives.
    discovered = false;
    registered = false;
    endpointId.clear();
    gatekeeperId.clear();
    gatekeeperFrom.clear();
  }

  H225::RasMessage message;
  H225::GatekeeperRequest& grq = message.set_gatekeeperRequest();
  grq.protocolIdentifier = ProtocolIdentifier();
  grq.rasAddress = MakeTransportAddress(SocketAddress(announce, channel.GetLocalAddress().GetPort()));
  owner.SetEndpointType(grq.endpointType);
  if (!gatekeeperIdentifier.empty()) grq.gatekeeperIdentifier = ToBmp(gatekeeperIdentifier);
  std::vector<H225::AliasAddress> aliases = MakeAliases(owner.GetAliasNames());
  if (!aliases.empty()) grq.endpointAlias = aliases;
  grq.supportsAssignedGK = false;
  // Authentication is offered in the GRQ only when a password is set.
  if (tokens.Enabled()) PasswordTokens::OfferAuthentication(grq);

  unsigned seq = NextSequenceNumber();
  grq.requestSeqNum = seq;
  asn::Bytes octets = Encode(message);
  if (octets.empty()) return {false, "cannot encode the GRQ"};
  RasChannel::Expect expect;
  expect.sequenceNumber = seq;
  expect.timeoutMs = timers.requestTimeoutMs;
  expect.tries = timers.tries;
  if (multicast) {
    // Every gatekeeper of the group may answer; a reject from one of them
    // does not end the search, and with an identifier only that one counts.
    expect.answers = {Tag::gatekeeperConfirm};
    expect.accept = [gatekeeperIdentifier](const H225::RasMessage& answer, const SocketAddress&) {
      if (!answer.is_gatekeeperConfirm() || gatekeeperIdentifier.empty()) return true;
      const auto& id = answer.gatekeeperConfirm().gatekeeperIdentifier;
      return id && FromBmp(*id) == gatekeeperIdentifier;
    };
  } else {
    expect.answers = {Tag::gatekeeperConfirm, Tag::gatekeeperReject};
    IpAddress expected = target.GetIp();
    // A unicast answer must come from the target's IP, on any port.
    expect.accept = [expected](const H225::RasMessage&, const SocketAddress& from) { return from.GetIp() == expected; };
  }
  RasChannel::Answer answer = channel.Transact(octets, target, expect);
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_gatekeeperConfirm()) {
    const H225::GatekeeperConfirm& gcf = answer.message.gatekeeperConfirm();
    std::optional<SocketAddress> ras = ToSocketAddress(gcf.rasAddress);
    std::string line;
    {
      std::lock_guard lock(stateMutex);
      // The GCF's RAS address is used when it is a usable IPv4 address; otherwise the address the
      // GCF came from is used.
      gatekeeperRas = ras && !ras->GetIp().IsAny() ? *ras : answer.from;
      gatekeeperFrom = {gatekeeperRas};
      // Both addresses are accepted as the gatekeeper for later answers and unsolicited requests.
      if (!(answer.from == gatekeeperRas)) gatekeeperFrom.push_back(answer.from);
      // The gatekeeper's own identifier wins; without one, the identifier asked for is kept.
      gatekeeperId = gcf.gatekeeperIdentifier ? FromBmp(*gcf.gatekeeperIdentifier) : gatekeeperIdentifier;
      discovered = true;
      line = "RAS: gatekeeper " + Quoted(gatekeeperId) + " found at " + gatekeeperRas.ToString();
    }
    owner.Log(line);
    return {true, ""};
  }
  // A reject is reported by its reason name; any other outcome by FailureText.
  std::string reason = answer.status == RasChannel::Answer::Status::Answered && answer.message.is_gatekeeperReject()
                           ? ChoiceName(answer.message.gatekeeperReject().rejectReason)
                           : FailureText(answer, target);
  owner.Log("RAS: gatekeeper discovery at " + target.ToString() + " failed: " + reason);
  return {false, reason};
}

// ---------------------------------------------------------------- registration

RasResult GatekeeperClient::Register() {
  // The full RRQ runs without stateMutex, and wantRegistered is set only once it has succeeded.
  RasResult result = FullRegistration(false);
  if (!result) return result;
  std::lock_guard lock(stateMutex);
  wantRegistered = true;
  // The thread is started at most once while it lives, with stateMutex held, so its first lock
  // waits until Register returns.
  if (!registrationThread.joinable() && !StartRegistrationThread())
    owner.Log("RAS: no thread for keep-alives; the registration will not be renewed");
  return result;
}

RasResult GatekeeperClient::FullRegistration(bool onlyWhileWanted) {
  std::lock_guard registration(registrationMutex);
  std::string address, id, local;
  {
    std::lock_guard lock(stateMutex);
    // A renewal from the registration loop is dropped if the endpoint was unregistered or is
    // closing in the meantime.
    if (onlyWhileWanted && (!wantRegistered || stopping)) return {false, "no longer wanted"};
    address = discoveryAddress;
    id = discoveryGatekeeperId;
    local = discoveryLocal;
  }
  RasResult result = RegisterLocked(false);
  // When the gatekeeper demands discovery, discovery runs again with the stored parameters and the
  // RRQ is retried once.
  if (!result && result.reason == "discoveryRequired" && DiscoverLocked(address, id, local))
    result = RegisterLocked(false);
  return result;
}

bool GatekeeperClient::StartRegistrationThread() {
  try {
    // Thread creation reports failure as a system_error, which becomes false here.
    registrationThread = std::thread(&GatekeeperClient::RegistrationLoop, this);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

RasResult GatekeeperClient::RegisterLocked(bool keepAlive) {
  std::vector<std::string> aliases = owner.GetAliasNames();
  SocketAddress ras;
  std::string gkId, epId;
  {
    std::lock_guard lock(stateMutex);
    if (!discovered) return {false, "no gatekeeper"};
    ras = SocketAddress(localIp, channel.GetLocalAddress().GetPort());
    gkId = gatekeeperId;
    epId = endpointId;
  }
  // A keep-alive without an endpoint identifier is impossible, since that identifier stands for
  // the registration.
  if (keepAlive && epId.empty()) return {false, "not registered"};

  H225::RasMessage message;
  H225::RegistrationRequest& rrq = message.set_registrationRequest();
  rrq.protocolIdentifier = ProtocolIdentifier();
  rrq.discoveryComplete = true;
  rrq.callSignalAddress = CallSignalAddresses();
  rrq.rasAddress.push_back(MakeTransportAddress(ras));
  owner.SetEndpointType(rrq.terminalType);
  if (!gkId.empty()) rrq.gatekeeperIdentifier = ToBmp(gkId);
  owner.SetVendorIdentifier(rrq.endpointVendor);
  // A time to live of 0 leaves the field out, and the gatekeeper then chooses.
  if (timers.timeToLive > 0) rrq.timeToLive = timers.timeToLive;
  rrq.keepAlive = keepAlive;
  if (keepAlive) {
    // A lightweight RRQ: the endpoint identifier stands for the rest.
    rrq.endpointIdentifier = ToBmp(epId);
  } else {
    std::vector<H225::AliasAddress> list = MakeAliases(aliases);
    if (!list.empty()) rrq.terminalAlias = list;
  }
  rrq.willSupplyUUIEs = false;
  rrq.maintainConnection = false;

  RasChannel::Answer answer = Request(message, {Tag::registrationConfirm, Tag::registrationReject});
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_registrationConfirm()) {
    const H225::RegistrationConfirm& rcf = answer.message.registrationConfirm();
    // An RCF without a time to live gives 0, which schedules no keep-alive.
    unsigned ttl = rcf.timeToLive ? unsigned(*rcf.timeToLive) : 0;
    std::string line;
    {
      std::lock_guard lock(stateMutex);
      registered = true;
      endpointId = FromBmp(rcf.endpointIdentifier);
      if (rcf.gatekeeperIdentifier) gatekeeperId = FromBmp(*rcf.gatekeeperIdentifier);
      if (!keepAlive) {
        // The aliases the gatekeeper granted are kept; if it named none, the ones we asked for are
        // kept.
        registeredAliases = rcf.terminalAlias ? AliasTexts(rcf.terminalAlias) : aliases;
        line = "RAS: registered with gatekeeper " + Quoted(gatekeeperId) + " as endpoint " + Quoted(endpointId) +
               (aliases.empty() ? "" : " with alias " + Quoted(AliasForLog(aliases.front())));
      }
      // ScheduleKeepAlive is called with stateMutex held, as it requires, and it wakes the loop to
      // the new time.
      ScheduleKeepAlive(ttl);
    }
    if (!line.empty()) owner.Log(line);
    return {true, ""};
  }
  std::string reason;
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_registrationReject()) {
    reason = ChoiceName(answer.message.registrationReject().rejectReason);
    owner.Log(std::string("RAS: gatekeeper ") + Quoted(gkId) + " rejected the " +
              (keepAlive ? "keep-alive registration: " : "registration: ") + reason);
    std::lock_guard lock(stateMutex);
    // A reject ends the registration here; the loop then decides whether to renew it.
    registered = false;
    endpointId.clear();
  } else {
    // With no answer, the registration state is left as it was, and the caller or the loop
    // decides.
    reason = FailureText(answer, GetGatekeeperAddress());
    owner.Log(std::string("RAS: ") + (keepAlive ? "keep-alive registration" : "registration") + " with " +
              Quoted(gkId) + " failed: " + reason);
  }
  return {false, reason};
}

void GatekeeperClient::ScheduleKeepAlive(unsigned timeToLive) {
  // stateMutex held. Early enough for every try of the keep-alive to fit in
  // the time to live, and never later than half of it.
  if (timeToLive == 0) {
    keepAliveDue = false;
    return;
  }
  // With a time to live of 60 s, 3 tries and a 500 ms timeout, lead is 2500 ms and after is 57500
  // ms; with 2 s, after is max(-500, 1000) = 1000 ms.
  long long ttlMs = 1000LL * timeToLive;
  long long lead = 1000LL + 1LL * std::max(1, timers.tries) * timers.requestTimeoutMs;
  long long after = std::max(ttlMs - lead, ttlMs / 2);
  nextKeepAlive = Clock::now() + std::chrono::milliseconds(after);
  keepAliveDue = true;
  wake.notify_all();
}

void GatekeeperClient::RegistrationLoop() {
  // The next full renewal time lives only in this thread, fed by the reregister flag and by
  // failures.
  std::optional<Clock::time_point> reregisterAt;
  std::unique_lock lock(stateMutex);
  while (!stopping) {
    auto now = Clock::now();
    // The flag set by AnswerUnregistration becomes an immediate renewal.
    if (reregister) {
      reregister = false;
      reregisterAt = now;
    }
    // A due renewal takes precedence; a keep-alive is then not sent in the same pass.
    bool renew = reregisterAt && now >= *reregisterAt && wantRegistered;
    bool keepAlive = !renew && keepAliveDue && registered && now >= nextKeepAlive;
    if (renew || keepAlive) {
      if (renew) reregisterAt.reset();
      if (keepAlive) keepAliveDue = false;
      // stateMutex is released for the network exchange so that getters and requests do not block
      // on it.
      lock.unlock();
      RasResult result;
      if (renew) {
        result = FullRegistration(true);
      } else {
        std::lock_guard registration(registrationMutex);
        result = RegisterLocked(true);
      }
      lock.lock();
      // While the lock was released, Unregister or Close may have run, and then the result no
      // longer matters.
      if (stopping || !wantRegistered) continue;
      if (renew && result) {
        lock.unlock();
        owner.OnRegistrationChanged(true, "registered again");
        lock.lock();
      } else if (renew) {
        // A failed renewal is retried after registrationRetryMs.
        reregisterAt = Clock::now() + std::chrono::milliseconds(timers.registrationRetryMs);
      } else if (!result) {
        // The keep-alive failed: the registration is gone; a full RRQ at once.
        registered = false;
        endpointId.clear();
        // A failed keep-alive leads to a full RRQ on the next pass; a successful one has already
        // been rescheduled by RegisterLocked.
        reregisterAt = Clock::now();
        lock.unlock();
        owner.OnRegistrationChanged(false, result.reason);
        lock.lock();
      }
      continue;
    }
    std::optional<Clock::time_point> until;
    if (reregisterAt && wantRegistered) until = *reregisterAt;
    // The wait ends at the earlier of the renewal time and the keep-alive time.
    if (keepAliveDue && registered && (!until || nextKeepAlive < *until)) until = nextKeepAlive;
    if (until) {
      wake.wait_until(lock, *until);
    } else {
      // With nothing due, the thread sleeps until ScheduleKeepAlive, a URQ or Close notifies it.
      wake.wait(lock);
    }
  }
}

RasResult GatekeeperClient::Unregister(int tries) {
  std::lock_guard registration(registrationMutex);
  std::string epId, gkId;
  bool wasRegistered;
  {
    std::lock_guard lock(stateMutex);
    // Renewals and keep-alives stop before the URQ is sent, so the loop cannot register again
    // while the URQ is in flight.
    wantRegistered = false;
    keepAliveDue = false;
    wasRegistered = registered;
    epId = endpointId;
    gkId = gatekeeperId;
    wake.notify_all();
  }
  if (!wasRegistered) return {false, "not registered"};

  H225::RasMessage message;
  H225::UnregistrationRequest& urq = message.set_unregistrationRequest();
  urq.callSignalAddress = CallSignalAddresses();
  std::vector<H225::AliasAddress> aliases = MakeAliases(owner.GetAliasNames());
  if (!aliases.empty()) urq.endpointAlias = aliases;
  urq.endpointIdentifier = ToBmp(epId);
  if (!gkId.empty()) urq.gatekeeperIdentifier = ToBmp(gkId);
  // A tries value of 0 uses the configured count.
  RasChannel::Answer answer = Request(message, {Tag::unregistrationConfirm, Tag::unregistrationReject}, tries);
  {
    std::lock_guard lock(stateMutex);
    registered = false;
    endpointId.clear();
    // Local registration and calls are dropped whatever the gatekeeper answers.
    calls.clear();
  }
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_unregistrationConfirm()) {
    owner.Log("RAS: unregistered from gatekeeper " + Quoted(gkId));
    return {true, ""};
  }
  std::string reason = answer.status == RasChannel::Answer::Status::Answered &&
                               answer.message.is_unregistrationReject()
                           ? ChoiceName(answer.message.unregistrationReject().rejectReason)
                           : FailureText(answer, GetGatekeeperAddress());
  owner.Log("RAS: unregistration from " + Quoted(gkId) + " failed: " + reason);
  return {false, reason};
}

// ---------------------------------------------------------------- calls

void GatekeeperClient::WakeRequests() { channel.Wake(); }

AdmissionResult GatekeeperClient::Admission(const AdmissionRequest& request, const std::atomic<bool>* cancelled) {
  AdmissionResult result;
  if (!ValidIdentity(request.call)) {
    result.status = AdmissionResult::Status::Invalid;
    result.reason = "call or conference identifier not 16 octets";
    return result;
  }
  // A destination needs at least an alias or a signalling address.
  if (request.destinationAliases.empty() && !request.destCallSignalAddress) {
    result.status = AdmissionResult::Status::Invalid;
    result.reason = "no destination";
    return result;
  }
  std::string epId, gkId;
  {
    std::lock_guard lock(stateMutex);
    epId = endpointId;
    gkId = gatekeeperId;
    // The identifiers are read in the same lock as the registration check, so they belong to that
    // registration.
    if (!registered) {
      result.status = AdmissionResult::Status::NotRegistered;
      result.reason = "not registered";
      return result;
    }
  }

  H225::RasMessage message;
  H225::AdmissionRequest& arq = message.set_admissionRequest();
  arq.callType.set_pointToPoint();
  arq.endpointIdentifier = ToBmp(epId);
  if (!request.destinationAliases.empty()) arq.destinationInfo = MakeAliases(request.destinationAliases);
  if (request.destCallSignalAddress) arq.destCallSignalAddress = MakeTransportAddress(*request.destCallSignalAddress);
  // An answered call sends the request's source aliases even when empty; an originating call
  // without aliases uses ours.
  arq.srcInfo = MakeAliases(request.answerCall || !request.sourceAliases.empty() ? request.sourceAliases
                                                                                 : owner.GetAliasNames());
  if (request.srcCallSignalAddress) arq.srcCallSignalAddress = MakeTransportAddress(*request.srcCallSignalAddress);
  arq.bandWidth = request.bandwidth;
  arq.callReferenceValue = request.call.callReference;
  arq.conferenceID = request.call.conferenceId;
  arq.activeMC = false;
  arq.answerCall = request.answerCall;
  arq.canMapAlias = true;
  arq.callIdentifier.emplace().guid = request.call.callIdentifier;
  if (!gkId.empty()) arq.gatekeeperIdentifier = ToBmp(gkId);
  arq.willSupplyUUIEs = false;
  arq.canMapSrcAlias = false;

  RasChannel::Answer answer = Request(message, {Tag::admissionConfirm, Tag::admissionReject}, 0, cancelled);
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_admissionConfirm()) {
    const H225::AdmissionConfirm& acf = answer.message.admissionConfirm();
    std::optional<SocketAddress> destination = ToSocketAddress(acf.destCallSignalAddress);
    // Only an originating call needs a destination to connect to; an answered call can go on
    // without one.
    if (!destination && !request.answerCall) {
      result.status = AdmissionResult::Status::Rejected;
      result.reason = "no IPv4 destCallSignalAddress in the ACF";
      owner.Log("RAS: admission confirmed without a usable destination address");
      return result;
    }
    result.status = AdmissionResult::Status::Admitted;
    if (destination) result.destCallSignalAddress = *destination;
    result.gatekeeperRouted = acf.callModel.is_gatekeeperRouted();
    result.bandwidth = unsigned(acf.bandWidth);
    result.destinationAliases = AliasTexts(acf.destinationInfo);
    result.irrFrequency = acf.irrFrequency ? unsigned(*acf.irrFrequency) : 0;
    std::lock_guard lock(stateMutex);
    // Any earlier record of the same call is replaced, so a repeated ARQ leaves one entry.
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [&](const AdmittedCall& c) { return SameCall(c.identity, request.call); }),
                calls.end());
    calls.push_back({request.call, request.answerCall, result.bandwidth, result.gatekeeperRouted});
    return result;
  }
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_admissionReject()) {
    result.status = AdmissionResult::Status::Rejected;
    result.reason = ChoiceName(answer.message.admissionReject().rejectReason);
  } else if (answer.status == RasChannel::Answer::Status::Cancelled) {
    // The ARQ may have reached the gatekeeper and been confirmed after we
    // stopped waiting: the call's DRQ tells it the call is over.
    result.status = AdmissionResult::Status::Cancelled;
    result.reason = "cancelled";
    std::lock_guard lock(stateMutex);
    // The call is recorded with the requested bandwidth, so its Disengage still sends a DRQ.
    calls.push_back({request.call, request.answerCall, request.bandwidth, false});
    return result;
  } else {
    result.status = AdmissionResult::Status::NoAnswer;
    result.reason = FailureText(answer, GetGatekeeperAddress());
  }
  owner.Log("RAS: admission of call " + std::to_string(request.call.callReference) + " refused: " + result.reason);
  return result;
}

bool GatekeeperClient::Disengage(const DisengageRequest& request, const std::atomic<bool>* cancelled) {
  std::string epId, gkId;
  bool answered = false;
  {
    std::lock_guard lock(stateMutex);
    auto call = std::find_if(calls.begin(), calls.end(),
                             [&](const AdmittedCall& c) { return SameCall(c.identity, request.call); });
    // A call never admitted has nothing to disengage, which counts as success.
    if (call == calls.end()) return true;
    answered = call->answerCall;
    // The record is removed before the DRQ, whatever the outcome, so a failed DRQ is not sent
    // again.
    calls.erase(call);
    epId = endpointId;
    gkId = gatekeeperId;
    if (!registered) {
      owner.Log("RAS: no DRQ for call " + std::to_string(request.call.callReference) + ": not registered");
      return false;
    }
  }
  // The identity checked is the one in this request, which SameCall may have matched by conference
  // and reference alone.
  if (!ValidIdentity(request.call)) return false;

  H225::RasMessage message;
  H225::DisengageRequest& drq = message.set_disengageRequest();
  drq.endpointIdentifier = ToBmp(epId);
  drq.conferenceID = request.call.conferenceId;
  drq.callReferenceValue = request.call.callReference;
  if (request.forced) {
    drq.disengageReason.set_forcedDrop();
  } else {
    drq.disengageReason.set_normalDrop();
  }
  drq.callIdentifier.emplace().guid = request.call.callIdentifier;
  if (!gkId.empty()) drq.gatekeeperIdentifier = ToBmp(gkId);
  drq.answeredCall = answered;
  // Only causes 1 to 127 fit the 7-bit field: cause 16 gives the octets 0x80 0x90.
  if (request.q931Cause > 0 && request.q931Cause < 128) {
    // The Q.931 cause element's contents: ITU coding, location user, the cause.
    drq.terminationCause.emplace().set_releaseCompleteCauseIE(
        asn::Bytes{0x80, uint8_t(0x80 | request.q931Cause)});
  }
  RasChannel::Answer answer = Request(message, {Tag::disengageConfirm, Tag::disengageReject}, 0, cancelled);
  if (answer.status == RasChannel::Answer::Status::Answered && answer.message.is_disengageConfirm()) return true;
  std::string reason = answer.status == RasChannel::Answer::Status::Answered && answer.message.is_disengageReject()
                           ? ChoiceName(answer.message.disengageReject().rejectReason)
                           : FailureText(answer, GetGatekeeperAddress());
  owner.Log("RAS: disengage of call " + std::to_string(request.call.callReference) + " failed: " + reason);
  return false;
}

// ---------------------------------------------------------------- the gatekeeper's requests

void GatekeeperClient::OnMalformed(const SocketAddress& from, const std::string& error) {
  LogIgnored(malformedLog, "RAS: malformed message from " + from.ToString() + " ignored: " + error);
}

void GatekeeperClient::OnUnsolicited(const H225::RasMessage& message, std::span<const uint8_t> octets,
                                     const SocketAddress& from) {
  // The sender is checked before anything else, so requests from other hosts change no state and
  // get no reply.
  if (!IsGatekeeperAddress(from)) {
    LogIgnored(foreignLog, "RAS: " + MessageName(message) + " from " + from.ToString() + " ignored: not from the gatekeeper");
    return;
  }
  switch (message.tag()) {
    case Tag::unregistrationRequest: AnswerUnregistration(message.unregistrationRequest()); return;
    case Tag::disengageRequest: AnswerDisengage(message.disengageRequest()); return;
    case Tag::infoRequest: AnswerInfoRequest(message.infoRequest(), from); return;
    case Tag::bandwidthRequest: AnswerBandwidth(message.bandwidthRequest()); return;
    default: break;
  }
  // A late answer to a request that gave up (or a repeated one) is dropped.
  if (IsAnswer(message.tag())) return;
  AnswerUnknown(message, octets);
}

void GatekeeperClient::AnswerUnregistration(const H225::UnregistrationRequest& urq) {
  SocketAddress to;
  bool ours;
  std::string reason = urq.reason ? ChoiceName(*urq.reason) : "no reason given";
  {
    std::lock_guard lock(stateMutex);
    to = gatekeeperRas;
    // A URQ without an endpoint identifier counts as ours whenever we are registered.
    ours = registered && (!urq.endpointIdentifier || FromBmp(*urq.endpointIdentifier) == endpointId);
    if (ours) {
      registered = false;
      endpointId.clear();
      keepAliveDue = false;
      calls.clear();
    }
  }
  H225::RasMessage reply;
  if (ours) {
    // The confirm or reject carries the URQ's own sequence number so the gatekeeper can match it.
    reply.set_unregistrationConfirm().requestSeqNum = urq.requestSeqNum;
  } else {
    // Not our registration (an old one, or we have none): say so.
    H225::UnregistrationReject& urj = reply.set_unregistrationReject();
    urj.requestSeqNum = urq.requestSeqNum;
    urj.rejectReason.set_notCurrentlyRegistered();
  }
  Reply(reply, to);
  if (!ours) return;
  {
    // Registering again only once the URQ is confirmed.
    std::lock_guard lock(stateMutex);
    // Registering again happens only if the application still wants registration; the notify makes
    // the loop act on the flag.
    reregister = wantRegistered;
    wake.notify_all();
  }
  owner.Log("RAS: the gatekeeper unregistered us (" + reason + ")");
  // The callback runs outside the lock, after the reply has been sent.
  owner.OnRegistrationChanged(false, "unregistered by the gatekeeper: " + reason);
}

void GatekeeperClient::AnswerDisengage(const H225::DisengageRequest& drq) {
  CallIdentity asked;
  // An all-zero identifier is treated as absent, so matching falls back to the conference
  // identifier and call reference.
  if (drq.callIdentifier) asked.callIdentifier = IdentifierOrNone(drq.callIdentifier->guid);
  asked.conferenceId = drq.conferenceID;
  asked.callReference = unsigned(drq.callReferenceValue);
  std::optional<CallIdentity> ended;
  SocketAddress to;
  {
    std::lock_guard lock(stateMutex);
    to = gatekeeperRas;
    auto call = std::find_if(calls.begin(), calls.end(),
                             [&](const AdmittedCall& c) { return SameCall(c.identity, asked); });
    if (call != calls.end()) {
      ended = call->identity;
      calls.erase(call);
    }
  }
  // Confirmed whether or not we know the call: either way it is over.
  H225::RasMessage reply;
  reply.set_disengageConfirm().requestSeqNum = drq.requestSeqNum;
  Reply(reply, to);
  // The owner hears only of calls it had admitted, and only after the confirm was sent.
  if (ended) owner.OnDisengagedByGatekeeper(*ended);
}

void GatekeeperClient::AnswerInfoRequest(const H225::InfoRequest& irq, const SocketAddress& from) {
  std::vector<std::string> aliases = owner.GetAliasNames();
  SocketAddress csa = CallSignalAddress();
  H225::RasMessage reply;
  H225::InfoRequestResponse& irr = reply.set_infoRequestResponse();
  irr.requestSeqNum = irq.requestSeqNum;
  owner.SetEndpointType(irr.endpointType);
  if (csa.GetPort() != 0) irr.callSignalAddress.push_back(MakeTransportAddress(csa));
  std::vector<H225::AliasAddress> aliasList = MakeAliases(aliases);
  if (!aliasList.empty()) irr.endpointAlias = aliasList;
  irr.needResponse = false;
  irr.unsolicited = false;

  CallIdentity asked;
  if (irq.callIdentifier) asked.callIdentifier = IdentifierOrNone(irq.callIdentifier->guid);
  asked.callReference = unsigned(irq.callReferenceValue);
  // A call reference of 0 with no call identifier asks for every call.
  bool all = irq.callReferenceValue == 0 && asked.callIdentifier.empty();
  SocketAddress to = from;
  {
    std::lock_guard lock(stateMutex);
    irr.endpointIdentifier = ToBmp(endpointId);
    irr.rasAddress = MakeTransportAddress(SocketAddress(localIp, channel.GetLocalAddress().GetPort()));
    // The reply address is honoured only on the gatekeeper's own host, so
    // that an IRQ cannot aim our answers at a third party.
    if (irq.replyAddress) {
      std::optional<SocketAddress> reply = ToSocketAddress(*irq.replyAddress);
      // Only the IP is compared, so the reply address may use another port on the gatekeeper's
      // host.
      if (reply && std::any_of(gatekeeperFrom.begin(), gatekeeperFrom.end(),
                               [&](const SocketAddress& gk) { return gk.GetIp() == reply->GetIp(); }))
        to = *reply;
    }
    std::vector<H225::InfoRequestResponse_perCallInfo> perCall;
    for (const AdmittedCall& call : calls) {
      // A call identifier, when given, decides the match; otherwise the call reference alone
      // decides, since the IRQ carries no conference identifier.
      bool match = all || (!asked.callIdentifier.empty() ? call.identity.callIdentifier == asked.callIdentifier
                                                         : call.identity.callReference == asked.callReference);
      // Calls beyond the cap are left out of the reply without notice.
      if (!match || perCall.size() >= kMaxCallsPerIrr) continue;
      H225::InfoRequestResponse_perCallInfo& info = perCall.emplace_back();
      info.callReferenceValue = call.identity.callReference;
      info.conferenceID = call.identity.conferenceId;
      info.originator = !call.answerCall;
      info.callType.set_pointToPoint();
      info.bandWidth = call.bandwidth;
      if (call.gatekeeperRouted) {
        info.callModel.set_gatekeeperRouted();
      } else {
        info.callModel.set_direct();
      }
      info.callIdentifier.emplace().guid = call.identity.callIdentifier;
      info.substituteConfIDs.emplace();
    }
    if (!perCall.empty()) irr.perCallInfo = std::move(perCall);
  }
  Reply(reply, to);
}

void GatekeeperClient::AnswerBandwidth(const H225::BandwidthRequest& brq) {
  SocketAddress to;
  {
    std::lock_guard lock(stateMutex);
    to = gatekeeperRas;
    CallIdentity asked;
    if (brq.callIdentifier) asked.callIdentifier = IdentifierOrNone(brq.callIdentifier->guid);
    asked.conferenceId = brq.conferenceID;
    asked.callReference = unsigned(brq.callReferenceValue);
    for (AdmittedCall& call : calls) {
      // Every matching record takes the new bandwidth, which later IRRs report.
      if (SameCall(call.identity, asked)) call.bandwidth = unsigned(brq.bandWidth);
    }
  }
  // Our audio fits any bandwidth a gatekeeper grants; take what it asks.
  H225::RasMessage reply;
  H225::BandwidthConfirm& bcf = reply.set_bandwidthConfirm();
  bcf.requestSeqNum = brq.requestSeqNum;
  // The confirm grants exactly the bandwidth that was asked for.
  bcf.bandWidth = brq.bandWidth;
  Reply(reply, to);
}

void GatekeeperClient::AnswerUnknown(const H225::RasMessage& message, std::span<const uint8_t> octets) {
  H225::RasMessage reply;
  H225::UnknownMessageResponse& xrs = reply.set_unknownMessageResponse();
  // A message of a kind this schema does not know has no sequence number we
  // can read; 1 is the lowest that may be sent.
  xrs.requestSeqNum = SequenceNumber(message).value_or(1);
  // A number outside 1..65535 is forced to 1, the lowest valid value.
  if (xrs.requestSeqNum < 1 || xrs.requestSeqNum > 65535) xrs.requestSeqNum = 1;
  xrs.messageNotUnderstood = asn::Bytes(octets.begin(), octets.end());
  owner.Log("RAS: answered " + MessageName(message) + " from the gatekeeper with XRS");
  // The XRS goes to the gatekeeper's RAS address, not to the address the message came from.
  Reply(reply, GetGatekeeperAddress());
}

}  // namespace h323::ras
