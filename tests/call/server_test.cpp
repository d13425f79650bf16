// The server as a process: start-up lines, the console commands on real
// calls, the end of standard input and the termination signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/gatekeeper_process.h"

namespace {

using calltest::Caller;
using calltest::ServerProcess;
using calltest::WaitFor;

// Builds the help text exactly as the console prints it, ending with a rule of 23 "/\" pairs (46
// characters) and two line ends; the tests compare whole outputs against it, so a one-character
// difference fails them.
std::string Help() {
  std::string rule;
  for (int i = 0; i < 23; ++i) rule += "/\\";
  return "\nKelto IVR 1.5.5\nAvailable command: \n"
         " exit \t\t: Quit this application\n"
         " hangup \t: Disconnect current call\n"
         " restart \t: Restart IVR \n"
         " shutdown \t: Stop new call and wait until all cleared and then exit\n"
         " stat \t\t: Show call status\n"
         " help \t\t: Print this information\n" +
         rule + "\n\n";
}
// Built once, before any test runs; used both for the start-up output and for the answers to
// "help".
const std::string kHelp = Help();

// Builds a throwaway endpoint only to ask it for the local user name; the cases expect this name
// wherever the configuration gives no username or quillmarket is on.
std::string OperatingSystemUser() { return H323EndPoint().GetLocalUserName(); }

// The start-up lines of Initialise with the given middle part.
std::string StartUp(const std::string& lines) {
  // The prompt comes before "Kelto IVR is running." and again after the help text, so
  // StartUp(lines) is the whole output up to the first prompt that waits for input.
  return "\nKelto Ver. 1.5.5 Build 20\n" + lines + "\ncmd$> Kelto IVR is running.\n" + kHelp + "cmd$> ";
}

// Each case runs a server in configuration-file mode and checks its output against StartUp
// exactly, and that no password (each one holds "secret") appears in the output or the log.
TEST(ServerStartUpTest, LinesFollowTheConfiguration) {
  const std::string user = OperatingSystemUser();
  // A gatekeeper that refuses the server (it has a password, the server none).
  kelto::test::GatekeeperProcess refusing({"--password", "gk-only"});
  ASSERT_FALSE(refusing.Address().empty());
  // The lines printed when the configuration leaves the RTP and UDP ranges and the three H.245
  // switches unset; three of the cases expect them unchanged.
  const std::string defaults =
      "Rtp IP Ports \t\t: 6000-6999\nUDP ports \t\t: 7000-7199\n"
      "Enable faststart \t: yes\nEnable H245Tunneling \t: yes\nEnable H245InSetup \t: yes\n";
  struct Case {
    const char* name;
    std::string config;  // below [h323] port=... and [main] priority=high
    std::string lines;
  };
  // In the second case the server is expected to raise the odd rtpminport 6001 to 6002 and to take
  // rtpmaxport=0 as 6002+999=7001, while udpminport=0 yields "0-0"; a DSN with no user still
  // counts as no DSN.
  const std::vector<Case> cases = {
      {"defaults", "", "Local username : " + user + "\n" + defaults + "Listener started\n" +
                           "No DSN name found. Assumed IVR doesn't need database\n"},
      {"mera user with password, odd and zero ports",
       "[h323]\nusername=5000\nmera=1\nrtpminport=6001\nrtpmaxport=0\nudpminport=0\n"
       "[gatekeeper]\npassword=gk-secret\n",
       "Local username : 5000\nRtp IP Ports \t\t: 6002-7001\nUDP ports \t\t: 0-0\n"
       "Enable faststart \t: yes\nEnable H245Tunneling \t: yes\nEnable H245InSetup \t: yes\n"
       "Listener started\nNo DSN name found. Assumed IVR doesn't need database\n"},
      {"quillmarket keeps the local user name, switches off",
       "[h323]\nusername=5000\nquillmarket=yes\nfaststart=0\nh245tunneling=no\nh245insetup=false\n",
       "Local username : " + user + "\n" +
           "Rtp IP Ports \t\t: 6000-6999\nUDP ports \t\t: 7000-7199\n"
           "Enable faststart \t: no\nEnable H245Tunneling \t: no\nEnable H245InSetup \t: no\n"
           "Listener started\nNo DSN name found. Assumed IVR doesn't need database\n"},
      {"data source without a user", "[database]\ndsn=kelto\n",
       "Local username : " + user + "\n" + defaults + "Listener started\n" +
           "No DSN name found. Assumed IVR doesn't need database\n"},
      {"data source that does not exist, gatekeeper refused",
       "[database]\ndsn=no-such-source\nusername=ivr\npassword=db-secret\n"
       "[gatekeeper]\nusegk=1\ngkaddress=" + refusing.Address() + "\n",
       "Local username : " + user + "\n" + defaults + "Listener started\n" +
           "Failed to register with gk '" + refusing.Address() + "'\n"
           "OpenDatabase dsn : no-such-source, user : ivr \nFailed to open database\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    // The [h323] section holding the port is written after the case's own sections, so the test
    // port is set even when the case has an [h323] section of its own.
    server.WriteConfig("[main]\npriority=high\n" + c.config + "\n[h323]\nport=" + std::to_string(server.port) + "\n");
    server.Start({});  // configuration-file mode: no -l, -n or -u
    // Expect waits until the start-up text has arrived; the EXPECT_EQ after it then checks that
    // nothing more was written.
    ASSERT_TRUE(server.Expect(StartUp(c.lines))) << server.Output();
    EXPECT_EQ(server.Output(), StartUp(c.lines));
    EXPECT_EQ(server.Output().find("secret"), std::string::npos);
    EXPECT_EQ(server.Log().find("secret"), std::string::npos);
    server.Exit();
  }
}

// Holds the port with a listening socket on every address before the server starts, so that the
// server's listener cannot bind it.
TEST(ServerStartUpTest, ATakenListenerPortIsReportedAndStartUpGoesOn) {
  ServerProcess server;
  const int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  // Started with the arguments OnFreePort gives; the expected lines show that start-up still goes
  // on to the database and the prompt.
  server.Start(server.OnFreePort());
  EXPECT_TRUE(server.Expect("Fatal Error can't start listener !!!\n"
                            "No DSN name found. Assumed IVR doesn't need database\n\ncmd$> Kelto IVR is running.\n"))
      << server.Output();
  close(blocker);
  server.Exit();
}

// Command names are matched regardless of case ("HeLp"), but a blank before or after, an empty
// line, a longer name or another word are all invalid.
TEST(ServerConsoleTest, CommandsWithoutCalls) {
  ServerProcess server;
  server.StartReady();
  EXPECT_TRUE(server.Command("help", kHelp));
  EXPECT_TRUE(server.Command("HeLp", kHelp));
  for (const char* invalid : {"", " exit", "exit ", "stats", "quit"}) {
    EXPECT_TRUE(server.Command(invalid, "Invalid command. Type help for information \n")) << invalid;
  }
  server.Send("stat");
  // ExpectExactly checks that the stat answer starts right here, with no other output before it.
  EXPECT_TRUE(server.ExpectExactly("Status : \n Server run from ")) << server.Rest();
  ASSERT_TRUE(server.Expect("\n Current Connection : 0\n Connection accepted : 0\ncmd$> ")) << server.Rest();
  const std::string output = server.Output();
  // 16 is the length of "Server run from ", so from points at the start time, which must be a
  // weekday, day, month, year, time and "GMT" or a numeric offset.
  const size_t from = output.find("Server run from ") + 16;
  EXPECT_TRUE(std::regex_match(output.substr(from, output.find('\n', from) - from),
                               std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d (GMT|[+-]\d{4}))")))
      << output.substr(from);
  EXPECT_TRUE(server.Command("hangup", "No Connection found\ncmd$> "));
  server.Send("call");
  // An empty destination is shown only as the prompt, with no "Call to" line after it.
  EXPECT_TRUE(server.Command("", "Enter destination number"));  // nothing dialled: nothing happens

  // Confirmations take "y" in either case only.
  for (const char* answer : {"n", "yes", ""}) {
    server.Send("EXIT");
    EXPECT_TRUE(server.Command(answer, "Are you sure want to exit? (y/n)")) << answer;
  }
  server.Send("shutdown");
  // With no connections the shutdown reports at once that it is safe to exit.
  EXPECT_TRUE(server.Command("Y", "Are you sure want to shutdown? (y/n)You're safe to exit now. Current connection = 0\n"));
  server.Send("Exit");
  server.Send("Y");
  EXPECT_TRUE(server.Expect("Are you sure want to exit? (y/n)Shutting down\n")) << server.Rest();
  EXPECT_EQ(server.Process().WaitForExit(ServerProcess::kTimeoutMs), 0);
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs 3
// times in "aaaa".
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ServerConsoleTest, CallsAreAnsweredCountedHungUpAndRefusedDuringShutdown) {
  ServerProcess server;
  server.StartReady();
  Caller caller;
  // Established one after the other, as the server sees it.
  const auto established = [&](size_t n) {
    return WaitFor([&] { return Occurrences(server.Log(), "] Connection established from remote") == n; });
  };
  const std::string first = caller.Call(server.Address());
  ASSERT_TRUE(established(1));
  const std::string second = caller.Call(server.Address());
  ASSERT_TRUE(established(2));
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 2\n Connection accepted : 2\ncmd$> ")) << server.Rest();

  // hangup clears the call established last.
  EXPECT_TRUE(server.Command("hangup", "Call hangup \n"));
  EXPECT_TRUE(WaitFor([&] { return !caller.HasConnection(second); }));
  EXPECT_TRUE(caller.HasConnection(first));
  // Counted down once destroyed (its menu's thread has ended by then).
  ASSERT_TRUE(server.WaitForLog("] Connection destroyed"));
  // Any clearing forgets the current call.
  EXPECT_TRUE(server.Command("hangup", "No Connection found\ncmd$> "));

  server.Send("shutdown");
  // One call is left after the hangup, so the shutdown reports it waits for one connection.
  EXPECT_TRUE(server.Command("y", "Are you sure want to shutdown? (y/n)Shutdown waiting left 1 connection(s)\n"));
  // A refused call is not counted; its clearing reports the unchanged count.
  const std::string refused = caller.Call(server.Address());
  EXPECT_TRUE(WaitFor([&] { return !caller.HasConnection(refused); }));
  EXPECT_TRUE(server.Expect("Shutdown - connection in ivr left 1\n")) << server.Rest();
  EXPECT_TRUE(server.WaitForLog("AnswerCall failed because IVR shutdown command commenced."));
  // Clearing the last call brings the count to 0, and that alone prints the safe-to-exit message.
  caller.ClearCall(first);
  EXPECT_TRUE(server.Expect("Shutdown - connection in ivr left 0\n \nIt's now safe to exit...!\n\n")) << server.Rest();
  // The count falls when the cleared connection is destroyed, right after.
  EXPECT_TRUE(WaitFor([&] { return Occurrences(server.Log(), "] Connection destroyed") == 3; }));
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : 2\ncmd$> ")) << server.Rest();

  // restart ends the shutdown: calls are answered again; the total goes on.
  server.Send("restart");
  // restart prints the version banner again before the listener line.
  EXPECT_TRUE(server.Expect("\nKelto Ver. 1.5.5 Build 20\n")) << server.Rest();
  EXPECT_TRUE(server.Expect("Listener started\nNo DSN name found. Assumed IVR doesn't need database\n\ncmd$> "
                            "IVR restarted ..\ncmd$> "))
      << server.Rest();
  const std::string third = caller.Call(server.Address());
  ASSERT_TRUE(WaitFor([&] { return caller.IsEstablished(third); }));
  server.Send("stat");
  // The accepted count keeps the 2 from before the restart and adds the new call, giving 3.
  EXPECT_TRUE(server.Expect(" Current Connection : 1\n Connection accepted : 3\ncmd$> ")) << server.Rest();
  const std::string log = server.Log();
  EXPECT_NE(log.find("Create connection refID "), std::string::npos);
  EXPECT_NE(log.find("] Accepting connection from "), std::string::npos);
  EXPECT_NE(log.find("] Connection destroyed"), std::string::npos);
  server.Exit();
}

TEST(ServerConsoleTest, RestartClearsTheCallsInProgress) {
  ServerProcess server;
  server.StartReady();
  Caller caller;
  const std::string call = caller.Call(server.Address());
  ASSERT_TRUE(WaitFor([&] { return caller.IsEstablished(call); }));
  server.Send("restart");
  EXPECT_TRUE(server.Expect("IVR restarted ..\ncmd$> ")) << server.Rest();
  // Checked right after "IVR restarted", so the call must be gone by the time that line is
  // printed.
  EXPECT_FALSE(caller.HasConnection(call));
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : 1\ncmd$> ")) << server.Rest();
  server.Exit();
}

TEST(ServerConsoleTest, ConsoleCallPlacesAnOutgoingCall) {
  ServerProcess server;
  server.StartReady();
  Caller callee("callee");
  ASSERT_TRUE(callee.StartListener("127.0.0.1:0"));
  // The callee listens on port 0, so its real address is read back from its listener.
  const std::string address = callee.GetListeners().GetLocalAddresses().back().ToString();
  server.Send("call");
  EXPECT_TRUE(server.Command(address, "Enter destination number" "Call to " + address + " Success"));
  EXPECT_TRUE(WaitFor([&] { return callee.GetAllConnections().size() == 1; }));
  server.Send("call");
  // A destination that is no party address is reported as a failed call.
  EXPECT_TRUE(server.Command("not a party @@", "Enter destination number" "Call to not a party @@ Failed"));
  // An outgoing call is not counted.
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : 0\ncmd$> ")) << server.Rest();
  server.Exit();
}

TEST(ServerConsoleTest, EndOfInputStopsReadingAndSignalsEndTheServer) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServerProcess server;
    server.StartReady();
    // Closing standard input: the server must neither stop nor print anything, as Rest() being
    // empty checks below.
    server.Process().CloseInput();
    // The server goes on: it still answers a call.
    Caller caller;
    const std::string call = caller.Call(server.Address());
    EXPECT_TRUE(WaitFor([&] { return caller.IsEstablished(call); }));
    EXPECT_EQ(server.Rest(), "") << "nothing read, nothing written";
    // Either signal ends the server with "Shutting down" and exit code 0, even with a call still
    // established.
    server.Process().Signal(signal);
    EXPECT_TRUE(server.Expect("Shutting down\n")) << server.Rest();
    EXPECT_EQ(server.Process().WaitForExit(ServerProcess::kTimeoutMs), 0);
  }
}

// Every user input line of the log, by call token, in the order logged.
std::map<std::string, std::string> DigitsByCall(const std::string& log) {
  std::map<std::string, std::string> digits;
  // Group 1 is the token inside the brackets and group 3 is the rest of the line; tone and string
  // lines of the same call are joined in the order they were logged.
  const std::regex line(R"(\[([^\]]+)\] Receive user input (tone|string) ([^\n]*))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    digits[(*it)[1]] += (*it)[3];
  }
  return digits;
}

TEST(ServerCallTest, DigitsOfEveryModeReachTheCallInOrder) {
  ServerProcess server;
  server.StartReady();
  struct Case {
    const char* mode;
    const char* digits;  // a blank: a signal update
  };
  const std::vector<Case> cases = {
      {"alphanumeric", "12#"}, {"signal", "1*9 "}, {"rfc2833", "4#0"}, {"q931", "78*"}};
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto caller = server.Call({"--codec", "pcmu", "--dtmf-mode", c.mode, "--dtmf", c.digits, "--dtmf-delay", "60",
                               "--duration", "1"});
    EXPECT_EQ(caller->WaitForExit(ServerProcess::kTimeoutMs), 0) << caller->Stdout();
    sent.push_back(c.digits);
  }
  // Waits until every one of the four calls has logged some user input.
  ASSERT_TRUE(WaitFor([&] { return DigitsByCall(server.Log()).size() == cases.size(); })) << server.Log();
  std::vector<std::string> received;
  for (const auto& [token, digits] : DigitsByCall(server.Log())) received.push_back(digits);
  std::sort(sent.begin(), sent.end());
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, sent) << server.Log();
  server.Exit();
}

TEST(ServerCallTest, AScriptThatEndsOrCannotBeLoadedEndsTheCall) {
  // "return" is a script that ends at once; the empty case removes inbound.kel, so that no script
  // can be loaded.
  for (const char* script : {"return", ""}) {
    SCOPED_TRACE(script);
    ServerProcess server;
    if (*script == '\0') {
      std::filesystem::remove(server.Prog() + "/script/inbound.kel");
    } else {
      server.WriteScript(script);
    }
    server.StartReady();
    auto caller = server.Call({"--codec", "pcmu", "--duration", "20"});
    EXPECT_EQ(caller->WaitForExit(ServerProcess::kTimeoutMs), 0) << caller->Stdout();
    // The caller asked for 20 s, so a release ended by the remote user means the server ended the
    // call.
    EXPECT_NE(caller->Stdout().find("released reason=EndedByRemoteUser"), std::string::npos) << caller->Stdout();
    ASSERT_TRUE(server.WaitForLog("] Connection destroyed"));
    server.Send("stat");
    EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : 1\ncmd$> ")) << server.Rest();
    server.Exit();
  }
}

TEST(ServerCallTest, ACallerThatDisappearsLeavesNoThreadOrCallBehind) {
  ServerProcess server;
  server.StartReady();
  // Taken after start-up so that only the threads of the call are measured against it.
  const size_t threadsBefore = server.ThreadCount();
  auto caller = server.Call({"--codec", "pcmu", "--duration", "30"});
  ASSERT_TRUE(WaitFor([&] { return server.Log().find("Connection established") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return server.ThreadCount() > threadsBefore + 2; }))  // signalling, media, menu
      << server.ThreadCount();
  // SIGKILL sends no release, so the server has to notice the lost connection by itself; hence the
  // 20 s wait below.
  caller->Signal(SIGKILL);
  caller->WaitForExit(ServerProcess::kTimeoutMs);
  EXPECT_TRUE(server.WaitForLog("] Connection destroyed", 20000)) << server.Log();
  EXPECT_TRUE(WaitFor([&] { return server.ThreadCount() == threadsBefore; })) << server.ThreadCount();
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : 1\ncmd$> ")) << server.Rest();
  server.Exit();
}


// A script stuck in a long call out of our hands (os.execute) keeps only its
// own connection: ten other calls that clear meanwhile are cleared, counted
// down and destroyed at once; the stuck one follows when its script returns.
TEST(ServerCallTest, AStuckScriptDoesNotHoldUpTheClearingOfOtherCalls) {
  ServerProcess server;
  // The file's existence tells the script whether it runs for the first call; the script writes
  // the pid to ".new" and then renames it, so the test never reads a partly written file.
  const std::string pidFile = server.Prog() + "/stuck.pid";
  // The first call's script sleeps in a shell (its pid in a file, so that the
  // test ends it); every later call's script waits for its clearing.
  server.WriteScript("local f = io.open(\"" + pidFile + "\", \"r\")\n" +
                     "if f == nil then\n"
                     "  os.execute(\"sleep 30 & echo $! > " + pidFile + ".new && mv " + pidFile + ".new " + pidFile +
                     "; wait\")\n"
                     "else\n"
                     "  f:close()\n" + calltest::kWaitingScript + "end\n");
  server.StartReady();
  auto stuck = server.Call({"--codec", "pcmu", "--duration", "1"});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(pidFile); })) << server.Log();
  pid_t sleeper = 0;
  std::ifstream(pidFile) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Kills the sleeping shell at scope exit, also when an ASSERT returns early.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() { kill(pid, SIGKILL); }
  } killAtEnd{sleeper};
  ASSERT_EQ(stuck->WaitForExit(ServerProcess::kTimeoutMs), 0);
  // The stuck call is cleared while its script still sleeps.
  ASSERT_TRUE(server.WaitForLog("] Connection cleared")) << server.Log();

  Caller caller;
  std::vector<std::string> tokens;
  for (int i = 0; i < 10; ++i) tokens.push_back(caller.Call(server.Address()));
  ASSERT_TRUE(WaitFor([&] {
    return std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return caller.IsEstablished(t); });
  })) << server.Log();
  // Timing starts at the clearing of the ten calls; they must all be destroyed within 5 s while
  // the stuck script still sleeps.
  const auto cleared = std::chrono::steady_clock::now();
  for (const std::string& token : tokens) caller.ClearCall(token);
  ASSERT_TRUE(WaitFor([&] { return Occurrences(server.Log(), "] Connection destroyed") == 10; })) << server.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::seconds(5));
  // Signal 0 only checks that the sleeper still exists.
  EXPECT_EQ(kill(sleeper, 0), 0) << "the stuck script still sleeps";
  server.Send("stat");
  // One connection, the stuck one, is still counted out of the 11 accepted.
  EXPECT_TRUE(server.Expect(" Current Connection : 1\n Connection accepted : 11\ncmd$> ")) << server.Rest();

  // Its script returns: the stuck call's connection goes too.
  kill(sleeper, SIGKILL);
  // Killing the sleeper lets the first script return, which destroys the eleventh connection.
  EXPECT_TRUE(WaitFor([&] { return Occurrences(server.Log(), "] Connection destroyed") == 11; })) << server.Log();
  server.Send("stat");
  EXPECT_TRUE(server.Expect(" Current Connection : 0\n Connection accepted : 11\ncmd$> ")) << server.Rest();
  server.Exit();
}

}  // namespace
