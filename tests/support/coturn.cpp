/*
 * Runs turnserver as a child process in STUN-only mode on a free port pair of the given addresses,
 * with its log, pid file and output in a folder of its own. Start creates the folder, picks the
 * ports and spawns the child with its output redirected, then WaitUntilAnswering sends binding
 * requests until one is answered. Stop signals the process, reaps it and deletes the folder. It
 * also runs from a failed Start and from the destructor. A pid of -1 and an empty folder tell Stop
 * there is nothing to do.
 */
#include "tests/support/coturn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "h323/net/stun.h"

extern char** environ;

namespace kelto::test {

namespace {

const char* kTurnserver = "/usr/bin/turnserver";

// A port p of the loopback range with p and p + 1 free on every address.
uint16_t FreePortPair(const std::vector<platform::IpAddress>& addresses) {
  // The OS picks a port on the first address. The pair is kept only if p and p + 1 bind on every
  // address at once. All held sockets close when the attempt ends. After 50 failed attempts the
  // function returns 0, which Start reports as having no free port pair.
  for (int attempt = 0; attempt < 50; ++attempt) {
    platform::UdpSocket probe;
    if (!probe.Open({addresses.front(), 0})) continue;
    uint16_t port = probe.GetLocalAddress().GetPort();
    probe.Close();
    if (port >= 65534) continue;
    bool free = true;
    std::vector<std::unique_ptr<platform::UdpSocket>> held;
    for (platform::IpAddress ip : addresses) {
      for (uint16_t p : {port, uint16_t(port + 1)}) {
        held.push_back(std::make_unique<platform::UdpSocket>());
        free = free && held.back()->Open({ip, p});
      }
    }
    if (free) return port;
  }
  return 0;
}

// Returns the last 2000 characters of a file, for error text; an unreadable file adds nothing.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

CoturnServer::~CoturnServer() { Stop(); }

bool CoturnServer::Installed() { return ::access(kTurnserver, X_OK) == 0; }

// Each failing step sets error and returns false. The folder is created before the ports are
// chosen, so even an early failure leaves something for Stop to remove.
bool CoturnServer::Start(const std::vector<platform::IpAddress>& addresses) {
  if (!Installed()) {
    error = "coturn (turnserver) is not installed";
    return false;
  }
  static int counter = 0;
  folder = std::string(KELTO_BINARY_DIR) + "/tmp-coturn-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  std::filesystem::create_directories(folder);
  uint16_t port = FreePortPair(addresses);
  if (port == 0) {
    error = "no free port pair";
    return false;
  }
  address = platform::SocketAddress(addresses.front(), port);
  std::vector<std::string> args = {kTurnserver, "-n", "--stun-only", "--no-tls", "--no-dtls", "--no-tcp",
                                   "--no-cli", "--listening-port", std::to_string(port),
                                   "--alt-listening-port", std::to_string(port + 1),
                                   "--log-file", folder + "/turn.log", "--simple-log",
                                   "--pidfile", folder + "/turn.pid", "--userdb", folder + "/turndb"};
  for (platform::IpAddress ip : addresses) {
    args.push_back("--listening-ip");
    args.push_back(ip.ToString());
  }
  std::vector<char*> argv;
  // argv points into args, so args must outlive the posix_spawn call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string output = folder + "/stdout";
  // In the child only, stdout goes to folder/stdout, stderr is duplicated onto it, and stdin reads
  // /dev/null.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int spawned = posix_spawn(&pid, kTurnserver, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid = -1;
    error = "cannot run turnserver";
    return false;
  }
  if (!WaitUntilAnswering()) {
    // The output and the log are read before Stop deletes the folder.
    error += "\n" + Tail(output) + Tail(folder + "/turn.log");
    Stop();
    return false;
  }
  return true;
}

bool CoturnServer::WaitUntilAnswering() {
  platform::UdpSocket socket;
  if (!socket.Open({address.GetIp(), 0})) {
    error = "no socket to ask turnserver with";
    return false;
  }
  std::mt19937 random{std::random_device{}()};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    int status;
    // A child that has already exited is reaped here, and pid is cleared so that Stop does not
    // signal it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      error = "turnserver ended at start";
      return false;
    }
    h323::stun::TransactionId id;
    // A fresh random id for each try means a late answer to an earlier try never matches.
    for (uint8_t& b : id) b = uint8_t(random());
    std::vector<uint8_t> request = h323::stun::EncodeBindingRequest(id, false, false);
    socket.SendTo(request.data(), request.size(), address);
    // The wait for its answer paces the next try; answers to earlier tries
    // that come late are read and passed over.
    auto tryEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tryEnd - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      uint8_t buffer[1500];
      platform::SocketAddress from;
      platform::IoResult got = socket.ReceiveFrom(buffer, sizeof buffer, from, int(left.count()));
      // Timeouts and errors loop back to recompute the time left until tryEnd.
      if (!got) continue;
      auto answer = h323::stun::Decode({buffer, got.bytes});
      if (answer && answer->id == id) return true;
    }
  }
  error = "turnserver did not answer within 10 s";
  return false;
}

void CoturnServer::Stop() {
  if (pid > 0) {
    // Up to 5 s for it to end on SIGTERM (a process descriptor becomes
    // readable when it ends), then SIGKILL.
    int process = int(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    bool ended = false;
    if (process >= 0) {
      pollfd p{process, POLLIN, 0};
      ended = ::poll(&p, 1, 5000) == 1;
      ::close(process);
    }
    // If pidfd_open failed, SIGKILL follows SIGTERM at once, and waitpid reaps the process either
    // way.
    if (!ended) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  if (!folder.empty()) {
    std::error_code ignored;
    // Removal errors are ignored, and clearing the folder makes a second Stop do nothing.
    std::filesystem::remove_all(folder, ignored);
    folder.clear();
  }
}

}  // namespace kelto::test
