// kelto-call's command line: what to call or answer, how, and how many.
#pragma once

#include <string>
#include <vector>

#include "h323/connection.h"

class H323Capability;

namespace keltocall {

struct Options {
  bool listen = false;
  std::string port = "1720";
  std::string bind = "127.0.0.1";
  bool fastStart = true;
  bool tunnel = true;
  bool h245InSetup = false;
  std::vector<std::string> codecs;
  std::string dtmf;
  int dtmfDelayMs = 500;
  H323Connection::SendUserInputModes dtmfMode = H323Connection::SendUserInputAsString;
  std::string play;
  bool loop = false;
  std::string record;
  double duration = 5;
  std::string user;
  std::string display;
  std::string remote;
  // Load: calls placed (or answered, with listen), new calls a second, at
  // most this many in progress at once (0: no limit).
  unsigned calls = 1;
  double rate = 10;
  unsigned concurrent = 0;
  bool verbose = false;  // every call's event lines in load mode
  // Transfer each call we place or answer (not those we follow) to this
  // party, this long after it connected.
  std::string transferTo;
  double transferAfter = 0;
  unsigned rtpBase = 20000;
  unsigned rtpMax = 39999;
  // Registration: the gatekeeper ("host[:port]"), its identifier and the
  // password of the H.235 tokens. With a gatekeeper every call is admitted
  // by it, and a party without an address is an alias it resolves.
  std::string gatekeeper;
  std::string gatekeeperId;
  std::string gatekeeperPassword;

  // More than one call: event lines per call only when verbose, progress
  // lines and a summary at the end.
  bool LoadMode() const { return calls > 1; }
};

// The usage text.
extern const char kUsage[];

// False with an error text for a wrong command line, or with an empty text
// for --help.
bool ParseArguments(int argc, char** argv, Options& options, std::string& error);

// The capability a --codec name stands for; null for an unknown name.
H323Capability* MakeCapability(const std::string& name);

}  // namespace keltocall
