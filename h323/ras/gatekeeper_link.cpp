/*
 * Connects the endpoint to the RAS client: the owner queries and hooks go straight to the
 * endpoint, Start runs discovery and then registration, and DRQs of ended calls are queued for a
 * sender thread that starts with the first one. queueMutex guards the queue together with the
 * sending and stopping flags. Stop lets the queue drain for a bounded time, drops the rest, ends
 * the DRQ in flight through cancelDisengage and WakeRequests, joins the thread, then sends the URQ
 * and closes. The destructor does the same teardown without waiting or sending a URQ.
 */
#include "h323/ras/gatekeeper_link.h"

#include <system_error>

#include "h323/endpoint.h"

namespace h323 {

GatekeeperLink::GatekeeperLink(H323EndPoint& ep, const ras::Timers& timers, const std::string& password)
    : endpoint(ep), client(*this, timers) {
  // The password is set before Start can run, so with a non-empty one the first GRQ already
  // carries tokens.
  client.SetPassword(password);
}

GatekeeperLink::~GatekeeperLink() {
  {
    std::lock_guard lock(queueMutex);
    // Set under the lock so that neither Disengage nor the sender thread takes new work. The flag
    // together with WakeRequests also ends a DRQ that is already waiting for its answer.
    stopping = true;
    queue.clear();
    cancelDisengage = true;
    queueChanged.notify_all();
  }
  client.WakeRequests();
  if (sender.joinable()) sender.join();
  // Close comes after the join, so the sender thread is no longer inside the client.
  client.Close();
}

ras::RasResult GatekeeperLink::Start(const std::string& address, const std::string& identifier,
                                     const std::string& localAddress) {
  ras::RasResult found = client.Discover(address, identifier, localAddress);
  if (!found) return found;
  // Registration runs only after discovery succeeded; a failed discovery returns its own result
  // and reason.
  return client.Register();
}

void GatekeeperLink::Disengage(const ras::DisengageRequest& request) {
  {
    std::lock_guard lock(queueMutex);
    // Requests that arrive after Stop or during destruction are dropped here.
    if (stopping) return;  // the URQ that follows ends the call at the gatekeeper
    if (!sender.joinable()) {
      try {
        // A thread that cannot be created leaves sender unjoinable, and the request falls through
        // to the synchronous send below.
        sender = std::thread(&GatekeeperLink::DisengageLoop, this);
      } catch (const std::system_error&) {
        // No thread to spare: this DRQ goes from the caller's thread.
      }
    }
    if (sender.joinable()) {
      queue.push_back(request);
      queueChanged.notify_all();
      return;
    }
  }
  // Runs outside the lock so other callers can still queue. It still passes cancelDisengage, so
  // Stop can cut this wait short too.
  client.Disengage(request, &cancelDisengage);
}

void GatekeeperLink::DisengageLoop() {
  std::unique_lock lock(queueMutex);
  for (;;) {
    queueChanged.wait(lock, [&] { return stopping || !queue.empty(); });
    // Stopping wins over pending entries; Stop or the destructor clears them.
    if (stopping) return;
    ras::DisengageRequest request = std::move(queue.front());
    queue.pop_front();
    // Marks a DRQ in flight while the queue may already be empty, so Stop's drain keeps waiting
    // for it.
    sending = true;
    lock.unlock();
    client.Disengage(request, &cancelDisengage);
    lock.lock();
    sending = false;
    // Wakes Stop so its drain condition is checked again after each DRQ.
    queueChanged.notify_all();
  }
}

void GatekeeperLink::Stop(int drainMs, int urqTries) {
  std::lock_guard once(stopMutex);  // a second Stop waits for the first, then does nothing
  size_t dropped = 0;
  {
    std::unique_lock lock(queueMutex);
    if (stopping) return;
    // Returns once the queue is empty and no DRQ is in flight, or after drainMs; with drainMs 0
    // the condition is only checked once.
    queueChanged.wait_for(lock, std::chrono::milliseconds(drainMs), [&] { return queue.empty() && !sending; });
    dropped = queue.size();
    queue.clear();
    stopping = true;
    cancelDisengage = true;
    queueChanged.notify_all();
  }
  client.WakeRequests();
  if (sender.joinable()) sender.join();
  if (dropped > 0) endpoint.Log("RAS: " + std::to_string(dropped) + " DRQ not sent: the registration ends");
  // The URQ goes only after the sender thread has been joined, so no DRQ is still in flight when
  // the registration ends.
  client.Unregister(urqTries);
  client.Close();
}

// ---------------------------------------------------------------- owner

std::vector<std::string> GatekeeperLink::GetAliasNames() { return endpoint.GetGatekeeperAliasNames(); }

platform::SocketAddress GatekeeperLink::GetCallSignalAddress() {
  std::vector<platform::SocketAddress> listening = endpoint.GetListeners().GetLocalAddresses();
  // With no listener, a default-constructed address is returned.
  return listening.empty() ? platform::SocketAddress() : listening.front();
}

void GatekeeperLink::SetEndpointType(H225::EndpointType& type) { endpoint.SetEndpointTypeInfo(type); }

void GatekeeperLink::SetVendorIdentifier(H225::VendorIdentifier& vendor) { endpoint.FillVendorIdentifier(vendor); }

h323::PortRange& GatekeeperLink::GetUdpPortRange() { return endpoint.GetUdpPortRange(); }

void GatekeeperLink::Log(const std::string& line) { endpoint.Log(line); }

void GatekeeperLink::OnRegistrationChanged(bool registered, const std::string& reason) {
  endpoint.OnGatekeeperRegistration(registered, reason);
}

void GatekeeperLink::OnDisengagedByGatekeeper(const ras::CallIdentity& call) {
  // Only a 16-octet call identifier can be turned into the ID; anything else is ignored.
  if (call.callIdentifier.size() != 16) return;
  endpoint.ClearCallOfIdentifier(OpalGloballyUniqueID::FromOctets(call.callIdentifier.data(), 16),
                                 H323Connection::EndedByGatekeeper);
}

}  // namespace h323
