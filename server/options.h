// The start-up options: from the command line or the configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/thread.h"

class PConfigArgs;

// The options record, filled once at start-up and only read afterwards.
struct IvrOptions {
  int gatekeeperMode = 0;  // 0: no gatekeeper, 1: register with one
  std::string gkAddress;
  std::string gkId;
  uint16_t listenPort = 1740;
  std::vector<std::string> users{"corvenalta"};  // the first is the local user name
  std::string gkPassword;
  bool useMera = false;
  std::string stunServer;
  std::string dbUsername;
  std::string dbPassword;
  std::string dsn;
  uint16_t rtpMinPort = 6000;
  uint16_t rtpMaxPort = 5000;
  uint16_t udpMinPort = 7000;
  uint16_t udpMaxPort = 6100;
  bool fastStart = true;
  bool h245Tunneling = true;
  bool h245InSetup = true;
  bool writeCdr = false;
  bool quillmarketAlias = false;
};

namespace server {

// The product's version numbers, 1.5.5.
constexpr unsigned kMajorVersion = 1;
constexpr unsigned kMinorVersion = 5;
constexpr unsigned kBuildNumber = 5;

// The option specification of the command line.
extern const char* const kOptionSpecification;

// Where the option step writes and how it changes the main thread's priority.
struct OptionEnvironment {
  std::ostream& out;     // messages ("Warning no config file", priority lines)
  std::ostream& errors;  // the argument parser's reports
  std::function<void(PThread::Priority)> setPriority;
};

enum class OptionStep { Ready, Help };

// The option step: parses the arguments and fills options from the command
// line (when any of -l, -n, -u is present, also through stored settings) or
// from the configuration file (programDirectory/config/config.ini, or -c).
// Returns Help, with options untouched, when the help option is present.
OptionStep ReadOptions(PConfigArgs& arguments, const std::string& programDirectory, IvrOptions& options,
                       const OptionEnvironment& environment);

// Applies a priority word ("low", "normal", "high", "realtime"; exact case).
// Any other word writes "Wrong thread priority!!" and changes nothing.
void ApplyPriorityWord(const std::string& word, const OptionEnvironment& environment);

// The usage text.
void WriteUsage(std::ostream& out);

}  // namespace server
