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

}  // namespace kelto::test
