#include "server/console.h"

#include <signal.h>
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "call/my_endpoint.h"
#include "database/running_statements.h"
#include "log/log.h"
#include "platform/thread.h"
#include "server/process.h"

namespace server {

namespace {

using logging::ConsoleWrite;
using logging::kConsolePrompt;

constexpr long kLoopWaitMs = 10;
// How long an exit waits for a database statement already under way.
constexpr std::chrono::milliseconds kStatementGrace{2000};

// The endpoint the console runs, while it runs (a signal may end the
// process at any time).
std::mutex runningMutex;
MyEndPoint* runningEndpoint = nullptr;

// Ends the process with status 0, as a confirmed exit does. No call is
// cleared; static destructors do not run while the stack's threads still use
// what they would destroy. The gatekeeper is told we are gone (one URQ try),
// so that it routes no call to an endpoint that no longer answers. A
// database statement already under way (a call's detail record) gets a
// short time to finish, so that no record is left half written.
[[noreturn]] void ShutDown() {
  ConsoleWrite("Shutting down\n");
  // Held until the process ends: the endpoint cannot go meanwhile.
  runningMutex.lock();
  if (runningEndpoint != nullptr) runningEndpoint->UnregisterBeforeExit();
  if (!db::WaitForRunningStatements(kStatementGrace))
    LogLine("Shutting down with a database statement still running after %ld ms",
            static_cast<long>(kStatementGrace.count()));
  std::fflush(stderr);
  std::_Exit(0);
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits for SIGTERM or SIGINT, then ends the process.
class SignalThread : public PThread {
 public:
  SignalThread() : PThread(0, AutoDeleteThread, NormalPriority, "signals") { Resume(); }

 protected:
  void Main() override {
    const sigset_t set = TerminationSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    ShutDown();
  }
};

bool Is(const std::string& line, const char* command) { return strcasecmp(line.c_str(), command) == 0; }

bool Confirmed(const std::optional<std::string>& answer) { return answer && Is(*answer, "y"); }

class Console {
 public:
  Console(AppProcess& p, MyEndPoint& e, std::istream& in) : process(p), endpoint(e), input(in) {}

  void Run() {
    for (;;) {
      if (process.GetTerminationSync().Wait(kLoopWaitMs)) return;
      ConsoleWrite(kConsolePrompt);
      const std::optional<std::string> line = ReadLine(input);
      if (!line) break;
      Execute(*line);
    }
    // The end of input: nothing more will be read; the server runs on until
    // a signal ends it.
    process.GetTerminationSync().Wait();
  }

 private:
  void Execute(const std::string& line) {
    if (Is(line, "exit")) {
      ConsoleWrite("Are you sure want to exit? (y/n)");
      if (Confirmed(ReadLine(input))) ShutDown();
    } else if (Is(line, "shutdown")) {
      Shutdown();
    } else if (Is(line, "hangup")) {
      if (endpoint.ClearCurrentCall()) ConsoleWrite("Call hangup \n");
    } else if (Is(line, "help")) {
      process.PrintHelp();
    } else if (Is(line, "restart")) {
      endpoint.StopEndpoint();
      endpoint.Initialise();
      ConsoleWrite("IVR restarted ..\n");
    } else if (Is(line, "stat")) {
      ConsoleWrite("Status : \n Server run from " + process.GetStartTime().AsString(PTime::RFC1123) +
                   "\n Current Connection : " + std::to_string(endpoint.GetInProgress()) +
                   "\n Connection accepted : " + std::to_string(endpoint.GetTotalAnswered()) + "\n");
    } else if (Is(line, "call")) {
      Call();
    } else {
      ConsoleWrite("Invalid command. Type help for information \n");
    }
  }

  void Shutdown() {
    ConsoleWrite("Are you sure want to shutdown? (y/n)");
    if (!Confirmed(ReadLine(input))) return;
    endpoint.SetShutdown();
    const int32_t left = endpoint.GetInProgress();
    if (left > 0) {
      ConsoleWrite("Shutdown waiting left " + std::to_string(left) + " connection(s)\n");
    } else {
      ConsoleWrite("You're safe to exit now. Current connection = 0\n");
    }
  }

  void Call() {
    ConsoleWrite("Enter destination number");
    const std::optional<std::string> number = ReadLine(input);
    if (!number || number->empty()) return;
    std::string token;
    const bool placed = endpoint.MakeCall(*number, token) != nullptr;
    ConsoleWrite("Call to " + *number + (placed ? " Success" : " Failed"));
  }

  AppProcess& process;
  MyEndPoint& endpoint;
  std::istream& input;
};

}  // namespace

std::optional<std::string> ReadLine(std::istream& input) {
  std::string line(kMaxConsoleLine + 1, '\0');  // and getline's closing null
  input.getline(line.data(), static_cast<std::streamsize>(line.size()));
  const auto extracted = static_cast<size_t>(input.gcount());
  if (extracted == 0 && input.fail()) return std::nullopt;  // the end of input
  size_t stored = extracted;
  if (input.fail() && !input.eof()) {
    // Longer than the limit: the rest of the line, up to and with its line
    // feed, is dropped without being kept in memory.
    input.clear();
    input.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  } else if (!input.eof()) {
    --stored;  // the line feed was taken but not stored
  }
  line.resize(stored);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void HandleTerminationSignals() {
  const sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  new SignalThread;  // deletes itself; it ends only with the process
}

void RunConsole(AppProcess& process, MyEndPoint& endpoint, std::istream& input) {
  {
    std::lock_guard<std::mutex> lock(runningMutex);
    runningEndpoint = &endpoint;
  }
  Console(process, endpoint, input).Run();
  std::lock_guard<std::mutex> lock(runningMutex);
  runningEndpoint = nullptr;
}

}  // namespace server
