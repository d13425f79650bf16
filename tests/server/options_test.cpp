/*
 * Tests server::ReadOptions, which fills IvrOptions from command-line arguments, a stored settings
 * file and config/config.ini in the program directory, writes messages and unknown-option reports
 * to two streams, and passes chosen thread priorities to a callback. Each case runs
 * OptionsTest::Read in a temporary directory and checks fields, printed text and recorded
 * priorities. The cases pin which source counts: arguments such as -n, -l, -u, -c or a stored port
 * select a command-line mode that skips the file, while -g alone does not. The usage text is
 * compared byte for byte.
 */
#include "server/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/args.h"
#include "platform/temp_dir.h"

namespace {

using Users = std::vector<std::string>;

// One run of the option step in a program directory of its own.
struct Result {
  IvrOptions options;
  // Stays Ready unless ReadOptions returns another step, such as Help.
  server::OptionStep step = server::OptionStep::Ready;
  std::string out;
  std::string errors;
  // Every priority the callback received, in order; empty means none was applied.
  std::vector<PThread::Priority> priorities;
};

class OptionsTest : public testing::Test {
 protected:
  // config: the default configuration file's content, or nullptr for none.
  Result Read(const std::vector<std::string>& args, const char* config = nullptr, const std::string& stored = "") {
    // The config folder always exists, so only the presence of config.ini varies between runs.
    std::filesystem::create_directories(dir.File("config"));
    // Writing or removing the file on every call lets one test call Read several times with
    // different files.
    if (config != nullptr)
      dir.Write("config/config.ini", config);
    else
      std::filesystem::remove(dir.File("config/config.ini"));
    // The stored settings file is rewritten each call (empty by default) and its path, returned by
    // Write, is handed to PConfigArgs with the arguments.
    PConfigArgs arguments(args, dir.Write("stored.ini", stored));
    Result run;
    std::ostringstream out, errors;
    // Output, errors and the priority callback all land in the Result, so no real thread priority
    // changes during the tests.
    const server::OptionEnvironment env{out, errors, [&run](PThread::Priority p) { run.priorities.push_back(p); }};
    run.step = server::ReadOptions(arguments, dir.Path(), run.options, env);
    run.out = out.str();
    run.errors = errors.str();
    return run;
  }

  TempDir dir;
};

TEST_F(OptionsTest, NoArgumentsAndNoConfigFile) {
  const Result run = Read({});
  // Without a file the warning is printed and the missing priority word counts as wrong, so no
  // priority is applied.
  EXPECT_EQ(run.out, "Warning no config file\nWrong thread priority!!\n");
  EXPECT_TRUE(run.priorities.empty());
  const IvrOptions& o = run.options;
  // The default user list holds one empty name.
  EXPECT_EQ(o.users, Users{""});
  EXPECT_EQ(o.gatekeeperMode, 0);
  EXPECT_EQ(o.listenPort, 1740);
  EXPECT_EQ(o.rtpMinPort, 6000);
  EXPECT_EQ(o.rtpMaxPort, 5000);
  EXPECT_EQ(o.udpMinPort, 7000);
  EXPECT_EQ(o.udpMaxPort, 6100);
  EXPECT_TRUE(o.fastStart && o.h245Tunneling && o.h245InSetup);
  EXPECT_FALSE(o.writeCdr);
}

TEST_F(OptionsTest, ConfigurationFileSetsEveryField) {
  const Result run = Read({}, R"([Gatekeeper]
GkAddress = gk.example.net
usegk = yes
password = gkpass
gkid = GK1
[database]
username = kelto
password = dbpass
dsn = kelto
[main]
priority = low
writecdr = 1
[h323]
mera = true
quillmarket = T
port = 1720
username = 2001
stunserver = stun.example.net
rtpmaxport = 70001
rtpminport = 10000
udpmaxport = 8000
udpminport = 7500
faststart = false
h245insetup = 0
h245tunneling = no
)");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.priorities, std::vector<PThread::Priority>{PThread::LowPriority});
  const IvrOptions& o = run.options;
  EXPECT_EQ(o.gkAddress, "gk.example.net");
  // usegk = yes turns into gatekeeperMode 1.
  EXPECT_EQ(o.gatekeeperMode, 1);
  EXPECT_EQ(o.gkPassword, "gkpass");
  EXPECT_EQ(o.gkId, "GK1");
  EXPECT_EQ(o.dbUsername, "kelto");
  EXPECT_EQ(o.dbPassword, "dbpass");
  EXPECT_EQ(o.dsn, "kelto");
  EXPECT_TRUE(o.writeCdr);
  EXPECT_TRUE(o.useMera);
  EXPECT_TRUE(o.quillmarketAlias);
  EXPECT_EQ(o.listenPort, 1720);
  EXPECT_EQ(o.users, Users{"2001"});
  EXPECT_EQ(o.stunServer, "stun.example.net");
  // 70001 keeps its low 16 bits: 70001 - 65536 = 4465.
  EXPECT_EQ(o.rtpMaxPort, 70001 & 0xFFFF);  // low 16 bits
  EXPECT_EQ(o.rtpMinPort, 10000);
  EXPECT_EQ(o.udpMaxPort, 8000);
  EXPECT_EQ(o.udpMinPort, 7500);
  // false, 0 and no all read as false.
  EXPECT_FALSE(o.fastStart || o.h245InSetup || o.h245Tunneling);
}

// [main] scriptmemory: MiB of one call script's Lua state.
TEST_F(OptionsTest, ScriptMemoryCeiling) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* config;
    size_t megabytes;
  };
  // Zero, negative and non-numeric values fall back to 64, leading digits are read ("16MB" gives
  // 16), values past kMaxScriptMemoryMb are held at it, section and key names match regardless of
  // case, and -n skips the file.
  const Case cases[] = {
      {"no file", {}, nullptr, 64},
      {"no key", {}, "[main]\nwritecdr=1\n", 64},
      {"a value", {}, "[main]\nscriptmemory=128\n", 128},
      {"leading digits", {}, "[Main]\nScriptMemory=16MB\n", 16},
      {"zero", {}, "[main]\nscriptmemory=0\n", 64},
      {"negative", {}, "[main]\nscriptmemory=-5\n", 64},
      {"no number", {}, "[main]\nscriptmemory=lots\n", 64},
      {"beyond the maximum", {}, "[main]\nscriptmemory=99999999999\n", IvrOptions::kMaxScriptMemoryMb},
      {"command-line mode reads no file", {"-n"}, "[main]\nscriptmemory=8\n", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.args, c.config).options.scriptMemoryMb, c.megabytes);
  }
}

TEST_F(OptionsTest, PortValues) {
  struct Case {
    std::vector<std::string> args;
    const char* config;
    uint16_t port;
  };
  // Arguments keep 1740 for 0 or text, ignore trailing text ("-l1720x" gives 1720) and wrap 65537
  // to 1; the file instead yields 0 for 0, text and 65536, and only a missing key keeps 1740.
  const std::vector<Case> cases = {
      {{"-l", "0"}, nullptr, 1740},
      {{"-l", "abc"}, nullptr, 1740},
      {{"-l1720x"}, nullptr, 1720},
      {{"-l", "65537"}, nullptr, 1},
      {{"-n"}, nullptr, 1740},
      {{}, "[h323]\nport=0\n", 0},  // the file's 0 stays 0
      {{}, "[h323]\nport=abc\n", 0},
      {{}, "[h323]\nport=65536\n", 0},
      {{}, "[h323]\n", 1740},
  };
  for (const Case& c : cases) {
    // Each case is named by its first argument, or by the file text when it has none.
    SCOPED_TRACE(c.args.empty() ? std::string(c.config) : c.args[0]);
    EXPECT_EQ(Read(c.args, c.config).options.listenPort, c.port);
  }
}

TEST_F(OptionsTest, CommandLineMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int gatekeeperMode;
    std::string gkAddress;
    Users users;
    std::string stun;
  };
  // The file says usegk=1, yet in command-line mode gatekeeperMode is 1 only when -g or -G is
  // given; -s and --secret take the STUN server even when --use-stun comes first.
  const std::vector<Case> cases = {
      {"n with g registers", {"-n", "-g", "gk1"}, 1, "gk1", {"corvenalta"}, ""},
      {"g before n still registers", {"-g", "gk1", "-n"}, 1, "gk1", {"corvenalta"}, ""},
      {"G alone registers", {"-n", "-G", "id"}, 1, "", {"corvenalta"}, ""},
      {"repeated u in order", {"-u", "1001", "-u", "1002"}, 0, "", {"1001", "1002"}, ""},
      {"s is secret", {"-n", "-s", "stun1"}, 0, "", {"corvenalta"}, "stun1"},
      {"use-stun alone", {"-n", "--use-stun", "stun2"}, 0, "", {"corvenalta"}, "stun2"},
      {"secret wins over use-stun", {"-n", "--use-stun", "stun2", "--secret", "stun1"}, 0, "", {"corvenalta"},
       "stun1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result run = Read(c.args, "[gatekeeper]\ngkaddress=from.file\nusegk=1\n");
    EXPECT_EQ(run.options.gatekeeperMode, c.gatekeeperMode);
    EXPECT_EQ(run.options.gkAddress, c.gkAddress);
    EXPECT_EQ(run.options.users, c.users);
    EXPECT_EQ(run.options.stunServer, c.stun);
  }
}

TEST_F(OptionsTest, CommandLineModeKeepsInitialValuesOfWhatItDoesNotSet) {
  // Command-line mode reads no file, so the file's rtpminport, faststart and writecdr are ignored
  // and unset fields keep the same initial values as with no file at all.
  const Result run = Read({"-n", "-m", "-p", "pw", "-j", "u", "-k", "k", "-d", "dsn"},
                       "[h323]\nrtpminport=1\nfaststart=0\nquillmarket=1\n[main]\nwritecdr=1\n");
  const IvrOptions& o = run.options;
  EXPECT_EQ(run.out, "");  // no configuration file read, no priority applied
  EXPECT_TRUE(o.useMera);
  EXPECT_EQ(o.gkPassword, "pw");
  EXPECT_EQ(o.dbUsername, "u");
  EXPECT_EQ(o.dbPassword, "k");
  EXPECT_EQ(o.dsn, "dsn");
  EXPECT_EQ(o.rtpMinPort, 6000);
  EXPECT_EQ(o.rtpMaxPort, 5000);
  EXPECT_EQ(o.udpMinPort, 7000);
  EXPECT_EQ(o.udpMaxPort, 6100);
  EXPECT_TRUE(o.fastStart && o.h245Tunneling && o.h245InSetup);
  EXPECT_FALSE(o.writeCdr || o.quillmarketAlias);
}

TEST_F(OptionsTest, ModeChoice) {
  // g alone does not select command-line mode: the file counts, the g value is ignored.
  Result run = Read({"-g", "gk.cli"}, "[gatekeeper]\ngkaddress=gk.file\n[h323]\nport=1800\n");
  EXPECT_EQ(run.options.gkAddress, "gk.file");
  EXPECT_EQ(run.options.listenPort, 1800);

  // A stored "port" selects command-line mode with no arguments at all.
  run = Read({}, "[h323]\nport=1800\n", "[Options]\nport=1900\n");
  EXPECT_EQ(run.options.listenPort, 1900);
  EXPECT_EQ(run.out, "");

  // A stored "help" makes every start a help start.
  run = Read({"-l", "1"}, nullptr, "[Options]\nhelp=\n");
  EXPECT_EQ(run.step, server::OptionStep::Help);
  EXPECT_EQ(run.out, "");
}

TEST_F(OptionsTest, ConfigFileOption) {
  const std::string other = dir.Write("other.ini", "[h323]\nport=1999\n");
  Result run = Read({"-c", other});
  EXPECT_EQ(run.options.listenPort, 1999);
  // Naming a file with -c suppresses the missing-file warning, even for a file that does not
  // exist; only the priority message remains.
  EXPECT_EQ(run.out, "Wrong thread priority!!\n");  // no warning when c names the file

  run = Read({"-c", dir.File("missing.ini")});
  EXPECT_EQ(run.options.listenPort, 1740);
  EXPECT_EQ(run.out, "Wrong thread priority!!\n");

  run = Read({"-c", other, "-l", "1234"});  // c is ignored in command-line mode
  EXPECT_EQ(run.options.listenPort, 1234);
}

TEST_F(OptionsTest, PriorityWords) {
  struct Case {
    const char* word;
    std::string out;
    std::vector<PThread::Priority> applied;
  };
  // Only the exact lowercase words low, normal, high and realtime are accepted, realtime mapping
  // to HighestPriority; "highest", capitals and an empty word are refused with the message and
  // nothing applied.
  const std::vector<Case> cases = {
      {"low", "", {PThread::LowPriority}},
      {"normal", "", {PThread::NormalPriority}},
      {"high", "", {PThread::HighPriority}},
      {"realtime", "", {PThread::HighestPriority}},
      {"highest", "Wrong thread priority!!\n", {}},
      {"High", "Wrong thread priority!!\n", {}},
      {"", "Wrong thread priority!!\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Result cli = Read({"-n", "-i", c.word});
    // On the command line "Priority set to WORD" is printed for every word, accepted or not,
    // before any refusal.
    EXPECT_EQ(cli.out, "Priority set to " + std::string(c.word) + "\n" + c.out);
    EXPECT_EQ(cli.priorities, c.applied);
    const Result file = Read({}, ("[main]\npriority=" + std::string(c.word) + "\n").c_str());
    EXPECT_EQ(file.out, c.out);
    EXPECT_EQ(file.priorities, c.applied);
  }
}

TEST_F(OptionsTest, UsageLongNamesAreReportedAndIgnored) {
  // --pwd and --stun appear in the usage text yet are reported as unknown here, and the fields
  // they name stay empty.
  const Result run = Read({"--pwd", "--stun", "-n"});
  EXPECT_EQ(run.errors, "Unknown option \"--pwd\"\nUnknown option \"--stun\"\n");
  EXPECT_EQ(run.options.stunServer, "");
  EXPECT_EQ(run.options.gkPassword, "");
}

TEST(UsageTest, TextByteForByte) {
  std::ostringstream out;
  server::WriteUsage(out);
  // Tabs and uneven spacing are part of the expected text, so any change to WriteUsage must be
  // mirrored here.
  EXPECT_EQ(out.str(),
            "Kelto IVR 1.5.5\n"
            "Available options:\n"
            "-c <configfile> --config-file <filename>    configuration file\n"
            "-g <addr> --gatekeeper <addr>  the IP address or DNS name of the gatekeeper\n"
            "-G <id> --gatekeeper-id <id>   gatekeeper identifier\n"
            "-h --help                      print this message and exit\n"
            "-n --no-gatekeeper             do not register with gatekeeper\n"
            "-m --use-mera                  gatekeeper is mera softswitch\n"
            "-l <port> --port <port>        TCP port to listen at\n"
            "-u <user> --user <user>        user name or number (can be used multiple times)\n"
            "-p <password> --pwd <password>        gatekeeper password\n"
            "-s <stun address> --stun <stun address>\t\t\tuse stun server\n"
            "-i <priority> --priority <low>,<normal>,<highest>,<realtime>\t\t\tThread priority\n"
            "-j <database username>\t\tdatabase username\n"
            "-k <database password>\t\tdatabase password\n"
            "-d <dsn name>\t\t\t\tdatabase source name (DSN)\n");
}

}  // namespace
