// The program directory, the daily log and console output: the writers that
// every layer from call/ up reports through.
//
// Every thread may call these at any time. Console output goes to standard
// output; the log is one file per local day, "logs/dd_MM_yyyy.log" below the
// program directory, each line "dd-MM-yyyy hh:mm:ss - message". Nothing is
// logged before InitLog.
#pragma once

#include <string>

// The program directory: the executable's path cut before its last "/".
std::string AppDir();

// Turns the log on and creates the "logs" folder below the program directory.
void InitLog();

// Appends one line to the day's log; the message is cut after 1023 characters.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the message and a line end to the console and, when the log is on,
// logs it whole.
void ConsoleLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the message, a line end and the prompt "cmd$> " to the console; never logged.
void ConsolePrompt(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace logging {

// The console prompt.
inline constexpr const char* kConsolePrompt = "cmd$> ";

// Writes text to the console as it stands: one write, flushed at once.
void ConsoleWrite(const std::string& text);

// InitLog with another program directory, and turning the log off again:
// for tests only.
void InitLogIn(const std::string& programDirectory);
void ResetLogForTesting();

}  // namespace logging
