// The soak: ten thousand short calls through the server, fifty at a time,
// after which its threads, descriptors, connections and memory are back
// where they were before. Run by `make soak`, not by `make test`.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "call/server_fixture.h"
#include "support/process_stats.h"

namespace {

using calltest::ServerProcess;
using kelto::test::ProcessSample;
using kelto::test::SampleProcess;

constexpr unsigned kCalls = 10000;
constexpr unsigned kConcurrent = 50;
// Before the measured run: enough calls to bring the server to its working
// size (thread stacks, allocator arenas, the script library).
constexpr unsigned kWarmUpCalls = 2000;
// What the heap may hold beyond its working size; a leak of 600 bytes a
// call is more.
constexpr long kRssSlackKiB = 6 * 1024;

// Calls of half a second through the server from one kelto-call, 50 at a
// time (100 a second); its summary line.
std::string PlaceCalls(const ServerProcess& server, unsigned calls) {
  auto caller = server.Call({"--calls", std::to_string(calls), "--concurrent", std::to_string(kConcurrent), "--rate",
                             "100", "--duration", "0.5", "--codec", "pcmu"});
  const auto status = caller->WaitForExit(600000);
  const std::string& out = caller->Stdout();
  EXPECT_EQ(status, 0) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  const size_t at = out.find(" summary ");
  return at == std::string::npos ? std::string() : out.substr(at + 1, out.find('\n', at) - at - 1);
}

// TCP connections on the server's port that are not closed yet (the
// listener and the kernel's TIME_WAIT leftovers aside).
size_t OpenConnections(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  size_t open = 0;
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    const bool ours = localAddress.ends_with(local) || remoteAddress.ends_with(local);
    if (ours && state != "0A" && state != "06") ++open;  // LISTEN, TIME_WAIT
  }
  return open;
}

// The server is idle again: no call, and the threads and descriptors of
// the calls gone.
bool Settled(ServerProcess& server, const ProcessSample& idle, ProcessSample& now) {
  return calltest::WaitFor(
      [&] {
        now = SampleProcess(server.Process().Pid());
        return now.threads <= idle.threads && now.descriptors <= idle.descriptors && OpenConnections(server.port) == 0;
      },
      30000);
}

TEST(SoakTest, TenThousandCallsLeaveTheServerAsTheyFoundIt) {
  ServerProcess server;
  std::ifstream script(std::string(KELTO_SOURCE_DIR) + "/bench/server/prompt-loop.kel");
  server.WriteScript(std::string(std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()));
  server.StartReady();

  ASSERT_NE(PlaceCalls(server, kWarmUpCalls).find(" failed=0 "), std::string::npos);
  ProcessSample idle = SampleProcess(server.Process().Pid());
  ASSERT_TRUE(calltest::WaitFor(
      [&] {
        const ProcessSample before = idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        idle = SampleProcess(server.Process().Pid());
        return idle.threads == before.threads && idle.descriptors == before.descriptors &&
               OpenConnections(server.port) == 0;
      },
      30000));

  const std::string summary = PlaceCalls(server, kCalls);
  std::printf("%s\n", summary.c_str());
  EXPECT_NE(summary.find(" established=10000 failed=0 abnormal=0 "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" lost=0 "), std::string::npos) << summary;

  ProcessSample after;
  EXPECT_TRUE(Settled(server, idle, after))
      << after.threads << " threads (" << idle.threads << " idle), " << after.descriptors << " descriptors ("
      << idle.descriptors << " idle), " << OpenConnections(server.port) << " connections open";
  std::printf("idle: %ld threads, %ld descriptors, %ld KiB resident; after: %ld threads, %ld descriptors, %ld KiB\n",
              idle.threads, idle.descriptors, idle.rssKiB, after.threads, after.descriptors, after.rssKiB);
  EXPECT_LE(after.rssKiB, idle.rssKiB + kRssSlackKiB);
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : " + std::to_string(kWarmUpCalls + kCalls) +
                            "\n"))
      << server.Rest();
}

}  // namespace
