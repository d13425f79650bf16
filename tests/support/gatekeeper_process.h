// Test support: the test gatekeeper as a process (tests/ras/test-gatekeeper,
// whose path the test's build gives as TEST_GATEKEEPER), for tests that run
// the server or kelto-call against it. Killed on every path when it goes.
#pragma once

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "server/subprocess.h"

namespace kelto::test {

class GatekeeperProcess {
 public:
  // Options as test-gatekeeper takes them (--id, --password, --ttl, ...).
  explicit GatekeeperProcess(const std::vector<std::string>& options)
      : process(std::make_unique<Subprocess>(TEST_GATEKEEPER, options, std::map<std::string, std::string>{})) {
    std::smatch m;
    if (process->WaitForOutput("\n", 5000) &&
        std::regex_search(process->Stdout(), m, std::regex("listening (\\S+)\n")))
      address = m[1].str();
  }

  // "127.0.0.1:port"; empty when it did not come up.
  const std::string& Address() const { return address; }

  // Waits for a line with the text after what earlier waits consumed.
  bool Expect(const std::string& text, int timeoutMs = 5000) {
    const std::optional<size_t> end = process->WaitForOutputFrom(cursor, text, timeoutMs);
    if (end) cursor = *end;
    return end.has_value();
  }
  // How often the text came in all the output so far.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    const std::string& out = process->Stdout();
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // A command on its standard input ("urq", "drq", "pcap FILE", ...).
  void Command(const std::string& line) { process->WriteInput(line + "\n"); }
  const std::string& Output() const { return process->Stdout(); }

 private:
  std::unique_ptr<Subprocess> process;
  std::string address;
  size_t cursor = 0;
};

}  // namespace kelto::test
