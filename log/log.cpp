#include "log/log.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/process.h"
#include "platform/ptime.h"

namespace {

constexpr size_t kLogLineBuffer = 1024;  // a LogLine message keeps 1023 characters

std::atomic<bool> logEnabled{false};
// The log lock: held only around one append, and guards logFolder.
std::mutex logMutex;
std::string logFolder;  // with a "/" at its end

std::string FormatWhole(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return std::string();
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

// Appends one log line; a file that cannot be opened loses the line.
void AppendToLog(const std::string& message) {
  const PTime now;
  const std::string line = now.AsString("dd-MM-yyyy hh:mm:ss") + " - " + message + "\n";
  const std::string day = now.AsString("dd_MM_yyyy") + ".log";
  std::lock_guard<std::mutex> lock(logMutex);
  FILE* file = std::fopen((logFolder + day).c_str(), "a+");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

}  // namespace

std::string AppDir() {
  static const std::string directory = platform::ProgramDirectory();
  return directory;
}

void InitLog() { logging::InitLogIn(AppDir()); }

void LogLine(const char* format, ...) {
  if (!logEnabled.load()) return;
  char buffer[kLogLineBuffer];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  AppendToLog(buffer);
}

void ConsoleLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = FormatWhole(format, args);
  va_end(args);
  logging::ConsoleWrite(message + "\n");
  if (logEnabled.load()) AppendToLog(message);
}

void ConsolePrompt(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = FormatWhole(format, args);
  va_end(args);
  logging::ConsoleWrite(message + "\n" + logging::kConsolePrompt);
}

namespace logging {

void ConsoleWrite(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);  // one call: a message is not split by others
  std::fflush(stdout);
}

void InitLogIn(const std::string& programDirectory) {
  {
    std::lock_guard<std::mutex> lock(logMutex);
    logFolder = programDirectory + "/logs/";
    mkdir(logFolder.c_str(), 0755);  // an existing folder and a failure are alike
  }
  logEnabled.store(true);
}

void ResetLogForTesting() {
  logEnabled.store(false);
  std::lock_guard<std::mutex> lock(logMutex);
  logFolder.clear();
}

}  // namespace logging
