// The statements this process has under way, so that ending the process can
// give one that is already running a bounded time to finish rather than cut
// it off: a call detail record is then never left half written.
#pragma once

#include <chrono>

namespace db {

// A statement under way from construction to destruction. Every ODBC
// statement counts itself; a writer may count from before its query line, so
// that an exit after that line waits for the statement too.
class RunningStatement {
 public:
  RunningStatement();
  ~RunningStatement();
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;
};

// Waits until no statement is under way or limit has passed; true when none
// is. Any thread.
bool WaitForRunningStatements(std::chrono::milliseconds limit);

}  // namespace db
