// Signals and comparisons for audio tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "h323/media/raw_channels.h"

namespace media_test {

// A tone whose loudness swings at 3 Hz, so that a shift in time shows.
inline std::vector<int16_t> SwellingTone(double hz, double amplitude, size_t samples) {
  auto out = h323::MakeTone(hz, amplitude, samples);
  for (size_t i = 0; i < samples; ++i)
    out[i] = int16_t(std::lround(out[i] * (0.65 + 0.35 * std::sin(2 * M_PI * 3 * double(i) / 8000.0))));
  return out;
}

// The power of one frequency in 8000 Hz samples (Goertzel), per sample
// squared: a tone of amplitude A gives about A*A/4 at its frequency.
inline double Power(const std::vector<int16_t>& samples, double hz) {
  if (samples.empty()) return 0;
  const double k = 2 * std::cos(2 * M_PI * hz / 8000);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(samples.size() * samples.size());
}

// Normalised correlation of reference[i] with output[i + lag] over the
// window [from, from + length) of the reference.
inline double Correlation(const std::vector<int16_t>& reference, const std::vector<int16_t>& output, size_t lag,
                          size_t from, size_t length) {
  double cross = 0, energyA = 0, energyB = 0;
  for (size_t i = from; i < from + length && i < reference.size() && i + lag < output.size(); ++i) {
    double a = reference[i], b = output[i + lag];
    cross += a * b;
    energyA += a * a;
    energyB += b * b;
  }
  if (energyA == 0 || energyB == 0) return 0;
  return cross / std::sqrt(energyA * energyB);
}

// The best correlation for lags up to maxLag; bestLag receives the lag.
inline double BestCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& output,
                              size_t maxLag, size_t from, size_t length, size_t* bestLag = nullptr) {
  double best = -1;
  for (size_t lag = 0; lag <= maxLag; ++lag) {
    double c = Correlation(reference, output, lag, from, length);
    if (c > best) {
      best = c;
      if (bestLag) *bestLag = lag;
    }
  }
  return best;
}

inline std::vector<std::vector<uint8_t>> ReadHexLines(const std::string& path) {
  std::vector<std::vector<uint8_t>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < line.size(); i += 2) bytes.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
    if (!bytes.empty()) lines.push_back(std::move(bytes));
  }
  return lines;
}

inline std::string DataPath(const std::string& name) { return std::string(KELTO_SOURCE_DIR) + "/tests/data/media/" + name; }

}  // namespace media_test
