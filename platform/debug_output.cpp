/*
 * The variable is read on every call, so setting or clearing it takes effect at once; the mutex
 * keeps lines from this process's threads whole.
 */
#include "platform/debug_output.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

void DebugOutput(std::string_view text) {
  static std::mutex mutex;
  const char* path = std::getenv("KELTO_DEBUG_OUTPUT");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> lock(mutex);
  if (FILE* f = std::fopen(path, "a")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace platform
