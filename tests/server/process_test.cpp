// Runs the built kelto-ivr from a copy in a temporary program directory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/temp_dir.h"
#include "server/options.h"
#include "server/process.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;

// Start-up of a full server process can take a while, so each wait allows ten seconds.
constexpr int kTimeoutMs = 10000;

// Built from WriteUsage, so the process tests follow whatever usage text the options code
// produces.
std::string Usage() {
  std::ostringstream out;
  server::WriteUsage(out);
  return out.str();
}

// The console help printed after start-up, compared exactly, including its closing row of slashes.
const std::string kHelp =
    "\nKelto IVR 1.5.5\nAvailable command: \n"
    " exit \t\t: Quit this application\n"
    " hangup \t: Disconnect current call\n"
    " restart \t: Restart IVR \n"
    " shutdown \t: Stop new call and wait until all cleared and then exit\n"
    " stat \t\t: Show call status\n"
    " help \t\t: Print this information\n"
    "/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\/\\\n"
    "\n";

// What a second instance prints, with the newline it ends on.
const std::string kInstanceMessage = std::string(AppProcess::kInstanceMessage) + "\n";

// A program directory holding only a copy of the server, with its own lock
// folder and stored settings.
class ServerDir {
 public:
  // Only a copy of the built server sits in prog, so anything the server creates there, such as a
  // log folder, shows up in ProgContents.
  ServerDir() {
    fs::create_directories(prog());
    fs::copy_file(std::string(KELTO_PROG_DIR) + "/kelto-ivr", Program());
    fs::create_directories(lockDir());
  }

  std::string Program() const { return prog() + "/kelto-ivr"; }
  // Pointing the lock folder and the settings file into the temporary directory keeps each
  // ServerDir's instance lock apart, which SecondInstanceIsRefusedBeforeReadingOptions relies on.
  std::map<std::string, std::string> Env() const {
    return {{"KELTO_LOCK_DIR", lockDir()}, {"KELTO_SETTINGS", dir.File("settings.ini")}};
  }
  void StoreSettings(const std::string& content) const { dir.Write("settings.ini", content); }
  // Names of what the program directory holds.
  std::vector<std::string> ProgContents() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(prog())) names.push_back(entry.path().filename());
    return names;
  }

  std::unique_ptr<Subprocess> Start(const std::vector<std::string>& args) const {
    return std::make_unique<Subprocess>(Program(), args, Env());
  }

 private:
  std::string prog() const { return dir.File("prog"); }
  std::string lockDir() const { return dir.File("lock"); }

  TempDir dir;
};

// The command name in parentheses may hold spaces, so parsing starts two characters after the last
// ')', at field 3; reading fields 3 to 19 leaves the nice value in field.
int NiceOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; ++i) fields >> field;  // field 19 is the nice value
  return std::stoi(field);
}

const std::vector<std::string> kOnlyTheProgram{"kelto-ivr"};

TEST(ProcessTest, HelpWritesUsageToStandardErrorAndExits) {
  ServerDir server;
  auto run = server.Start({"-h"});
  EXPECT_EQ(run->WaitForExit(kTimeoutMs), 0);
  EXPECT_EQ(run->Stderr(), Usage());
  EXPECT_EQ(run->Stdout(), "");
  EXPECT_EQ(server.ProgContents(), kOnlyTheProgram);  // no log folder, nothing written
}

TEST(ProcessTest, StoredHelpMakesEveryStartAHelpStart) {
  ServerDir server;
  server.StoreSettings("[Options]\nhelp=\n");
  auto run = server.Start({"-l", "1720"});
  EXPECT_EQ(run->WaitForExit(kTimeoutMs), 0);
  EXPECT_EQ(run->Stderr(), Usage());
}

TEST(ProcessTest, StartUpOutputAndMainThreadPriority) {
  struct Case {
    std::vector<std::string> args;
    std::string messages;
    int niceOffset;
  };
  const std::vector<Case> cases = {
      {{}, "Warning no config file\nWrong thread priority!!\n", -5},
      {{"-n", "-i", "low"}, "Priority set to low\n", 5},
      {{"-n", "-i", "realtime"}, "Priority set to realtime\n", -10},
  };
  // Children inherit the test's own nice value, so each expectation is an offset from it.
  const int base = getpriority(PRIO_PROCESS, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    ServerDir server;
    auto run = server.Start(c.args);
    // The option messages, the endpoint's start-up lines ending in an empty
    // line and a prompt, the running line after that prompt, the help, the
    // console's prompt.
    const std::string running = "\ncmd$> Kelto IVR is running.\n" + kHelp + "cmd$> ";
    ASSERT_TRUE(run->WaitForOutput(running, kTimeoutMs)) << run->Stdout();
    // rfind with position 0 is a starts-with check: the option messages must come first, then the
    // version banner.
    EXPECT_EQ(run->Stdout().rfind(c.messages + "\nKelto Ver. 1.5.5 Build 20\n", 0), 0u) << run->Stdout();
    EXPECT_TRUE(run->Stdout().ends_with(running)) << run->Stdout();
    // Nice values are limited to -20..19; with base 15 an offset of +5 gives 19, with base 0 an
    // offset of -10 gives -10.
    const int wanted = std::clamp(base + c.niceOffset, -20, 19);
    // Only root can lower a nice value, so a raised priority is checked only when running as root.
    if (geteuid() == 0 || wanted >= base) {
      EXPECT_EQ(NiceOf(run->Pid()), wanted);
    }
  }
}

TEST(ProcessTest, SecondInstanceIsRefusedBeforeReadingOptions) {
  ServerDir server;
  auto first = server.Start({"-n"});
  ASSERT_TRUE(first->WaitForOutput("Kelto IVR is running.", kTimeoutMs)) << first->Stdout();
  // Taken once the first instance runs, so it includes whatever that instance created.
  const std::vector<std::string> contents = server.ProgContents();  // the first one's log folder

  // Exit 1, the instance message and an empty standard error even with -h show the refusal comes
  // before any option is read.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-h"}, {"-l", "1800"}}) {
    auto second = server.Start(args);
    EXPECT_EQ(second->WaitForExit(kTimeoutMs), 1);
    EXPECT_EQ(second->Stdout(), kInstanceMessage);
    EXPECT_EQ(second->Stderr(), "");  // no usage: the options were never read
  }
  // The refused starts left the program directory as it was.
  EXPECT_EQ(server.ProgContents(), contents);
  // A deadline of zero only checks whether the first instance has already ended.
  EXPECT_FALSE(first->WaitForExit(0).has_value()) << "the first instance goes on";

  // Servers with lock folders of their own run side by side.
  ServerDir other;
  auto third = other.Start({"-n"});
  EXPECT_TRUE(third->WaitForOutput("Kelto IVR is running.", kTimeoutMs)) << third->Stdout();
}

TEST(ProcessTest, LockIsFreedWhenTheInstanceEnds) {
  ServerDir server;
  {
    // Leaving the scope destroys the Subprocess, which kills it with SIGKILL and reaps it, so the
    // next start succeeding shows a killed holder does not keep the lock.
    auto first = server.Start({"-n"});
    ASSERT_TRUE(first->WaitForOutput("Kelto IVR is running.", kTimeoutMs));
  }  // killed
  auto next = server.Start({"-n"});
  EXPECT_TRUE(next->WaitForOutput("Kelto IVR is running.", kTimeoutMs)) << next->Stdout();
}

}  // namespace
