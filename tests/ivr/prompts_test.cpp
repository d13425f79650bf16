// The prompts that the build installs in the program directory.
#include "ivr/number_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What ReadWav found. ok is set only when a "fmt " chunk came before the "data" chunk, and
// dataBytes is the sample data size in bytes.
struct WavInfo {
  bool ok = false;
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  size_t dataBytes = 0;
};

// Reads an unsigned little-endian value of up to 4 bytes at the offset, building it from the last
// byte back. For example, bytes 40 1F give 0x1F40, which is 8000.
uint32_t Le(const std::vector<char>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

WavInfo ReadWav(const std::string& path) {
  WavInfo info;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unreadable file, one under 12 bytes, or one without the RIFF and WAVE markers gives ok
  // false.
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0)
    return info;
  bool fmt = false;
  // Walks the chunks. Each has a 4-byte id and a 4-byte size, and the next one starts after the
  // body plus one pad byte when the size is odd.
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = Le(b, at + 4, 4);
    if (std::memcmp(&b[at], "fmt ", 4) == 0 && size >= 16 && at + 24 <= b.size()) {
      info.format = Le(b, at + 8, 2);
      info.channels = Le(b, at + 10, 2);
      info.rate = Le(b, at + 12, 4);
      info.bits = Le(b, at + 22, 2);
      fmt = true;
    } else if (std::memcmp(&b[at], "data", 4) == 0) {
      // The data size is capped at the bytes actually present, so a truncated file reports a
      // shorter length instead of its stated one.
      info.dataBytes = std::min<size_t>(size, b.size() - at - 8);
      info.ok = fmt;
      return info;
    }
    at += 8 + size + (size & 1);
  }
  return info;
}

// Checks the prompt format and a length in seconds between min and max.
void ExpectPrompt(const std::string& path, double minSeconds, double maxSeconds) {
  SCOPED_TRACE(path);
  const WavInfo w = ReadWav(path);
  ASSERT_TRUE(w.ok) << "missing or not a WAV file";
  EXPECT_EQ(w.format, 1);  // PCM
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.rate, 8000u);
  EXPECT_EQ(w.bits, 16);
  // At 8000 two-byte mono samples a second, one second is 16000 bytes, so 4000 bytes come to 0.25
  // seconds.
  const double seconds = w.dataBytes / 16000.0;
  EXPECT_GE(seconds, minSeconds);
  EXPECT_LE(seconds, maxSeconds);
}

// Each of the 34 words must map to a file, and each file must be 8 kHz 16-bit mono PCM lasting
// between 0.2 and 1 second.
TEST(Prompts, EveryNumberWordHasAShortPrompt) {
  const char* const words[] = {
      "zero",    "one",      "two",      "three",     "four",     "five",    "six",
      "seven",   "eight",    "nine",     "ten",       "eleven",   "twelve",  "thirteen",
      "fourteen", "fiveteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
      "thirty",  "fourty",   "fivety",   "sixty",     "seventy",  "eighty",  "ninety",
      "hundred", "and",      "thousand", "million",   "billion",  "trillion"};
  for (const char* word : words) {
    const char* file = ivr::NumberPromptFile(word);
    ASSERT_NE(file, nullptr) << word;
    ExpectPrompt(std::string(KELTO_PROG_DIR) + "/sounds/" + file, 0.2, 1.0);
  }
}

TEST(Prompts, DemoScriptPromptsAreInstalled) {
  const char* const names[] = {"welcome",       "menu",    "enter-number", "you-entered",
                               "record-after-tone", "message-saved", "time-is", "balance-is",
                               "not-found",     "goodbye", "invalid",      "enter-account",
                               "minus",         "dollars", "cents",        "connecting",
                               "transferring",  "transfer-failed"};
  for (const char* name : names)
    ExpectPrompt(std::string(KELTO_PROG_DIR) + "/script/prompts/" + name + ".wav", 0.3, 12.0);
  // The beep's bounds are equal, so its data must come to 0.4 seconds, which is 6400 bytes.
  ExpectPrompt(std::string(KELTO_PROG_DIR) + "/script/prompts/beep.wav", 0.4, 0.4);
}

}  // namespace
