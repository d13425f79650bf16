/*
 * Tests the PArgList command-line parser and PConfigArgs, which adds settings stored in a file.
 * Each case parses its arguments against one option spec, then checks whether an option is
 * present, its value and the error text Parse wrote. PConfigArgs cases check that stored keys fill
 * in for absent options, that the command line wins, and that a "no-" flag hides a stored value.
 */
#include "platform/args.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_dir.h"

namespace {

// Each entry is a letter, '-' and a long name, ending in ':' if it takes a value or '.' if it is a
// flag; 's' appears twice, and the cases show the letter reaching only the first, secret.
const char* const kSpec =
    "c-config:g-gatekeeper:G-gatekeeper-id:h-help.n-no-gatekeeper.l-port:u-user:p-password:s-secret:"
    "m-use-mera.s-use-stun:i-priority:j-dbu:k-dbp:d-dsn:";

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::string option;  // a letter or a long name
  bool present;
  std::string value;
  // Text Parse is expected to write to the error stream; empty means none.
  std::string errors = "";
};

// A one-character name is looked up as a letter, anything longer as a long name.
bool Has(const PArgList& args, const std::string& option) {
  return option.size() == 1 ? args.HasOption(option[0]) : args.HasOption(option);
}
std::string Value(const PArgList& args, const std::string& option) {
  return option.size() == 1 ? args.GetOptionString(option[0]) : args.GetOptionString(option);
}

TEST(PArgListTest, ParsesLikeTheLibrary) {
  // In "-ln" the value letter l takes the rest, "n", as its value, so n stays absent; repeated
  // values of one option are joined with newlines.
  const std::vector<ParseCase> cases = {
      {"value in the same argument", {"-l1720"}, "l", true, "1720"},
      {"value in the next argument", {"-l", "1720"}, "port", true, "1720"},
      {"long name takes the next argument", {"--port", "1720"}, "l", true, "1720"},
      {"combined flags", {"-nm"}, "use-mera", true, ""},
      {"flag then value letter", {"-nl1720"}, "l", true, "1720"},
      {"value letter swallows the rest", {"-ln"}, "n", false, ""},
      {"repeated values joined", {"-u", "1001", "--user", "1002", "-u1003"}, "u", true, "1001\n1002\n1003"},
      {"letter s is secret", {"-s", "stun1"}, "secret", true, "stun1"},
      {"letter s is not use-stun", {"-s", "stun1"}, "use-stun", false, ""},
      {"use-stun by its long name", {"--use-stun", "stun2"}, "use-stun", true, "stun2"},
      {"first parameter ends the options", {"-n", "file", "-l", "99"}, "l", false, ""},
      {"lone dash is a parameter", {"-", "-l", "99"}, "l", false, ""},
      {"double dash ends the options", {"--", "-l", "99"}, "l", false, ""},
      {"value may look like an option", {"-l", "-n"}, "l", true, "-n"},
      {"unknown letter reported", {"-x", "-n"}, "n", true, "", "Unknown option \"-x\"\n"},
      // An unknown option takes no value, so its value ends the options.
      {"usage long names are unknown",
       {"--config-file", "--pwd", "--stun", "s1", "-n"}, "n", false, "",
       "Unknown option \"--config-file\"\nUnknown option \"--pwd\"\nUnknown option \"--stun\"\n"},
      {"missing value reported", {"-l"}, "l", false, "", "Option \"-l\" requires a value\n"},
      {"long names are case sensitive", {"--Port", "1"}, "l", false, "", "Unknown option \"--Port\"\n"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    PArgList args(c.args);
    std::ostringstream errors;
    // Errors go to the given stream rather than stopping the parse; later options still count.
    args.Parse(kSpec, errors);
    EXPECT_EQ(Has(args, c.option), c.present);
    EXPECT_EQ(Value(args, c.option), c.value);
    EXPECT_EQ(errors.str(), c.errors);
  }
}

TEST(PArgListTest, ParametersFollowTheOptions) {
  PArgList args({"-n", "one", "-l", "two"});
  std::ostringstream errors;
  args.Parse(kSpec, errors);
  // Parsing stops at "one", so the parameters are "one", "-l" and "two".
  ASSERT_EQ(args.GetCount(), 3u);
  EXPECT_EQ(args[0], "one");
  EXPECT_EQ(args[2], "two");
}

TEST(PConfigArgsTest, StoredOptionsStandInForAbsentOnes) {
  TempDir dir;
  // Only the [Options] section counts; "Port" matches the long name port although command-line
  // long names are case-sensitive, and "help=" stands for a flag.
  const std::string stored = dir.Write("settings.ini",
                                       "[Options]\n"
                                       "Port=1800\n"
                                       "gatekeeper=gk.stored\n"
                                       "use-stun=stun.stored\n"
                                       "help=\n"
                                       "[Other]\n"
                                       "dsn=ignored\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string option;
    bool present;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"stored key by long name", {}, "l", true, "1800"},
      {"command line wins", {"-l", "1900"}, "port", true, "1900"},
      {"stored flag counts with an empty value", {}, "h", true, ""},
      {"stored key for the second s option", {}, "use-stun", true, "stun.stored"},
      {"other sections do not count", {}, "d", false, ""},
      {"stored gatekeeper", {}, "g", true, "gk.stored"},
      {"no- form hides the stored key", {"-n"}, "gatekeeper", false, ""},
      {"no- form by long name", {"--no-gatekeeper"}, "g", false, ""},
      {"no- form does not hide the command line", {"-n", "-g", "gk.cli"}, "g", true, "gk.cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored file is passed by path and read during Parse together with the arguments.
    PConfigArgs args(c.args, stored);
    std::ostringstream errors;
    args.Parse(kSpec, errors);
    EXPECT_EQ(Has(args, c.option), c.present);
    EXPECT_EQ(Value(args, c.option), c.value);
  }
}

TEST(PConfigArgsTest, MissingStoredSettingsChangeNothing) {
  TempDir dir;
  // A settings file that does not exist adds nothing and leaves every option absent.
  PConfigArgs args(std::vector<std::string>{}, dir.File("none.ini"));
  std::ostringstream errors;
  args.Parse(kSpec, errors);
  EXPECT_FALSE(args.HasOption('h'));
  EXPECT_FALSE(args.HasOption("port"));
}

}  // namespace
