// N concurrent G.711 calls on loopback through the whole stack: two endpoints,
// each call placed with MakeCall (fast start, tunnelled H.245), audio both
// ways through the real media scheduler, the transmit side reading a play
// channel and the receive side writing into a sink, as the IVR's audio
// channels are read and written.
//
// Prints, per N: the time to set up all calls, CPU time per call-second in
// the measured window, RTP send jitter (how late each frame left against its
// ideal time: p50, p99, max), threads, resident memory, the frames lost in
// the window, and the time to clear all calls.
//
// Usage: bench_calls [seconds] [N ...]   (default: 5 s, N = 100 500 1000)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/media_bench.h"
#include "h323/endpoint.h"
#include "h323/h245/negotiator.h"
#include "h323/media/h323_codec.h"
#include "h323/media/raw_channels.h"

namespace {

using bench::Clock;
using bench::CountingSink;
using bench::TimedPlayChannel;

class BenchEndPoint;

class BenchConnection : public H323Connection {
 public:
  BenchConnection(BenchEndPoint& ep, unsigned reference);
  bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  // Closes its channels first, as the IVR's connection does.
  void CleanUpOnCallEnd() override;

 private:
  BenchEndPoint& owner;
  std::atomic<PChannel*> player{nullptr};
  std::atomic<PChannel*> sink{nullptr};
};

class BenchEndPoint : public H323EndPoint {
 public:
  explicit BenchEndPoint(const std::string& name) {
    SetLocalUserName(name);
    SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    AddAllUserInputCapabilities(0, 1);
  }
  ~BenchEndPoint() override { ClearAllCalls(H323Connection::EndedByLocalUser, true); }

  H323Connection* CreateConnection(unsigned reference) override { return new BenchConnection(*this, reference); }
  void OnConnectionEstablished(H323Connection&, const std::string&) override { ++established; }

  // Channels outlive their calls so that the results can be read after.
  PChannel* NewPlayer() {
    std::lock_guard<std::mutex> lock(mutex);
    players.push_back(std::make_unique<TimedPlayChannel>(audio));
    return players.back().get();
  }
  PChannel* NewSink() {
    std::lock_guard<std::mutex> lock(mutex);
    sinks.push_back(std::make_unique<CountingSink>());
    return sinks.back().get();
  }

  std::atomic<unsigned> established{0};
  std::atomic<unsigned> channels{0};
  std::vector<int16_t> audio = h323::MakeTone(440, 4000, 8000);
  std::mutex mutex;
  std::vector<std::unique_ptr<TimedPlayChannel>> players;
  std::vector<std::unique_ptr<CountingSink>> sinks;
};

BenchConnection::BenchConnection(BenchEndPoint& ep, unsigned reference) : H323Connection(ep, reference), owner(ep) {}

bool BenchConnection::OpenAudioChannel(bool isEncoding, unsigned, H323AudioCodec& codec) {
  ++owner.channels;
  PChannel* channel = isEncoding ? owner.NewPlayer() : owner.NewSink();
  (isEncoding ? player : sink) = channel;
  return codec.AttachChannel(channel, false);
}

void BenchConnection::CleanUpOnCallEnd() {
  for (PChannel* channel : {player.load(), sink.load()}) {
    if (channel != nullptr) channel->Close();
  }
  H323Connection::CleanUpOnCallEnd();
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Run(unsigned calls, unsigned seconds) {
  BenchEndPoint callee("callee"), caller("caller");
  callee.SetRtpIpPorts(20000, 39999);
  caller.SetRtpIpPorts(40000, 59999);
  if (!callee.StartListener("127.0.0.1:0")) {
    std::printf("N=%u: cannot listen\n", calls);
    return;
  }
  std::string address = callee.GetListeners().GetLocalAddresses().front().ToString();
  auto setupStart = Clock::now();
  for (unsigned i = 0; i < calls; ++i) {
    std::string token;
    if (caller.MakeCall(address, token) == nullptr) {
      std::printf("N=%u: call %u could not start\n", calls, i);
      return;
    }
  }
  bool up = WaitUntil([&] { return caller.channels.load() >= 2 * calls && callee.channels.load() >= 2 * calls; },
                      std::chrono::seconds(120));
  double setup = std::chrono::duration<double>(Clock::now() - setupStart).count();
  if (!up) {
    std::printf("N=%u: only %u/%u channels opened\n", calls, caller.channels.load() + callee.channels.load(), 4 * calls);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // warm-up: every thread in its rhythm

  double cpuBefore = bench::CpuSeconds();
  auto started = Clock::now();
  bench::measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  bench::measuring = false;
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = bench::CpuSeconds() - cpuBefore;
  long threads = bench::ProcStatus("Threads:");
  long rss = bench::ProcStatus("VmRSS:");

  auto clearStart = Clock::now();
  caller.ClearAllCalls(H323Connection::EndedByLocalUser, true);
  WaitUntil([&] { return callee.GetAllConnections().empty(); }, std::chrono::seconds(120));
  double clear = std::chrono::duration<double>(Clock::now() - clearStart).count();

  std::vector<float> lateness;
  uint64_t bytes = 0;
  for (BenchEndPoint* ep : {&caller, &callee}) {
    for (auto& p : ep->players) lateness.insert(lateness.end(), p->lateness.begin(), p->lateness.end());
    for (auto& s : ep->sinks) bytes += s->bytes;
  }
  // In 20 ms frames of 320 bytes, whatever the length of the frames written.
  const double frames = double(bytes) / 320;
  double expected = 2.0 * calls * elapsed * 50;  // both directions
  double callSeconds = double(calls) * elapsed;
  std::printf(
      "N=%-5u setup=%.2f s  cpu=%.3f ms per call-second (%.2f cores)  send jitter p50=%.3f p99=%.3f max=%.3f ms  "
      "threads=%ld  rss=%ld MiB  frames=%.1f%% of expected  clear=%.2f s\n",
      calls, setup, cpu * 1000 / callSeconds, cpu / elapsed, bench::Percentile(lateness, 0.5), bench::Percentile(lateness, 0.99),
      bench::Max(lateness), threads, rss / 1024,
      100.0 * frames / expected, clear);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments = bench::ReadArguments(argc, argv, 5);
  std::printf("H.323 G.711 calls on loopback through the stack, %u s measured after 2 s warm-up, %ld cores\n",
              arguments.seconds, sysconf(_SC_NPROCESSORS_ONLN));
  for (unsigned n : arguments.counts) Run(n, arguments.seconds);
  return 0;
}
