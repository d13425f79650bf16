// What the media and call benchmarks share: the channels that stand in for
// the IVR's audio channels, the process measurements, and the command line.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "h323/media/raw_channels.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// Set while the measured window runs.
inline std::atomic<bool> measuring{false};

// A play channel that notes how late each frame is read by the media thread
// against the ideal schedule; the packet is sent right after.
class TimedPlayChannel : public h323::PlayChannel {
 public:
  explicit TimedPlayChannel(std::vector<int16_t> samples) : PlayChannel(std::move(samples), true) {
    lateness.reserve(1024);
  }
  bool Read(void* buffer, size_t length) override {
    bool ok = PlayChannel::Read(buffer, length);
    auto now = Clock::now();
    if (frames++ == 0) first = now;
    auto ideal = first + std::chrono::microseconds(int64_t(frames - 1) * int64_t(length) * 1000 / 16);
    if (measuring.load(std::memory_order_relaxed))
      lateness.push_back(float(std::chrono::duration<double, std::milli>(now - ideal).count()));
    return ok;
  }
  std::vector<float> lateness;

 private:
  uint64_t frames = 0;
  Clock::time_point first;
};

// Takes decoded frames and counts those of the measured window.
class CountingSink : public PChannel {
 public:
  bool IsOpen() const override { return open.load(); }
  bool Write(const void*, size_t length) override {
    if (!open.load()) return false;
    lastWriteCount = length;
    if (measuring.load(std::memory_order_relaxed)) {
      ++frames;
      bytes += length;
    }
    return true;
  }
  bool Close() override {
    open = false;
    return true;
  }
  std::atomic<uint64_t> frames{0};  // writes: a receive frame is as long as the peer's packets
  std::atomic<uint64_t> bytes{0};

 private:
  std::atomic<bool> open{true};
};

inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status ("VmRSS:", "Threads:"), 0 when missing.
inline long ProcStatus(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field) {
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// Reorders values.
inline double Percentile(std::vector<float>& values, double p) {
  if (values.empty()) return 0;
  size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + long(index), values.end());
  return values[index];
}

inline double Max(const std::vector<float>& values) {
  return values.empty() ? 0.0 : double(*std::max_element(values.begin(), values.end()));
}

// "[seconds] [N ...]": the measured seconds and the call counts. Also raises
// the open-file limit as far as allowed (each call holds several sockets).
struct Arguments {
  unsigned seconds;
  std::vector<unsigned> counts;
};

inline Arguments ReadArguments(int argc, char** argv, unsigned defaultSeconds) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  Arguments arguments{argc > 1 ? unsigned(std::atoi(argv[1])) : defaultSeconds, {}};
  for (int i = 2; i < argc; ++i) arguments.counts.push_back(unsigned(std::atoi(argv[i])));
  if (arguments.counts.empty()) arguments.counts = {100, 500, 1000};
  return arguments;
}

}  // namespace bench
