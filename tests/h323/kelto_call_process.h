// kelto-call as a process in tests: where it is, starting a listener, and
// reading what it recorded.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/wavfile.h"
#include "server/subprocess.h"

namespace keltocalltest {

inline const std::string kTool = std::string(KELTO_PROG_DIR) + "/kelto-call";

// The samples of a WAV file (none when it cannot be read).
inline std::vector<int16_t> ReadWav(const std::string& path) {
  PWAVFile file(path, PWAVFile::ReadOnly);
  std::vector<int16_t> samples;
  int16_t buffer[800];
  while (file.IsOpen() && file.Read(buffer, sizeof buffer) && file.GetLastReadCount() > 0)
    samples.insert(samples.end(), buffer, buffer + file.GetLastReadCount() / 2);
  return samples;
}

// A listening kelto-call with these options; its address once it listens
// (empty when it did not come up).
inline std::string StartListener(std::unique_ptr<Subprocess>& listener, std::vector<std::string> options) {
  options.insert(options.begin(), {"--listen", "--port", "0"});
  listener = std::make_unique<Subprocess>(kTool, options, std::map<std::string, std::string>{});
  if (!listener->WaitForOutput("listening address=", 5000) || !listener->WaitForOutput("\n", 1000)) return {};
  std::smatch m;
  const std::string out = listener->Stdout();
  return std::regex_search(out, m, std::regex("listening address=(\\S+)")) ? m[1].str() : std::string();
}

}  // namespace keltocalltest
