// kelto-call's output: one timestamped event per line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/ptime.h"

namespace keltocall {

// "hh:mm:ss.mmm event details", each line written whole and flushed.
class Events {
 public:
  void Print(const std::string& text) {
    const PTime now;
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03ld", now.GetMicrosecond() / 1000);
    const std::string line = now.AsString("hh:mm:ss") + millis + " " + text + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex;
};

}  // namespace keltocall
