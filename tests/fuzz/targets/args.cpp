// The command line and the stored settings, as the server reads its options.
// Input, in parts separated by NUL octets: the option declarations, the
// stored settings file, then the arguments. Every declared option is asked
// for by letter and name, on its own and backed by the stored settings.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/args.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// An option counts once per letter given or per long name, so never more
// often than the arguments have characters.
void Ask(const PArgList& args, char letter, const std::string& name, size_t characters) {
  if (letter != '\0') {
    (void)args.HasOption(letter);
    (void)args.GetOptionString(letter, "default");
    FUZZ_CHECK(args.GetOptionCount(letter) <= characters);
  }
  if (!name.empty()) {
    (void)args.HasOption(name);
    (void)args.GetOptionString(name, "default");
    FUZZ_CHECK(args.GetOptionCount(name) <= characters);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0')
      parts.emplace_back();
    else
      parts.back().push_back(char(data[i]));
  }
  const std::string spec = parts[0];
  const std::string stored = parts.size() > 1 ? parts[1] : std::string();
  const std::vector<std::string> arguments(parts.begin() + std::min<size_t>(parts.size(), 2), parts.end());

  kelto::fuzz::MemoryFile settings(reinterpret_cast<const uint8_t*>(stored.data()), stored.size());
  PArgList plain(arguments);
  PConfigArgs backed(arguments, settings.Path());
  std::ostringstream errors;
  plain.Parse(spec, errors);
  backed.Parse(spec, errors);
  FUZZ_CHECK(plain.GetCount() <= arguments.size());
  FUZZ_CHECK(backed.GetCount() == plain.GetCount());
  // The parameters are the last arguments, in order.
  for (size_t i = 0; i < plain.GetCount(); ++i)
    FUZZ_CHECK(plain[i] == arguments[arguments.size() - plain.GetCount() + i]);

  size_t characters = 0;
  for (const std::string& a : arguments) characters += a.size();
  // The letters and names the declarations may hold, and some they may not.
  // Entries start at the beginning and after each ":" or ".": a letter, then
  // "-" and a name.
  std::set<std::pair<char, std::string>> asked;
  for (size_t i = 0; i < spec.size();) {
    const size_t end = std::min(spec.find_first_of(":.", i), spec.size());
    const std::string entry = spec.substr(i, end - i);
    const size_t dash = entry.find('-');
    const char letter = dash == 0 || entry.empty() ? '\0' : entry[0];
    const std::string name = dash == std::string::npos ? std::string() : entry.substr(dash + 1);
    if (asked.emplace(letter, name).second) {
      Ask(plain, letter, name, characters);
      Ask(backed, letter, name, characters);
    }
    i = end + 1;
  }
  Ask(backed, 'z', "no-such-option", characters);
  return 0;
}
