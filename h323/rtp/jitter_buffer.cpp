#include "h323/rtp/jitter_buffer.h"

#include <algorithm>

namespace h323 {

namespace {

// Extended timestamps start far from zero so that arithmetic never wraps.
constexpr uint64_t kOrigin = uint64_t(1) << 40;
// A packet further than this from the play position restarts the buffer
// (the sender restarted its clock).
constexpr unsigned kMaxJumpMs = 3000;
constexpr size_t kMaxQueued = 256;
// Adaptation looks at windows of about a second; after this many windows
// without a late packet a grown delay comes down by a frame.
constexpr unsigned kWindowMs = 1000;
constexpr unsigned kQuietWindowsToShrink = 10;

}  // namespace

JitterBuffer::JitterBuffer(AudioEngine& decoder, const Options& options)
    : decoder(decoder),
      options(options),
      frameSamples(decoder.GetSamplesPerFrame()),
      samplesPerMs(AudioEngine::kSampleRate / 1000),
      scratch(decoder.GetSamplesPerFrame()) {
  unsigned target = std::clamp(options.targetDelayMs, options.minDelayMs, std::max(options.minDelayMs, options.maxDelayMs));
  initialDelay = targetDelay = target * samplesPerMs;
}

uint64_t JitterBuffer::Extend(uint32_t timestamp) const {
  return playPosition + uint64_t(int64_t(int32_t(timestamp - uint32_t(playPosition))));
}

void JitterBuffer::Restart(const RtpPacket& packet) {
  if (started) stats.resyncs++;
  started = true;
  ssrc = packet.ssrc;
  queue.clear();
  decoded.clear();
  concealed.clear();
  // The first packet plays once the target delay has passed.
  playPosition = kOrigin + packet.timestamp - targetDelay;
  decodedEnd = playPosition;
  haveDecodedSequence = false;
  decodedSequenceMask = 0;
  minimumLead = minimumSlack = quietSlack = UINT64_MAX;
  framesInWindow = lateInWindow = quietWindows = 0;
  holdOneFrame = skipOneFrame = false;
}

void JitterBuffer::Insert(const RtpPacket& packet) {
  if (!started || packet.ssrc != ssrc) Restart(packet);
  uint64_t position = Extend(packet.timestamp);
  const uint64_t maxJump = uint64_t(kMaxJumpMs) * samplesPerMs;
  if (position > playPosition + maxJump || position + maxJump < playPosition) {
    Restart(packet);
    position = Extend(packet.timestamp);
  }
  if (position < decodedEnd) {
    if (SeenSequence(packet.sequence)) {
      stats.packetsDuplicate++;
    } else {
      stats.packetsLate++;
      lateInWindow++;
    }
    return;
  }
  if (queue.count(position) != 0) {
    stats.packetsDuplicate++;
    return;
  }
  if (queue.size() >= kMaxQueued) {
    stats.packetsOverflow++;
    return;
  }
  queue.emplace(position, Entry{packet.sequence, packet.payload});
  stats.packetsInserted++;
  minimumSlack = std::min(minimumSlack, position - playPosition);
}

bool JitterBuffer::SeenSequence(uint16_t sequence) const {
  if (!haveDecodedSequence) return false;
  int back = int16_t(uint16_t(lastDecodedSequence - sequence));
  if (back == 0) return true;
  return back > 0 && back <= 64 && (decodedSequenceMask >> (back - 1) & 1) != 0;
}

void JitterBuffer::MarkDecoded(uint16_t sequence) {
  if (!haveDecodedSequence) {
    haveDecodedSequence = true;
    lastDecodedSequence = sequence;
    decodedSequenceMask = 0;
    return;
  }
  int ahead = int16_t(uint16_t(sequence - lastDecodedSequence));
  if (ahead > 0) {
    decodedSequenceMask = ahead >= 64 ? 0 : (decodedSequenceMask << ahead) | (uint64_t(1) << (ahead - 1));
    lastDecodedSequence = sequence;
  } else if (ahead < 0 && -ahead <= 64) {
    decodedSequenceMask |= uint64_t(1) << (-ahead - 1);
  }
}

void JitterBuffer::Decode(const Entry& entry) {
  const uint8_t* data = entry.payload.data();
  size_t size = entry.payload.size();
  size_t offset = 0;
  while (offset < size) {
    size_t length = decoder.GetFrameLength(data + offset, size - offset);
    if (length == 0) break;  // a piece too short for a frame
    size_t samples = decoder.Decode(data + offset, length, scratch.data());
    if (samples == 0) {
      stats.packetsUndecodable++;
      Conceal(frameSamples);
    } else {
      decoded.insert(decoded.end(), scratch.begin(), scratch.begin() + long(samples));
      concealed.insert(concealed.end(), samples, false);
      decodedEnd += samples;
    }
    offset += length;
  }
  MarkDecoded(entry.sequence);
}

void JitterBuffer::Conceal(uint64_t samples) {
  stats.samplesConcealed += samples;
  while (samples > 0) {
    decoder.Conceal(scratch.data());
    size_t take = size_t(std::min<uint64_t>(samples, frameSamples));
    decoded.insert(decoded.end(), scratch.begin(), scratch.begin() + long(take));
    concealed.insert(concealed.end(), take, true);
    decodedEnd += take;
    samples -= take;
  }
}

bool JitterBuffer::Pull(int16_t* pcm) {
  stats.framesPlayed++;
  if (!started) {
    std::fill_n(pcm, frameSamples, int16_t(0));
    return false;
  }
  if (holdOneFrame) {
    // One frame more of delay: a fill frame, and the play position stays.
    holdOneFrame = false;
    decoder.Conceal(pcm);
    stats.samplesConcealed += frameSamples;
    return false;
  }

  uint64_t newest = queue.empty() ? decodedEnd : std::max(decodedEnd, queue.rbegin()->first);
  uint64_t lead = newest > playPosition ? newest - playPosition : 0;
  minimumLead = std::min(minimumLead, lead);
  stats.bufferedMs = unsigned(lead / samplesPerMs);

  const uint64_t skip = skipOneFrame ? frameSamples : 0;
  if (skipOneFrame) stats.framesSkipped++;
  skipOneFrame = false;
  const uint64_t want = playPosition + skip + frameSamples;
  while (!queue.empty() && queue.begin()->first < want) {
    auto first = queue.begin();
    if (first->first > decodedEnd) Conceal(first->first - decodedEnd);
    if (first->first == decodedEnd) {
      Decode(first->second);
    } else {
      stats.packetsLate++;  // overlaps audio already decoded: too late for it
    }
    queue.erase(first);
  }
  if (decodedEnd < want) Conceal(want - decodedEnd);

  auto begin = decoded.begin() + long(skip);
  std::copy(begin, begin + frameSamples, pcm);
  bool audio = std::none_of(concealed.begin() + long(skip), concealed.begin() + long(skip + frameSamples),
                            [](bool filled) { return filled; });
  decoded.erase(decoded.begin(), begin + frameSamples);
  concealed.erase(concealed.begin(), concealed.begin() + long(skip + frameSamples));
  playPosition = want;
  Adapt();
  return audio;
}

void JitterBuffer::Adapt() {
  if (!options.adaptive) return;
  if (++framesInWindow * frameSamples < kWindowMs * samplesPerMs) return;
  const unsigned maxDelay = options.maxDelayMs * samplesPerMs;
  if (lateInWindow > 0) {
    // Packets came too late for the delay: one frame more.
    quietWindows = 0;
    quietSlack = UINT64_MAX;
    if (targetDelay + frameSamples <= maxDelay) {
      targetDelay += frameSamples;
      holdOneFrame = true;
    }
  } else {
    quietSlack = std::min(quietSlack, minimumSlack);
    // A grown delay comes down a frame after a quiet while in which every
    // packet came at least a frame early.
    if (++quietWindows >= kQuietWindowsToShrink && targetDelay > initialDelay) {
      if (quietSlack != UINT64_MAX && quietSlack >= frameSamples) {
        targetDelay -= frameSamples;
        skipOneFrame = true;
      }
      quietWindows = 0;
      quietSlack = UINT64_MAX;
    }
    // Steadily more than a frame beyond the target: the sender's clock runs
    // faster than ours; drop a frame.
    if (minimumLead != UINT64_MAX && minimumLead > uint64_t(targetDelay) + frameSamples) skipOneFrame = true;
  }
  framesInWindow = lateInWindow = 0;
  minimumLead = minimumSlack = UINT64_MAX;
}

JitterStatistics JitterBuffer::GetStatistics() const {
  JitterStatistics result = stats;
  result.targetDelayMs = targetDelay / samplesPerMs;
  return result;
}

}  // namespace h323
