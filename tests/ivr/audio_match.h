// Finding prompts in what a caller heard over G.711 µ-law.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "call/wav_util.h"

namespace ivrtest {

// The samples of a WAV file (none when it cannot be read).
inline std::vector<int16_t> WavSamples(const std::string& path) { return calltest::Samples(calltest::ReadAudio(path)); }

// A prompt of the installation ("script/prompts/menu.wav", "sounds/1.wav") as
// the caller hears it through G.711 µ-law.
inline std::vector<int16_t> HeardPrompt(const std::string& relative) {
  return calltest::ThroughMuLaw(WavSamples(std::string(KELTO_SOURCE_DIR) + "/dist/" + relative));
}

// Where part's samples [from, from + length) lie in whole, given as the
// position of part's first sample; nothing when they are not there.
inline std::optional<size_t> Locate(const std::vector<int16_t>& whole, const std::vector<int16_t>& part, size_t from,
                                    size_t length = 800) {
  if (from + length > part.size()) return std::nullopt;
  const auto it =
      std::search(whole.begin(), whole.end(), part.begin() + long(from), part.begin() + long(from + length));
  if (it == whole.end() || size_t(it - whole.begin()) < from) return std::nullopt;
  return size_t(it - whole.begin()) - from;
}

// Where the prompt begins in whole: its start, or failing that (a lost packet),
// one of a few later stretches.
inline std::optional<size_t> LocatePrompt(const std::vector<int16_t>& whole, const std::vector<int16_t>& prompt) {
  for (size_t from = 0; from + 800 <= prompt.size() && from < 4 * 800; from += 800) {
    if (auto at = Locate(whole, prompt, from)) return at;
  }
  return std::nullopt;
}

}  // namespace ivrtest
