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
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

bool Ip(const std::string& arguments) {
  const char* tool = IpTool();
  if (!tool) return false;
  std::string command = std::string(tool) + " " + arguments + " 1>&2";
  return std::system(command.c_str()) == 0;
}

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
      result = body();
    }
    WriteAll(pipeFds[1], result);
    ::close(pipeFds[1]);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.append(buffer, size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.message = WIFSIGNALED(status) ? "the namespace's child ended by signal " + std::to_string(WTERMSIG(status))
                                      : "the namespace's child failed";
    return run;
  }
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
