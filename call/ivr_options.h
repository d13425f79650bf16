// The start-up options record: server/ fills it from the command line or the
// configuration file; the endpoint and its calls only read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Filled once at start-up and only read afterwards.
struct IvrOptions {
  // The memory of one call script's Lua state, in MiB ([main] scriptmemory).
  static constexpr size_t kDefaultScriptMemoryMb = 64;
  static constexpr size_t kMaxScriptMemoryMb = 1 << 20;

  int gatekeeperMode = 0;  // 0: no gatekeeper, 1: register with one
  std::string gkAddress;
  std::string gkId;
  uint16_t listenPort = 1740;
  std::vector<std::string> users{"corvenalta"};  // the first is the local user name
  std::string gkPassword;
  bool useMera = false;
  std::string stunServer;
  std::string dbUsername;
  std::string dbPassword;
  std::string dsn;
  uint16_t rtpMinPort = 6000;
  uint16_t rtpMaxPort = 5000;
  uint16_t udpMinPort = 7000;
  uint16_t udpMaxPort = 6100;
  bool fastStart = true;
  bool h245Tunneling = true;
  bool h245InSetup = true;
  bool writeCdr = false;
  bool quillmarketAlias = false;
  size_t scriptMemoryMb = kDefaultScriptMemoryMb;
};
