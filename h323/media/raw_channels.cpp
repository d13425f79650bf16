/*
 * Provides the two test audio channels and their sample sources: MakeTone and ReadWavSamples
 * produce 16-bit samples at 8000 Hz, PlayChannel hands them out frame by frame from a read-only
 * buffer that many channels can share, and RecordingChannel appends each written frame under a
 * mutex and signals a condition variable so WaitForSamples can block until enough samples arrive.
 * Close on either channel clears its open flag, and after that Read or Write returns false with a
 * zero count.
 */
#include "h323/media/raw_channels.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/wavfile.h"

namespace h323 {

std::vector<int16_t> MakeTone(double hz, double amplitude, size_t count) {
  std::vector<int16_t> out(count);
  // Sample i is amplitude·sin(2π·hz·i/8000), rounded to the nearest integer; a 1000 Hz tone
  // repeats every 8 samples, so out[2] is the peak.
  for (size_t i = 0; i < count; ++i) out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000)));
  return out;
}

SharedSamples ReadWavSamples(const std::string& path) {
  PWAVFile file(path, PWAVFile::ReadOnly);
  if (!file.IsOpen() || !file.IsPcm8kMono16()) return nullptr;
  // The buffer is sized from the data length in bytes, two per sample; an odd trailing byte is
  // dropped.
  auto samples = std::make_shared<std::vector<int16_t>>(size_t(file.GetDataLength()) / 2);
  if (!samples->empty()) {
    if (!file.Read(samples->data(), samples->size() * 2)) return nullptr;
    // The buffer is shrunk to what the read actually delivered, in case the file holds fewer bytes
    // than its header claims.
    samples->resize(file.GetLastReadCount() / 2);
  }
  return samples;
}

PlayChannel::PlayChannel(SharedSamples s, bool l) : samples(std::move(s)), loop(l) {}

PlayChannel::PlayChannel(std::vector<int16_t> s, bool l)
    : samples(std::make_shared<const std::vector<int16_t>>(std::move(s))), loop(l) {}

std::unique_ptr<PlayChannel> PlayChannel::FromWavFile(const std::string& path, bool loop) {
  SharedSamples samples = ReadWavSamples(path);
  if (!samples) return nullptr;
  return std::make_unique<PlayChannel>(std::move(samples), loop);
}

bool PlayChannel::Read(void* buffer, size_t length) {
  const std::vector<int16_t>& all = *samples;
  auto* out = static_cast<int16_t*>(buffer);
  const size_t wanted = length / 2;
  // This is the Read after the one that reached the end: a closed channel, or a non-looping or
  // empty buffer at its end, yields false with no samples.
  if (!open.load() || (position >= all.size() && (!loop || all.empty()))) {
    lastReadCount = 0;
    return false;
  }
  size_t done = 0;
  while (done < wanted) {
    if (position >= all.size()) {
      if (!loop || all.empty()) break;
      position = 0;
    }
    // This takes as many samples as fit in both the frame and the buffer: with 160 wanted and 100
    // left, it takes 100, then either rewinds to 0 for the next 60 or stops.
    const size_t take = std::min(wanted - done, all.size() - position);
    std::copy_n(all.begin() + long(position), take, out + done);
    done += take;
    position += take;
  }
  // Whatever was not filled becomes silence, and the count reports the whole frame even when part
  // of it is padding.
  std::fill(out + done, out + wanted, int16_t(0));
  lastReadCount = length;
  return true;
}

bool PlayChannel::Close() {
  open = false;
  return true;
}

bool RecordingChannel::Write(const void* buffer, size_t length) {
  if (!open.load()) {
    lastWriteCount = 0;
    return false;
  }
  {
    std::lock_guard lock(mutex);
    const auto* samples = static_cast<const int16_t*>(buffer);
    // Only whole samples are appended; an odd final byte of the frame is ignored.
    recorded.insert(recorded.end(), samples, samples + length / 2);
  }
  written.notify_all();
  lastWriteCount = length;
  return true;
}

bool RecordingChannel::Close() {
  {
    std::lock_guard lock(mutex);
    // The flag changes under the mutex so that a waiter cannot check the predicate, miss the
    // close, and then sleep through the notify.
    open = false;
  }
  written.notify_all();
  return true;
}

std::vector<int16_t> RecordingChannel::GetSamples() const {
  std::lock_guard lock(mutex);
  return recorded;
}

size_t RecordingChannel::GetSampleCount() const {
  std::lock_guard lock(mutex);
  return recorded.size();
}

bool RecordingChannel::WaitForSamples(size_t count, int timeoutMs) const {
  std::unique_lock lock(mutex);
  // The predicate also stops the wait on close; the final size check then turns that case into
  // false.
  return written.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return recorded.size() >= count || !open.load(); }) &&
         recorded.size() >= count;
}

bool RecordingChannel::SaveWav(const std::string& path) const {
  auto samples = GetSamples();
  PWAVFile file(path, PWAVFile::WriteOnly);
  if (!file.IsOpen()) return false;
  // An empty recording skips Write, so only Close runs on the new file.
  bool ok = samples.empty() || file.Write(samples.data(), samples.size() * 2);
  return file.Close() && ok;
}

}  // namespace h323
