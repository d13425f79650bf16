/*
 * The constructor reads the whole file once into a map of sections, each a map of keys, both
 * stored in lowercase; every lookup lowercases its section and key and searches that map, so reads
 * never touch the file. The typed getters share Find and convert through the static value rules,
 * which others may use on texts from elsewhere.
 */
#include "platform/config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "platform/text.h"

using platform::Lowercase;
using platform::Trim;

PConfig::PConfig(const std::string& fileName, const std::string& section) : defaultSection(section) {
  std::ifstream file(fileName);
  // Keys before any header go to the default section, lowercased so that Find matches it.
  std::string current = Lowercase(defaultSection);
  std::string line;
  while (std::getline(file, line)) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == ';' || text[0] == '#') continue;
    // "[ Net ]" opens the section "net"; "[]" opens the section with an empty name.
    if (text.front() == '[' && text.back() == ']') {
      current = Lowercase(Trim(text.substr(1, text.size() - 2)));
      continue;
    }
    const size_t equals = text.find('=');
    // Without '=' the whole line is the key: "a = b" gives key "a" and value "b", while "flag"
    // gives key "flag" and an empty value.
    const std::string key = Lowercase(Trim(text.substr(0, equals)));
    // A line such as "=x" has an empty key and is skipped.
    if (key.empty()) continue;
    sections[current][key] = equals == std::string::npos ? std::string() : Trim(text.substr(equals + 1));
  }
}

const std::string* PConfig::Find(const std::string& section, const std::string& key) const {
  auto s = sections.find(Lowercase(section));
  if (s == sections.end()) return nullptr;
  auto k = s->second.find(Lowercase(key));
  return k == s->second.end() ? nullptr : &k->second;
}

bool PConfig::HasKey(const std::string& section, const std::string& key) const {
  return Find(section, key) != nullptr;
}

std::string PConfig::GetString(const std::string& section, const std::string& key,
                               const std::string& dflt) const {
  const std::string* value = Find(section, key);
  return value != nullptr ? *value : dflt;
}

bool PConfig::GetBoolean(const std::string& section, const std::string& key, bool dflt) const {
  const std::string* value = Find(section, key);
  return value != nullptr ? ValueAsBoolean(*value) : dflt;
}

long PConfig::GetInteger(const std::string& section, const std::string& key, long dflt) const {
  const std::string* value = Find(section, key);
  return value != nullptr ? ValueAsInteger(*value) : dflt;
}

bool PConfig::ValueAsBoolean(const std::string& value) {
  const std::string text = Trim(value);
  if (text.empty()) return false;
  const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  // "Yes", "true" and "-3" give true; "no", "0" and "abc" give false.
  return first == 'T' || first == 'Y' || ValueAsInteger(text) != 0;
}

long PConfig::ValueAsInteger(const std::string& value) {
  return std::strtol(value.c_str(), nullptr, 10);  // 0 when no number starts the text
}
