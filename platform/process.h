// The process object and what the process knows about itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/args.h"

// Base of the program's one process object: it names the product and holds
// the command-line arguments. main() hands the arguments over with
// PreInitialise before it builds the process object, then runs Main.
class PProcess {
 public:
  enum CodeStatus { AlphaCode, BetaCode, ReleaseCode };

  PProcess(const std::string& manufacturer, const std::string& productName, unsigned majorVersion,
           unsigned minorVersion, CodeStatus status, unsigned buildNumber);
  virtual ~PProcess();
  PProcess(const PProcess&) = delete;
  PProcess& operator=(const PProcess&) = delete;

  static void PreInitialise(int argc, const char* const* argv);
  // The program's one process object; null before it is built and after it
  // is destroyed.
  static PProcess* Current();

  virtual void Main() = 0;

  const std::string& GetManufacturer() const { return manufacturer; }
  const std::string& GetName() const { return productName; }
  // "major.minor" and, after a "." for release, "b" for beta or "a" for
  // alpha code, the build number: 1.5.5.
  std::string GetVersion() const;

  // The arguments, backed by the stored application settings.
  PConfigArgs& GetArguments() { return *arguments; }

  // The exit status when Main returns.
  int GetTerminationValue() const { return terminationValue; }

 private:
  const std::string manufacturer;
  const std::string productName;
  const unsigned majorVersion;
  const unsigned minorVersion;
  const CodeStatus status;
  const unsigned buildNumber;
  std::unique_ptr<PConfigArgs> arguments;
  int terminationValue = 0;
};

namespace platform {

// The folder of the running executable, without a "/" at its end.
std::string ProgramDirectory();

// The INI file of an application's stored settings: $KELTO_SETTINGS when set,
// else $XDG_CONFIG_HOME/<manufacturer>/<product>.ini, with ~/.config in place
// of an unset XDG_CONFIG_HOME. The program only reads it.
std::string StoredSettingsPath(const std::string& manufacturer, const std::string& product);

}  // namespace platform
