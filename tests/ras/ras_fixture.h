// The gatekeeper client's tests: an owner that records what the client tells
// it, the test gatekeeper on a free loopback port, and short timers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h323/ras/gatekeeper_client.h"
#include "h323/ras/ras_message.h"
#include "tests/support/test_gatekeeper.h"

namespace h323::ras::testing {

using kelto::test::TestGatekeeper;
using platform::IpAddress;
using platform::SocketAddress;
using Tag = H225::RasMessage::Tag;

// Keeps log lines and the client's registration and disengage events under one mutex. Each event
// also wakes the condition variable, so a test blocked in WaitForEvents sees it at once.
class RecordingOwner : public GatekeeperClient::Owner {
 public:
  // Tests may change these public defaults before a client is made. GetAliasNames hands the client
  // a copy of the alias list, taken under the lock.
  std::vector<std::string> aliases{"ivr", "5000"};
  SocketAddress callSignal{IpAddress::Any(), 1740};
  h323::PortRange ports{h323::PortRange::Kind::Udp};

  std::vector<std::string> GetAliasNames() override {
    std::lock_guard lock(mutex);
    return aliases;
  }
  SocketAddress GetCallSignalAddress() override { return callSignal; }
  // Resetting the type first leaves only vendor, mcu and mc set, whatever the caller passed in.
  void SetEndpointType(H225::EndpointType& type) override {
    type = {};
    SetVendorIdentifier(type.vendor.emplace());
    // Terminal type 180: an MCU with its multipoint controller.
    type.mcu.emplace();
    type.mc = true;
  }
  void SetVendorIdentifier(H225::VendorIdentifier& vendor) override {
    vendor.vendor.t35CountryCode = 9;
    vendor.vendor.t35Extension = 0;
    vendor.vendor.manufacturerCode = 61;
    // The explicit length 23 keeps the two trailing NULs after the 21 characters of the name; the
    // constructor from a plain string literal would stop at the first NUL.
    std::string product("Kelto IVR Application\0\0", 23);
    vendor.productId = asn::Bytes(product.begin(), product.end());
  }
  h323::PortRange& GetUdpPortRange() override { return ports; }
  void Log(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  // Events read "registered: " or "lost: " plus the client's reason. Tests compare their count and
  // order.
  void OnRegistrationChanged(bool registered, const std::string& reason) override {
    std::lock_guard lock(mutex);
    events.push_back((registered ? "registered: " : "lost: ") + reason);
    changed.notify_all();
  }
  void OnDisengagedByGatekeeper(const CallIdentity& call) override {
    std::lock_guard lock(mutex);
    events.push_back("disengaged: " + std::to_string(call.callReference));
    changed.notify_all();
  }

  // Waits until `count` events were reported; all of them.
  std::vector<std::string> WaitForEvents(size_t count, int timeoutMs = 5000) {
    // The predicate covers events that arrived before the call and spurious wake-ups. On timeout
    // it returns whatever has come, possibly fewer than `count`, so callers check the size.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events.size() >= count; });
    return events;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // Searches a copy from Lines(), so the lock is not held during the substring search.
  bool Logged(const std::string& part) {
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::vector<std::string> events;
};

// The requests among the messages, a request sent again (same sequence
// number, when an answer was slow) counted once.
inline std::vector<TestGatekeeper::Received> Distinct(const std::vector<TestGatekeeper::Received>& messages) {
  // Only the first message of each sequence number is kept, in arrival order. A message without a
  // sequence number counts as 0, so only the first such one survives.
  std::vector<TestGatekeeper::Received> out;
  std::vector<unsigned> seen;
  for (const auto& m : messages) {
    unsigned seq = SequenceNumber(m.message).value_or(0);
    if (std::find(seen.begin(), seen.end(), seq) != seen.end()) continue;
    seen.push_back(seq);
    out.push_back(m);
  }
  return out;
}

// Three tries of 150 ms each keep retransmission and failure tests short, and a failed
// registration is retried after 200 ms.
inline Timers FastTimers() {
  Timers timers;
  timers.requestTimeoutMs = 150;
  timers.tries = 3;
  timers.timeToLive = 60;
  timers.registrationRetryMs = 200;
  return timers;
}

// For n = 1: a call identifier of sixteen 0x01 octets, a conference identifier of sixteen 0x41
// octets, and call reference 1. Different n gives different calls, and a call's two identifiers
// never match.
inline CallIdentity TestCall(uint8_t n) {
  CallIdentity call;
  call.callIdentifier = asn::Bytes(16, n);
  call.conferenceId = asn::Bytes(16, uint8_t(n + 0x40));
  call.callReference = n;
  return call;
}

class RasTest : public ::testing::Test {
 protected:
  // A failed ASSERT here only leaves this helper. The test goes on unless it checks for the
  // failure itself.
  void StartGatekeeper(TestGatekeeper::Options options = {}) {
    gatekeeper = std::make_unique<TestGatekeeper>(options);
    ASSERT_TRUE(gatekeeper->Start());
  }
  // Replaces any earlier client. Every client reports to the same owner.
  GatekeeperClient& NewClient(Timers timers = FastTimers()) {
    client = std::make_unique<GatekeeperClient>(owner, timers);
    return *client;
  }
  // Discovery and registration with the test gatekeeper.
  void Register() {
    // Defaults are used only for what the test has not already set up, so a test can start a
    // gatekeeper with a password or a client with other timers first.
    if (!gatekeeper) StartGatekeeper();
    if (!client) NewClient();
    ASSERT_TRUE(client->Discover(gatekeeper->Address().ToString()));
    RasResult registered = client->Register();
    ASSERT_TRUE(registered) << registered.reason;
  }
  // Waits for a keep-alive RRQ of the registration.
  bool WaitForKeepAlive(int timeoutMs = 5000) {
    // The first RRQ is the registration itself, so the search starts at the second. Up to the
    // seventh RRQ is checked, which allows for resent or repeated full registrations.
    for (size_t n = 2; n < 8; ++n) {
      auto rrq = gatekeeper->WaitFor(Tag::registrationRequest, n, timeoutMs);
      if (!rrq) return false;
      if (rrq->message.registrationRequest().keepAlive.value_or(false)) return true;
    }
    return false;
  }
  // Asks for an outgoing call to alias 5000 unless told otherwise.
  AdmissionResult AdmitOutgoing(uint8_t n, std::vector<std::string> to = {"5000"}) {
    AdmissionRequest request;
    request.call = TestCall(n);
    request.destinationAliases = std::move(to);
    return client->Admission(request);
  }

  // Declared in this order so that the client goes before the gatekeeper and
  // the owner.
  RecordingOwner owner;
  std::unique_ptr<TestGatekeeper> gatekeeper;
  std::unique_ptr<GatekeeperClient> client;
};

}  // namespace h323::ras::testing
