/*
 * Keeps the one process object and the arguments it is built from, and finds the executable's
 * folder and the settings file. PreInitialise fills a shared argument list that each PProcess
 * constructor hands, with the settings path, to its PConfigArgs, so PreInitialise must run first.
 * The newest process object becomes current.
 */
#include "platform/process.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// A function-local static, so the list exists before any process object and PreInitialise can fill
// it first.
std::vector<std::string>& ProcessArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

std::atomic<PProcess*> currentProcess{nullptr};

}  // namespace

PProcess::PProcess(const std::string& maker, const std::string& product, unsigned major,
                   unsigned minor, CodeStatus codeStatus, unsigned build)
    : manufacturer(maker),
      productName(product),
      majorVersion(major),
      minorVersion(minor),
      status(codeStatus),
      buildNumber(build),
      arguments(std::make_unique<PConfigArgs>(ProcessArguments(),
                                              platform::StoredSettingsPath(maker, product))) {
  currentProcess = this;
}

PProcess::~PProcess() {
  PProcess* self = this;
  // Clears the pointer only if it still names this object, so a later process object stays
  // current.
  currentProcess.compare_exchange_strong(self, nullptr);
}

PProcess* PProcess::Current() { return currentProcess.load(); }

void PProcess::PreInitialise(int argc, const char* const* argv) {
  auto& arguments = ProcessArguments();
  arguments.clear();
  // Starts at 1, so the program name in argv[0] is not kept.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
}

std::string PProcess::GetVersion() const {
  const char* separator = status == ReleaseCode ? "." : status == BetaCode ? "b" : "a";
  return std::to_string(majorVersion) + "." + std::to_string(minorVersion) + separator +
         std::to_string(buildNumber);
}

namespace platform {

std::string ProgramDirectory() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

std::string StoredSettingsPath(const std::string& manufacturer, const std::string& product) {
  if (const char* path = std::getenv("KELTO_SETTINGS"); path != nullptr && *path != '\0') return path;
  std::string base;
  // XDG_CONFIG_HOME counts only when it is an absolute path. Otherwise HOME is used, then the
  // password entry, and with neither of them the base is "/.config".
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      const passwd* pw = getpwuid(getuid());
      home = pw != nullptr ? pw->pw_dir : "";
    }
    base = std::string(home) + "/.config";
  }
  return base + "/" + manufacturer + "/" + product + ".ini";
}

}  // namespace platform
