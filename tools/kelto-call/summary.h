// What kelto-call's calls measured and the one summary line of a load run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace keltocall {

// What one direction of one call received (summed over the channels the
// call opened in that direction).
struct ReceiveFigures {
  bool measured = false;  // a receive channel ran and ended
  uint64_t packets = 0;
  int64_t lost = 0;       // expected (by sequence numbers) less received
  uint64_t late = 0;      // came after their time had been played
  double jitterMs = 0;    // interarrival jitter (RFC 3550) at the end, from kernel arrival times
};

// What one call sent, and what the far end said it received of it in its
// last receiver report (none in a call shorter than the first report).
struct SendFigures {
  bool measured = false;
  uint64_t packets = 0;
  bool reported = false;
  int64_t reportedLost = 0;
  double reportedJitterMs = 0;
};

struct CallOutcome {
  bool established = false;
  std::string endReason;               // the end reason's name ("NotPlaced": never started)
  bool endedAbnormally = false;        // established, but ended other than by either user
  std::optional<double> setupMs;       // SETUP to CONNECT
  ReceiveFigures received;
  SendFigures sent;
};

// The value below which the fraction p of the values lie (nearest rank);
// 0 for none.
double Percentile(std::vector<double> values, double p);

// "summary calls=N established=E failed=F [reasons=NAME:n,...] abnormal=A [abnormal-reasons=NAME:n,...]
//  setup-ms p50=... p90=... p99=... max=...
//  rx packets=... lost=... late=... jitter-ms p50=... p99=... max=...
//  tx packets=... reports=... reported-lost=... reported-jitter-ms p50=... p99=... max=..."
// on one line.
std::string SummaryLine(const std::vector<CallOutcome>& calls);

}  // namespace keltocall
