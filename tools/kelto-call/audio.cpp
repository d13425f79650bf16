/*
 * Reads an 8000 Hz mono 16-bit PCM WAV file into samples that calls can share, and serves them to
 * a call's encoder at real-time pace. The samples loop when asked, and silence pads out the end of
 * the last read.
 */
#include "audio.h"

#include <algorithm>

#include "platform/wavfile.h"

namespace keltocall {

namespace {
constexpr size_t kBytesPerMs = 16;  // 8000 samples of 2 bytes a second
}

SharedSamples ReadPlayFile(const std::string& path) {
  PWAVFile file(path, PWAVFile::ReadOnly);
  if (!file.IsOpen() || file.GetFormat() != PWAVFile::fmt_PCM || file.GetChannels() != 1 ||
      file.GetSampleRate() != 8000 || file.GetSampleSize() != 16)
    return nullptr;
  // Sizes the buffer from the data chunk's length in octets, two octets per sample.
  auto samples = std::make_shared<std::vector<int16_t>>(size_t(file.GetDataLength()) / 2);
  if (!samples->empty()) {
    if (!file.Read(samples->data(), samples->size() * 2)) return nullptr;
    // The read may bring fewer octets than the chunk claims, so only the samples actually read are
    // kept.
    samples->resize(file.GetLastReadCount() / 2);
  }
  return samples;
}

bool PlayChannel::Read(void* buffer, size_t length) {
  const std::vector<int16_t>& all = *samples;
  // Ends the stream once closed, or once every sample has played without looping. An empty file
  // with looping set also ends here, since looping nothing would never finish.
  if (!open.load() || (position >= all.size() && (!loop || all.empty()))) {
    lastReadCount = 0;
    return false;
  }
  auto* out = static_cast<int16_t*>(buffer);
  const size_t wanted = length / 2;
  size_t done = 0;
  while (done < wanted && !(position >= all.size() && (!loop || all.empty()))) {
    if (position >= all.size()) position = 0;
    const size_t take = std::min(wanted - done, all.size() - position);
    std::copy_n(all.begin() + long(position), take, out + done);
    done += take;
    position += take;
  }
  // Whatever the loop left unfilled becomes silence, so every successful read reports the full
  // length.
  std::fill(out + done, out + wanted, int16_t(0));
  lastReadCount = length;
  // Sleeps for the frame's playing time to keep real-time pace; a 320-octet frame waits 320 / 16 =
  // 20 ms.
  delay.Delay(int(length / kBytesPerMs));
  return true;
}

bool PlayChannel::Close() {
  open = false;
  // Wakes a Read waiting in its delay, so closing does not wait out a frame.
  delay.Interrupt();
  return true;
}

}  // namespace keltocall
