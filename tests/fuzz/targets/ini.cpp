// INI files as the configuration and the stored settings are read. Every
// "key=value" line must be found again under its section, whatever else the
// file holds, and the value rules must read any value.
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::MemoryFile file(data, size);
  PConfig config(file.Path(), "Options");

  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string section = "Options";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = platform::Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = platform::Trim(line.substr(1, line.size() - 2));
      continue;
    }
    const std::string key = platform::Trim(line.substr(0, line.find('=')));
    if (key.empty()) continue;
    FUZZ_CHECK(config.HasKey(section, key));
    // A key that is there gives its own value whatever the default (the file
    // may well hold either default as a value).
    FUZZ_CHECK(config.GetString(section, key, "\x01" "absent") == config.GetString(section, key, "\x02" "absent"));
    (void)config.GetBoolean(section, key, false);
    (void)config.GetInteger(section, key, 0);
    (void)PConfig::ValueAsBoolean(line);
    (void)PConfig::ValueAsInteger(line);
  }
  FUZZ_CHECK(!config.HasKey("\x01no such section", "key"));
  return 0;
}
