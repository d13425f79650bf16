/*
 * Builds the one summary line of a load run from every call's outcome. It counts calls established
 * and failed, abnormal ends and their reasons, totals received and sent packets, and states setup
 * times and jitters as nearest-rank percentiles with their maximum.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace keltocall {

// Nearest rank on a sorted copy: with 10 values, p=0.99 gives rank ceil(9.9)=10 and index 9, the
// largest, while p=0.5 gives rank 5 and index 4. p=0 gives rank 0, so index 0; p above 1 is capped
// at the last value.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(p * double(values.size()));
  const size_t index = rank < 1 ? 0 : std::min(values.size(), size_t(rank)) - 1;
  return values[index];
}

namespace {

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// " name p50=... p99=... max=..." over the values (or "name -" when there are none).
std::string Spread(const char* name, const std::vector<double>& values, std::initializer_list<double> points) {
  // The early return keeps max_element off an empty vector.
  if (values.empty()) return std::string(" ") + name + " -";
  std::string out = std::string(" ") + name;
  // The label is p times 100 rounded, so 0.99 prints p99.
  for (double p : points) out += " p" + std::to_string(int(std::lround(p * 100))) + "=" + Fixed(Percentile(values, p), 3);
  out += " max=" + Fixed(*std::max_element(values.begin(), values.end()), 3);
  return out;
}

// "<name>NAME:n,NAME:n", or nothing when there are none.
std::string Counts(const char* name, const std::map<std::string, unsigned>& counts) {
  // The map iterates in sorted name order, so reasons always print alphabetically.
  if (counts.empty()) return {};
  std::string out = name;
  for (auto it = counts.begin(); it != counts.end(); ++it)
    out += (it == counts.begin() ? "" : ",") + it->first + ":" + std::to_string(it->second);
  return out;
}

}  // namespace

std::string SummaryLine(const std::vector<CallOutcome>& calls) {
  unsigned established = 0, abnormal = 0;
  std::map<std::string, unsigned> failures, abnormalEnds;
  std::vector<double> setup, rxJitter, txJitter;
  uint64_t rxPackets = 0, rxLate = 0, txPackets = 0;
  int64_t rxLost = 0, txLost = 0;
  unsigned reports = 0;
  for (const CallOutcome& c : calls) {
    if (c.established) {
      ++established;
      if (c.endedAbnormally) {
        ++abnormal;
        ++abnormalEnds[c.endReason];
      }
    } else {
      ++failures[c.endReason];
    }
    // Setup times come from every call that has one, failed calls included.
    if (c.setupMs) setup.push_back(*c.setupMs);
    if (c.received.measured) {
      rxPackets += c.received.packets;
      rxLost += c.received.lost;
      rxLate += c.received.late;
      rxJitter.push_back(c.received.jitterMs);
    }
    if (c.sent.measured) txPackets += c.sent.packets;
    // Lost packets and jitter on the sending side come only from calls with reports, so reports
    // may be fewer than the calls counted in tx packets.
    if (c.sent.reported) {
      ++reports;
      txLost += c.sent.reportedLost;
      txJitter.push_back(c.sent.reportedJitterMs);
    }
  }
  std::string line = "summary calls=" + std::to_string(calls.size()) + " established=" + std::to_string(established) +
                     " failed=" + std::to_string(calls.size() - established);
  line += Counts(" reasons=", failures);
  line += " abnormal=" + std::to_string(abnormal);
  line += Counts(" abnormal-reasons=", abnormalEnds);
  line += Spread("setup-ms", setup, {0.5, 0.9, 0.99});
  line += " rx packets=" + std::to_string(rxPackets) + " lost=" + std::to_string(rxLost) +
          " late=" + std::to_string(rxLate);
  line += Spread("jitter-ms", rxJitter, {0.5, 0.99});
  line += " tx packets=" + std::to_string(txPackets) + " reports=" + std::to_string(reports) +
          " reported-lost=" + std::to_string(txLost);
  line += Spread("reported-jitter-ms", txJitter, {0.5, 0.99});
  return line;
}

}  // namespace keltocall
