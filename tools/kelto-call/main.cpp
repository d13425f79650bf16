// kelto-call: an H.323 test endpoint on the Kelto stack. It places one call
// (or answers one with --listen), plays and records audio, sends DTMF, and
// prints one timestamped event per line; with --calls it places or answers
// many at once and ends with one summary line. Exit status 0 only when every
// call went as asked.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "call_driver.h"
#include "call_endpoint.h"
#include "options.h"
#include "summary.h"

using namespace keltocall;

namespace {

// Every call holds a few descriptors (signalling, RTP, RTCP): as many as the
// system lets this process have.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, options, error)) {
    if (!error.empty()) std::fprintf(stderr, "kelto-call: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    return error.empty() ? 0 : 2;
  }
  RaiseDescriptorLimit();
  Events events;
  CallBook book;  // outlives the endpoint, whose media threads report into it
  const SharedSamples play = options.play.empty() ? std::make_shared<const std::vector<int16_t>>(8000, int16_t(0))
                                                  : h323::ReadWavSamples(options.play);
  CallEndPoint endpoint(options, events, book, play);
  CallDriver driver(endpoint, options, events, book);

  // A registration names where our calls arrive: a caller listens too (on a
  // free port; the calls it gets are refused).
  const std::string listenOn = options.bind + ":" + (options.listen ? options.port : "0");
  if ((options.listen || !options.gatekeeper.empty()) && !endpoint.StartListener(listenOn)) {
    events.Print("error cannot listen on " + listenOn);
    return 1;
  }
  if (!options.gatekeeper.empty() && !endpoint.Register()) return 1;
  if (options.listen) {
    events.Print("listening address=" + endpoint.GetListeners().GetLocalAddresses().front().ToString());
    driver.AnswerCalls();
  } else {
    if (options.LoadMode()) {
      char text[160];
      std::snprintf(text, sizeof text, "load calls=%u rate=%g concurrent=%u duration=%g", options.calls, options.rate,
                    options.concurrent, options.duration);
      events.Print(text);
    }
    driver.PlaceCalls();
  }
  const bool ok = driver.Finish();
  if (options.LoadMode()) events.Print(SummaryLine(driver.Outcomes()));
  return ok ? 0 : 1;
}
