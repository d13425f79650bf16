// The process object: start-up, the single-instance rule, the options and the
// server's life on the main thread.
#pragma once

#include "platform/process.h"
#include "platform/ptime.h"
#include "platform/sync.h"
#include "server/options.h"

class AppProcess : public PProcess {
 public:
  // Names the product, takes the start time, raises the main thread to high
  // priority and enforces one instance per host: a second one writes the
  // instance message and ends with status 1.
  AppProcess();
  ~AppProcess() override;

  // The server's life: options, then the server; returns only for the help
  // option (exit status 0).
  void Main() override;

  void PrintUsage() const;  // to standard error
  void PrintHelp() const;   // to standard output

  const PTime& GetStartTime() const { return startTime; }
  PSyncPoint& GetTerminationSync() { return terminationSync; }

  static constexpr const char* kInstanceMutexName = "ZIRODA_DAZ_ODEDORAZ";
  static constexpr const char* kInstanceMessage =
      "ERROR! Another instance has already running. Please close any instance of this program ";

 private:
  // Builds and initialises the endpoint with the options read at start-up and
  // runs the console loop.
  void RunServer(const IvrOptions& options);

  PSyncPoint terminationSync;
  PTime startTime;
};
