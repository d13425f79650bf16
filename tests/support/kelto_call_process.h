// kelto-call as a process of a test.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "server/subprocess.h"

namespace kelto::test {

inline std::string KeltoCallPath() { return std::string(KELTO_PROG_DIR) + "/kelto-call"; }

// A listening kelto-call on a free port of 127.0.0.1 with these options; its
// address once it listens (empty when it did not come up).
inline std::string StartListener(std::unique_ptr<Subprocess>& listener, std::vector<std::string> options) {
  options.insert(options.begin(), {"--listen", "--port", "0"});
  listener = std::make_unique<Subprocess>(KeltoCallPath(), options, std::map<std::string, std::string>{});
  if (!listener->WaitForOutput("listening address=", 5000) || !listener->WaitForOutput("\n", 1000)) return {};
  std::smatch m;
  const std::string out = listener->Stdout();
  return std::regex_search(out, m, std::regex("listening address=(\\S+)")) ? m[1].str() : std::string();
}

}  // namespace kelto::test
