// Raw audio channels for tests and tools: one that plays samples and one
// that records what is written. Neither keeps time: the media scheduler
// reads and writes them once a frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/channel.h"

namespace h323 {

using SharedSamples = std::shared_ptr<const std::vector<int16_t>>;

// Samples of a sine tone at 8000 Hz.
std::vector<int16_t> MakeTone(double hz, double amplitude, size_t samples);

// The samples of a WAV file of 8000 Hz, one channel, 16-bit PCM; null for
// any other file.
SharedSamples ReadWavSamples(const std::string& path);

// Plays samples: each Read fills the frame with the next ones. At the end it
// starts again (loop) or the next Read returns false; the frame that reaches
// the end is completed with silence. The samples may be shared by many
// channels (a thousand calls playing one file keep one copy of it).
class PlayChannel : public PChannel {
 public:
  PlayChannel(SharedSamples samples, bool loop = false);
  explicit PlayChannel(std::vector<int16_t> samples, bool loop = false);
  // A WAV file of 8000 Hz, one channel, 16-bit PCM; null for any other file.
  static std::unique_ptr<PlayChannel> FromWavFile(const std::string& path, bool loop = false);

  bool IsOpen() const override { return open.load(); }
  bool Read(void* buffer, size_t length) override;
  bool Close() override;

 private:
  const SharedSamples samples;
  const bool loop;
  std::atomic<bool> open{true};
  size_t position = 0;  // the one media thread that reads the channel's
};

// Records every frame written.
class RecordingChannel : public PChannel {
 public:
  bool IsOpen() const override { return open.load(); }
  bool Write(const void* buffer, size_t length) override;
  bool Close() override;

  std::vector<int16_t> GetSamples() const;
  size_t GetSampleCount() const;
  // Waits until at least count samples were written; false when the time
  // ran out or the channel was closed first.
  bool WaitForSamples(size_t count, int timeoutMs) const;
  // Writes the recording as an 8000 Hz mono 16-bit WAV file.
  bool SaveWav(const std::string& path) const;

 private:
  std::atomic<bool> open{true};
  mutable std::mutex mutex;
  mutable std::condition_variable written;
  std::vector<int16_t> recorded;
};

// A codec's raw channel that writes into a recording it shares, so that the
// recording outlives the codec (and its call) and can be read or saved after.
class SharedRecordingWriter : public PChannel {
 public:
  explicit SharedRecordingWriter(std::shared_ptr<RecordingChannel> recording) : target(std::move(recording)) {}

  bool IsOpen() const override { return target->IsOpen(); }
  bool Write(const void* buffer, size_t length) override {
    const bool ok = target->Write(buffer, length);
    lastWriteCount = target->GetLastWriteCount();
    return ok;
  }
  bool Close() override { return target->Close(); }

 private:
  const std::shared_ptr<RecordingChannel> target;
};

}  // namespace h323
