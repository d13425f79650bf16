// Which synchronisation source (SSRC) a receiver takes its packets from
// (RFC 3550, 8.2 and the probation of A.1).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace h323 {

// Every packet that reaches a session from the remote's address is checked
// here. The first source is taken at once. Another SSRC replaces it only
// when it has proved itself, with kMinSequential packets in sequence, and the
// current source has gone quiet, sending nothing for the quiet time; until
// then its packets are refused. So packets of other SSRCs sent from the
// remote's address and port (a spoofer's) reach neither the jitter buffer nor
// the tone decoder while the remote's own stream goes on, and a remote that
// restarts its stream under a new SSRC (after a pause, or when the call moves)
// is followed within the quiet time.
//
// The quiet time is kMinQuiet, or three packet intervals of the current
// source when that is longer (packets of many frames). The packets of the
// current source are all taken, in whatever order and with duplicates: those
// are the jitter buffer's concern. Not thread-safe: its owner's lock guards it.
class SourceValidator {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  static constexpr unsigned kMinSequential = 2;
  static constexpr std::chrono::milliseconds kMinQuiet{200};
  // A new source's packets further apart than this start its probation again.
  static constexpr std::chrono::milliseconds kMaxProbationGap{1000};
  // New sources on probation at once; past this the one heard from least
  // recently is forgotten.
  static constexpr size_t kMaxCandidates = 8;

  explicit SourceValidator(unsigned clockRate = 8000) : clockRate(clockRate) {}

  // Whether the packet, which arrived at `arrival`, is taken: it is of the
  // current source, or of a new source that becomes the current one with it.
  bool Accept(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, TimePoint arrival);

  // Forgets every source: the next packet's is taken.
  void Reset() {
    haveSource = false;
    candidates = {};
  }

  bool HasSource() const { return haveSource; }
  uint32_t GetSource() const { return source; }
  // The time without packets after which the current source counts as gone.
  std::chrono::milliseconds QuietTime() const;

 private:
  struct Candidate {
    bool used = false;
    uint32_t ssrc = 0;
    uint16_t lastSequence = 0;
    unsigned inSequence = 0;  // packets in sequence so far, this one included
    TimePoint lastArrival;
  };

  void Take(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, TimePoint arrival);
  Candidate& CandidateFor(uint32_t ssrc);

  const unsigned clockRate;
  bool haveSource = false;
  uint32_t source = 0;
  uint16_t lastSequence = 0;  // the highest of the current source
  uint32_t lastTimestamp = 0;
  TimePoint lastArrival;      // the latest packet of the current source
  uint32_t packetInterval = 0;  // the shortest timestamp step seen between consecutive packets; 0: none yet
  std::array<Candidate, kMaxCandidates> candidates;
};

}  // namespace h323
