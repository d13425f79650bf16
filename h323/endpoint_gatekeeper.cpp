// H323EndPoint's gatekeeper: registration, unregistration and the calls'
// way to their gatekeeper (see ras/gatekeeper_link.h).
#include "h323/endpoint.h"
#include "h323/ras/gatekeeper_link.h"

void H323EndPoint::SetGatekeeperPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(identityMutex);
  gatekeeperPassword = password;
}

void H323EndPoint::SetGatekeeperTimers(const h323::ras::Timers& timers) {
  std::lock_guard<std::mutex> lock(identityMutex);
  gatekeeperTimers = timers;
}

std::shared_ptr<h323::GatekeeperLink> H323EndPoint::GetGatekeeperLink() const {
  std::lock_guard<std::mutex> lock(gatekeeperMutex);
  return gatekeeper;
}

bool H323EndPoint::UseGatekeeper(const std::string& address, const std::string& identifier,
                                 const std::string& localAddress) {
  std::shared_ptr<h323::GatekeeperLink> previous;
  {
    std::lock_guard<std::mutex> lock(gatekeeperMutex);
    previous.swap(gatekeeper);
  }
  // Calls it admitted keep it for their DRQs; they are not cleared here.
  if (previous) previous->Stop(0, 0);
  std::string password;
  h323::ras::Timers timers;
  {
    std::lock_guard<std::mutex> lock(identityMutex);
    password = gatekeeperPassword;
    timers = gatekeeperTimers;
  }
  auto link = std::make_shared<h323::GatekeeperLink>(*this, timers, password);
  h323::ras::RasResult result = link->Start(address, identifier, localAddress);
  std::lock_guard<std::mutex> lock(gatekeeperMutex);
  lastGatekeeperError = result.reason;
  if (result) gatekeeper = link;
  return result.ok;
}

std::string H323EndPoint::GetLastGatekeeperError() const {
  std::lock_guard<std::mutex> lock(gatekeeperMutex);
  return lastGatekeeperError;
}

bool H323EndPoint::RemoveGatekeeper(int /*reason*/) {
  if (!GetGatekeeperLink()) return false;
  // The gatekeeper stays in use while the calls clear, so that each sends its DRQ.
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
  std::shared_ptr<h323::GatekeeperLink> link;
  {
    std::lock_guard<std::mutex> lock(gatekeeperMutex);
    link.swap(gatekeeper);
  }
  if (!link) return false;
  const h323::ras::Timers timers = [&] {
    std::lock_guard<std::mutex> lock(identityMutex);
    return gatekeeperTimers;
  }();
  // As long as one request may take: a gatekeeper that answers has every
  // DRQ by then, one that does not costs no more.
  link->Stop(timers.requestTimeoutMs * std::max(1, timers.tries), 0);
  return true;
}

void H323EndPoint::UnregisterBeforeExit() {
  if (std::shared_ptr<h323::GatekeeperLink> link = GetGatekeeperLink()) link->Stop(0, 1);
}

bool H323EndPoint::IsRegisteredWithGatekeeper() const {
  std::shared_ptr<h323::GatekeeperLink> link = GetGatekeeperLink();
  return link && link->Client().IsRegistered();
}

std::string H323EndPoint::GetGatekeeperIdentifier() const {
  std::shared_ptr<h323::GatekeeperLink> link = GetGatekeeperLink();
  return link ? link->Client().GetGatekeeperIdentifier() : std::string();
}

std::string H323EndPoint::GetEndpointIdentifier() const {
  std::shared_ptr<h323::GatekeeperLink> link = GetGatekeeperLink();
  return link ? link->Client().GetEndpointIdentifier() : std::string();
}

void H323EndPoint::ClearCallOfIdentifier(const OpalGloballyUniqueID& callIdentifier,
                                         H323Connection::CallEndReason reason) {
  std::string token;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex);
    for (const auto& [t, connection] : connections) {
      if (connection->GetCallIdentifier() == callIdentifier) token = t;
    }
  }
  if (!token.empty()) ClearCall(token, reason);
}
