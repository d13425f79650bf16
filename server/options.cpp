/*
 * Fills the start-up options record from one of two sources, never both: the command line when -l,
 * -n or -u is given, otherwise the configuration file. ReadOptions parses the arguments against
 * kOptionSpecification, returns at the help option, sets a few defaults and then hands the record
 * to ReadCommandLine or ReadConfigurationFile. Both pass priority words to ApplyPriorityWord. That
 * function changes priority only through the environment's setPriority callback and writes its
 * messages to the environment's out stream.
 */
#include "server/options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "call/product_version.h"
#include "platform/args.h"
#include "platform/config.h"

namespace server {

// Letters followed by a colon take a value and letters followed by a dot are flags; each letter is
// paired with its long name.
const char* const kOptionSpecification =
    "c-config:g-gatekeeper:G-gatekeeper-id:h-help.n-no-gatekeeper.l-port:u-user:p-password:s-secret:"
    "m-use-mera.s-use-stun:i-priority:j-dbu:k-dbp:d-dsn:";

namespace {

constexpr uint16_t kDefaultPort = 1740;

// The leading decimal digits of text as a number (0 when there are none),
// kept to its low 16 bits.
uint16_t LeadingPort(const std::string& text) {
  // Masking at each step gives the same result as the whole number modulo 65536: "70000" gives
  // 70000 - 65536 = 4464, "5060x" gives 5060 and "x" gives 0.
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    value &= 0xFFFF;  // only the low 16 bits are kept, so the rest may wrap
  }
  return static_cast<uint16_t>(value);
}

// The [main] scriptmemory value: MiB from 1 up to the maximum; anything
// else (0, a negative number, no number) gives the default.
size_t ScriptMemoryMb(long value) {
  // Example: 0 or -5 gives kDefaultScriptMemoryMb, and a value above kMaxScriptMemoryMb is cut
  // down to it; the cast to size_t happens only once value is known to be at least 1.
  if (value < 1) return IvrOptions::kDefaultScriptMemoryMb;
  return std::min(static_cast<size_t>(value), IvrOptions::kMaxScriptMemoryMb);
}

// One entry per line, lines ending at CR, LF or CR LF.
std::vector<std::string> SplitLines(const std::string& text) {
  // Starts with one empty entry, so empty text gives one empty string and a trailing line end adds
  // an empty last entry: "a\r\nb\n" gives "a", "b" and "".
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // A CR directly followed by LF counts as one line end, not two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += text[i];
    }
  }
  return lines;
}

void ReadConfigurationFile(const PConfigArgs& args, const std::string& programDirectory, IvrOptions& o,
                           const OptionEnvironment& env) {
  std::string path;
  // A -c path is used as given; only the default path is checked for existence, and a missing one
  // only writes a warning.
  if (args.HasOption('c')) {
    path = args.GetOptionString('c');
  } else {
    path = programDirectory + "/config/config.ini";
    if (access(path.c_str(), F_OK) != 0) env.out << "Warning no config file" << std::endl;
  }

  const PConfig config(path, "h323");
  // Settings are converted to 16 bits, so 70000 becomes 4464 and -1 becomes 65535.
  auto port = [&config](const char* key, long dflt) {
    return static_cast<uint16_t>(config.GetInteger("h323", key, dflt));
  };
  o.gkAddress = config.GetString("gatekeeper", "gkaddress", "");
  o.gatekeeperMode = config.GetBoolean("gatekeeper", "usegk", false) ? 1 : 0;
  o.gkPassword = config.GetString("gatekeeper", "password", "");
  o.gkId = config.GetString("gatekeeper", "gkid", "");
  o.useMera = config.GetBoolean("h323", "mera", false);
  o.quillmarketAlias = config.GetBoolean("h323", "quillmarket", false);
  o.dbUsername = config.GetString("database", "username", "");
  o.dbPassword = config.GetString("database", "password", "");
  o.dsn = config.GetString("database", "dsn", "");
  // With no [main] priority setting the empty word matches none of the words, so the warning is
  // written and the priority is left unchanged.
  ApplyPriorityWord(config.GetString("main", "priority", ""), env);
  o.writeCdr = config.GetBoolean("main", "writecdr", false);
  o.scriptMemoryMb =
      ScriptMemoryMb(config.GetInteger("main", "scriptmemory", static_cast<long>(IvrOptions::kDefaultScriptMemoryMb)));
  o.listenPort = port("port", kDefaultPort);
  // The file names one user; an absent key leaves a single empty name in place of the default user
  // set by ReadOptions.
  o.users = {config.GetString("h323", "username", "")};
  o.stunServer = config.GetString("h323", "stunserver", "");
  o.rtpMaxPort = port("rtpmaxport", 5000);
  o.rtpMinPort = port("rtpminport", 6000);
  o.udpMaxPort = port("udpmaxport", 6100);
  o.udpMinPort = port("udpminport", 7000);
  o.fastStart = config.GetBoolean("h323", "faststart", true);
  o.h245InSetup = config.GetBoolean("h323", "h245insetup", true);
  o.h245Tunneling = config.GetBoolean("h323", "h245tunneling", true);
}

void ReadCommandLine(const PConfigArgs& args, IvrOptions& o, const OptionEnvironment& env) {
  // -n is handled first, so a -g or -G given with it turns gatekeeper mode back on.
  if (args.HasOption('n')) o.gatekeeperMode = 0;
  if (args.HasOption('m')) o.useMera = true;
  if (args.HasOption('g')) {
    o.gkAddress = args.GetOptionString('g');
    o.gatekeeperMode = 1;
  }
  if (args.HasOption('G')) {
    o.gkId = args.GetOptionString('G');
    o.gatekeeperMode = 1;
  }
  if (args.HasOption('l')) o.listenPort = LeadingPort(args.GetOptionString('l'));
  // A port text with no leading digits, or one that wraps to 0 such as "65536", falls back to the
  // default port.
  if (o.listenPort == 0) o.listenPort = kDefaultPort;
  // The -u value is split at line ends, each line becoming one user and replacing the default
  // list.
  if (args.HasOption('u')) o.users = SplitLines(args.GetOptionString('u'));
  if (args.HasOption('p')) o.gkPassword = args.GetOptionString('p');
  // The short -s wins; the long name is looked up only when -s is absent.
  if (args.HasOption('s'))
    o.stunServer = args.GetOptionString('s');
  else if (args.HasOption("use-stun"))
    o.stunServer = args.GetOptionString("use-stun");
  if (args.HasOption('i')) {
    const std::string word = args.GetOptionString('i');
    // The word is echoed before it is checked, so an unknown word is echoed and then rejected.
    env.out << "Priority set to " << word << std::endl;
    ApplyPriorityWord(word, env);
  }
  if (args.HasOption('j')) o.dbUsername = args.GetOptionString('j');
  if (args.HasOption('k')) o.dbPassword = args.GetOptionString('k');
  if (args.HasOption('d')) o.dsn = args.GetOptionString('d');
}

}  // namespace

void ApplyPriorityWord(const std::string& word, const OptionEnvironment& env) {
  if (word == "low")
    env.setPriority(PThread::LowPriority);
  else if (word == "normal")
    env.setPriority(PThread::NormalPriority);
  else if (word == "high")
    env.setPriority(PThread::HighPriority);
  else if (word == "realtime")
    env.setPriority(PThread::HighestPriority);
  else
    env.out << "Wrong thread priority!!" << std::endl;
}

OptionStep ReadOptions(PConfigArgs& args, const std::string& programDirectory, IvrOptions& options,
                       const OptionEnvironment& env) {
  // The argument parser's reports go to the environment's errors stream.
  args.Parse(kOptionSpecification, env.errors);
  if (args.HasOption('h')) return OptionStep::Help;

  // These defaults hold for either source: the command-line path changes only what its options
  // name, while the file path overwrites all four.
  options.gatekeeperMode = 0;
  options.listenPort = kDefaultPort;
  options.useMera = false;
  options.users = {"corvenalta"};

  // Without -l, -n or -u, every other command-line option except -c is ignored and the file is
  // read instead.
  if (args.HasOption('l') || args.HasOption('n') || args.HasOption('u'))
    ReadCommandLine(args, options, env);
  else
    ReadConfigurationFile(args, programDirectory, options, env);
  return OptionStep::Ready;
}

void WriteUsage(std::ostream& out) {
  out << "Kelto IVR " << product::kMajorVersion << "." << product::kMinorVersion << "." << product::kBuildNumber << "\n"
      << "Available options:\n"
      << "-c <configfile> --config-file <filename>    configuration file\n"
      << "-g <addr> --gatekeeper <addr>  the IP address or DNS name of the gatekeeper\n"
      << "-G <id> --gatekeeper-id <id>   gatekeeper identifier\n"
      << "-h --help                      print this message and exit\n"
      << "-n --no-gatekeeper             do not register with gatekeeper\n"
      << "-m --use-mera                  gatekeeper is mera softswitch\n"
      << "-l <port> --port <port>        TCP port to listen at\n"
      << "-u <user> --user <user>        user name or number (can be used multiple times)\n"
      << "-p <password> --pwd <password>        gatekeeper password\n"
      << "-s <stun address> --stun <stun address>\t\t\tuse stun server\n"
      << "-i <priority> --priority <low>,<normal>,<highest>,<realtime>\t\t\tThread priority\n"
      << "-j <database username>\t\tdatabase username\n"
      << "-k <database password>\t\tdatabase password\n"
      << "-d <dsn name>\t\t\t\tdatabase source name (DSN)\n";
  // Flushed so that the usage text is out before the process goes on.
  out.flush();
}

}  // namespace server
