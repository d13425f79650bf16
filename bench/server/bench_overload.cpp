// kelto-ivr after a burst of calls it may not be able to carry: kelto-call
// places N calls at R a second, each lasting S seconds once answered; then the
// benchmark asks the server's console for its count of calls in progress and
// reads its thread count until both are back to idle.
//
// Prints per case: how the caller's calls ended (established, or refused with
// their reason), the server's peak threads, and the time from the caller's end
// until the server was idle again (or that it was not within the limit).
//
// Usage: bench_overload [--limit SECONDS] [CALLS RATE SECONDS PROCESSORS ...]
//   PROCESSORS: taskset's list for the server ("0,1"), or "all".
//   Default: 600 200 3 0,1   2000 200 3 all   (limit 300 s)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_bench.h"
#include "tests/server/subprocess.h"
#include "tests/support/process_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Case {
  unsigned calls;
  double rate;
  double seconds;
  std::string processors;  // empty: all
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The console's count of calls in progress ("stat"), or nothing when it did
// not answer in time.
std::optional<long> CallsInProgress(Subprocess& server, size_t& cursor) {
  if (!server.WriteInput("stat\n")) return std::nullopt;
  const std::string marker = "Current Connection : ";
  const auto at = server.WaitForOutputFrom(cursor, marker, 10000);
  if (!at) return std::nullopt;
  const auto end = server.WaitForOutputFrom(*at, "\n", 10000);
  if (!end) return std::nullopt;
  cursor = *end;
  return std::strtol(server.Stdout().c_str() + *at, nullptr, 10);
}

void Run(const Case& c, double limitSeconds) {
  std::printf("%u calls at %.0f a second, %.1f s each; server on %s processors; load average before: %s\n", c.calls,
              c.rate, c.seconds, c.processors.empty() ? "all" : c.processors.c_str(),
              kelto::test::LoadAverage().c_str());
  bench::ProgramDirectory dir;
  auto server = dir.StartServer(c.processors);
  if (!server->WaitForOutput("Kelto IVR is running.", 10000)) {
    std::printf("  the server did not start: %s\n", server->Stdout().c_str());
    return;
  }
  size_t cursor = server->Stdout().size();
  const long idleThreads = kelto::test::SampleProcess(server->Pid()).threads;
  const std::string kelto_call = std::string(KELTO_PROG_DIR) + "/kelto-call";
  Subprocess caller(kelto_call,
                    {"--calls", std::to_string(c.calls), "--rate", std::to_string(c.rate), "--duration",
                     std::to_string(c.seconds), "--codec", "pcmu", "127.0.0.1:" + std::to_string(dir.port)},
                    {});
  long peakThreads = idleThreads;
  std::string summary;
  size_t callerCursor = 0;
  for (;;) {
    const auto end = caller.WaitForOutputFrom(callerCursor, "\n", 250);
    peakThreads = std::max(peakThreads, kelto::test::SampleProcess(server->Pid()).threads);
    if (end) {
      const std::string line = caller.Stdout().substr(callerCursor, *end - callerCursor - 1);
      callerCursor = *end;
      if (line.find(" summary ") != std::string::npos) summary = line.substr(line.find(" summary ") + 1);
    } else if (caller.WaitForExit(0)) {
      break;
    }
  }
  caller.WaitForExit(60000);
  const auto callerEnded = Clock::now();

  std::optional<double> idleAfter;
  long inProgress = -1, threads = 0;
  while (Seconds(Clock::now() - callerEnded) < limitSeconds) {
    inProgress = CallsInProgress(*server, cursor).value_or(-1);
    threads = kelto::test::SampleProcess(server->Pid()).threads;
    peakThreads = std::max(peakThreads, threads);
    if (inProgress == 0 && threads <= idleThreads) {
      idleAfter = Seconds(Clock::now() - callerEnded);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  server->Signal(SIGTERM);
  server->WaitForExit(10000);

  std::printf("  caller %s\n", summary.empty() ? "wrote no summary" : summary.c_str());
  std::printf("  server: peak %ld threads (idle %ld); ", peakThreads, idleThreads);
  if (idleAfter) {
    std::printf("back to idle %.1f s after the caller ended\n", *idleAfter);
  } else {
    std::printf("NOT idle %.0f s after the caller ended: %ld calls in progress, %ld threads\n", limitSeconds,
                inProgress, threads);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bench::PrepareForLoad();

  double limit = 300;
  std::vector<Case> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--limit" && i + 1 < argc) {
      limit = std::atof(argv[++i]);
    } else if (i + 3 < argc) {
      Case c{unsigned(std::atoi(argv[i])), std::atof(argv[i + 1]), std::atof(argv[i + 2]), argv[i + 3]};
      if (c.processors == "all") c.processors.clear();
      cases.push_back(c);
      i += 3;
    }
  }
  if (cases.empty()) cases = {{600, 200, 3, "0,1"}, {2000, 200, 3, ""}};
  std::printf("kelto-ivr after a burst of calls (G.711, loopback), %ld processors\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (const Case& c : cases) Run(c, limit);
  return 0;
}
