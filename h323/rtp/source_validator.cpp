#include "h323/rtp/source_validator.h"

#include <algorithm>

namespace h323 {

namespace {
// A packet of the current source this far behind its highest is no late
// packet: its sender numbers its packets from elsewhere now (RFC 3550 A.1).
constexpr int kMaxMisorder = 100;
}  // namespace

std::chrono::milliseconds SourceValidator::QuietTime() const {
  const std::chrono::milliseconds intervals{3 * uint64_t(packetInterval) * 1000 / clockRate};
  return std::max<std::chrono::milliseconds>(kMinQuiet, intervals);
}

void SourceValidator::Take(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, TimePoint arrival) {
  haveSource = true;
  source = ssrc;
  lastSequence = sequence;
  lastTimestamp = timestamp;
  lastArrival = arrival;
  packetInterval = 0;
  candidates = {};
}

SourceValidator::Candidate& SourceValidator::CandidateFor(uint32_t ssrc) {
  auto proved = [](const Candidate& c) { return c.inSequence >= kMinSequential; };
  Candidate* unused = nullptr;
  Candidate* forget = nullptr;  // with every slot taken: the one heard from least recently, proved ones kept
  for (Candidate& c : candidates) {
    if (c.used && c.ssrc == ssrc) return c;
    if (!c.used) {
      if (unused == nullptr) unused = &c;
    } else if (forget == nullptr || (proved(*forget) && !proved(c)) ||
               (proved(*forget) == proved(c) && c.lastArrival < forget->lastArrival)) {
      forget = &c;
    }
  }
  Candidate& chosen = unused != nullptr ? *unused : *forget;
  chosen = Candidate{};
  chosen.used = true;
  chosen.ssrc = ssrc;
  return chosen;
}

bool SourceValidator::Accept(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, TimePoint arrival) {
  if (!haveSource) {
    Take(ssrc, sequence, timestamp, arrival);
    return true;
  }
  if (ssrc == source) {
    const int ahead = int16_t(uint16_t(sequence - lastSequence));
    // Ahead, or so far behind that the sender started its numbers afresh.
    if (ahead > 0 || ahead < -kMaxMisorder) {
      // The packet interval, from consecutive packets only; a step after a
      // silence (or a quarter of a second or more) tells nothing of it.
      const uint32_t step = timestamp - lastTimestamp;
      if (ahead == 1 && step > 0 && step < clockRate / 4 && (packetInterval == 0 || step < packetInterval))
        packetInterval = step;
      lastSequence = sequence;
      lastTimestamp = timestamp;
    }
    lastArrival = std::max(lastArrival, arrival);
    return true;
  }

  Candidate& c = CandidateFor(ssrc);
  if (c.inSequence == 0 || arrival < c.lastArrival || arrival - c.lastArrival > kMaxProbationGap) {
    c.inSequence = 1;
  } else if (sequence == uint16_t(c.lastSequence + 1)) {
    c.inSequence++;
  } else if (sequence != c.lastSequence) {
    c.inSequence = 1;  // out of sequence: its probation starts again (a duplicate changes nothing)
  }
  c.lastSequence = sequence;
  c.lastArrival = arrival;
  if (c.inSequence >= kMinSequential && arrival - lastArrival >= QuietTime()) {
    Take(ssrc, sequence, timestamp, arrival);
    return true;
  }
  return false;
}

}  // namespace h323
