// The server as a process with the test gatekeeper as a process: registration
// with and without a password, keep-alives, restart and exit, admission of
// incoming calls and its refusal, DRQs, the gatekeeper ending a call, a
// gatekeeper-routed call placed from the console, the MERA and "h323:"
// aliases of our RRQ as tshark reads them, and MERA's password kept out of
// the calls.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/capture.h"
#include "support/gatekeeper_process.h"
#include "support/tcp_recorder.h"

namespace {

using calltest::ServerProcess;
using calltest::WaitFor;
using kelto::test::GatekeeperProcess;

const std::string kKeltoCall = std::string(KELTO_PROG_DIR) + "/kelto-call";

std::string Registered(const std::string& gk) { return "Listener started\nRegiestered with gk '" + gk + "'\n"; }

// A listening kelto-call; its address once it listens.
std::string ListeningCall(std::unique_ptr<Subprocess>& call, std::vector<std::string> options) {
  options.insert(options.begin(), {"--listen", "--port", "0"});
  call = std::make_unique<Subprocess>(kKeltoCall, options, std::map<std::string, std::string>{});
  std::smatch m;
  if (!call->WaitForOutput("listening address=", 5000) || !call->WaitForOutput("\n", 1000)) return {};
  const std::string out = call->Stdout();
  return std::regex_search(out, m, std::regex("listening address=(\\S+)")) ? m[1].str() : std::string();
}

TEST(ServerGatekeeperTest, RegistrationWithAndWithoutAPassword) {
  struct Case {
    const char* name;
    std::string gatekeeperPassword, serverPassword;
    bool registers;
  };
  const Case cases[] = {
      {"no password", "", "", true},
      {"the gatekeeper's password", "gk-secret", "gk-secret", true},
      {"a wrong password", "gk-secret", "not-the-secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatekeeperProcess gatekeeper({"--password", c.gatekeeperPassword.empty() ? "" : c.gatekeeperPassword});
    ASSERT_FALSE(gatekeeper.Address().empty());
    ServerProcess server;
    std::vector<std::string> args = {"-l", std::to_string(server.port), "-u", "5000", "-g", gatekeeper.Address()};
    if (!c.serverPassword.empty()) args.insert(args.end(), {"-p", c.serverPassword});
    server.Start(args);
    const std::string line = c.registers ? "Regiestered with gk '" : "Failed to register with gk '";
    // Either way start-up goes on to the database and the prompt.
    ASSERT_TRUE(server.Expect("Listener started\n" + line + gatekeeper.Address() +
                              "'\nNo DSN name found. Assumed IVR doesn't need database\n\ncmd$> Kelto IVR is running."))
        << server.Output();
    EXPECT_TRUE(gatekeeper.Expect("received RRQ from"));
    if (!c.registers) {
      EXPECT_NE(server.Log().find("securityDenial"), std::string::npos) << server.Log();
    }
    server.Exit();
    // exit unregisters what is registered, and only that.
    if (c.registers) {
      EXPECT_TRUE(gatekeeper.Expect("received URQ from"));
    } else {
      EXPECT_EQ(gatekeeper.Count("received URQ"), 0u);
    }
    EXPECT_EQ(server.Output().find("secret"), std::string::npos);
    EXPECT_EQ(server.Log().find("secret"), std::string::npos) << server.Log();
  }
}

TEST(ServerGatekeeperTest, KeepAliveAdmissionRefusalDisengageAndRestart) {
  GatekeeperProcess gatekeeper({"--ttl", "2"});
  ASSERT_FALSE(gatekeeper.Address().empty());
  ServerProcess server;
  server.Start({"-l", std::to_string(server.port), "-u", "ivr", "-g", gatekeeper.Address()});
  ASSERT_TRUE(server.Expect(Registered(gatekeeper.Address()))) << server.Output();
  ASSERT_TRUE(gatekeeper.Expect("received RRQ from"));
  // A lightweight RRQ comes before the time to live of 2 s runs out.
  EXPECT_TRUE(gatekeeper.Expect("received RRQ keep-alive from", 2000)) << gatekeeper.Output();

  // An incoming call is admitted before it is answered and disengaged at its end.
  auto admitted = server.Call({"--duration", "0.3"});
  EXPECT_EQ(admitted->WaitForExit(ServerProcess::kTimeoutMs), 0) << admitted->Stdout();
  EXPECT_TRUE(gatekeeper.Expect("received ARQ answer-call from"));
  EXPECT_TRUE(gatekeeper.Expect("received DRQ from"));

  // A refused admission refuses the call, with the cause of the reason.
  gatekeeper.Command("reject-admissions");
  auto refused = server.Call({"--duration", "0.3"});
  EXPECT_EQ(refused->WaitForExit(ServerProcess::kTimeoutMs), 1);
  EXPECT_NE(refused->Stdout().find("released reason=EndedByNoEndPoint cause=20"), std::string::npos)
      << refused->Stdout();
  EXPECT_TRUE(gatekeeper.Expect("received ARQ answer-call from"));
  EXPECT_TRUE(server.WaitForLog("refused: calledPartyNotRegistered"));
  gatekeeper.Command("admit");

  // The gatekeeper's DRQ ends a call.
  auto ended = server.Call({"--duration", "60"});
  ASSERT_TRUE(ended->WaitForOutput("connected remote=", ServerProcess::kTimeoutMs)) << ended->Stdout();
  EXPECT_TRUE(gatekeeper.Expect("received ARQ answer-call from"));
  gatekeeper.Command("drq");
  EXPECT_TRUE(gatekeeper.Expect("received DCF from"));
  EXPECT_EQ(ended->WaitForExit(ServerProcess::kTimeoutMs), 0) << ended->Stdout();
  EXPECT_NE(ended->Stdout().find("released reason=EndedByRemoteUser"), std::string::npos) << ended->Stdout();
  // One DRQ for each call admitted and ended by us; none for the refused one
  // nor for the one the gatekeeper ended.
  EXPECT_EQ(gatekeeper.Count("received DRQ"), 1u) << gatekeeper.Output();

  // restart: unregistered, then registered anew.
  server.Send("restart");
  EXPECT_TRUE(gatekeeper.Expect("received URQ from"));
  EXPECT_TRUE(gatekeeper.Expect("received RRQ from"));
  EXPECT_TRUE(server.Expect(Registered(gatekeeper.Address()))) << server.Rest();
  EXPECT_TRUE(server.Expect("IVR restarted ..\n")) << server.Rest();
  server.Exit();
  EXPECT_TRUE(gatekeeper.Expect("received URQ from"));
}

TEST(ServerGatekeeperTest, AConsoleCallToAnAliasIsRoutedWhereTheGatekeeperSays) {
  std::unique_ptr<Subprocess> far;
  const std::string farAddress = ListeningCall(far, {"--user", "far"});
  ASSERT_FALSE(farAddress.empty());
  GatekeeperProcess gatekeeper({"--destination", farAddress, "--routed"});
  ASSERT_FALSE(gatekeeper.Address().empty());
  ServerProcess server;
  server.Start({"-l", std::to_string(server.port), "-u", "ivr", "-g", gatekeeper.Address()});
  ASSERT_TRUE(server.Expect(Registered(gatekeeper.Address()) + "No DSN name found. Assumed IVR doesn't need database\n"
                                                               "\ncmd$> Kelto IVR is running."))
      << server.Output();
  ASSERT_TRUE(server.Expect("cmd$> "));
  server.Send("call");
  EXPECT_TRUE(server.Command("5000", "Enter destination number" "Call to 5000 Success"));
  EXPECT_TRUE(gatekeeper.Expect("received ARQ from"));
  ASSERT_TRUE(far->WaitForOutput("connected remote=\"ivr\"", ServerProcess::kTimeoutMs)) << far->Stdout();
  ASSERT_TRUE(server.WaitForLog("] Connection established from remote"));
  EXPECT_TRUE(server.Command("hangup", "Call hangup \n"));
  EXPECT_EQ(far->WaitForExit(ServerProcess::kTimeoutMs), 0) << far->Stdout();
  EXPECT_TRUE(gatekeeper.Expect("received DRQ from"));
  server.Exit();
}

TEST(ServerGatekeeperTest, MeraAndQuillmarketAliasesAsAnIndependentDecoderReadsOurRrq) {
  if (!kelto::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  struct Case {
    const char* name;
    bool configFile;
    std::string settings;  // the command line, or the configuration's lines
    std::vector<std::string> present, absent;
    std::string localUser;
  };
  const std::string osUser = H323EndPoint().GetLocalUserName();
  const std::vector<Case> cases = {
      {"MERA: the first and every further user carry the password",
       false,
       "-u 5000 -u 5001 -m -p mera-pw",
       {"h323-ID: 5000|mera-pw", "h323-ID: 5001|mera-pw"},
       {"dialledDigits"},
       "5000"},
      {"quillmarket: an h323: alias of the first user, without the password even with MERA",
       true,
       "[h323]\nusername=5000\nquillmarket=1\nmera=1\n[gatekeeper]\nusegk=1\npassword=mera-pw\n",
       {"h323-ID: h323:5000", "h323-ID: " + osUser},
       {"h323:5000|"},
       osUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatekeeperProcess gatekeeper({"--password", "mera-pw"});
    ASSERT_FALSE(gatekeeper.Address().empty());
    ServerProcess server;
    if (c.configFile) {
      server.WriteConfig(c.settings + "gkaddress=" + gatekeeper.Address() + "\n[h323]\nport=" +
                         std::to_string(server.port) + "\n");
      server.Start({});
    } else {
      std::vector<std::string> args = {"-l", std::to_string(server.port), "-g", gatekeeper.Address()};
      std::istringstream words(c.settings);
      for (std::string word; words >> word;) args.push_back(word);
      server.Start(args);
    }
    ASSERT_TRUE(server.Expect("Local username : " + c.localUser + "\n")) << server.Output();
    ASSERT_TRUE(server.Expect(Registered(gatekeeper.Address()))) << server.Output();
    kelto::test::TempFile pcap(".pcap");
    gatekeeper.Command("pcap " + pcap.path());
    ASSERT_TRUE(gatekeeper.Expect("written " + pcap.path()));
    const std::string detail = kelto::test::RunTshark(pcap.path(), "-V");
    EXPECT_NE(detail.find("registrationRequest"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("[Expert Info (Error"), std::string::npos) << detail;
    for (const std::string& field : c.present) EXPECT_NE(detail.find(field), std::string::npos) << "missing " << field;
    for (const std::string& field : c.absent) EXPECT_EQ(detail.find(field), std::string::npos) << "present " << field;
    server.Exit();
    EXPECT_EQ(server.Output().find("mera-pw"), std::string::npos);
    EXPECT_EQ(server.Log().find("mera-pw"), std::string::npos) << server.Log();
  }
}

// With MERA the gatekeeper knows our aliases with the password after a "|",
// and only the RAS messages carry that form: an answered call's CONNECT and
// a placed call's SETUP (and every other Q.931/H.225 message of both calls),
// read on the wire through a relay, name the users alone.
TEST(ServerGatekeeperTest, MeraKeepsThePasswordInRasAndOutOfTheCalls) {
  if (!kelto::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  const std::string password = "S3cretPw";
  GatekeeperProcess gatekeeper({"--password", password});
  ASSERT_FALSE(gatekeeper.Address().empty());
  std::unique_ptr<Subprocess> far;
  const std::string farAddress = ListeningCall(far, {"--user", "far"});
  ASSERT_FALSE(farAddress.empty());
  ServerProcess server;
  kelto::test::TcpRecorder toServer(server.port);
  kelto::test::TcpRecorder toFar(uint16_t(std::stoi(farAddress.substr(farAddress.rfind(':') + 1))));
  ASSERT_TRUE(toServer.Start() && toFar.Start());
  server.Start({"-l", std::to_string(server.port), "-u", "ivr100", "-u", "5001", "-m", "-p", password, "-g",
                gatekeeper.Address()});
  ASSERT_TRUE(server.Expect("Local username : ivr100\n")) << server.Output();
  ASSERT_TRUE(server.Expect(Registered(gatekeeper.Address()))) << server.Output();
  ASSERT_TRUE(server.Expect("Kelto IVR is running.")) << server.Output();
  ASSERT_TRUE(server.Expect("cmd$> ")) << server.Output();

  // An answered call: the caller sees the users alone.
  Subprocess caller(kKeltoCall, {"--user", "caller", "--duration", "0.3", toServer.Address()}, {});
  EXPECT_EQ(caller.WaitForExit(ServerProcess::kTimeoutMs), 0) << caller.Stdout();
  EXPECT_NE(caller.Stdout().find("connected remote=\"ivr100 [ivr100, 5001]\""), std::string::npos) << caller.Stdout();
  EXPECT_TRUE(gatekeeper.Expect("received ARQ answer-call from"));
  EXPECT_TRUE(gatekeeper.Expect("received DRQ from"));

  // A placed call: so does the called party.
  server.Send("call");
  EXPECT_TRUE(server.Command(toFar.Address(), "Enter destination number" "Call to " + toFar.Address() + " Success"))
      << server.Output();
  ASSERT_TRUE(far->WaitForOutput("connected remote=", ServerProcess::kTimeoutMs)) << far->Stdout();
  EXPECT_NE(far->Stdout().find("connected remote=\"ivr100 [ivr100, 5001]\""), std::string::npos) << far->Stdout();
  // The answered call's line is in the log already: wait for this call's own.
  ASSERT_TRUE(server.WaitForLog("] Connection established from remote 'far")) << server.Log();
  EXPECT_TRUE(server.Command("hangup", "Call hangup \n")) << server.Rest();
  EXPECT_EQ(far->WaitForExit(ServerProcess::kTimeoutMs), 0) << far->Stdout();
  EXPECT_TRUE(gatekeeper.Expect("received ARQ from"));
  EXPECT_TRUE(gatekeeper.Expect("received DRQ from"));

  // Not one octet of any Q.931 message of either call holds the password,
  // as text or as BMP characters.
  std::string wide;
  for (char c : password) wide += {'\0', c};
  size_t setups = 0, connects = 0;
  for (const kelto::test::TcpRecorder* recorder : {&toServer, &toFar}) {
    for (const auto& packet : recorder->Packets()) {
      const std::string octets(packet.payload.begin(), packet.payload.end());
      EXPECT_EQ(octets.find(password), std::string::npos);
      EXPECT_EQ(octets.find(wide), std::string::npos);
      const auto q931 = kelto::test::ParseQ931(packet.payload);
      ASSERT_TRUE(q931);
      setups += q931->type == 0x05;
      connects += q931->type == 0x07;
    }
  }
  EXPECT_EQ(setups, 2u);
  EXPECT_EQ(connects, 2u);

  // tshark reads both calls: our CONNECT (answered) and SETUP (placed) name
  // the users alone in the Display and the aliases, and no Display or alias
  // of any message holds a "|".
  const auto fields = [](const kelto::test::TcpRecorder& recorder, const std::string& filter) {
    kelto::test::TempFile pcap(".pcap");
    kelto::test::WritePcap(pcap.path(), recorder.Flows());
    return kelto::test::RunTshark(pcap.path(), "-Y '" + filter +
                                                   "' -T fields -E separator=/s -e q931.display_information"
                                                   " -e h225.h323_ID -e h225.dialledDigits");
  };
  EXPECT_EQ(fields(toServer, "h225.h323_message_body == 2 && tcp.srcport == 1720"), "ivr100 ivr100 5001\n");
  EXPECT_EQ(fields(toFar, "h225.h323_message_body == 0 && tcp.dstport == 1720"), "ivr100 ivr100 5001\n");
  for (const kelto::test::TcpRecorder* recorder : {&toServer, &toFar}) {
    kelto::test::TempFile pcap(".pcap");
    kelto::test::WritePcap(pcap.path(), recorder->Flows());
    const std::string detail = kelto::test::RunTshark(pcap.path(), "-V");
    EXPECT_EQ(detail.find("Malformed"), std::string::npos) << detail;
    EXPECT_EQ(detail.find(password), std::string::npos) << detail;
    EXPECT_EQ(fields(*recorder, "q931").find('|'), std::string::npos) << fields(*recorder, "q931");
  }

  // The gatekeeper still gets the MERA form, and only it: the RRQ, the ARQs
  // and the URQ name no alias without its password.
  server.Exit();
  EXPECT_TRUE(gatekeeper.Expect("received URQ from"));
  kelto::test::TempFile ras(".pcap");
  gatekeeper.Command("pcap " + ras.path());
  ASSERT_TRUE(gatekeeper.Expect("written " + ras.path()));
  const std::string detail = kelto::test::RunTshark(ras.path(), "-V");
  EXPECT_NE(detail.find("registrationRequest"), std::string::npos) << detail;
  EXPECT_NE(detail.find("h323-ID: ivr100|" + password), std::string::npos) << detail;
  EXPECT_NE(detail.find("h323-ID: 5001|" + password), std::string::npos) << detail;
  EXPECT_EQ(detail.find("h323-ID: ivr100\n"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("dialledDigits: 5001"), std::string::npos) << detail;
  EXPECT_EQ(server.Output().find(password), std::string::npos);
  EXPECT_EQ(server.Log().find(password), std::string::npos) << server.Log();
}

}  // namespace
