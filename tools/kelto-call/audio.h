// The raw audio channels of kelto-call's calls: one that plays samples that
// every call shares (a thousand calls playing one file keep one copy of it),
// and one that takes what a call brings and keeps nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/adaptive_delay.h"
#include "platform/channel.h"

namespace keltocall {

using SharedSamples = std::shared_ptr<const std::vector<int16_t>>;

// The samples of an 8000 Hz mono 16-bit PCM WAV file; null for any other file.
SharedSamples ReadPlayFile(const std::string& path);

// Plays the samples at real time, once or again and again. Played once, the
// frame that reaches the end is completed with silence and the next read
// fails, which ends the transmit direction.
class PlayChannel : public PChannel {
 public:
  PlayChannel(SharedSamples samples, bool loop) : samples(std::move(samples)), loop(loop) {}

  bool IsOpen() const override { return open.load(); }
  bool Read(void* buffer, size_t length) override;
  bool Close() override;

 private:
  const SharedSamples samples;
  const bool loop;
  std::atomic<bool> open{true};
  size_t position = 0;  // only the one media thread reads
  PAdaptiveDelay delay;
};

// Takes every frame and keeps nothing; the receive thread paces itself.
class DiscardChannel : public PChannel {
 public:
  bool IsOpen() const override { return open.load(); }
  bool Write(const void*, size_t length) override {
    lastWriteCount = open.load() ? length : 0;
    return open.load();
  }
  bool Close() override {
    open = false;
    return true;
  }

 private:
  std::atomic<bool> open{true};
};

}  // namespace keltocall
