/*
 * A scripted RAS gatekeeper over UDP. Start opens the socket and runs Loop, which records each
 * datagram in traffic, decodes it and passes it to Handle; ListenForDiscovery adds a multicast
 * socket whose own loop feeds Handle too. Handle checks the tokens when a password is set and
 * records the request, which wakes WaitFor. It then builds a confirm or a reject from the
 * registrations and the behaviour settings, and Answer sends it at once or after a
 * RequestInProgress through a delayed thread. The setters, the readers and both loops share state
 * under one mutex. The Send methods make gatekeeper-initiated requests to the last registered RAS
 * address.
 */
#include "tests/support/test_gatekeeper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "h323/ras/ras_message.h"

namespace kelto::test {

using platform::IpAddress;
using platform::SocketAddress;
namespace ras = h323::ras;

namespace {

// Gives "" for a message that has no endpoint identifier; registrations made here are keyed
// "<n>_endp", so a lookup by "" finds none.
std::string EndpointIdOf(const H225::RasMessage& m) {
  std::string id;
  if (m.is_registrationRequest() && m.registrationRequest().endpointIdentifier)
    id = ras::FromBmp(*m.registrationRequest().endpointIdentifier);
  if (m.is_unregistrationRequest() && m.unregistrationRequest().endpointIdentifier)
    id = ras::FromBmp(*m.unregistrationRequest().endpointIdentifier);
  if (m.is_admissionRequest()) id = ras::FromBmp(m.admissionRequest().endpointIdentifier);
  if (m.is_disengageRequest()) id = ras::FromBmp(m.disengageRequest().endpointIdentifier);
  return id;
}

// Unknown names fall back to undefinedReason; Handle also passes "undefinedReason" when a request
// names another gatekeeper.
void SetDiscoveryReject(H225::GatekeeperRejectReason& reason, const std::string& name) {
  if (name == "resourceUnavailable") {
    reason.set_resourceUnavailable();
  } else if (name == "terminalExcluded") {
    reason.set_terminalExcluded();
  } else if (name == "securityDenial") {
    reason.set_securityDenial();
  } else {
    reason.set_undefinedReason();
  }
}

// A string of the clear token: its length less one in 7 bits (padded to
// the octet), then its characters as two octets each, NUL included.
bool AppendBmpWithNul(std::vector<uint8_t>& out, const std::string& text) {
  std::u16string chars = ras::ToBmp(text);
  chars.push_back(0);
  // The 7-bit field holds the count less one, at most 127, so at most 128 characters fit with the
  // NUL; a longer text makes the whole hash empty.
  if (chars.size() > 128) return false;
  // Shifting left puts the seven bits at the top of the octet, with the low bit as padding: three
  // characters (two plus NUL) give (3-1)<<1 = 4, then six octets follow.
  out.push_back(uint8_t((chars.size() - 1) << 1));
  for (char16_t c : chars) {
    out.push_back(uint8_t(c >> 8));
    out.push_back(uint8_t(c));
  }
  return true;
}

// The password hash tokens of a message, checked with FieldPasswordHash.
ras::TokenCheck CheckFieldPasswordHash(const H225::RasMessage& m, const std::string& password) {
  // Stays Absent when no password-hash token is present; each such token overwrites the result, so
  // the last one decides.
  ras::TokenCheck result = ras::TokenCheck::Absent;
  ras::VisitBody(m, [&](const auto& body) {
    if (!body.cryptoTokens) return;
    for (const H225::CryptoH323Token& token : *body.cryptoTokens) {
      if (!token.is_cryptoEPPwdHash()) continue;
      const H225::CryptoH323Token_cryptoEPPwdHash& hash = token.cryptoEPPwdHash();
      std::vector<uint8_t> expected;
      // A time stamp outside 1..2^32-1 leaves expected empty, which makes the token Invalid.
      if (hash.timeStamp >= 1 && hash.timeStamp <= 0xFFFFFFFF)
        expected = TestGatekeeper::FieldPasswordHash(ras::AliasText(hash.alias), password, uint32_t(hash.timeStamp));
      // The token must name MD5, carry exactly 128 bits and match the locally computed digest.
      const bool valid = hash.token.algorithmOID == ras::Md5Oid() && hash.token.hash.bits == 128 &&
                         !expected.empty() && hash.token.hash.bytes == expected;
      result = valid ? ras::TokenCheck::Valid : ras::TokenCheck::Invalid;
    }
  });
  return result;
}

}  // namespace

std::vector<uint8_t> TestGatekeeper::FieldPasswordHash(const std::string& alias, const std::string& password,
                                                        uint32_t timeStamp) {
  // An empty alias or a zero time stamp yields an empty hash, which never matches.
  if (alias.empty() || timeStamp == 0) return {};
  // No extension; of the optional fields timeStamp, password and generalID
  // (bits 2, 3 and 8 of the nine-bit preamble); tokenOID {0 0}: one octet 0.
  std::vector<uint8_t> clearToken = {0x61, 0x00, 0x01, 0x00};
  // timeStamp (1..2^32-1): the count of value octets less one in 2 bits,
  // then the value less one in that many octets.
  const uint32_t value = timeStamp - 1;
  // Example: timeStamp 1000 gives value 999 = 0x03E7, which needs two octets, so the prefix is
  // (2-1)<<6 = 0x40, followed by 03 E7.
  unsigned octets = 1;
  while (octets < 4 && (value >> (8 * octets)) != 0) ++octets;
  clearToken.push_back(uint8_t((octets - 1) << 6));
  // Octets are written most significant first.
  for (unsigned i = octets; i-- > 0;) clearToken.push_back(uint8_t(value >> (8 * i)));
  if (!AppendBmpWithNul(clearToken, password) || !AppendBmpWithNul(clearToken, alias)) return {};
  // The hash is the MD5 of the whole encoded clear token, password before alias.
  const ras::Md5Digest digest = ras::Md5(clearToken);
  return {digest.begin(), digest.end()};
}

TestGatekeeper::TestGatekeeper(Options options) : options(std::move(options)) {}

TestGatekeeper::~TestGatekeeper() { Stop(); }

bool TestGatekeeper::Start(const SocketAddress& address) {
  if (!socket.Open(address)) return false;
  // Loop runs until Stop closes the socket.
  thread = std::thread(&TestGatekeeper::Loop, this);
  return true;
}

bool TestGatekeeper::ListenForDiscovery() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(ras::kDiscoveryPort);
  bound.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq group{};
  group.imr_multiaddr.s_addr = htonl(ras::kDiscoveryGroup.ToHostOrder());
  // The group is joined on the loopback interface, so discovery requests multicast through
  // loopback reach this socket.
  group.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    ::close(fd);
    return false;
  }
  discoveryFd = fd;
  discoveryThread = std::thread(&TestGatekeeper::DiscoveryLoop, this);
  return true;
}

void TestGatekeeper::Stop() {
  // Closing the socket makes ReceiveFrom report Closed, which ends Loop; Loop is joined before the
  // delayed threads so that it adds no more of them.
  socket.Close();
  if (thread.joinable()) thread.join();
  // Joining waits out each remaining delay.
  for (std::thread& t : delayed) t.join();
  delayed.clear();
  if (discoveryFd >= 0) {
    // Wakes the blocked receive.
    ::shutdown(discoveryFd, SHUT_RDWR);
    if (discoveryThread.joinable()) discoveryThread.join();
    ::close(discoveryFd);
    // Resetting to -1 makes the destructor's call of Stop skip this block after an explicit Stop.
    discoveryFd = -1;
  }
}

SocketAddress TestGatekeeper::Address() const { return socket.GetLocalAddress(); }

void TestGatekeeper::SetLog(std::function<void(const std::string&)> newLog) {
  std::lock_guard lock(mutex);
  log = std::move(newLog);
}

// ---------------------------------------------------------------- behaviour

void TestGatekeeper::SetSilent(Tag request, bool quiet) {
  std::lock_guard lock(mutex);
  if (quiet) {
    silent.insert(request);
  } else {
    silent.erase(request);
  }
}

void TestGatekeeper::SetProgressFirst(Tag request, unsigned delayMs) {
  std::lock_guard lock(mutex);
  // A delay of 0 turns the behaviour off for that request kind.
  if (delayMs == 0) {
    progressFirst.erase(request);
  } else {
    progressFirst[request] = delayMs;
  }
}

void TestGatekeeper::SetWrongSequenceNumbers(bool wrong) {
  std::lock_guard lock(mutex);
  wrongSequence = wrong;
}

void TestGatekeeper::RejectDiscovery(const std::string& reason) {
  std::lock_guard lock(mutex);
  discoveryReject = reason;
}

void TestGatekeeper::RejectAdmissions(bool reject) {
  std::lock_guard lock(mutex);
  rejectAdmissions = reject;
}

void TestGatekeeper::SetAdmissionDestination(std::optional<SocketAddress> address, bool isRouted) {
  std::lock_guard lock(mutex);
  admissionDestination = address;
  routed = isRouted;
}

void TestGatekeeper::SetTimeToLive(unsigned seconds) {
  std::lock_guard lock(mutex);
  // Only confirms sent afterwards carry the new value.
  options.timeToLive = seconds;
}

void TestGatekeeper::ForgetRegistrations() {
  std::lock_guard lock(mutex);
  // The endpoints' next keep-alives are then answered with fullRegistrationRequired.
  registrations.clear();
}

// ---------------------------------------------------------------- receiving

void TestGatekeeper::Loop() {
  // 65536 octets hold any UDP payload, so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    SocketAddress from;
    platform::IoResult got = socket.ReceiveFrom(buffer.data(), buffer.size(), from, platform::kWaitForever);
    // Only a closed socket ends the loop; any other failure is retried.
    if (got.status == platform::IoStatus::Closed) return;
    if (!got) continue;
    Received in;
    in.octets.assign(buffer.begin(), buffer.begin() + got.bytes);
    in.from = from;
    in.at = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex);
      // Raw octets go into traffic even when they fail to decode, whereas received holds only
      // decoded messages.
      traffic.push_back({false, in.octets});
    }
    if (!asn::Decode(in.octets, in.message).ok) continue;
    Handle(in, false);
  }
}

void TestGatekeeper::DiscoveryLoop() {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    sockaddr_in native{};
    socklen_t size = sizeof native;
    ssize_t got = ::recvfrom(discoveryFd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&native), &size);
    // The shutdown in Stop makes recvfrom return 0, which ends this loop; discovery datagrams are
    // not added to traffic.
    if (got <= 0) return;
    Received in;
    in.octets.assign(buffer.begin(), buffer.begin() + got);
    in.from = SocketAddress::FromNative(native);
    in.at = std::chrono::steady_clock::now();
    if (!asn::Decode(in.octets, in.message).ok) continue;
    Handle(in, true);
  }
}

// A request is refused only when a password is set and its tokens were not accepted; callers hold
// the mutex while calling.
bool TestGatekeeper::Refused(const Received& in) const { return !options.password.empty() && !in.tokens.Accepted(); }

unsigned TestGatekeeper::NextSequence() {
  std::lock_guard lock(mutex);
  // The number cycles through 1..65535 and never gives 0: after 65535 comes 65535 % 65535 + 1 = 1.
  sequence = sequence % 65535 + 1;
  return sequence;
}

void TestGatekeeper::Answer(H225::RasMessage& answer, const SocketAddress& to, Tag request) {
  unsigned delay = 0;
  {
    std::lock_guard lock(mutex);
    if (wrongSequence) {
      // Shifts the request number by one with the same wrap, so the answer no longer matches the
      // request it replies to.
      ras::VisitBody(answer, [](auto& body) { body.requestSeqNum = body.requestSeqNum % 65535 + 1; });
    }
    if (progressFirst.count(request)) delay = progressFirst[request];
  }
  if (delay == 0) {
    Send(answer, to);
    return;
  }
  H225::RasMessage progress;
  H225::RequestInProgress& rip = progress.set_requestInProgress();
  // RequestInProgress carries the answer's number, including any shift applied above.
  rip.requestSeqNum = ras::SequenceNumber(answer).value_or(1);
  rip.delay = delay;
  Send(progress, to);
  std::lock_guard lock(mutex);
  // The thread holds its own copy of the answer, so Loop keeps receiving meanwhile; with a delay
  // of 1000 ms the answer follows after 750 ms.
  delayed.emplace_back([this, answer, to, delay] {
    // A gatekeeper that takes its time: the answer comes within the delay
    // it announced, later than a try of the request would wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay * 3 / 4));
    Send(answer, to);
  });
}

void TestGatekeeper::Handle(Received& in, bool viaDiscovery) {
  const H225::RasMessage& m = in.message;
  std::function<void(const std::string&)> logLine;
  {
    std::lock_guard lock(mutex);
    if (!options.password.empty()) {
      // CheckTokens fills all the checks, and then its password-hash verdict is replaced by the
      // field check below.
      in.tokens = ras::CheckTokens(in.octets, m, options.password);
      // The password hash as a gatekeeper in the field checks it, not as the
      // stack's code that made it does.
      in.tokens.passwordHash = CheckFieldPasswordHash(m, options.password);
    }
    // Recorded and notified before the silent check, so waiting tests see silenced requests too.
    received.push_back(in);
    arrived.notify_all();
    if (silent.count(m.tag())) return;
    // The log function is copied under the lock and called after it is released, so it can call
    // the gatekeeper's locking methods without deadlock.
    logLine = log;
  }
  if (logLine) {
    std::string kind;
    if (m.is_registrationRequest() && m.registrationRequest().keepAlive.value_or(false)) kind = " keep-alive";
    if (m.is_admissionRequest() && m.admissionRequest().answerCall) kind = " answer-call";
    logLine("received " + ras::MessageName(m) + kind + " from " + in.from.ToString() +
            (options.password.empty() ? "" : in.tokens.Accepted() ? " (tokens accepted)" : " (tokens refused)"));
  }
  // A message without a sequence number is answered with 1.
  unsigned seq = ras::SequenceNumber(m).value_or(1);
  H225::RasMessage answer;
  using T = Tag;
  switch (m.tag()) {
    case T::gatekeeperRequest: {
      const H225::GatekeeperRequest& grq = m.gatekeeperRequest();
      // A request that names no gatekeeper counts as addressed to this one.
      bool other = grq.gatekeeperIdentifier && ras::FromBmp(*grq.gatekeeperIdentifier) != options.identifier;
      // A search for another gatekeeper that arrived by multicast is ignored; one sent directly
      // gets an undefinedReason reject.
      if (other && viaDiscovery) return;  // another gatekeeper's search
      std::string reject;
      {
        std::lock_guard lock(mutex);
        reject = other ? "undefinedReason" : discoveryReject;
      }
      // The answer goes to the RAS address given in the request when it converts, otherwise to the
      // datagram's source.
      SocketAddress to = ras::ToSocketAddress(grq.rasAddress).value_or(in.from);
      if (!reject.empty()) {
        H225::GatekeeperReject& grj = answer.set_gatekeeperReject();
        grj.requestSeqNum = seq;
        grj.protocolIdentifier = ras::ProtocolIdentifier();
        grj.gatekeeperIdentifier = ras::ToBmp(options.identifier);
        SetDiscoveryReject(grj.rejectReason, reject);
      } else {
        H225::GatekeeperConfirm& gcf = answer.set_gatekeeperConfirm();
        gcf.requestSeqNum = seq;
        gcf.protocolIdentifier = ras::ProtocolIdentifier();
        gcf.gatekeeperIdentifier = ras::ToBmp(options.identifier);
        gcf.rasAddress = ras::MakeTransportAddress(Address());
        // With a password set, the confirm announces password-hash authentication and the
        // HMAC-SHA1-96 algorithm.
        if (!options.password.empty()) {
          gcf.authenticationMode.emplace().set_pwdHash();
          gcf.algorithmOID = ras::HmacSha1_96Oid();
        }
      }
      Answer(answer, to, m.tag());
      return;
    }
    case T::registrationRequest: {
      const H225::RegistrationRequest& rrq = m.registrationRequest();
      bool keepAlive = rrq.keepAlive.value_or(false);
      // The lock covers Refused and the registration table; it is released before Answer because
      // Answer and Send lock the same non-recursive mutex.
      std::unique_lock lock(mutex);
      if (Refused(in)) {
        H225::RegistrationReject& rrj = answer.set_registrationReject();
        rrj.requestSeqNum = seq;
        rrj.protocolIdentifier = ras::ProtocolIdentifier();
        rrj.rejectReason.set_securityDenial();
        rrj.gatekeeperIdentifier = ras::ToBmp(options.identifier);
      } else if (keepAlive && !registrations.count(EndpointIdOf(m))) {
        H225::RegistrationReject& rrj = answer.set_registrationReject();
        rrj.requestSeqNum = seq;
        rrj.protocolIdentifier = ras::ProtocolIdentifier();
        rrj.rejectReason.set_fullRegistrationRequired();
        rrj.gatekeeperIdentifier = ras::ToBmp(options.identifier);
      } else {
        // Each full registration gets a new id, even from an endpoint that registered before; its
        // old entry stays in the table.
        std::string id = keepAlive ? EndpointIdOf(m) : std::to_string(nextEndpoint++) + "_endp";
        Registration& r = registrations[id];
        r.endpointId = id;
        if (!keepAlive) {
          r.aliases = ras::AliasTexts(rrq.terminalAlias);
          // The first RAS address is used, falling back to the source; a call-signal address that
          // does not convert becomes an empty SocketAddress.
          if (!rrq.rasAddress.empty()) r.ras = ras::ToSocketAddress(rrq.rasAddress[0]).value_or(in.from);
          if (!rrq.callSignalAddress.empty()) r.callSignal = ras::ToSocketAddress(rrq.callSignalAddress[0]).value_or(SocketAddress());
          // Only full registrations move lastRas, which is where the Send methods direct the
          // gatekeeper's own requests.
          lastRas = r.ras;
        }
        // Keep-alives refresh only this time; the aliases and addresses come from the full
        // registration.
        r.confirmedAt = std::chrono::steady_clock::now();
        H225::RegistrationConfirm& rcf = answer.set_registrationConfirm();
        rcf.requestSeqNum = seq;
        rcf.protocolIdentifier = ras::ProtocolIdentifier();
        rcf.callSignalAddress.push_back(ras::MakeTransportAddress(r.callSignal));
        if (!keepAlive && rrq.terminalAlias) rcf.terminalAlias = rrq.terminalAlias;
        rcf.gatekeeperIdentifier = ras::ToBmp(options.identifier);
        rcf.endpointIdentifier = ras::ToBmp(id);
        // A time to live of 0 leaves the field out of the confirm.
        if (options.timeToLive) rcf.timeToLive = options.timeToLive;
        rcf.willRespondToIRR = false;
        rcf.maintainConnection = false;
      }
      lock.unlock();
      Answer(answer, in.from, m.tag());
      return;
    }
    case T::unregistrationRequest: {
      std::unique_lock lock(mutex);
      if (Refused(in)) {
        H225::UnregistrationReject& urj = answer.set_unregistrationReject();
        urj.requestSeqNum = seq;
        urj.rejectReason.set_securityDenial();
      } else if (registrations.erase(EndpointIdOf(m)) == 0) {
        H225::UnregistrationReject& urj = answer.set_unregistrationReject();
        urj.requestSeqNum = seq;
        urj.rejectReason.set_notCurrentlyRegistered();
      } else {
        answer.set_unregistrationConfirm().requestSeqNum = seq;
      }
      lock.unlock();
      Answer(answer, in.from, m.tag());
      return;
    }
    case T::admissionRequest: {
      const H225::AdmissionRequest& arq = m.admissionRequest();
      std::unique_lock lock(mutex);
      // The destination is chosen in order: the configured admissionDestination, then for an
      // answering call the caller's own call-signal address, then the request's
      // destCallSignalAddress, then a registered endpoint holding one of the destination aliases.
      auto caller = registrations.find(EndpointIdOf(m));
      std::optional<SocketAddress> destination = admissionDestination;
      if (!destination && arq.answerCall && caller != registrations.end()) destination = caller->second.callSignal;
      if (!destination && arq.destCallSignalAddress) destination = ras::ToSocketAddress(*arq.destCallSignalAddress);
      if (!destination) {
        for (const std::string& alias : ras::AliasTexts(arq.destinationInfo)) {
          for (const auto& [id, r] : registrations) {
            // Later matches overwrite earlier ones, so the last matching registration in map order
            // wins.
            if (std::find(r.aliases.begin(), r.aliases.end(), alias) != r.aliases.end()) destination = r.callSignal;
          }
        }
      }
      auto reject = [&](auto set) {
        H225::AdmissionReject& arj = answer.set_admissionReject();
        arj.requestSeqNum = seq;
        set(arj.rejectReason);
      };
      // The reject reasons take precedence in this order: security, caller not registered, then a
      // forced reject or no destination.
      if (Refused(in)) {
        reject([](H225::AdmissionRejectReason& r) { r.set_securityDenial(); });
      } else if (caller == registrations.end()) {
        reject([](H225::AdmissionRejectReason& r) { r.set_callerNotRegistered(); });
      } else if (rejectAdmissions || !destination) {
        reject([](H225::AdmissionRejectReason& r) { r.set_calledPartyNotRegistered(); });
      } else {
        H225::AdmissionConfirm& acf = answer.set_admissionConfirm();
        acf.requestSeqNum = seq;
        // The confirm grants exactly the bandwidth requested.
        acf.bandWidth = arq.bandWidth;
        if (routed) {
          acf.callModel.set_gatekeeperRouted();
        } else {
          acf.callModel.set_direct();
        }
        acf.destCallSignalAddress = ras::MakeTransportAddress(*destination);
        if (arq.destinationInfo) acf.destinationInfo = arq.destinationInfo;
        acf.willRespondToIRR = false;
        acf.uuiesRequested.emplace();
      }
      lock.unlock();
      Answer(answer, in.from, m.tag());
      return;
    }
    case T::disengageRequest: {
      std::unique_lock lock(mutex);
      if (Refused(in)) {
        H225::DisengageReject& drj = answer.set_disengageReject();
        drj.requestSeqNum = seq;
        drj.rejectReason.set_securityDenial();
      } else if (!registrations.count(EndpointIdOf(m))) {
        H225::DisengageReject& drj = answer.set_disengageReject();
        drj.requestSeqNum = seq;
        drj.rejectReason.set_notRegistered();
      } else {
        answer.set_disengageConfirm().requestSeqNum = seq;
      }
      lock.unlock();
      Answer(answer, in.from, m.tag());
      return;
    }
    default:
      // Answers to its own requests and anything else: recorded only.
      return;
  }
}

// ---------------------------------------------------------------- sending

bool TestGatekeeper::Send(const H225::RasMessage& message, const SocketAddress& to) {
  std::vector<uint8_t> octets;
  try {
    // A message that cannot be encoded is neither recorded nor sent.
    octets = asn::Encode(message);
  } catch (const asn::EncodeError&) {
    return false;
  }
  return SendOctets(octets, to);
}

bool TestGatekeeper::SendOctets(const std::vector<uint8_t>& octets, const SocketAddress& to) {
  {
    std::lock_guard lock(mutex);
    // Outgoing octets are recorded before sending, so traffic lists them even if SendTo fails.
    traffic.push_back({true, octets});
  }
  return socket.SendTo(octets.data(), octets.size(), to);
}

// Sends to the last registered RAS address, whichever endpoint is named; returns the sequence
// number used, or 0 when sending failed.
unsigned TestGatekeeper::SendUnregistration(const std::string& endpointId) {
  SocketAddress to = LastEndpointRas();
  unsigned seq = NextSequence();
  H225::RasMessage message;
  H225::UnregistrationRequest& urq = message.set_unregistrationRequest();
  urq.requestSeqNum = seq;
  // An empty call-signal address means none is known, and the field is then left out.
  if (auto r = RegistrationOf(endpointId); r && !(r->callSignal == SocketAddress())) {
    urq.callSignalAddress.push_back(ras::MakeTransportAddress(r->callSignal));
  }
  urq.endpointIdentifier = ras::ToBmp(endpointId);
  urq.gatekeeperIdentifier = ras::ToBmp(options.identifier);
  urq.reason.emplace().set_maintenance();
  {
    std::lock_guard lock(mutex);
    // The registration is removed before sending, whether or not the send succeeds.
    registrations.erase(endpointId);
  }
  return Send(message, to) ? seq : 0;
}

unsigned TestGatekeeper::SendInfoRequest(unsigned callReference, const std::vector<uint8_t>& callIdentifier) {
  unsigned seq = NextSequence();
  H225::RasMessage message;
  H225::InfoRequest& irq = message.set_infoRequest();
  irq.requestSeqNum = seq;
  irq.callReferenceValue = callReference;
  irq.replyAddress = ras::MakeTransportAddress(Address());
  // An empty call identifier is sent as 16 zero octets.
  irq.callIdentifier.emplace().guid = callIdentifier.empty() ? std::vector<uint8_t>(16, 0) : callIdentifier;
  return Send(message, LastEndpointRas()) ? seq : 0;
}

unsigned TestGatekeeper::SendBandwidthRequest(const std::string& endpointId, unsigned bandwidth,
                                              const std::vector<uint8_t>& callIdentifier,
                                              const std::vector<uint8_t>& conferenceId, unsigned callReference) {
  unsigned seq = NextSequence();
  H225::RasMessage message;
  H225::BandwidthRequest& brq = message.set_bandwidthRequest();
  brq.requestSeqNum = seq;
  brq.endpointIdentifier = ras::ToBmp(endpointId);
  brq.conferenceID = conferenceId;
  brq.callReferenceValue = callReference;
  brq.bandWidth = bandwidth;
  brq.callIdentifier.emplace().guid = callIdentifier;
  return Send(message, LastEndpointRas()) ? seq : 0;
}

unsigned TestGatekeeper::SendDisengage(const std::string& endpointId, const std::vector<uint8_t>& callIdentifier,
                                       const std::vector<uint8_t>& conferenceId, unsigned callReference) {
  unsigned seq = NextSequence();
  H225::RasMessage message;
  H225::DisengageRequest& drq = message.set_disengageRequest();
  drq.requestSeqNum = seq;
  drq.endpointIdentifier = ras::ToBmp(endpointId);
  drq.conferenceID = conferenceId;
  drq.callReferenceValue = callReference;
  drq.disengageReason.set_forcedDrop();
  drq.callIdentifier.emplace().guid = callIdentifier;
  drq.answeredCall = false;
  return Send(message, LastEndpointRas()) ? seq : 0;
}

// ---------------------------------------------------------------- what it saw

std::vector<TestGatekeeper::Received> TestGatekeeper::ReceivedMessages() const {
  std::lock_guard lock(mutex);
  return received;
}

std::vector<TestGatekeeper::Received> TestGatekeeper::ReceivedOf(Tag kind) const {
  std::lock_guard lock(mutex);
  std::vector<Received> out;
  for (const Received& r : received) {
    if (r.message.tag() == kind) out.push_back(r);
  }
  return out;
}

// count is 1-based: WaitFor(kind, 2, ...) returns the second message of that kind; count 0 never
// matches, so the wait runs to its timeout and returns nullopt.
std::optional<TestGatekeeper::Received> TestGatekeeper::WaitFor(Tag kind, size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex);
  std::optional<Received> found;
  // The predicate rescans all received messages under the lock on each wake-up, so messages that
  // arrived before the call also count.
  arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t seen = 0;
    for (const Received& r : received) {
      if (r.message.tag() == kind && ++seen == count) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<TestGatekeeper::Registration> TestGatekeeper::Registrations() const {
  std::lock_guard lock(mutex);
  std::vector<Registration> out;
  // The copies come out in the map's key order, not in registration order.
  for (const auto& [id, r] : registrations) out.push_back(r);
  return out;
}

std::optional<TestGatekeeper::Registration> TestGatekeeper::RegistrationOf(const std::string& endpointId) const {
  std::lock_guard lock(mutex);
  auto found = registrations.find(endpointId);
  if (found == registrations.end()) return std::nullopt;
  return found->second;
}

SocketAddress TestGatekeeper::LastEndpointRas() const {
  std::lock_guard lock(mutex);
  return lastRas;
}

std::vector<TestGatekeeper::Datagram> TestGatekeeper::Traffic() const {
  std::lock_guard lock(mutex);
  return traffic;
}

}  // namespace kelto::test
