/*
 * Runs the process from start to end on the main thread. The constructor enforces a single
 * instance. Main reads the options and then either prints the usage or runs the server. RunServer
 * builds the endpoint, hands the main thread to the console loop and shuts the endpoint down once
 * that loop returns, which happens when the destructor signals the termination sync point.
 */
#include "server/process.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "call/my_endpoint.h"
#include "call/product_version.h"
#include "database/data_sources.h"
#include "ivr/ivr_menu.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "platform/thread.h"
#include "server/console.h"

AppProcess::AppProcess()
    : PProcess("Kelto", "IVR Application", product::kMajorVersion, product::kMinorVersion, ReleaseCode,
               product::kBuildNumber) {
  PThread::SetCurrentThreadPriority(PThread::HighPriority);
  // A second instance prints the message to standard output and exits with status 1 before Main
  // runs.
  if (!platform::AcquireInstanceLock(kInstanceMutexName)) {
    std::printf("%s\n", kInstanceMessage);
    std::fflush(stdout);
    std::exit(1);
  }
}

AppProcess::~AppProcess() { terminationSync.Signal(); }

void AppProcess::Main() {
  IvrOptions options;
  // Priority words from the options thus change the priority of the thread running Main.
  const server::OptionEnvironment environment{std::cout, std::cerr, &PThread::SetCurrentThreadPriority};
  if (server::ReadOptions(GetArguments(), AppDir(), options, environment) == server::OptionStep::Help) {
    PrintUsage();
    return;
  }
  RunServer(options);
}

void AppProcess::RunServer(const IvrOptions& options) {
  server::HandleTerminationSignals();  // before the endpoint starts any thread
  db::UseProgramDataSources(AppDir());
  MyEndPoint endpoint(&options, &CIvrMenu::Create);
  // When initialisation fails, nothing is printed, but the console still runs.
  if (endpoint.Initialise()) {
    std::cout << "Kelto IVR is running." << std::endl;
    PrintHelp();
  }
  server::RunConsole(*this, endpoint, std::cin);
  // Every call and thread of the stack ends before the endpoint's destruction
  // begins: a clean-up hook must not run on an object being destroyed.
  endpoint.ShutDown();
}

void AppProcess::PrintUsage() const { server::WriteUsage(std::cerr); }

void AppProcess::PrintHelp() const {
  std::string rule;
  for (int i = 0; i < 23; ++i) rule += "/\\";
  std::cout << "\n"
            << "Kelto IVR " << product::kMajorVersion << "." << product::kMinorVersion << "."
            << product::kBuildNumber << "\n"
            << "Available command: \n"
            << " exit \t\t: Quit this application\n"
            << " hangup \t: Disconnect current call\n"
            << " restart \t: Restart IVR \n"
            << " shutdown \t: Stop new call and wait until all cleared and then exit\n"
            << " stat \t\t: Show call status\n"
            << " help \t\t: Print this information\n"
            << rule << "\n"
            << "\n";
  std::cout.flush();
}
