/*
 * Parse first turns the specification into a list of options, then walks the arguments, counting
 * each option and collecting its values until the first non-option; that argument and the rest
 * become the parameters. Every lookup finds the first declared option with the letter or name
 * asked for, so Parse must run before any of them, or every count is 0 and every string is its
 * default. PConfigArgs answers from the stored settings only for an option that has a long name
 * and that the command line did not give.
 */
#include "platform/args.h"

#include <ostream>

#include "platform/config.h"

PArgList::PArgList(std::vector<std::string> args) : arguments(std::move(args)) {}

void PArgList::Parse(const std::string& spec, std::ostream& errors) {
  // Clearing both lists is what lets a second Parse start over; otherwise counts and values from
  // the earlier call would add up.
  options.clear();
  parameters.clear();

  // Entries: [letter]["-"name](":"|".")
  size_t i = 0;
  while (i < spec.size()) {
    Option option;
    // A letter is any character other than '-', ':' or '.': "c-config:" gives letter 'c', name
    // "config" and an option that takes a value.
    if (spec[i] != '-' && spec[i] != ':' && spec[i] != '.') option.letter = spec[i++];
    if (i < spec.size() && spec[i] == '-') {
      // The name runs to the next ':' or '.'; when neither follows, it runs to the end of the
      // specification and the option is a flag.
      const size_t end = spec.find_first_of(":.", ++i);
      option.name = spec.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? spec.size() : end;
    }
    if (i < spec.size()) option.takesValue = spec[i++] == ':';
    // An entry with neither a letter nor a name, such as a stray ":", is dropped.
    if (option.letter != '\0' || !option.name.empty()) options.push_back(option);
  }

  // A flag's value stays empty and only its count grows; "-l 1 -l 2" gives the value "1\n2" and
  // the count 2.
  auto add = [](Option& option, const std::string& value) {
    if (option.takesValue) {
      if (option.count > 0) option.value += '\n';
      option.value += value;
    }
    ++option.count;
  };

  size_t a = 0;
  for (; a < arguments.size(); ++a) {
    const std::string& arg = arguments[a];
    // A is not advanced here, so the argument that ends the options (a lone "-" included) becomes
    // the first parameter.
    if (arg.size() < 2 || arg[0] != '-') break;
    // "--" itself is skipped: the argument after it is the first parameter.
    if (arg == "--") {
      ++a;
      break;
    }
    if (arg[1] == '-') {
      const std::string name = arg.substr(2);
      Option* option = MutableName(name);
      if (option == nullptr) {
        errors << "Unknown option \"" << arg << "\"\n";
      } else if (!option->takesValue) {
        add(*option, std::string());
      } else if (a + 1 < arguments.size()) {
        // The next argument is taken as the value even when it starts with '-'.
        add(*option, arguments[++a]);
      } else {
        errors << "Option \"" << arg << "\" requires a value\n";
      }
      continue;
    }
    // Letters are read in turn: "-vl1720" counts flag v, and then l takes "1720".
    for (size_t p = 1; p < arg.size(); ++p) {
      Option* option = MutableLetter(arg[p]);
      if (option == nullptr) {
        errors << "Unknown option \"-" << arg[p] << "\"\n";
        continue;
      }
      if (!option->takesValue) {
        add(*option, std::string());
        continue;
      }
      if (p + 1 < arg.size()) {
        add(*option, arg.substr(p + 1));
      } else if (a + 1 < arguments.size()) {
        add(*option, arguments[++a]);
      } else {
        errors << "Option \"-" << arg[p] << "\" requires a value\n";
      }
      // A letter that takes a value always ends its argument, whether it used the rest of it, used
      // the next argument or reported a missing value.
      break;
    }
  }
  // Here a is the index of the first parameter, or the size of the list when every argument was an
  // option.
  parameters.assign(arguments.begin() + static_cast<std::ptrdiff_t>(a), arguments.end());
}

// The first match wins, so a letter declared twice stands for its first option.
const PArgList::Option* PArgList::FindLetter(char letter) const {
  for (const Option& option : options)
    if (option.letter == letter) return &option;
  return nullptr;
}

const PArgList::Option* PArgList::FindName(const std::string& name) const {
  // Options without a long name have an empty name, so an empty name would otherwise match them.
  if (name.empty()) return nullptr;
  for (const Option& option : options)
    if (option.name == name) return &option;
  return nullptr;
}

PArgList::Option* PArgList::MutableLetter(char letter) { return const_cast<Option*>(FindLetter(letter)); }
PArgList::Option* PArgList::MutableName(const std::string& name) { return const_cast<Option*>(FindName(name)); }

size_t PArgList::GetOptionCount(char letter) const {
  const Option* option = FindLetter(letter);
  return option != nullptr ? option->count : 0;
}

size_t PArgList::GetOptionCount(const std::string& name) const {
  const Option* option = FindName(name);
  return option != nullptr ? option->count : 0;
}

std::string PArgList::GetOptionString(char letter, const std::string& dflt) const {
  const Option* option = FindLetter(letter);
  // An option that was declared but not given yields dflt rather than its empty value.
  return option != nullptr && option->count > 0 ? option->value : dflt;
}

std::string PArgList::GetOptionString(const std::string& name, const std::string& dflt) const {
  const Option* option = FindName(name);
  return option != nullptr && option->count > 0 ? option->value : dflt;
}

PConfigArgs::PConfigArgs(std::vector<std::string> args, const std::string& storedSettings)
    : PArgList(std::move(args)), stored(std::make_unique<PConfig>(storedSettings, kSection)) {}

PConfigArgs::~PConfigArgs() = default;

// The stored value of an option that the command line lacks.
std::optional<std::string> PConfigArgs::StoredValue(const Option* option) const {
  // Letter-only options never read the stored settings, and a value given on the command line
  // always wins.
  if (option == nullptr || option->count > 0 || option->name.empty()) return std::nullopt;
  // "no-NAME" suppresses the stored value only when the specification declares it; an undeclared
  // name counts 0.
  if (GetOptionCount("no-" + option->name) > 0) return std::nullopt;
  if (!stored->HasKey(kSection, option->name)) return std::nullopt;
  return stored->GetString(kSection, option->name, "");
}

bool PConfigArgs::HasOption(char letter) const {
  // A letter option that also has a long name can be present through the stored settings alone.
  return PArgList::HasOption(letter) || StoredValue(FindLetter(letter)).has_value();
}

bool PConfigArgs::HasOption(const std::string& name) const {
  return PArgList::HasOption(name) || StoredValue(FindName(name)).has_value();
}

std::string PConfigArgs::GetOptionString(char letter, const std::string& dflt) const {
  if (PArgList::HasOption(letter)) return PArgList::GetOptionString(letter, dflt);
  return StoredValue(FindLetter(letter)).value_or(dflt);
}

std::string PConfigArgs::GetOptionString(const std::string& name, const std::string& dflt) const {
  if (PArgList::HasOption(name)) return PArgList::GetOptionString(name, dflt);
  return StoredValue(FindName(name)).value_or(dflt);
}
