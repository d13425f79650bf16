// test-gatekeeper: the test gatekeeper as a process, for tests that run the
// server or kelto-call against a gatekeeper.
//
//   test-gatekeeper [--listen HOST:PORT] [--id ID] [--password PW] [--ttl SECONDS]
//                   [--destination HOST:PORT] [--routed]
//
// Prints "listening A.B.C.D:PORT" once it listens, then one line per message
// it receives ("received RRQ from ...", "received RRQ keep-alive from ...",
// "received ARQ answer-call from ..."). Commands on standard input, one a
// line: "urq" unregisters the last registered endpoint, "irq" asks it for its
// calls, "drq" ends the last admitted call, "reject-admissions" and "admit"
// refuse (calledPartyNotRegistered) or confirm the ARQs from then on,
// "pcap FILE" writes every datagram so far into a capture (then prints
// "written FILE"), "quit" (or the end of input) stops it. The password is
// never printed.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "h323/ras/ras_message.h"
#include "tests/support/capture.h"
#include "tests/support/test_gatekeeper.h"

namespace {

std::mutex outputMutex;

void Print(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

// A DRQ for the call of the last ARQ, to the endpoint that asked.
void DisengageLastCall(kelto::test::TestGatekeeper& gatekeeper) {
  auto admissions = gatekeeper.ReceivedOf(H225::RasMessage::Tag::admissionRequest);
  if (admissions.empty()) return;
  const H225::AdmissionRequest& arq = admissions.back().message.admissionRequest();
  H225::RasMessage message;
  H225::DisengageRequest& drq = message.set_disengageRequest();
  drq.requestSeqNum = 7000 + unsigned(admissions.size());
  drq.endpointIdentifier = arq.endpointIdentifier;
  drq.conferenceID = arq.conferenceID;
  drq.callReferenceValue = arq.callReferenceValue;
  drq.disengageReason.set_forcedDrop();
  drq.callIdentifier = arq.callIdentifier;
  drq.answeredCall = arq.answerCall;
  gatekeeper.Send(message, admissions.back().from);
}

// The traffic so far as a capture: the gatekeeper at 127.0.0.1:1719, its
// endpoints at 127.0.0.2:7000 (for a decoder that reads RAS on port 1719).
void WriteCapture(const kelto::test::TestGatekeeper& gatekeeper, const std::string& file) {
  std::vector<kelto::test::Flow> flows;
  for (const auto& d : gatekeeper.Traffic()) {
    flows.push_back({kelto::test::Flow::kUdp, uint16_t(d.sent ? 1719 : 7000), uint16_t(d.sent ? 7000 : 1719), d.octets});
  }
  kelto::test::WritePcap(file, flows);
  Print("written " + file);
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
    } else if (command == "drq") {
      DisengageLastCall(gatekeeper);
    } else if (command == "reject-admissions" || command == "admit") {
      gatekeeper.RejectAdmissions(command == "reject-admissions");
    } else if (command.rfind("pcap ", 0) == 0) {
      WriteCapture(gatekeeper, command.substr(5));
    }
  }
  gatekeeper.Stop();
  return 0;
}
