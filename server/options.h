// Reading the start-up options record (call/ivr_options.h) from the command
// line or the configuration file.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "call/ivr_options.h"
#include "platform/thread.h"

class PConfigArgs;

namespace server {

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
