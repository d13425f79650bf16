// INI files.
#pragma once

#include <map>
#include <string>

// Reads an INI file once, at construction: "[section]" lines open a section,
// "key=value" lines give values (key and value trimmed of blanks; a line
// without "=" gives its key an empty value), lines starting with ";" or "#"
// are comments. Keys before the first section belong to the default section.
// Sections and keys are matched without regard to case; when a key repeats
// in a section the last value counts. A missing or unreadable file is empty,
// so every read gives its default.
class PConfig {
 public:
  PConfig(const std::string& fileName, const std::string& defaultSection);

  bool HasKey(const std::string& section, const std::string& key) const;
  std::string GetString(const std::string& section, const std::string& key, const std::string& dflt) const;
  // true when the value starts with T or Y (either case) or is a non-zero
  // decimal number; false for any other present value, the empty one included.
  bool GetBoolean(const std::string& section, const std::string& key, bool dflt) const;
  // The decimal number at the start of the value; 0 when there is none.
  long GetInteger(const std::string& section, const std::string& key, long dflt) const;

  // The same in the default section.
  bool HasKey(const std::string& key) const { return HasKey(defaultSection, key); }
  std::string GetString(const std::string& key, const std::string& dflt) const {
    return GetString(defaultSection, key, dflt);
  }
  bool GetBoolean(const std::string& key, bool dflt) const { return GetBoolean(defaultSection, key, dflt); }
  long GetInteger(const std::string& key, long dflt) const { return GetInteger(defaultSection, key, dflt); }

  // The value rules, for texts from elsewhere.
  static bool ValueAsBoolean(const std::string& value);
  static long ValueAsInteger(const std::string& value);

 private:
  const std::string* Find(const std::string& section, const std::string& key) const;

  std::string defaultSection;
  std::map<std::string, std::map<std::string, std::string>> sections;  // lowercase names
};
