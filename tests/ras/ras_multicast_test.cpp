// Discovery through the gatekeeper discovery group 224.0.1.41:1718, in a
// network namespace of the test's own (loopback with a multicast route), so
// that no multicast leaves the machine.
#include "tests/ras/ras_fixture.h"
#include "tests/support/net_namespace.h"

namespace h323::ras::testing {
namespace {

using kelto::test::NamespaceRun;

// Runs inside the namespace. It returns an empty string on success, text starting "skip: " when
// the environment lacks multicast, and otherwise the failure.
std::string MulticastDiscovery() {
  if (!kelto::test::Ip("link set lo multicast on") || !kelto::test::Ip("route add 224.0.0.0/4 dev lo src 127.0.0.1"))
    return "skip: no multicast route on loopback in the namespace";
  TestGatekeeper gatekeeper({"TestGK", "", 0});
  if (!gatekeeper.Start()) return "the gatekeeper cannot listen";
  if (!gatekeeper.ListenForDiscovery()) return "skip: cannot join 224.0.1.41 on loopback";
  RecordingOwner owner;
  GatekeeperClient client(owner, FastTimers());

  // Asking for another gatekeeper by name finds none.
  RasResult other = client.Discover("", "OtherGK");
  // rfind at position 0 tests that the reason starts with the group address, so the failure came
  // from no gatekeeper answering the group.
  if (other) return "a gatekeeper of another name answered";
  if (other.reason.rfind("no answer from 224.0.1.41:1718", 0) != 0) return "unexpected failure: " + other.reason;

  RasResult found = client.Discover("", "TestGK");
  if (!found) return "discovery failed: " + found.reason;
  if (client.GetGatekeeperAddress() != gatekeeper.Address())
    return "gatekeeper at " + client.GetGatekeeperAddress().ToString() + ", not " + gatekeeper.Address().ToString();
  // Under FastTimers the three tries for OtherGK went unanswered, so the fourth GRQ is the one for
  // TestGK.
  auto grq = gatekeeper.WaitFor(Tag::gatekeeperRequest, 4);  // three unanswered tries, then ours
  if (!grq) return "the gatekeeper saw no GRQ";
  const H225::GatekeeperRequest& g = grq->message.gatekeeperRequest();
  if (!g.gatekeeperIdentifier || FromBmp(*g.gatekeeperIdentifier) != "TestGK") return "GRQ without the identifier";
  // The gatekeeper answers at the address the GRQ names, so it must be the client's real socket
  // and not the any address.
  if (ToSocketAddress(g.rasAddress) != client.GetRasAddress() || client.GetRasAddress().GetIp().IsAny())
    return "GRQ names the RAS address " + ToSocketAddress(g.rasAddress).value_or(SocketAddress()).ToString();

  RasResult registered = client.Register();
  if (!registered) return "registration after discovery failed: " + registered.reason;
  return "";
}

TEST(RasMulticast, DiscoveryThroughTheDiscoveryGroup) {
  NamespaceRun run = kelto::test::RunInNetworkNamespace(MulticastDiscovery);
  if (run.outcome == NamespaceRun::Skipped) GTEST_SKIP() << "multicast discovery not tested: " << run.message;
  EXPECT_EQ(run.outcome, NamespaceRun::Passed) << run.message;
}

}  // namespace
}  // namespace h323::ras::testing
