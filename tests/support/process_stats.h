// What another process uses, read from /proc: CPU time, threads, memory,
// descriptors; and the whole machine's CPU time, to tell who was busy.
// For the soak test, the server benchmark and the tests of the waits.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kelto::test {

struct ProcessSample {
  bool alive = false;
  double cpuSeconds = 0;  // user and system, all threads so far
  long threads = 0;
  long rssKiB = 0;
  long peakRssKiB = 0;  // the kernel's high-water mark
  long descriptors = 0;
};

// Context switches of all the process's threads so far: how often they
// slept and woke (voluntary) or were put aside (involuntary). Only threads
// alive now count, so compare two readings over a time when no thread came
// or went.
inline long ContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator task(tasks, error), end; !error && task != end; task.increment(error)) {
    std::ifstream status(task->path() / "status");
    std::string key;
    long count = 0;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        status >> count;
        total += count;
      }
      status.ignore(4096, '\n');
    }
  }
  return total;
}

// The times the calling thread has slept and woken so far: a wait that polls
// shows here as many wake-ups.
inline long ThreadVoluntarySwitches() {
  std::ifstream status("/proc/thread-self/status");
  std::string key;
  long count = -1;
  while (status >> key) {
    if (key == "voluntary_ctxt_switches:") status >> count;
    status.ignore(4096, '\n');
  }
  return count;
}

inline ProcessSample SampleProcess(pid_t pid) {
  ProcessSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields count from after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return sample;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  sample.cpuSeconds = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  std::ifstream status(base + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> sample.threads;
    if (key == "VmRSS:") status >> sample.rssKiB;
    if (key == "VmHWM:") status >> sample.peakRssKiB;
    status.ignore(4096, '\n');
  }
  std::error_code error;
  for (std::filesystem::directory_iterator fd(base + "/fd", error), end; !error && fd != end; fd.increment(error))
    ++sample.descriptors;
  sample.alive = sample.threads > 0;
  return sample;
}

// The machine's CPU time in clock ticks since boot: busy (user, nice,
// system, interrupts, softirq, steal), of which softirq (the network stack's
// receive work), and all.
struct MachineCpu {
  uint64_t busy = 0;
  uint64_t softirq = 0;
  uint64_t total = 0;
};

inline MachineCpu ReadMachineCpu() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  MachineCpu m;
  m.busy = user + nice + system + irq + softirq + steal;
  m.softirq = softirq;
  m.total = m.busy + idle + iowait;
  return m;
}

// The first line of /proc/loadavg ("1.02 0.80 0.61 2/345 6789").
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace kelto::test
