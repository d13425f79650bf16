/*
 * Runs test code inside fresh network namespaces in forked children, and builds a two-namespace
 * NAT whose public side is another forked process. Ip runs the iproute2 binary that IpTool finds
 * through the shell. SendLine and ReadLine carry newline-ended lines over pipes, and they set the
 * order of the NAT setup: the child reports "namespace", the parent makes the veth pair and
 * nftables rules, the parent sends "link", and the child sets up its end and runs the test's
 * function. RunInNetworkNamespace reads the body's result string through a pipe until end of file.
 * It turns that string, with the child's exit status, into Passed, Skipped or Failed.
 */
#include "tests/support/net_namespace.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kelto::test {

namespace {

// Returns the first of the fixed candidate paths that is executable, or nullptr;
// RunInNetworkNamespace treats nullptr as a reason to skip before forking.
const char* IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // On an error or a zero-length write it stops quietly, so the reader gets only what was
    // written so far.
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

bool Ip(const std::string& arguments) {
  const char* tool = IpTool();
  if (!tool) return false;
  // The whole string goes through sh, so the arguments are split by the shell; system gives 0 only
  // when the shell ran and ip exited with 0.
  std::string command = std::string(tool) + " " + arguments + " 1>&2";
  return std::system(command.c_str()) == 0;
}

bool SendLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  // A single write: true only when the whole line, newline included, went out in that one call.
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Reads one byte at a time so nothing past the newline is taken from the pipe, which leaves the
// next line for the next call; an empty result may be an empty line or end of file.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

namespace {

// The public side's process: a namespace of its own, its end of the link
// once the private side has made it ("link"), then the test's part.
[[noreturn]] void RunPublicSide(int in, int out, const std::function<void(int, int)>& publicSide) {
  // Only this forked process moves to the new namespace, and it must do so before reporting
  // "namespace", because the parent then places "vs" into the namespace by this pid.
  if (::unshare(CLONE_NEWNET) != 0) {
    SendLine(out, "skip: cannot create a second network namespace");
    ::_exit(0);
  }
  SendLine(out, "namespace");
  // Waits until the parent has made the veth pair; any other line, such as the destructor's "done"
  // or end of file, ends the process quietly.
  if (ReadLine(in) != "link") ::_exit(0);
  if (!Ip("link set lo up") || !Ip("addr add 192.0.2.2/24 dev vs") || !Ip("addr add 192.0.2.3/24 dev vs") ||
      !Ip("link set vs up")) {
    // Start has already returned "" by now, so the test gets this line from its first Read.
    SendLine(out, "cannot set up the public side's link");
    ::_exit(0);
  }
  // _exit after publicSide ends the process without running the destructors and atexit handlers it
  // inherited from the parent.
  publicSide(in, out);
  ::_exit(0);
}

}  // namespace

// Two pipes: down carries the parent's lines to the child, up carries the child's lines back.
std::string MasqueradingNat::Start(const std::function<void(int in, int out)>& publicSide) {
  int down[2], up[2];
  if (::pipe(down) != 0) return "pipe failed";
  if (::pipe(up) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return "pipe failed";
  }
  // Each side closes the pipe ends it does not use, so closing the remaining end gives the other
  // side end of file.
  publicPid = ::fork();
  if (publicPid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    RunPublicSide(down[0], up[1], publicSide);
  }
  ::close(down[0]);
  ::close(up[1]);
  // The descriptors are stored before the fork result is checked, so the destructor closes them
  // even when fork failed.
  toPublic = down[1];
  fromPublic = up[0];
  if (publicPid < 0) return "fork failed";

  // Blocks until the child reports; any line other than "namespace", such as the child's own skip
  // reason, becomes Start's result.
  const std::string answer = Read();
  if (answer != "namespace") return answer;
  if (!Ip("link add vc type veth peer name vs netns " + std::to_string(publicPid)) ||
      !Ip("addr add 192.0.2.1/24 dev vc") || !Ip("link set vc up") || !Ip("addr add 10.9.0.2/32 dev lo") ||
      !Ip("route replace 192.0.2.0/24 dev vc src 10.9.0.2"))
    return "skip: cannot link two network namespaces";
  if (std::system("nft --version >/dev/null 2>&1") != 0) return "skip: nft (nftables) is not installed";
  // Unsolicited packets are dropped before connection tracking keeps an
  // entry for them, which would make the next mapping differ.
  if (std::system("nft add table ip nat && nft add chain ip nat post '{ type nat hook postrouting priority 100; }' && "
                  "nft add rule ip nat post oifname vc masquerade && nft add table ip filter && "
                  "nft add chain ip filter input '{ type filter hook input priority 0; }' && "
                  "nft add rule ip filter input ip daddr 192.0.2.1 ct state new drop") != 0)
    return "skip: cannot set up masquerading in the namespace";
  // "link" is sent only after every parent-side step succeeded; after an early return the child
  // reads "done" or end of file instead and exits.
  Send("link");
  return "";
}

// Closing toPublic after "done" gives end of file to a public side still reading; waitpid then
// blocks until publicSide has returned.
MasqueradingNat::~MasqueradingNat() {
  if (toPublic >= 0) {
    SendLine(toPublic, "done");
    ::close(toPublic);
  }
  if (fromPublic >= 0) ::close(fromPublic);
  // A positive pid excludes both the initial -1 and a failed fork.
  if (publicPid > 0) ::waitpid(publicPid, nullptr, 0);
}

// Forks so that only the child leaves the caller's namespace; the child's verdict travels back as
// a string through the pipe.
NamespaceRun RunInNetworkNamespace(const std::function<std::string()>& body, int timeoutSeconds) {
  NamespaceRun run;
  if (!IpTool()) {
    run.outcome = NamespaceRun::Skipped;
    run.message = "the ip tool (iproute2) is not installed";
    return run;
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    run.message = "pipe failed";
    return run;
  }
  pid_t child = ::fork();
  if (child < 0) {
    run.message = "fork failed";
    return run;
  }
  if (child == 0) {
    ::close(pipeFds[0]);
    ::alarm(unsigned(timeoutSeconds));  // a hung body ends the child
    ::signal(SIGPIPE, SIG_IGN);         // a helper process that ended is no reason to die
    std::string result;
    if (::unshare(CLONE_NEWNET) != 0) {
      result = std::string("skip: cannot create a network namespace here (") + std::strerror(errno) + ")";
    } else if (!Ip("link set lo up")) {
      result = "skip: cannot bring up loopback in the namespace";
    } else {
      // Only with its own namespace and a working loopback does body run.
      result = body();
    }
    // The child exits 0 whatever the verdict; the verdict is the string alone.
    WriteAll(pipeFds[1], result);
    ::close(pipeFds[1]);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // Reading to end of file before waitpid keeps a child whose result exceeds the pipe's capacity
  // from blocking forever on its write.
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A nonzero exit or a signal, such as the alarm after timeoutSeconds, leaves the default Failed
  // outcome with this message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.message = WIFSIGNALED(status) ? "the namespace's child ended by signal " + std::to_string(WTERMSIG(status))
                                      : "the namespace's child failed";
    return run;
  }
  // rfind from 0 is a prefix test; substr(6) drops the six characters of "skip: ", so "skip: no
  // multicast" becomes Skipped with "no multicast".
  if (result.rfind("skip: ", 0) == 0) {
    run.outcome = NamespaceRun::Skipped;
    run.message = result.substr(6);
  } else if (result.empty()) {
    run.outcome = NamespaceRun::Passed;
  } else {
    run.message = result;
  }
  return run;
}

}  // namespace kelto::test
