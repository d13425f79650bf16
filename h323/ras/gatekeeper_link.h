// The endpoint's gatekeeper: the RAS client with the endpoint as its owner,
// and the DRQs of ended calls, which a thread of its own sends so that a
// gatekeeper slow to answer never holds up the clean-up of calls. Built into
// the stack core (it reaches the endpoint); the endpoint and each admitted
// call share it, so it outlives every call that may still send a DRQ.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "h323/ras/gatekeeper_client.h"

class H323EndPoint;

namespace h323 {

class GatekeeperLink : private ras::GatekeeperClient::Owner {
 public:
  GatekeeperLink(H323EndPoint& endpoint, const ras::Timers& timers, const std::string& password);
  // Stops the DRQ thread and the client; sends nothing (Stop first for that).
  ~GatekeeperLink() override;
  GatekeeperLink(const GatekeeperLink&) = delete;
  GatekeeperLink& operator=(const GatekeeperLink&) = delete;

  ras::GatekeeperClient& Client() { return client; }

  // Discovery and registration; the failure's reason is logged.
  ras::RasResult Start(const std::string& address, const std::string& identifier, const std::string& localAddress);

  // Queues the DRQ of an ended call (any thread; never waits for the
  // gatekeeper).
  void Disengage(const ras::DisengageRequest& request);

  // The end of the registration: waits up to drainMs for the queued DRQs to
  // go, gives up the rest (the URQ ends those calls at the gatekeeper too),
  // sends the URQ (urqTries tries; 0: as the timers say) and closes the RAS
  // socket. Any thread but the client's own.
  void Stop(int drainMs, int urqTries);

 private:
  // ras::GatekeeperClient::Owner, on the caller's thread or the client's
  // threads.
  std::vector<std::string> GetAliasNames() override;
  platform::SocketAddress GetCallSignalAddress() override;
  void SetEndpointType(H225::EndpointType& type) override;
  void SetVendorIdentifier(H225::VendorIdentifier& vendor) override;
  h323::PortRange& GetUdpPortRange() override;
  void Log(const std::string& line) override;
  void OnRegistrationChanged(bool registered, const std::string& reason) override;
  void OnDisengagedByGatekeeper(const ras::CallIdentity& call) override;

  void DisengageLoop();

  H323EndPoint& endpoint;
  ras::GatekeeperClient client;

  std::mutex stopMutex;  // held through Stop; taken before queueMutex

  // The DRQ queue; queueMutex is a leaf.
  std::mutex queueMutex;
  std::condition_variable queueChanged;
  std::deque<ras::DisengageRequest> queue;
  bool sending = false;   // the thread is in a DRQ
  bool stopping = false;  // no more DRQs are queued or sent
  std::atomic<bool> cancelDisengage{false};  // ends the DRQ in flight
  std::thread sender;     // started with the first DRQ
};

}  // namespace h323
