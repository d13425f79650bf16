// test-gatekeeper: the test gatekeeper as a process, for tests that run the
// server or kelto-call against a gatekeeper.
//
//   test-gatekeeper [--listen HOST:PORT] [--id ID] [--password PW] [--ttl SECONDS]
//                   [--destination HOST:PORT] [--routed]
//
// Prints "listening A.B.C.D:PORT" once it listens, then one line per message
// it receives ("received RRQ from ..."). Commands on standard input, one a
// line: "urq" unregisters the last registered endpoint, "irq" asks it for its
// calls, "quit" (or the end of input) stops it. The password is never printed.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "tests/support/test_gatekeeper.h"

namespace {

std::mutex outputMutex;

void Print(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

int Usage() {
  std::cerr << "usage: test-gatekeeper [--listen HOST:PORT] [--id ID] [--password PW] [--ttl SECONDS]\n"
               "                       [--destination HOST:PORT] [--routed]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using kelto::test::TestGatekeeper;
  TestGatekeeper::Options options;
  platform::SocketAddress listen(platform::IpAddress::Loopback(), 0);
  std::optional<platform::SocketAddress> destination;
  bool routed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc;
    if (arg == "--routed") {
      routed = true;
    } else if (!hasValue) {
      return Usage();
    } else if (arg == "--listen") {
      auto parsed = platform::SocketAddress::Parse(argv[++i], 1719);
      if (!parsed) return Usage();
      listen = *parsed;
    } else if (arg == "--id") {
      options.identifier = argv[++i];
    } else if (arg == "--password") {
      options.password = argv[++i];
    } else if (arg == "--ttl") {
      options.timeToLive = unsigned(std::stoul(argv[++i]));
    } else if (arg == "--destination") {
      destination = platform::SocketAddress::Parse(argv[++i], 1720);
      if (!destination) return Usage();
    } else {
      return Usage();
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  TestGatekeeper gatekeeper(options);
  gatekeeper.SetLog(Print);
  if (destination) gatekeeper.SetAdmissionDestination(destination, routed);
  if (!gatekeeper.Start(listen)) {
    std::cerr << "test-gatekeeper: cannot listen on " << listen.ToString() << "\n";
    return 1;
  }
  Print("listening " + gatekeeper.Address().ToString());
  std::string command;
  while (std::getline(std::cin, command) && command != "quit") {
    auto registrations = gatekeeper.Registrations();
    if (command == "urq" && !registrations.empty()) {
      gatekeeper.SendUnregistration(registrations.back().endpointId);
    } else if (command == "irq") {
      gatekeeper.SendInfoRequest(0);
    }
  }
  gatekeeper.Stop();
  return 0;
}
