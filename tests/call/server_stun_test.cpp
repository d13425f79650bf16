// The server as a process with a STUN server (coturn): on loopback, where the
// mapped address is our own and nothing changes; and behind a masquerading
// NAT in network namespaces of the test's own, where the media address that
// the server announces is the mapped one, so that the far end's media
// reaches it and the far end takes the server's media as the announced
// party's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <regex>
#include <string>
#include <vector>

#include "h323/net/stun.h"
#include "server_fixture.h"
#include "support/coturn.h"
#include "support/net_namespace.h"

namespace {

using calltest::ServerProcess;
using kelto::test::CoturnServer;
using platform::IpAddress;
using platform::SocketAddress;

const std::string kKeltoCall = std::string(KELTO_PROG_DIR) + "/kelto-call";

// "media-to address=A:P" of kelto-call's output: where the far end asked for its media.
std::optional<SocketAddress> MediaTo(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("media-to address=([0-9.]+:[0-9]+)"))) return std::nullopt;
  return SocketAddress::Parse(m[1].str());
}

long ReceivedPackets(const std::string& output) {
  std::smatch m;
  return std::regex_search(output, m, std::regex("rx-packets=(\\d+)")) ? std::stol(m[1].str()) : -1;
}

TEST(ServerStunTest, WithoutANatTheMediaAddressIsTheServersOwn) {
  if (!CoturnServer::Installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  CoturnServer stun;
  ASSERT_TRUE(stun.Start()) << stun.Error();
  ServerProcess server;
  server.Start({"-l", std::to_string(server.port), "-n", "-s", stun.Address().ToString()});
  ASSERT_TRUE(server.Expect("Kelto IVR is running.")) << server.Output();
  // Learnt at start-up, in the log only.
  EXPECT_TRUE(server.WaitForLog("STUN server " + stun.Address().ToString() + ": open (no NAT), mapped address 127.0.0.1:"))
      << server.Log();
  EXPECT_EQ(server.Output().find("STUN"), std::string::npos);

  auto caller = server.Call({"--duration", "0.5"});
  ASSERT_EQ(caller->WaitForExit(ServerProcess::kTimeoutMs), 0) << caller->Stdout();
  const std::optional<SocketAddress> media = MediaTo(caller->Stdout());
  ASSERT_TRUE(media) << caller->Stdout();
  // A pair of the server's own RTP range on its own address.
  EXPECT_EQ(media->GetIp(), IpAddress::Loopback());
  EXPECT_GE(media->GetPort(), 6000);
  EXPECT_LE(media->GetPort(), 6998);
  EXPECT_EQ(media->GetPort() % 2, 0);
  EXPECT_GT(ReceivedPackets(caller->Stdout()), 0) << caller->Stdout();
  server.Exit();
}

// ---------------------------------------------------------------- behind a NAT

using kelto::test::ReadLine;
using kelto::test::SendLine;

// The public side: coturn on 192.0.2.2 and .3 and a listening kelto-call on
// 192.0.2.2. Sends "ready STUN CALL"; on "collect", once the call has ended,
// kelto-call's output with its lines joined by '|'. Returns at the private
// side's end of the test, so that coturn and kelto-call are ended by their
// owners.
void PublicSide(int in, int out) {
  CoturnServer stun;
  if (!stun.Start({IpAddress(192, 0, 2, 2), IpAddress(192, 0, 2, 3)})) {
    SendLine(out, "coturn: " + stun.Error().substr(0, stun.Error().find('\n')));
    return;
  }
  Subprocess far(kKeltoCall, {"--listen", "--bind", "192.0.2.2", "--port", "0", "--user", "far"}, {});
  std::smatch m;
  const bool listening = far.WaitForOutput("listening address=", 5000) && far.WaitForOutput("\n", 1000);
  const std::string farOut = far.Stdout();
  if (!listening || !std::regex_search(farOut, m, std::regex("listening address=(\\S+)"))) {
    SendLine(out, "kelto-call did not listen: " + far.Stderr());
    return;
  }
  SendLine(out, "ready " + stun.Address().ToString() + " " + m[1].str());
  if (ReadLine(in) != "collect") return;
  far.WaitForExit(ServerProcess::kTimeoutMs);
  std::string lines = far.Stdout();
  for (char& c : lines) c = c == '\n' ? '|' : c;
  SendLine(out, lines);
  ReadLine(in);  // the private side's end of the test (or its pipe closing)
}

// The private side, where the server runs behind the NAT (10.9.0.2).
std::string ServerBehindMasquerade() {
  kelto::test::MasqueradingNat nat;
  if (std::string linked = nat.Start(PublicSide); !linked.empty()) return linked;
  const std::string answer = nat.Read();
  if (answer.rfind("ready ", 0) != 0) return answer;
  const std::string stunAddress = answer.substr(6, answer.find(' ', 6) - 6);
  const std::string farAddress = answer.substr(answer.find(' ', 6) + 1);

  // The link comes up a moment after it is made: wait for the STUN server's
  // first answer through it.
  h323::StunClient probeClient({}, {200, 2});
  probeClient.SetServer(stunAddress);
  platform::UdpSocket probe;
  probe.Open({IpAddress(10, 9, 0, 2), 0});
  bool through = false;
  for (int i = 0; i < 25 && !through; ++i)
    through = probeClient.Binding(probe, *SocketAddress::Parse(stunAddress)).has_value();
  if (!through) return "no answer through the NAT";

  ServerProcess server;
  server.Start({"-l", std::to_string(server.port), "-n", "-s", stunAddress});
  if (!server.Expect("Kelto IVR is running.") || !server.Expect("cmd$> "))
    return "the server did not start: " + server.Output();
  if (!server.WaitForLog("STUN server " + stunAddress + ": port restricted cone NAT, mapped address 192.0.2.1:"))
    return "NAT type: " + server.Log();
  server.Send("call");
  if (!server.Command(farAddress, "Enter destination number" "Call to " + farAddress + " Success"))
    return "the call was not placed: " + server.Rest();
  if (!server.WaitForLog("] Connection established from remote")) return "not established: " + server.Log();
  // A second of media both ways (real time: there is nothing to await sooner).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  if (!server.Command("hangup", "Call hangup \n")) return "hangup: " + server.Rest();
  nat.Send("collect");
  const std::string far = nat.Read();

  // What the server announced is the mapped pair, not its private address:
  // the far end sent there, and took the server's media as coming from it.
  const std::optional<SocketAddress> media = MediaTo(far);
  if (!media || media->GetIp() != IpAddress(192, 0, 2, 1) || media->GetPort() % 2 != 0)
    return "announced media address: " + far;
  if (ReceivedPackets(far) <= 0) return "the far end received no media from the announced address: " + far;
  if (server.Log().find("no RTP pair could be mapped") != std::string::npos) return "not mapped: " + server.Log();
  server.Send("exit");
  server.Send("y");
  server.Process().WaitForExit(ServerProcess::kTimeoutMs);
  return "";
}

TEST(ServerStunTest, BehindAMasqueradingNatTheMediaAddressIsTheMappedOne) {
  if (!CoturnServer::Installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const kelto::test::NamespaceRun run = kelto::test::RunInNetworkNamespace(ServerBehindMasquerade, 90);
  if (run.outcome == kelto::test::NamespaceRun::Skipped) GTEST_SKIP() << "NAT not tested: " << run.message;
  EXPECT_EQ(run.outcome, kelto::test::NamespaceRun::Passed) << run.message;
}

}  // namespace
