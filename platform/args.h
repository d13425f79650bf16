// Command-line argument lists, with options backed by stored settings.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class PConfig;

// The arguments of a program, parsed against an option specification.
//
// Specification: a sequence of entries, each an optional letter, optionally
// "-" and a long name, then ":" for an option that takes a value or "." for a
// flag, as in "c-config:h-help.". A letter declared twice stands for the first
// option declared with it.
//
// Parsing, options before parameters:
//  - "--name" is a long option; "-abc" are letters, flags may be combined;
//  - a letter that takes a value takes the rest of its argument when anything
//    follows it ("-l1720"), else the next argument ("-l 1720"); a long option
//    that takes a value takes the next argument;
//  - an option may repeat: values are joined with line feeds;
//  - the first argument that is not an option ("-" alone included) ends the
//    options and it and the rest are parameters; "--" ends them too;
//  - undeclared options and missing values are reported on the error stream
//    and otherwise ignored.
class PArgList {
 public:
  // arguments excludes the program name.
  explicit PArgList(std::vector<std::string> arguments);
  virtual ~PArgList() = default;

  // Parses the arguments; a second call starts over with a new specification.
  void Parse(const std::string& specification, std::ostream& errors);

  virtual bool HasOption(char letter) const { return GetOptionCount(letter) > 0; }
  virtual bool HasOption(const std::string& name) const { return GetOptionCount(name) > 0; }
  virtual std::string GetOptionString(char letter, const std::string& dflt = "") const;
  virtual std::string GetOptionString(const std::string& name, const std::string& dflt = "") const;

  // How often the option was given on the command line.
  size_t GetOptionCount(char letter) const;
  size_t GetOptionCount(const std::string& name) const;

  size_t GetCount() const { return parameters.size(); }
  const std::string& operator[](size_t i) const { return parameters.at(i); }

 protected:
  struct Option {
    char letter = '\0';  // '\0' when none
    std::string name;    // empty when none
    bool takesValue = false;
    size_t count = 0;
    std::string value;
  };
  const Option* FindLetter(char letter) const;
  const Option* FindName(const std::string& name) const;

 private:
  Option* MutableLetter(char letter);
  Option* MutableName(const std::string& name);

  std::vector<std::string> arguments;
  std::vector<Option> options;
  std::vector<std::string> parameters;
};

// An argument list whose options, when absent from the command line, are
// looked up by long name in the section "Options" of the application's
// stored settings. Giving "no-NAME" on the command line keeps the stored key
// NAME from counting.
class PConfigArgs : public PArgList {
 public:
  // storedSettings: the INI file of the stored settings (may be missing).
  PConfigArgs(std::vector<std::string> arguments, const std::string& storedSettings);
  ~PConfigArgs() override;

  bool HasOption(char letter) const override;
  bool HasOption(const std::string& name) const override;
  std::string GetOptionString(char letter, const std::string& dflt = "") const override;
  std::string GetOptionString(const std::string& name, const std::string& dflt = "") const override;

  static constexpr const char* kSection = "Options";

 private:
  std::optional<std::string> StoredValue(const Option* option) const;

  std::unique_ptr<PConfig> stored;
};
