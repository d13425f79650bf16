// kelto-ivr under load, measured from outside: the server runs from a
// program directory of its own with a script that plays prompts in a loop,
// and kelto-call places N G.711 calls at a steady rate from one process,
// each lasting the given time, and sums up what it received.
//
// Prints per N: the server's CPU time per call-second while all calls were
// up (and over the whole run, set-up and clearing included), its peak threads
// and resident memory, the caller's CPU, how busy the whole machine was, and
// the caller's summary line (set-up times, loss, late packets, jitter).
//
// Usage: bench_server [--rate R] [seconds] [N ...]
//        (default: 100 calls a second, 20 s calls, N = 100 500 1000)
// KELTO_BENCH_SERVER=path runs that kelto-ivr instead of the one built here,
// with this program directory's files.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_bench.h"
#include "tests/server/subprocess.h"
#include "tests/support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelto::test::MachineCpu;
using kelto::test::ProcessSample;
using bench::ProgramDirectory;

// One reading while the calls run: taken at each of the caller's progress
// lines, which say how many calls are up.
struct Point {
  Clock::time_point at;
  unsigned active = 0;
  ProcessSample server, caller;
  MachineCpu machine;
  long serverSwitches = 0;  // read only while every call is up
};

std::optional<unsigned> Field(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return std::nullopt;
  return unsigned(std::strtoul(line.c_str() + at + name.size() + 2, nullptr, 10));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Run(unsigned calls, double rate, unsigned seconds) {
  std::printf("N=%u: %u s calls at %.0f a second; load average before: %s\n", calls, seconds, rate,
              kelto::test::LoadAverage().c_str());
  ProgramDirectory dir;
  auto server = dir.StartServer();
  if (!server->WaitForOutput("Kelto IVR is running.", 10000)) {
    std::printf("  the server did not start: %s\n", server->Stdout().c_str());
    return;
  }
  const ProcessSample idle = kelto::test::SampleProcess(server->Pid());
  const std::string kelto_call = std::string(KELTO_PROG_DIR) + "/kelto-call";
  Subprocess caller(kelto_call,
                    {"--calls", std::to_string(calls), "--rate", std::to_string(rate), "--duration",
                     std::to_string(seconds), "--codec", "pcmu", "127.0.0.1:" + std::to_string(dir.port)},
                    {});
  const ProcessSample first = kelto::test::SampleProcess(server->Pid());
  std::vector<Point> points;
  long peakThreads = 0;
  std::string summary;
  size_t cursor = 0;
  auto nextPeek = Clock::now();
  for (;;) {
    const auto end = caller.WaitForOutputFrom(cursor, "\n", 100);
    if (end) {
      const std::string line = caller.Stdout().substr(cursor, *end - cursor - 1);
      cursor = *end;
      if (line.find(" progress ") != std::string::npos) {
        Point p{Clock::now(), Field(line, "active").value_or(0), kelto::test::SampleProcess(server->Pid()),
                kelto::test::SampleProcess(caller.Pid()), kelto::test::ReadMachineCpu()};
        if (p.active == calls) p.serverSwitches = kelto::test::ContextSwitches(server->Pid());
        peakThreads = std::max(peakThreads, p.server.threads);
        points.push_back(p);
      } else if (line.find(" summary ") != std::string::npos) {
        summary = line.substr(line.find(" summary ") + 1);
        break;
      }
    } else if (caller.WaitForExit(0)) {
      break;  // ended without a summary
    }
    if (Clock::now() >= nextPeek) {
      peakThreads = std::max(peakThreads, kelto::test::SampleProcess(server->Pid()).threads);
      nextPeek += std::chrono::milliseconds(250);
    }
  }
  caller.WaitForExit(60000);
  const ProcessSample last = kelto::test::SampleProcess(server->Pid());
  // The calls' threads end with their clean-up.
  ProcessSample after = last;
  for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until && after.threads > idle.threads;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = kelto::test::SampleProcess(server->Pid());
  }
  server->Signal(SIGTERM);
  server->WaitForExit(10000);

  // Steady: from a second after all calls were up to the last reading with
  // all of them still up.
  unsigned most = 0;
  for (const Point& p : points) most = std::max(most, p.active);
  auto firstFull = std::find_if(points.begin(), points.end(), [&](const Point& p) { return p.active == most; });
  auto lastFull = std::find_if(points.rbegin(), points.rend(), [&](const Point& p) { return p.active == most; });
  const unsigned established = Field(summary, "established").value_or(0);
  const double callSeconds = double(established) * seconds;
  std::printf("  server: %.3f ms CPU per call-second over the whole run (set-up and clearing included)",
              callSeconds > 0 ? (last.cpuSeconds - first.cpuSeconds) * 1000 / callSeconds : 0.0);
  if (most > 0 && firstFull != points.end() && lastFull.base() - firstFull >= 4) {
    const Point& a = *(firstFull + 1);
    const Point& b = *(lastFull.base() - 1);
    const double span = Seconds(b.at - a.at);
    const double serverCpu = b.server.cpuSeconds - a.server.cpuSeconds;
    const double callerCpu = b.caller.cpuSeconds - a.caller.cpuSeconds;
    const double total = double(b.machine.total - a.machine.total);
    std::printf(
        "\n  steady %.1f s at %u calls: server %.3f ms CPU per call-second (%.2f cores), caller %.3f ms (%.2f cores); "
        "machine %.0f%% busy (softirq %.1f%%)",
        span, most, serverCpu * 1000 / (most * span), serverCpu / span, callerCpu * 1000 / (most * span),
        callerCpu / span, total > 0 ? 100.0 * double(b.machine.busy - a.machine.busy) / total : 0.0,
        total > 0 ? 100.0 * double(b.machine.softirq - a.machine.softirq) / total : 0.0);
    // Context switches do not grow with the machine's other load as CPU time does.
    if (a.serverSwitches > 0 && b.serverSwitches > 0)
      std::printf("; server threads switched %.0f times per call-second", double(b.serverSwitches - a.serverSwitches) / (most * span));
  } else {
    std::printf("\n  steady: too short to measure (most calls up at once: %u)", most);
  }
  std::printf("\n  server peak: %ld threads, %ld MiB resident; idle %ld threads, %ld MiB; after the calls %ld threads\n",
              peakThreads, last.peakRssKiB / 1024, idle.threads, idle.rssKiB / 1024, after.threads);
  std::printf("  caller %s\n", summary.empty() ? "wrote no summary" : summary.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::PrepareForLoad();

  double rate = 100;
  unsigned seconds = 20;
  std::vector<unsigned> counts;
  bool haveSeconds = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else if (!haveSeconds) {
      seconds = unsigned(std::atoi(a.c_str()));
      haveSeconds = true;
    } else {
      counts.push_back(unsigned(std::atoi(a.c_str())));
    }
  }
  if (counts.empty()) counts = {100, 500, 1000};
  std::printf("kelto-ivr driven by kelto-call (G.711, loopback), %ld cores\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (unsigned n : counts) Run(n, rate, seconds);
  return 0;
}
