/*
 * Runs the H.323 endpoint: its identity, STUN, log, capabilities and listeners, and the table of
 * live calls keyed by call token. Calls come in through NewIncomingConnection or go out through
 * MakeCall, which both end in InsertConnection. Clearing only marks a call and queues its token.
 * The cleaner thread, or ClearAllCalls on the caller's thread, then takes the queue in batches:
 * each call is cleaned up and removed from the table. A call is deleted once its threads and the
 * application let go of it; until then it waits apart and is retried every kWaitingApartPollMs.
 * ShutDown clears every call, stops the cleaner and waits for every stack thread counted by
 * ThreadStarted and ThreadEnded.
 */
#include "h323/endpoint.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "h323/h245/negotiator_link.h"
#include "h323/media/media_scheduler.h"
#include "h323/signalling/call_signalling.h"
#include "h323/signalling/signal_pdu.h"
#include "h323/signalling/stack_thread.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// Uses the effective user's passwd name, then a non-empty USER variable, and falls back to "user";
// it becomes the endpoint's first alias.
std::string OperatingSystemUser() {
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr && *pw->pw_name) {
    return pw->pw_name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr && *user) return user;
  return "user";
}

// How often connections waiting apart are looked at again.
constexpr int kWaitingApartPollMs = 50;

}  // namespace

class H323EndPoint::CleanerThread : public PThread {
 public:
  // The endpoint owns this thread (no auto-delete), so the endpoint's destructor decides when it
  // goes.
  explicit CleanerThread(H323EndPoint& ep) : PThread(0, NoAutoDeleteThread, HighPriority, "cleaner"), endpoint(ep) {}
  ~CleanerThread() override {
    // Setting stop before the signal makes the woken loop run one last CleanUpConnections pass and
    // then leave.
    stop = true;
    wake.Signal();
    WaitForTermination();
  }
  void Wake() { wake.Signal(); }

 protected:
  void Main() override {
    while (!stop) {
      // Asked again on each round: -1 (nothing waits apart) sleeps until Wake, while connections
      // waiting apart give a 50 ms poll.
      const int sleepMs = endpoint.CleanerSleepMs();
      if (sleepMs < 0) {
        wake.Wait();
      } else {
        wake.Wait(sleepMs);
      }
      // Runs after every wake or timeout, even with an empty queue; FinishWaitingConnections
      // inside it retries the connections waiting apart.
      endpoint.CleanUpConnections();
    }
  }

 private:
  H323EndPoint& endpoint;
  PSyncPoint wake;
  std::atomic<bool> stop{false};
};

H323EndPoint::H323EndPoint() {
  aliases.push_back({OperatingSystemUser(), {}});
  std::random_device random;
  // The first NextCallReference yields the value after this one, so numbering starts at a random
  // point in 1..0x7FFF.
  lastCallReference = random() % 0x7FFF;
  StartCleaner();  // tried again with the first call to clear when the system refuses it now
}

H323EndPoint::~H323EndPoint() { ShutDown(); }

void H323EndPoint::ShutDown() {
  // exchange makes ShutDown run once, whether it is called directly or from the destructor.
  if (shutDown.exchange(true)) return;
  // The URQ names our listener: it goes first.
  RemoveGatekeeper();
  listeners.RemoveAll();
  // Waits until the table is empty and nothing is being destroyed. Clearing runs before the
  // cleaner stops, so these calls are still cleaned up.
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
  {
    std::unique_ptr<CleanerThread> stopped;
    {
      std::lock_guard<std::mutex> lock(cleanerMutex);
      // The thread is destroyed when `stopped` leaves scope, after cleanerMutex is released. Its
      // destructor waits for the thread, which may itself take cleanerMutex in WakeCleaner or
      // StartCleaner while it finishes. cleanerStopped keeps StartCleaner from making a new one.
      stopped = std::move(cleaner);
      cleanerStopped = true;
    }
  }
  std::unique_lock<std::mutex> lock(threadsMutex);
  // Waits for every thread counted by ThreadStarted to call ThreadEnded.
  threadsChanged.wait(lock, [&] { return runningThreads == 0; });
}

bool H323EndPoint::StartCleaner() {
  std::lock_guard<std::mutex> lock(cleanerMutex);
  // True also after ShutDown stopped the cleaner; false only when the system refuses the thread,
  // and then cleaner stays empty so a later call can try again.
  if (cleaner || cleanerStopped) return true;
  auto thread = std::make_unique<CleanerThread>(*this);
  if (!thread->Resume()) return false;
  cleaner = std::move(thread);
  return true;
}

void H323EndPoint::WakeCleaner() {
  std::lock_guard<std::mutex> lock(cleanerMutex);
  if (cleaner) cleaner->Wake();
}

int H323EndPoint::CleanerSleepMs() {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  // -1 means sleep until woken; the poll only runs while some connection waits apart.
  return waitingApart.empty() ? -1 : kWaitingApartPollMs;
}

void H323EndPoint::SetSetupWaitLimits(size_t total, size_t perAddress) {
  setupWaitTotal = total;
  setupWaitPerAddress = perAddress;
}

// ---------------------------------------------------------------------------
// Identity

void H323EndPoint::SetLocalUserName(const std::string& name, const std::string& gatekeeperForm) {
  // An empty name is ignored; otherwise it replaces every alias with this single one.
  if (name.empty()) return;
  std::lock_guard<std::mutex> lock(identityMutex);
  aliases.assign(1, Alias{name, gatekeeperForm});
}

std::string H323EndPoint::GetLocalUserName() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return aliases.empty() ? std::string() : aliases.front().name;
}

bool H323EndPoint::AddAliasName(const std::string& name, const std::string& gatekeeperForm) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> lock(identityMutex);
  // Names compare exactly, so a duplicate is refused and the first entry keeps its gatekeeper
  // form.
  if (std::any_of(aliases.begin(), aliases.end(), [&](const Alias& a) { return a.name == name; })) return false;
  aliases.push_back(Alias{name, gatekeeperForm});
  return true;
}

std::vector<std::string> H323EndPoint::GetAliasNames() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  std::vector<std::string> names;
  for (const Alias& a : aliases) names.push_back(a.name);
  return names;
}

std::vector<std::string> H323EndPoint::GetGatekeeperAliasNames() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  std::vector<std::string> names;
  // Falls back to the plain name for aliases that were given no separate gatekeeper form.
  for (const Alias& a : aliases) names.push_back(a.gatekeeperForm.empty() ? a.name : a.gatekeeperForm);
  return names;
}

void H323EndPoint::SetDefaultDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(identityMutex);
  displayName = name;
}

std::string H323EndPoint::GetDefaultDisplayName() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  if (!displayName.empty()) return displayName;
  // Without an explicit display name, the first alias stands in (the OS user by default).
  return aliases.empty() ? std::string() : aliases.front().name;
}

bool H323EndPoint::IsTerminal() const { return terminalType == e_TerminalOnly || terminalType == e_TerminalAndMC; }
// The range test excludes e_TerminalAndMC explicitly, so a terminal with an MC never also counts
// as a gateway.
bool H323EndPoint::IsGateway() const { return terminalType >= e_GatewayOnly && terminalType <= e_GatewayAndMCWithAVMP && terminalType != e_TerminalAndMC; }
bool H323EndPoint::IsGatekeeper() const { return terminalType >= e_GatekeeperOnly && terminalType <= e_GatekeeperWithAVMP; }
bool H323EndPoint::IsMCU() const { return terminalType >= e_MCUOnly && terminalType <= e_MCUWithAVMP; }

void H323EndPoint::FillVendorIdentifier(H225::VendorIdentifier& v) const {
  h323::VendorIdentifier vendor;
  SetVendorIdentifierInfo(vendor);
  // Resets the whole structure first, so fields left unset by SetVendorIdentifierInfo do not keep
  // old values.
  v = H225::VendorIdentifier{};
  v.vendor.t35CountryCode = vendor.vendor.t35CountryCode;
  v.vendor.t35Extension = vendor.vendor.t35Extension;
  v.vendor.manufacturerCode = vendor.vendor.manufacturerCode;
  v.productId = std::move(vendor.productId);
  v.versionId = std::move(vendor.versionId);
}

void H323EndPoint::SetEndpointTypeInfo(H225::EndpointType& info) const {
  info = H225::EndpointType{};
  FillVendorIdentifier(info.vendor.emplace());
  // The first matching kind wins (MCU, gateway, gatekeeper, then terminal as the fallback), so
  // exactly one kind is filled.
  if (IsMCU()) {
    // An MCU always holds a multipoint controller.
    info.mcu.emplace();
    info.mc = true;
  } else if (IsGateway()) {
    info.gateway.emplace();
    // Every gateway type except e_GatewayOnly advertises an MC.
    info.mc = terminalType != e_GatewayOnly;
  } else if (IsGatekeeper()) {
    info.gatekeeper.emplace();
  } else {
    info.terminal.emplace();
    info.mc = terminalType == e_TerminalAndMC;
  }
}

void H323EndPoint::SetVendorIdentifierInfo(h323::VendorIdentifier& info) const {
  SetH221NonStandardInfo(info.vendor);
}

void H323EndPoint::SetH221NonStandardInfo(h323::H221NonStandard& info) const {
  info.t35CountryCode = kT35CountryCode;
  info.t35Extension = kT35Extension;
  info.manufacturerCode = kManufacturerCode;
}

// ---------------------------------------------------------------------------
// STUN and media addresses

bool H323EndPoint::SetSTUNServer(const std::string& server) {
  std::shared_ptr<h323::StunClient> client;
  h323::StunTimers timers;
  {
    std::lock_guard<std::mutex> lock(identityMutex);
    // The old client is dropped at once, so calls opened from now on use no STUN until detection
    // below finishes.
    stunServer = server;
    stun.reset();
    timers = stunTimers;
  }
  // An empty server name only turns STUN off and reports false.
  if (server.empty()) return false;
  client = std::make_shared<h323::StunClient>([this](const std::string& line) { Log(line); }, timers);
  if (!client->SetServer(server)) {
    Log("STUN server " + server + ": the name does not resolve; no STUN");
    return false;
  }
  // A bounded wait (a few tries of each binding test), once here rather than
  // in a call.
  client->DetectNatType(udpPorts);
  std::lock_guard<std::mutex> lock(identityMutex);
  // Installed only if no later SetSTUNServer changed the server during detection; otherwise the
  // newer setting wins.
  if (stunServer == server) stun = client;
  return true;
}

std::string H323EndPoint::GetSTUNServer() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return stunServer;
}

std::string H323EndPoint::GetNatTypeName() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  return h323::StunClient::NatTypeName(stun ? stun->GetNatType() : h323::StunClient::NatType::Unknown);
}

void H323EndPoint::SetStunTimers(const h323::StunTimers& timers) {
  std::lock_guard<std::mutex> lock(identityMutex);
  stunTimers = timers;
}

std::shared_ptr<h323::RtpSession> H323EndPoint::OpenRtpSession(platform::IpAddress local, platform::IpAddress remote,
                                                                const h323::RtpSession::Options& options) {
  std::shared_ptr<h323::StunClient> client;
  {
    std::lock_guard<std::mutex> lock(identityMutex);
    client = stun;
  }
  // STUN mapping is only worth it toward a specific public peer. An unset or private remote
  // address, or a NAT that cannot map pairs, takes the plain session.
  if (client && client->CanMapPairs() && !remote.IsAny() && !h323::stun::IsPrivateAddress(remote)) {
    auto session = h323::RtpSession::Open(
        [&](platform::UdpSocket& data, platform::UdpSocket& control, platform::SocketAddress& mappedData,
            platform::SocketAddress& mappedControl) {
          return client->OpenPair(rtpPorts, data, control, mappedData, mappedControl, local);
        },
        options);
    // A failed mapped open falls through to a plain session in the same port range, so STUN never
    // costs the call its media.
    if (session) return session;
  }
  return h323::RtpSession::Open(rtpPorts, local, options);
}

// ---------------------------------------------------------------------------
// Log

void H323EndPoint::SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(identityMutex);
  logSink = std::move(sink);
}

void H323EndPoint::Log(const std::string& line) const {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> lock(identityMutex);
    // The sink is copied out and called without identityMutex, so a sink that calls back into the
    // endpoint cannot deadlock on it.
    sink = logSink;
  }
  if (sink) sink(line);
}

// ---------------------------------------------------------------------------
// Capabilities

unsigned H323EndPoint::SetCapability(unsigned descriptor, unsigned simultaneous, H323Capability* capability) {
  std::lock_guard<std::mutex> lock(identityMutex);
  return capabilities.SetCapability(descriptor, simultaneous, capability);
}

void H323EndPoint::AddAllUserInputCapabilities(unsigned descriptor, unsigned simultaneous) {
  std::lock_guard<std::mutex> lock(identityMutex);
  capabilities.AddAllUserInputCapabilities(descriptor, simultaneous);
}

H323Capabilities H323EndPoint::GetCapabilities() const {
  std::lock_guard<std::mutex> lock(identityMutex);
  // Returns a copy taken under the lock; later SetCapability calls do not affect a copy already
  // handed out.
  return capabilities;
}

// ---------------------------------------------------------------------------
// Listeners

bool H323EndPoint::StartListener(const H323TransportAddress& address) {
  // An address without a port takes the default H.323 signalling port.
  auto socketAddress = address.GetSocketAddress(H323TransportAddress::kDefaultSignalPort);
  if (!socketAddress) return false;
  auto listener = std::make_unique<H323Listener>(*this);
  if (!listener->Open(*socketAddress)) return false;
  // Only a listener that opened is kept; TakesIncomingCalls depends on this list being non-empty.
  listeners.Append(std::move(listener));
  return true;
}


// ---------------------------------------------------------------------------
// Calls

unsigned H323EndPoint::NextCallReference() {
  unsigned reference;
  do {
    // Wraps within 15 bits and skips 0. For example, when the counter is at 0x7FFF the next value
    // masks to 0, so the loop runs again and returns 1.
    reference = (lastCallReference.fetch_add(1) + 1) & 0x7FFF;
  } while (reference == 0);
  return reference;
}

bool H323EndPoint::InsertConnection(H323Connection& connection, const platform::TcpStream* arrival) {
  // A call to an alias that the gatekeeper is yet to resolve goes by the alias
  // (escaped: the token heads every log line of the call, and the alias may
  // come from a peer's transfer or forward).
  std::string where = connection.GetRemotePartyAddress();
  // An outgoing call to an alias has no address yet, so the token uses the escaped alias instead.
  if (where.empty()) where = platform::EscapeForLog(connection.GetRemotePartyNumber());
  std::string base = "ip$" + where + "/" + std::to_string(connection.GetCallReference());
  bool refused = false;
  std::string token = base;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (unsigned n = 2; connections.count(token); ++n) token = base + "/" + std::to_string(n);
    connection.callToken = token;
    connections[token] = &connection;
    if (arrival != nullptr) {
      // From here the call is in the table, so ClearAllCalls no longer needs the arrival entry to
      // know about it.
      arrivingCalls.erase(arrival);
      // Decided under the lock that ClearAllCalls waits with: a call that
      // comes in after the listeners went is never left for no one to clear.
      refused = !TakesIncomingCalls() &&
                QueueClearingLocked(connection, H323Connection::EndedByTemporaryFailure, 0);
    }
  }
  connectionsChanged.notify_all();
  // Also true when the call was already clearing, since QueueClearingLocked then returns false.
  if (!refused) return true;
  Log("[" + token + "] Call refused: the endpoint takes no more calls");
  // The call stays queued in toBeCleaned even without a cleaner; the next successful StartCleaner
  // or ClearAllCalls handles it.
  if (!StartCleaner()) Log("No thread for the connection cleaner: the calls to clear wait for one");
  WakeCleaner();
  return false;
}

std::shared_ptr<void> H323EndPoint::BeginArrival(const std::shared_ptr<const platform::TcpStream>& stream) {
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // While this entry exists, ClearAllCalls during shutdown keeps waiting for the call it may
    // become.
    arrivingCalls.insert(stream.get());
  }
  // The stream is kept until its key is gone: no other arrival's stream can
  // have its address meanwhile.
  return std::shared_ptr<void>(nullptr, [this, stream](void*) {
    {
      std::lock_guard<std::mutex> lock(connectionsMutex);
      arrivingCalls.erase(stream.get());
    }
    // Wakes ClearAllCalls, whose wait condition includes arrivingCalls being empty.
    connectionsChanged.notify_all();
  });
}

bool H323EndPoint::TakesIncomingCalls() const { return !shutDown && !listeners.IsEmpty(); }

H323Connection* H323EndPoint::MakeCall(const std::string& remoteParty, std::string& token, void* userData) {
  H323Connection* connection = MakeCallLocked(remoteParty, token, userData);
  // MakeCallLocked returns the connection still locked by StartCall; here that lock is released
  // for callers that do not need it.
  if (connection != nullptr) connection->Unlock();
  return connection;
}

H323Connection* H323EndPoint::MakeCallLocked(const std::string& remoteParty, std::string& token, void* userData) {
  auto party = h323::ParseRemoteParty(remoteParty, GetGatekeeperLink() != nullptr);
  if (!party) return nullptr;
  return StartCall(*party, CreateConnection(NextCallReference(), userData), token);
}

H323Connection* H323EndPoint::MakeFollowingCall(H323Connection& from, h323::FollowKind kind,
                                                const std::string& destination, std::string& token,
                                                h323::PlaceResult& result) {
  if (!OnFollowCall(from, kind, destination)) {
    // Refused means the application vetoed it, Unplaceable means the destination did not parse,
    // and Failed means StartCall returned no connection.
    result = h323::PlaceResult::Refused;
    return nullptr;
  }
  auto party = h323::ParseRemoteParty(destination, GetGatekeeperLink() != nullptr);
  if (!party) {
    result = h323::PlaceResult::Unplaceable;
    return nullptr;
  }
  // The new call is locked under `from`'s lock: nothing that holds a new
  // call's lock ever waits for the call it continues.
  H323Connection* connection = StartCall(*party, CreateFollowingConnection(NextCallReference(), from, kind), token);
  result = connection ? h323::PlaceResult::Placed : h323::PlaceResult::Failed;
  return connection;
}

H323Connection* H323EndPoint::StartCall(const h323::RemoteParty& party, H323Connection* connection, std::string& token) {
  if (connection == nullptr) return nullptr;
  connection->originating = true;
  {
    std::lock_guard<std::mutex> lock(connection->remoteMutex);
    // Set before InsertConnection, which builds the token from the address or, failing that, the
    // alias.
    connection->remoteSignalAddress = party.address;  // none yet for an alias only
    connection->remoteNumber = party.alias;
    if (!party.alias.empty()) connection->remoteAliases = {party.alias};
  }
  // Taken before the call enters the table, so FindConnectionWithLock cannot lock it until the
  // caller is done setting it up.
  connection->mutex.Wait();  // released by the caller's Unlock
  InsertConnection(*connection);
  token = connection->GetCallToken();
  if (connection->signalling->StartOutgoing(party)) return connection;
  // No thread for the call: it ends before its SETUP (its hooks still run).
  Log("[" + token + "] Call not placed: no thread for its signalling");
  // The call stays in the table and goes through the normal clean-up, which runs its end hooks.
  // The caller gets no token and no connection.
  connection->ClearCallWithCause(H323Connection::EndedByLocalCongestion, h323::Q931::ResourceUnavailable);
  connection->mutex.Signal();
  token.clear();
  return nullptr;
}

H323Connection* H323EndPoint::FindConnectionWithLock(const std::string& token) {
  constexpr long kRetryMs = 20;
  bool busy = false;
  for (;;) {
    // A lock held by another thread sets busy; the loop then retries every 20 ms for as long as
    // that holds. An unknown or shutting-down call returns null at once.
    if (H323Connection* connection = TryFindConnection(token, busy)) return connection;
    if (!busy) return nullptr;
    PThread::Sleep(kRetryMs);
  }
}

H323Connection* H323EndPoint::TryFindConnectionWithLock(const std::string& token) {
  bool busy = false;
  return TryFindConnection(token, busy);
}

H323Connection* H323EndPoint::TryFindConnection(const std::string& token, bool& busy) {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  busy = false;
  auto it = connections.find(token);
  // shuttingDown is set by CleanUpConnection without the connection lock, so it is tested here and
  // again after the lock is taken.
  if (it == connections.end() || it->second->shuttingDown) return nullptr;
  H323Connection* connection = it->second;
  // Only tries the lock, because connectionsMutex is held here and blocking would stall every
  // other table user.
  if (!connection->mutex.Try()) {
    busy = true;
    return nullptr;
  }
  // Covers a connection marked shutting down while the lock was being taken. The lock is given
  // back and the caller sees nothing, so DeleteIfUnreachable can take it later.
  if (!connection->shuttingDown) return connection;
  connection->mutex.Signal();
  return nullptr;
}

bool H323EndPoint::HasConnection(const std::string& token) const {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  // Still true for a call that is being cleaned up, until CleanUpConnection erases it.
  return connections.count(token) != 0;
}

std::vector<std::string> H323EndPoint::GetAllConnections() const {
  std::lock_guard<std::mutex> lock(connectionsMutex);
  std::vector<std::string> tokens;
  for (const auto& [token, connection] : connections) tokens.push_back(token);
  return tokens;
}

bool H323EndPoint::ClearCall(const std::string& token, H323Connection::CallEndReason reason) {
  return ClearCall(token, reason, 0);
}

bool H323EndPoint::ClearCall(const std::string& token, H323Connection::CallEndReason reason, unsigned q931Cause) {
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    auto it = connections.find(token);
    // False only for an unknown token. A call already queued returns true without waking the
    // cleaner a second time.
    if (it == connections.end()) return false;
    if (!QueueClearingLocked(*it->second, reason, q931Cause)) return true;
  }
  if (!StartCleaner()) Log("No thread for the connection cleaner: the calls to clear wait for one");
  WakeCleaner();
  return true;
}

bool H323EndPoint::QueueClearingLocked(H323Connection& connection, H323Connection::CallEndReason reason,
                                       unsigned q931Cause) {
  // The first clearing wins; a later reason or cause never overwrites it. The caller must hold
  // connectionsMutex.
  if (connection.clearing.exchange(true)) return false;
  connection.SetCallEndReason(reason);
  // Zero leaves any earlier cause in place, so the release carries the default cause for the
  // reason.
  if (q931Cause != 0) connection.releaseCause = q931Cause;
  toBeCleaned.push_back(connection.callToken);
  return true;
}

void H323EndPoint::ClearAllCalls(H323Connection::CallEndReason reason, bool wait) {
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  do {
    // Each round clears whatever is in the table now, including calls inserted since the last
    // round.
    for (const auto& token : GetAllConnections()) ClearCall(token, reason);
    if (!wait) return;
    // Cleans up on this thread as well, so clearing with wait does not depend on the cleaner
    // having started.
    CleanUpConnections();
    std::unique_lock<std::mutex> lock(connectionsMutex);
    // While the endpoint still takes calls, one on its way in is a call that
    // comes after this clearing, as any later one.
    if (connectionsChanged.wait_for(lock, kRecheck, [&] {
          // Done when no call is in the table or still being destroyed. An arrival pending while
          // the endpoint still takes calls counts as a later call, not part of this clearing.
          return connections.empty() && beingDestroyed == 0 && (arrivingCalls.empty() || TakesIncomingCalls());
        }))
      return;
  } while (true);
}

void H323EndPoint::CleanUpConnections() {
  for (;;) {
    // Everything queued now is taken at once (no other thread cleans these
    // calls up): the media and the application's threads of all of them are
    // asked to stop first, so that their threads end together rather than
    // one call after another; then each call is cleaned up in turn, its
    // hooks in their order.
    std::vector<H323Connection*> batch;
    {
      std::lock_guard<std::mutex> lock(connectionsMutex);
      for (const std::string& token : toBeCleaned) {
        auto it = connections.find(token);
        if (it != connections.end()) batch.push_back(it->second);
      }
      toBeCleaned.clear();
    }
    // Connections already cleaned up are no longer in the table, so a token queued twice adds
    // nothing to the batch.
    if (batch.empty()) break;
    for (H323Connection* connection : batch) {
      // The whole batch is asked to stop first, so the threads of every call wind down in parallel
      // before the per-call clean-up waits for them.
      connection->signalling->CancelAdmission();
      connection->signalling->StopMedia();
      connection->OnCleanUpStarting();
    }
    for (H323Connection* connection : batch) CleanUpConnection(*connection);
  }
  FinishWaitingConnections();
}

void H323EndPoint::CleanUpConnection(H323Connection& connection) {
  const std::string token = connection.GetCallToken();
  connection.CleanUpOnCallEnd();
  // Whatever an override left undone: no media or channel of the call may
  // outlive this point. Its threads have had the clean-up wait (in the base
  // CleanUpOnCallEnd); one still running keeps the connection alive.
  connection.signalling->CloseMedia();
  connection.signalling->CloseChannels();
  // Records whether any call thread is still running; that decides between deleting now and
  // waiting apart with an overrun logged.
  const bool threadsEnded = connection.signalling->WaitForThreads(0);
  connection.connectionState = H323Connection::ShuttingDownConnection;
  // Set before OnCleared and before the erase, so lookups by token fail from here on even though
  // the entry is still in the table.
  connection.shuttingDown = true;
  connection.OnCleared();
  connection.signalling->Disengage();
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    connections.erase(token);
    // Counted until deletion, so ClearAllCalls keeps waiting for connections that are out of the
    // table but not yet freed.
    ++beingDestroyed;
  }
  if (!threadsEnded) {
    Log("[" + token + "] A thread of the call still runs after its clean-up wait of " +
        std::to_string(timeouts.cleanUp) + " ms; the connection is kept until it ends");
  } else if (DeleteIfUnreachable(connection)) {
    return;
  }
  std::lock_guard<std::mutex> lock(connectionsMutex);
  // Holds both a connection whose threads overran and one the application or a lock holder still
  // keeps. Only the first is logged when it is finally deleted.
  waitingApart.push_back({&connection, std::chrono::steady_clock::now(), !threadsEnded});
}

bool H323EndPoint::DeleteIfUnreachable(H323Connection& connection) {
  // All three must hold: the call's threads ended, the application agrees, and no thread holds the
  // connection lock.
  if (!connection.signalling->WaitForThreads(0) || !connection.IsReadyForDeletion()) return false;
  // A thread that found it before it was marked may still hold its lock.
  if (!connection.mutex.Try()) return false;
  connection.mutex.Signal();
  delete &connection;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    --beingDestroyed;
  }
  // beingDestroyed dropping may complete ClearAllCalls' wait condition.
  connectionsChanged.notify_all();
  return true;
}

void H323EndPoint::FinishWaitingConnections() {
  std::vector<WaitingConnection> looked;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    // Taken out under the lock so hooks and deletion run without connectionsMutex; connections
    // added meanwhile stay in waitingApart.
    looked.swap(waitingApart);
  }
  if (looked.empty()) return;
  std::vector<WaitingConnection> still;
  for (const WaitingConnection& w : looked) {
    const std::string token = w.connection->GetCallToken();
    if (!DeleteIfUnreachable(*w.connection)) {
      still.push_back(w);
      continue;
    }
    if (w.threadsOverran) {
      // Measured from the end of the clean-up, e.g. a connection kept at t and freed on a poll at
      // t+150 ms logs 150.
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w.since);
      Log("[" + token + "] The call's threads have ended " + std::to_string(waited.count()) +
          " ms after its clean-up; the connection is deleted");
    }
  }
  std::lock_guard<std::mutex> lock(connectionsMutex);
  // Appended rather than assigned, keeping any connection CleanUpConnection added while this ran.
  waitingApart.insert(waitingApart.end(), still.begin(), still.end());
}

// ---------------------------------------------------------------------------
// Threads

void H323EndPoint::NewIncomingConnection(std::unique_ptr<platform::TcpStream> stream, std::vector<uint8_t> firstMessage) {
  const auto setupRead = std::chrono::steady_clock::now();  // the listener hands it over once read
  std::shared_ptr<platform::TcpStream> shared(std::move(stream));
  // Checked before a thread or connection exists, so an overloaded server refuses a call at the
  // cost of one message.
  if (std::string why; IsOverloaded(why)) {
    // The calls already up would suffer from one more; refusing costs
    // neither a thread nor a connection.
    if (h323::CallSignalling::RefuseIncoming(*shared, firstMessage, h323::Q931::Congestion))
      LogRefusal(Refusal::Overloaded, "Call from " + shared->GetPeerAddress().ToString() +
                                          " refused (cause 42): the server is overloaded, " + why);
    return;
  }
  auto message = std::make_shared<const std::vector<uint8_t>>(std::move(firstMessage));
  // The key lives in the thread's lambda, so the arrival entry and the stream last until the call
  // is in the table or the lambda is destroyed.
  auto arrival = BeginArrival(shared);  // until the call is in the table or its thread gives up
  if (h323::StackThread::Start(*this, "signalling", [this, shared, message, setupRead, arrival] {
        h323::CallSignalling::RunIncomingSignalling(*this, shared, *message, setupRead);
      })) {
    return;
  }
  // Reached when the thread could not start. The lambda holding the arrival key is then gone, so
  // ClearAllCalls no longer waits for this call.
  h323::CallSignalling::RefuseIncoming(*shared, *message, h323::Q931::ResourceUnavailable);
  Log("Call from " + shared->GetPeerAddress().ToString() + " refused: no thread for its signalling");
}

bool H323EndPoint::IsOverloaded(std::string& why) const {
  const h323::MediaScheduler::Load load = h323::MediaScheduler::Instance().GetLoad();
  if (!load.overloaded) return false;
  // Fractions become truncated percentages, e.g. a busiest share of 0.937 prints 93.
  why = "its media threads worked up to " + std::to_string(int(load.busiest * 100)) + "% of the time, " +
        std::to_string(int(load.lateShare * 100)) + "% of their ticks came late (up to " +
        std::to_string(load.latest.count() / 1000) + " ms; " + std::to_string(load.jobs) + " media streams)";
  return true;
}

void H323EndPoint::LogRefusal(Refusal reason, const std::string& line) {
  // Each refusal reason has its own limiter, so one flood of refusals does not silence the others.
  platform::LineLimit& limit = refusalLines[size_t(reason)];
  unsigned heldBack = 0;
  if (!limit.Admit(platform::LineLimit::Clock::now(), heldBack)) return;
  // Lines held back since the last one are counted in the next admitted line, e.g. "... (12 more
  // since the last such line)".
  Log(heldBack > 0 ? line + " (" + std::to_string(heldBack) + " more since the last such line)" : line);
}

void H323EndPoint::ThreadStarted() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  ++runningThreads;
}

void H323EndPoint::ThreadEnded() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  --runningThreads;
  // ShutDown waits on this condition until the count reaches zero.
  threadsChanged.notify_all();
}

// ---------------------------------------------------------------------------
// Hooks

H323Connection* H323EndPoint::CreateConnection(unsigned callReference) {
  return new H323Connection(*this, callReference);
}

H323Connection* H323EndPoint::CreateConnection(unsigned callReference, void* /*userData*/) {
  // userData is dropped here, so an application that needs it overrides this form.
  return CreateConnection(callReference);
}

H323Connection::AnswerCallResponse H323EndPoint::OnAnswerCall(H323Connection& /*connection*/, const std::string& /*caller*/,
                                                              const H323SignalPDU& /*setup*/, H323SignalPDU& /*connect*/) {
  // The base answers every incoming call at once; override it to ring, defer or refuse.
  return H323Connection::AnswerCallNow;
}

void H323EndPoint::OnConnectionEstablished(H323Connection& /*connection*/, const std::string& /*token*/) {}

void H323EndPoint::OnConnectionCleared(H323Connection& /*connection*/, const std::string& /*token*/) {}

bool H323EndPoint::OnStartLogicalChannel(H323Connection& /*connection*/, H323Channel& /*channel*/) { return true; }

void H323EndPoint::OnUserInputString(H323Connection& /*connection*/, const std::string& /*value*/) {}

void H323EndPoint::OnGatekeeperRegistration(bool /*registered*/, const std::string& /*reason*/) {}

bool H323EndPoint::OnFollowCall(H323Connection& /*from*/, h323::FollowKind /*kind*/, const std::string& /*destination*/) {
  return true;
}

H323Connection* H323EndPoint::CreateFollowingConnection(unsigned callReference, H323Connection& /*from*/,
                                                        h323::FollowKind /*kind*/) {
  // Goes through the two-argument CreateConnection with no userData, so an override of that form
  // also builds following calls.
  return CreateConnection(callReference, nullptr);
}

void H323EndPoint::OnCallTransferEnded(H323Connection& /*connection*/, bool /*transferred*/, const std::string& /*reason*/) {}

void H323EndPoint::OnStackLog(const std::string& /*line*/) {}

std::unique_ptr<h323::H245Handler> H323EndPoint::CreateH245Handler(H323Connection& connection,
                                                                   h323::H245Sender& sender) {
  H245Negotiator::Settings settings;
  settings.terminalType = terminalType;
  // The negotiator gets a snapshot of the capabilities as they stand when the handler is made.
  return std::make_unique<h323::NegotiatorLink>(connection, sender, GetCapabilities(), settings);
}
