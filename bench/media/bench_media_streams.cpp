// N concurrent G.711 calls on loopback through the real media scheduler, each
// call two RTP sessions and four streams (transmit and receive at both ends),
// the transmit side reading a play channel and the receive side writing into
// a sink, as the IVR's audio channels are read and written.
//
// Prints, per N: CPU time per call-second, RTP send jitter (how late each
// packet left against its ideal time: p50, p99, max), context switches, and
// the frames lost in the measured window (packets lost or late, loss fill).
//
// Usage: bench_media_streams [seconds] [N ...]   (default: 10 s, N = 100 500 1000)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/media_bench.h"
#include "h323/media/media_stream.h"
#include "h323/media/raw_channels.h"

namespace {

using bench::Clock;
using bench::CountingSink;
using bench::TimedPlayChannel;
using h323::MediaStream;

struct Direction {
  std::unique_ptr<MediaStream> transmit;
  std::unique_ptr<MediaStream> receive;
  TimedPlayChannel* player = nullptr;  // owned by the transmit codec
};

struct Call {
  std::shared_ptr<h323::RtpSession> a, b;
  Direction ab, ba;
};

long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

bool MakeDirection(Direction& d, const std::shared_ptr<h323::RtpSession>& from, const std::shared_ptr<h323::RtpSession>& to,
                   const std::vector<int16_t>& audio) {
  auto encoder = std::make_shared<H323AudioCodec>(H323Codec::Encoder, h323::CreateAudioEngine(h323::AudioFormat::G711Ulaw));
  auto decoder = std::make_shared<H323AudioCodec>(H323Codec::Decoder, h323::CreateAudioEngine(h323::AudioFormat::G711Ulaw));
  d.player = new TimedPlayChannel(audio);
  encoder->AttachChannel(d.player);
  decoder->AttachChannel(new CountingSink);
  MediaStream::Config config;
  config.direction = MediaStream::Direction::Transmit;
  config.session = from;
  config.codec = encoder;
  config.payloadType = 0;
  d.transmit = MediaStream::Create(config);
  config.direction = MediaStream::Direction::Receive;
  config.session = to;
  config.codec = decoder;
  d.receive = MediaStream::Create(config);
  return d.transmit && d.receive;
}

void Run(unsigned calls, unsigned seconds) {
  h323::PortRange ports(h323::PortRange::Kind::Rtp);
  ports.Set(20000, 60000);
  auto audio = h323::MakeTone(440, 4000, 8000);
  std::vector<Call> all(calls);
  for (auto& call : all) {
    call.a = h323::RtpSession::Open(ports, platform::IpAddress::Loopback());
    call.b = h323::RtpSession::Open(ports, platform::IpAddress::Loopback());
    if (!call.a || !call.b) {
      std::printf("N=%u: out of ports or descriptors\n", calls);
      return;
    }
    call.a->SetRemoteAddresses(call.b->GetLocalDataAddress(), call.b->GetLocalControlAddress());
    call.b->SetRemoteAddresses(call.a->GetLocalDataAddress(), call.a->GetLocalControlAddress());
    if (!MakeDirection(call.ab, call.a, call.b, audio) || !MakeDirection(call.ba, call.b, call.a, audio)) return;
  }
  for (auto& call : all) {
    call.ab.receive->Start();
    call.ba.receive->Start();
  }
  for (auto& call : all) {
    call.ab.transmit->Start();
    call.ba.transmit->Start();
  }
  // Let every thread settle into its rhythm, then measure.
  const auto warmup = std::chrono::seconds(2);
  std::this_thread::sleep_for(warmup);
  // Lost frames in the measured window: packets lost or late, and loss fill.
  auto losses = [&all] {
    uint64_t frames = 0, packets = 0;
    for (auto& call : all) {
      for (Direction* d : {&call.ab, &call.ba}) {
        auto stats = d->receive->GetStatistics();
        frames += uint64_t(std::max<int64_t>(stats.rtp.packetsLost, 0)) + stats.jitter.packetsLate +
                  stats.jitter.samplesConcealed / 160;
        packets += stats.rtp.packetsReceived;
      }
    }
    return std::pair(frames, packets);
  };
  auto [lostBefore, packetsBefore] = losses();
  double cpuBefore = bench::CpuSeconds();
  long switchesBefore = ContextSwitches();
  auto started = Clock::now();
  bench::measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  bench::measuring = false;
  auto [lostAfter, packetsAfter] = losses();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  double cpu = bench::CpuSeconds() - cpuBefore;
  long switches = ContextSwitches() - switchesBefore;
  long rss = bench::ProcStatus("VmRSS:");

  for (auto& call : all) {
    call.ab.transmit->Stop();
    call.ba.transmit->Stop();
  }
  std::vector<float> lateness;
  for (auto& call : all) {
    for (Direction* d : {&call.ab, &call.ba}) {
      d->receive->Stop();
      lateness.insert(lateness.end(), d->player->lateness.begin(), d->player->lateness.end());
    }
    call.a->Close();
    call.b->Close();
  }
  double callSeconds = double(calls) * elapsed;
  std::printf(
      "N=%-5u threads=%-5u cpu=%.3f ms per call-second (%.2f cores)  send jitter p50=%.3f p99=%.3f max=%.3f ms  "
      "switches=%.0f/s  rss=%ld MiB  packets=%lu lost-frames=%lu\n",
      calls, calls * 4, cpu * 1000 / callSeconds, cpu / elapsed, bench::Percentile(lateness, 0.5), bench::Percentile(lateness, 0.99),
      bench::Max(lateness), double(switches) / elapsed,
      rss / 1024, (unsigned long)(packetsAfter - packetsBefore), (unsigned long)(lostAfter - lostBefore));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Arguments arguments = bench::ReadArguments(argc, argv, 10);
  std::printf("G.711 calls on loopback, 20 ms packets, %u s measured after 2 s warm-up, %ld cores\n", arguments.seconds,
              sysconf(_SC_NPROCESSORS_ONLN));
  for (unsigned n : arguments.counts) Run(n, arguments.seconds);
  return 0;
}
