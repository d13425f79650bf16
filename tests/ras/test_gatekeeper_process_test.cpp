// The test gatekeeper as a process: it announces its address, logs what it
// receives (never the password), takes commands and ends at "quit".
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/ras/ras_fixture.h"

// posix_spawn takes the environment explicitly, so declaring environ lets the gatekeeper child
// inherit the test's environment as it is.
extern char** environ;

namespace h323::ras::testing {
namespace {

// The gatekeeper process with pipes to its standard input and output.
class GatekeeperProcess {
 public:
  // On a failed pipe the object keeps pid -1 and no descriptors; on a failed spawn pid is reset to
  // -1, so Running reports false in both cases.
  explicit GatekeeperProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not hold the write end of its own standard input, or it would never see end
    // of input when the test closes that pipe.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The program path is inserted as argv[0], the way a shell would pass it.
    args.insert(args.begin(), TEST_GATEKEEPER);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, TEST_GATEKEEPER, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    output = out[0];
  }
  // Closing input first gives the gatekeeper end of input, which its main loop treats like "quit";
  // a child never waited for is then killed and reaped so no process outlives the test.
  ~GatekeeperProcess() {
    if (input >= 0) ::close(input);
    if (pid > 0 && !exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (output >= 0) ::close(output);
  }
  bool Running() const { return pid > 0; }
  // The gatekeeper reads commands with getline, so the appended newline is what ends each command;
  // the write's result is discarded.
  void Command(const std::string& line) { (void)!::write(input, (line + "\n").data(), line.size() + 1); }
  // The next line that holds the text; empty when none came in time.
  std::string WaitForLine(const std::string& part, int timeoutMs = 5000) {
    // The deadline is fixed once, so the timeout bounds the whole wait across many polls and
    // reads, not each one.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t newline;
      // Every complete line is kept in lines, matching or not, and the matching one is the last
      // appended, so lines.back() is the line just returned; a partial line waits in pending for
      // its newline.
      while ((newline = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        lines.push_back(line);
        if (line.find(part) != std::string::npos) return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{output, POLLIN, 0};
      // Time used up, a failed poll, or a read of zero bytes (the gatekeeper closed its output)
      // all end the wait with an empty string.
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return {};
      char buffer[1024];
      ssize_t n = ::read(output, buffer, sizeof buffer);
      if (n <= 0) return {};
      pending.append(buffer, size_t(n));
    }
  }
  // Setting exited stops the destructor from killing a process already reaped; the result is the
  // exit code, or -1 when a signal ended it.
  int Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    exited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<std::string> lines;

 private:
  pid_t pid = -1;
  int input = -1, output = -1;
  bool exited = false;
  std::string pending;
};

TEST_F(RasTest, TheGatekeeperRunsAsAProcess) {
  GatekeeperProcess process({"--id", "ProcGK", "--password", "proc-pw", "--ttl", "30"});
  ASSERT_TRUE(process.Running());
  std::string listening = process.WaitForLine("listening ");
  ASSERT_FALSE(listening.empty());
  std::string address = listening.substr(std::string("listening ").size());

  NewClient().SetPassword("proc-pw");
  ASSERT_TRUE(client->Discover(address));
  EXPECT_EQ(client->GetGatekeeperIdentifier(), "ProcGK");
  ASSERT_TRUE(client->Register());
  EXPECT_FALSE(process.WaitForLine("received RRQ from 127.0.0.1:").empty());
  // WaitForLine returns right after appending the match, so lines.back() is that RRQ line.
  EXPECT_NE(process.lines.back().find("(tokens accepted)"), std::string::npos) << process.lines.back();

  // "urq": the gatekeeper unregisters us, we register again.
  process.Command("urq");
  EXPECT_FALSE(process.WaitForLine("received UCF").empty());
  EXPECT_FALSE(process.WaitForLine("received RRQ").empty());
  EXPECT_EQ(owner.WaitForEvents(2).size(), 2u);

  process.Command("quit");
  EXPECT_EQ(process.Wait(), 0);
  // Every line read so far is checked, not only the ones a wait matched.
  for (const std::string& line : process.lines) EXPECT_EQ(line.find("proc-pw"), std::string::npos) << line;
}

}  // namespace
}  // namespace h323::ras::testing
