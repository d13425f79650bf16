// WAV files as prompts and played files are opened: any RIFF/WAVE header
// (chunks in any order, odd sizes, cut-off files). The audio read must be
// exactly the data chunk as far as the file holds it, read in any block size
// and from any position.
#include <cstring>
#include <vector>

#include "platform/wavfile.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// All audio from the position on, in blocks of the given size.
std::vector<uint8_t> ReadAll(PWAVFile& wav, size_t block) {
  std::vector<uint8_t> audio;
  std::vector<uint8_t> buffer(block);
  while (wav.Read(buffer.data(), buffer.size())) {
    FUZZ_CHECK(wav.GetLastReadCount() > 0 && wav.GetLastReadCount() <= block);
    audio.insert(audio.end(), buffer.begin(), buffer.begin() + long(wav.GetLastReadCount()));
  }
  FUZZ_CHECK(wav.GetLastReadCount() == 0);
  return audio;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::MemoryFile file(data, size);
  PWAVFile wav(file.Path(), PWAVFile::ReadOnly);
  FUZZ_CHECK(wav.IsOpen());
  (void)wav.GetFormat();
  (void)wav.GetChannels();
  (void)wav.GetSampleRate();
  (void)wav.GetSampleSize();
  const off_t length = wav.GetDataLength();
  FUZZ_CHECK(length >= 0 && size_t(length) <= size);
  // A file that is not RIFF/WAVE has no audio.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    FUZZ_CHECK(wav.GetFormat() == 0 && length == 0);

  // Blocks of odd and even sizes around a frame's (a read each costs a system call).
  const size_t block = 61 + (size > 0 ? data[size - 1] : 0) * 7;
  const std::vector<uint8_t> audio = ReadAll(wav, block);
  FUZZ_CHECK(audio.size() == size_t(length));
  // The audio is the end of the data chunk's contents in the file: it lies
  // within the file, right after its chunk header.
  if (!audio.empty()) {
    bool found = false;
    for (size_t at = 12 + 8; !found && at + audio.size() <= size; ++at)
      found = std::memcmp(data + at - 8, "data", 4) == 0 && std::memcmp(data + at, audio.data(), audio.size()) == 0;
    FUZZ_CHECK(found);
  }

  const off_t middle = length / 3;
  FUZZ_CHECK(wav.SetPosition(middle));
  FUZZ_CHECK(wav.GetPosition() == middle);
  const std::vector<uint8_t> rest = ReadAll(wav, 160);
  FUZZ_CHECK(rest.size() == audio.size() - size_t(middle));
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), audio.begin() + middle));
  FUZZ_CHECK(wav.SetPosition(length + 100) && wav.GetPosition() == length);
  FUZZ_CHECK(!wav.SetPosition(-1));
  return 0;
}
