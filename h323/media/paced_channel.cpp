/*
 * Two raw channels that keep their own time. PacedPlayChannel hands out a fixed sample buffer,
 * looped or padded with silence, and sleeps for the audio time each read covers. RecordingChannel
 * appends each written frame, wakes waiters and, when paced, sleeps the same way. Close clears
 * open and interrupts the delay so a blocked thread returns. The mutex guards position or the
 * recording against readers on other threads.
 */
#include "h323/media/paced_channel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/wavfile.h"

namespace h323 {

namespace {
// 8000 samples of 2 bytes give 16000 bytes a second, which is 16 bytes a millisecond.
constexpr size_t kBytesPerMs = 16;  // 8000 samples of 2 bytes a second
}

std::vector<int16_t> MakeTone(double hz, double amplitude, size_t count) {
  std::vector<int16_t> out(count);
  // At 8000 samples a second, 1000 Hz gives 8 samples per cycle.
  for (size_t i = 0; i < count; ++i) out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000)));
  return out;
}

PacedPlayChannel::PacedPlayChannel(std::vector<int16_t> samples, bool loop) : samples(std::move(samples)), loop(loop) {}

std::unique_ptr<PacedPlayChannel> PacedPlayChannel::FromWavFile(const std::string& path, bool loop) {
  PWAVFile file(path, PWAVFile::ReadOnly);
  // Only mono 16-bit PCM at 8000 Hz is accepted; any other format gives null.
  if (!file.IsOpen() || file.GetFormat() != PWAVFile::fmt_PCM || file.GetChannels() != 1 ||
      file.GetSampleRate() != 8000 || file.GetSampleSize() != 16)
    return nullptr;
  std::vector<int16_t> samples(size_t(file.GetDataLength()) / 2);
  if (!samples.empty() && !file.Read(samples.data(), samples.size() * 2)) return nullptr;
  // Trimmed to the bytes actually read, which may be fewer than the header's length.
  samples.resize(file.GetLastReadCount() / 2);
  return std::make_unique<PacedPlayChannel>(std::move(samples), loop);
}

bool PacedPlayChannel::Read(void* buffer, size_t length) {
  if (!open.load()) {
    lastReadCount = 0;
    return false;
  }
  auto* out = static_cast<int16_t*>(buffer);
  const size_t wanted = length / 2;
  {
    std::lock_guard lock(mutex);
    // A non-looping buffer that is used up makes the read fail, which ends an encoder reading it.
    if (position >= samples.size() && (!loop || samples.empty())) {
      lastReadCount = 0;
      return false;
    }
    size_t done = 0;
    while (done < wanted) {
      if (position >= samples.size()) {
        if (!loop || samples.empty()) break;
        position = 0;
      }
      size_t take = std::min(wanted - done, samples.size() - position);
      std::memcpy(out + done, samples.data() + position, take * 2);
      done += take;
      position += take;
    }
    // A short tail is padded with silence. For example, 160 wanted with 40 left copies 40 and
    // zeroes 120, and the next read fails.
    std::fill(out + done, out + wanted, int16_t(0));
  }
  // The full length is reported even when part of it is padding.
  lastReadCount = length;
  // For example, a 320-byte frame sleeps 320 / 16 = 20 ms.
  delay.Delay(int(length / kBytesPerMs));
  return true;
}

bool PacedPlayChannel::Close() {
  open = false;
  // Wakes a Read sleeping in the delay so it returns at once.
  delay.Interrupt();
  return true;
}

size_t PacedPlayChannel::GetPosition() const {
  std::lock_guard lock(mutex);
  return position;
}

bool RecordingChannel::Write(const void* buffer, size_t length) {
  if (!open.load()) {
    lastWriteCount = 0;
    return false;
  }
  {
    std::lock_guard lock(mutex);
    const auto* samples = static_cast<const int16_t*>(buffer);
    recorded.insert(recorded.end(), samples, samples + length / 2);
  }
  written.notify_all();
  lastWriteCount = length;
  if (paced) delay.Delay(int(length / kBytesPerMs));
  return true;
}

bool RecordingChannel::Close() {
  {
    std::lock_guard lock(mutex);
    // Cleared under the mutex so a waiter's predicate cannot miss the change between its check and
    // its wait.
    open = false;
  }
  written.notify_all();
  delay.Interrupt();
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
  // A close ends the wait early, but true comes only when count samples have arrived.
  return written.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return recorded.size() >= count || !open.load(); }) &&
         recorded.size() >= count;
}

bool RecordingChannel::SaveWav(const std::string& path) const {
  auto samples = GetSamples();
  PWAVFile file(path, PWAVFile::WriteOnly);
  if (!file.IsOpen()) return false;
  // An empty recording skips the data write; the result needs both the write and the close to
  // succeed.
  bool ok = samples.empty() || file.Write(samples.data(), samples.size() * 2);
  return file.Close() && ok;
}

}  // namespace h323
