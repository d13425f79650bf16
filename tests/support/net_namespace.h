// Test support: running a piece of a test in a network namespace of its own,
// so that it may use multicast, extra addresses or NAT without touching the
// host's network. Needs the right to create namespaces (root); where the
// machine refuses, the run reports a skip with the reason.
#pragma once

#include <functional>
#include <string>

namespace kelto::test {

struct NamespaceRun {
  enum Outcome { Passed, Failed, Skipped } outcome = Failed;
  std::string message;  // why it failed or was skipped
};

// Runs body in a child process in a new network namespace whose loopback is
// up. body returns "" when it passed, "skip: <reason>" to skip, anything else
// as the failure. The child is ended after timeoutSeconds.
NamespaceRun RunInNetworkNamespace(const std::function<std::string()>& body, int timeoutSeconds = 30);

// Runs the ip(8) tool with the arguments (in the caller's namespace); true
// when it succeeded. Its output goes to standard error.
bool Ip(const std::string& arguments);

// A line over a pipe between two processes of a test.
bool SendLine(int fd, const std::string& line);
std::string ReadLine(int fd);  // without its newline; what came before end of file

// A home router between the caller's namespace (made by RunInNetworkNamespace)
// and a public one of its own, a child process linked to it by a veth pair.
// The private side has 10.9.0.2 on its loopback, the source of all it sends
// toward the link, and 192.0.2.1/24 on "vc"; what leaves through vc is
// masqueraded to 192.0.2.1, and unsolicited packets to that address are
// dropped, as a home router's firewall does. The public side has 192.0.2.2 and
// 192.0.2.3 on "vs". The two sides speak in lines (SendLine, ReadLine).
class MasqueradingNat {
 public:
  MasqueradingNat() = default;
  MasqueradingNat(const MasqueradingNat&) = delete;
  MasqueradingNat& operator=(const MasqueradingNat&) = delete;
  // Sends "done" to the public side and waits until its process has ended.
  ~MasqueradingNat();

  // Starts the public side and links the two. publicSide then runs there,
  // its link up, with a descriptor to read this side's lines from and one to
  // write its own to; when it returns, the public side's process ends.
  // Returns "" when linked, "skip: <reason>" where the machine cannot do it,
  // or the failure.
  std::string Start(const std::function<void(int in, int out)>& publicSide);

  bool Send(const std::string& line) { return SendLine(toPublic, line); }
  std::string Read() { return ReadLine(fromPublic); }

 private:
  int toPublic = -1, fromPublic = -1;
  int publicPid = -1;
};

}  // namespace kelto::test
