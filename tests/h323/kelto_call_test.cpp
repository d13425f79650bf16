// kelto-call processes calling each other: events, exit status, DTMF and the
// recorded audio.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "h323/kelto_call_process.h"
#include "h323/media/raw_channels.h"
#include "media/audio_util.h"
#include "platform/socket.h"
#include "platform/temp_dir.h"
#include "support/capture.h"

namespace {

using namespace keltocalltest;

// The fields of a summary line: "established" for a plain key, "rx.packets",
// "setup-ms.p90" for those of a part.
std::map<std::string, std::string> SummaryFields(const std::string& output) {
  // A missing " summary " marker gives an empty map, which the tests assert against.
  std::map<std::string, std::string> fields;
  const size_t at = output.find(" summary ");
  if (at == std::string::npos) return fields;
  // Takes the text after the 9 characters of " summary " up to the end of that line.
  std::istringstream line(output.substr(at + 9, output.find('\n', at) - at - 9));
  std::string word, part;
  // A word without '=' opens a part that prefixes every later key, so plain keys must come before
  // the first part. For "calls=20 rx packets=75 lost=0" this gives calls, rx.packets and rx.lost.
  while (line >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) {
      // A "-" right after a part word marks it empty: "setup-ms -" gives setup-ms.none = "1".
      if (word == "-") {
        fields[part + "none"] = "1";  // a part without values
      } else {
        part = word + ".";
      }
      continue;
    }
    fields[part + word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

// Gives -1 when the key is absent, so the range checks compare against -1 instead of failing on a
// missing field.
double Number(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto found = fields.find(key);
  return found == fields.end() ? -1 : std::stod(found->second);
}

struct Case {
  const char* name;
  std::vector<std::string> callerOptions;
  // Text each dtmf-received line of the listener must contain for this case's DTMF mode.
  std::string via;  // how the digits arrive
};

TEST(KeltoCallTest, TwoProcessesCallPlayRecordAndSendDigits) {
  auto tone = media_test::SwellingTone(600, 8000, 8000);
  kelto::test::TempFile toneFile(".wav"), recordFile(".wav");
  h323::RecordingChannel writer;
  // The size is in bytes, two for each 16-bit sample.
  writer.Write(tone.data(), tone.size() * 2);
  ASSERT_TRUE(writer.SaveWav(toneFile.path()));

  // Each case changes only the caller's options; the expected way the digits arrive follows from
  // them.
  const Case cases[] = {
      {"fast start, tunnel, rfc2833", {"--dtmf-mode", "rfc2833"}, "via=rtp"},
      {"no fast start, separate H.245, signal", {"--no-fast-start", "--no-tunnel", "--dtmf-mode", "signal"}, "via=signal"},
      {"H.245 in SETUP, alphanumeric", {"--h245-in-setup", "--codec", "gsm"}, "via=string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Subprocess> listening;
    // The listener's alias "ivr" is the one the caller dials below, and everything it receives is
    // recorded into recordFile.
    const std::string address = StartListener(listening, {"--record", recordFile.path(), "--user", "ivr"});
    ASSERT_FALSE(address.empty()) << listening->Stderr();
    Subprocess& listener = *listening;
    // The caller loops the tone for two seconds and sends 1, 2 and # after a 300 ms delay; its
    // user 5000 and display Tester must show up in the listener's incoming line.
    std::vector<std::string> args = {"--play", toneFile.path(), "--loop", "--dtmf", "12#", "--dtmf-delay", "300",
                                     "--duration", "2", "--user", "5000", "--display", "Tester"};
    args.insert(args.end(), c.callerOptions.begin(), c.callerOptions.end());
    args.push_back("ivr@" + address);
    Subprocess caller(kTool, args, {});
    // Both processes must exit on their own within 20 s each, the listener once the caller has
    // released the call.
    auto callerStatus = caller.WaitForExit(20000);
    auto listenerStatus = listener.WaitForExit(20000);
    ASSERT_TRUE(callerStatus && listenerStatus);
    EXPECT_EQ(*callerStatus, 0) << caller.Stdout() << caller.Stderr();
    EXPECT_EQ(*listenerStatus, 0) << listener.Stdout() << listener.Stderr();

    const std::string& heard = listener.Stdout();
    EXPECT_NE(heard.find("incoming from=\"Tester [5000]\" number=5000"), std::string::npos) << heard;
    EXPECT_NE(heard.find("channel rx codec="), std::string::npos) << heard;
    // For each digit the first dtmf-received line is cut at its newline, and only that line is
    // searched for the expected via text.
    for (const char* digit : {"digit=1", "digit=2", "digit=#"}) {
      size_t at = heard.find(std::string("dtmf-received ") + digit);
      ASSERT_NE(at, std::string::npos) << heard;
      EXPECT_NE(heard.substr(at, heard.find('\n', at) - at).find(c.via), std::string::npos) << heard;
    }
    // The first occurrences of the digits must come in the order they were sent.
    EXPECT_LT(heard.find("digit=1"), heard.find("digit=2"));
    EXPECT_LT(heard.find("digit=2"), heard.find("digit=#"));
    // Only the caller clears the call, so the listener sees a remote release with cause 16 and the
    // caller a local one.
    EXPECT_NE(heard.find("released reason=EndedByRemoteUser cause=16"), std::string::npos) << heard;
    EXPECT_NE(caller.Stdout().find("released reason=EndedByLocalUser"), std::string::npos);

    // What the listener recorded is the caller's tone (G.711 or GSM). The
    // digits replace the audio for a while in RFC 2833 mode, so the best of a
    // few stretches counts.
    auto recorded = ReadWav(recordFile.path());
    // More than 12000 samples were recorded, enough for the first stretch starting at sample 4000.
    ASSERT_GT(recorded.size(), 12000u);
    // The tone twice over lets a stretch that begins near the end of the tone still match across
    // the loop's wrap.
    std::vector<int16_t> looped(tone);
    looped.insert(looped.end(), tone.begin(), tone.end());
    double best = 0;
    // Stretches of 1600 samples start every 2000 samples from sample 4000: 4000, 6000, 8000 and so
    // on, stopping once one correlates above 0.8.
    for (size_t from = 4000; from + 1600 <= recorded.size() && best <= 0.8; from += 2000) {
      std::vector<int16_t> stretch(recorded.begin() + long(from), recorded.begin() + long(from) + 1600);
      best = std::max(best, media_test::BestCorrelation(stretch, looped, tone.size(), 0, 1600));
    }
    EXPECT_GT(best, 0.8);
  }
}

// A call cleared right after its last digit still carries that digit whole:
// the RFC 2833 event and its end packets go out before the release.
TEST(KeltoCallTest, TheLastDigitGoesOutWholeBeforeTheCallIsCleared) {
  // Three rounds give the timing between the last digit and the release more than one chance to
  // show.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Subprocess> listening;
    const std::string address = StartListener(listening, {"--user", "ivr"});
    ASSERT_FALSE(address.empty()) << listening->Stderr();
    Subprocess& listener = *listening;
    // With no delay and a duration of 0 the caller sends the single digit and clears straight
    // away.
    Subprocess caller(kTool, {"--dtmf", "7", "--dtmf-delay", "0", "--duration", "0", "--dtmf-mode", "rfc2833",
                              "ivr@" + address},
                      {});
    auto callerStatus = caller.WaitForExit(20000);
    auto listenerStatus = listener.WaitForExit(20000);
    ASSERT_TRUE(callerStatus && listenerStatus);
    EXPECT_EQ(*callerStatus, 0) << caller.Stdout() << caller.Stderr();
    EXPECT_NE(listener.Stdout().find("dtmf-received digit=7"), std::string::npos) << listener.Stdout();
  }
}

TEST(KeltoCallTest, FailuresGiveAnErrorStatus) {
  // Nobody listens at the address.
  platform::TcpListener probe;
  ASSERT_TRUE(probe.Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
  std::string address = probe.GetLocalAddress().ToString();
  probe.Close();
  Subprocess unreachable(kTool, {"--duration", "1", address}, {});
  auto status = unreachable.WaitForExit(15000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(unreachable.Stdout().find("released reason=EndedByConnectFail"), std::string::npos) << unreachable.Stdout();

  // An option value the tool rejects gives status 2, apart from the 1 of a call that failed.
  Subprocess wrong(kTool, {"--codec", "opus", "127.0.0.1"}, {});
  status = wrong.WaitForExit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
}

// Twenty calls from one process to a listener answering twenty: both ends
// sum up what they measured, and on loopback nothing is lost.
TEST(KeltoCallTest, LoadRunSummariesAddUp) {
  std::unique_ptr<Subprocess> listener;
  // The listener answers 20 calls and then exits, which the 30 s wait below depends on.
  const std::string address = StartListener(listener, {"--calls", "20", "--codec", "pcmu"});
  ASSERT_FALSE(address.empty()) << listener->Stdout() << listener->Stderr();
  Subprocess caller(kTool, {"--calls", "20", "--rate", "40", "--duration", "1.5", "--codec", "pcmu", address}, {});
  auto callerStatus = caller.WaitForExit(30000);
  auto listenerStatus = listener->WaitForExit(30000);
  ASSERT_TRUE(callerStatus && listenerStatus);
  EXPECT_EQ(*callerStatus, 0) << caller.Stdout();
  EXPECT_EQ(*listenerStatus, 0) << listener->Stdout();
  // Quiet by default: progress and the summary, no line per call.
  EXPECT_EQ(caller.Stdout().find("connected remote="), std::string::npos) << caller.Stdout();
  EXPECT_NE(caller.Stdout().find(" progress calls="), std::string::npos) << caller.Stdout();

  for (Subprocess* side : {&caller, listener.get()}) {
    SCOPED_TRACE(side == &caller ? "caller" : "listener");
    const auto f = SummaryFields(side->Stdout());
    ASSERT_FALSE(f.empty()) << side->Stdout();
    EXPECT_EQ(f.at("calls"), "20");
    EXPECT_EQ(f.at("established"), "20");
    EXPECT_EQ(f.at("failed"), "0");
    // The reasons field is left out when no call failed.
    EXPECT_EQ(f.count("reasons"), 0u);
    EXPECT_EQ(f.at("abnormal"), "0");
    EXPECT_EQ(f.at("rx.lost"), "0");
    // 1.5 s of 20 ms packets a call (75), give or take the start and the clearing.
    const double received = Number(f, "rx.packets");
    // The window of 50 to 110 packets a call leaves room around the nominal 75 for setup and
    // clearing.
    EXPECT_GE(received, 20 * 50.0);
    EXPECT_LE(received, 20 * 110.0);
    EXPECT_LE(Number(f, "rx.late"), received);
    EXPECT_GE(Number(f, "tx.packets"), 20 * 50.0);
    // Percentiles must rise with their rank and never exceed the maximum, for setup times and for
    // jitter.
    EXPECT_GE(Number(f, "setup-ms.p50"), 0.0);
    EXPECT_LE(Number(f, "setup-ms.p50"), Number(f, "setup-ms.p90"));
    EXPECT_LE(Number(f, "setup-ms.p90"), Number(f, "setup-ms.p99"));
    EXPECT_LE(Number(f, "setup-ms.p99"), Number(f, "setup-ms.max"));
    EXPECT_GE(Number(f, "jitter-ms.p50"), 0.0);
    EXPECT_LE(Number(f, "jitter-ms.p50"), Number(f, "jitter-ms.p99"));
    EXPECT_LE(Number(f, "jitter-ms.p99"), Number(f, "jitter-ms.max"));
  }
  // What one end sent covers what the other received.
  EXPECT_GE(Number(SummaryFields(caller.Stdout()), "tx.packets"),
            Number(SummaryFields(listener->Stdout()), "rx.packets"));
}

// Three calls to an address nobody listens on: each fails to connect, so the status is 1 and the
// single reason is counted three times.
TEST(KeltoCallTest, LoadRunCountsFailuresByReason) {
  platform::TcpListener probe;
  ASSERT_TRUE(probe.Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
  const std::string address = probe.GetLocalAddress().ToString();
  probe.Close();
  Subprocess caller(kTool, {"--calls", "3", "--rate", "100", "--duration", "1", address}, {});
  auto status = caller.WaitForExit(20000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const auto f = SummaryFields(caller.Stdout());
  EXPECT_EQ(f.at("established"), "0") << caller.Stdout();
  EXPECT_EQ(f.at("failed"), "3");
  EXPECT_EQ(f.at("reasons"), "EndedByConnectFail:3");
  // With no call established setup-ms has no values, so the summary shows "setup-ms -", which
  // SummaryFields turns into setup-ms.none.
  EXPECT_EQ(f.count("setup-ms.none"), 1u);
}

// A listener for two calls answers them one after another (each recorded
// into a file of its own) and ends after the second.
TEST(KeltoCallTest, ListenerAnswersAsManyCallsAsAsked) {
  // The listener numbers its calls, so the recording for call n goes to heard-n.wav next to the
  // heard.wav it was given.
  TempDir dir;
  std::unique_ptr<Subprocess> listener;
  const std::string address =
      StartListener(listener, {"--calls", "2", "--verbose", "--record", dir.File("heard.wav"), "--user", "far"});
  ASSERT_FALSE(address.empty()) << listener->Stdout() << listener->Stderr();
  // The callers run one after another, each sending one digit at once and hanging up after half a
  // second.
  for (const char* digit : {"4", "7"}) {
    Subprocess caller(kTool, {"--duration", "0.5", "--dtmf", digit, "--dtmf-delay", "0", "far@" + address}, {});
    EXPECT_EQ(caller.WaitForExit(20000), 0) << caller.Stdout();
  }
  ASSERT_EQ(listener->WaitForExit(20000), 0) << listener->Stdout();
  const std::string& out = listener->Stdout();
  // Verbose lines start with "call=" and the call's number, which ties each digit to its own call.
  EXPECT_NE(out.find("call=1 dtmf-received digit=4"), std::string::npos) << out;
  EXPECT_NE(out.find("call=2 dtmf-received digit=7"), std::string::npos) << out;
  EXPECT_NE(out.find("call=2 released reason=EndedByRemoteUser"), std::string::npos) << out;
  EXPECT_EQ(SummaryFields(out).at("established"), "2");
  for (const char* file : {"heard-1.wav", "heard-2.wav"}) {
    EXPECT_NE(out.find("recorded file=" + dir.File(file)), std::string::npos) << out;
    EXPECT_GT(ReadWav(dir.File(file)).size(), 2000u) << file;
  }
}

// The test gatekeeper as a process; its RAS address once it listens.
std::string StartGatekeeper(std::unique_ptr<Subprocess>& gatekeeper, std::vector<std::string> options) {
  // Like StartListener: waiting for the newline after "listening " makes sure the whole address is
  // printed before the regex takes the word after it.
  gatekeeper = std::make_unique<Subprocess>(TEST_GATEKEEPER, options, std::map<std::string, std::string>{});
  if (!gatekeeper->WaitForOutput("listening ", 5000) || !gatekeeper->WaitForOutput("\n", 1000)) return {};
  std::smatch m;
  const std::string out = gatekeeper->Stdout();
  return std::regex_search(out, m, std::regex("listening (\\S+)")) ? m[1].str() : std::string();
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Each search restarts one character past the last hit, so overlapping occurrences are counted
  // too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(KeltoCallTest, RegistersAndCallsAnAliasThroughTheGatekeeper) {
  std::unique_ptr<Subprocess> gatekeeper;
  const std::string gk = StartGatekeeper(gatekeeper, {"--id", "ProcGK", "--password", "kc-secret"});
  ASSERT_FALSE(gk.empty());

  // A wrong password: refused, status 1, the reason shown, the password not.
  Subprocess refused(kTool, {"--gatekeeper", gk, "--gk-password", "wrong-one", "--user", "x", "5000"}, {});
  EXPECT_EQ(refused.WaitForExit(10000), 1);
  EXPECT_NE(refused.Stdout().find("registration-failed reason=\"securityDenial\""), std::string::npos)
      << refused.Stdout();
  EXPECT_EQ(refused.Stdout().find("wrong-one"), std::string::npos);

  std::unique_ptr<Subprocess> listening;
  // The listener registers as alias 5000 with the gatekeeper's id and the right password.
  const std::string address =
      StartListener(listening, {"--user", "5000", "--gatekeeper", gk, "--gk-id", "ProcGK", "--gk-password", "kc-secret"});
  ASSERT_FALSE(address.empty()) << listening->Stdout() << listening->Stderr();
  EXPECT_NE(listening->Stdout().find("registered gk=ProcGK endpoint="), std::string::npos) << listening->Stdout();

  // The caller names the alias alone: the gatekeeper's ACF says where it is.
  Subprocess caller(kTool, {"--user", "caller", "--gatekeeper", gk, "--gk-password", "kc-secret", "--duration", "0.5", "5000"},
                    {});
  EXPECT_EQ(caller.WaitForExit(20000), 0) << caller.Stdout() << caller.Stderr();
  EXPECT_EQ(listening->WaitForExit(20000), 0) << listening->Stdout();
  EXPECT_NE(caller.Stdout().find("connected remote=\"5000\" address=" + address), std::string::npos) << caller.Stdout();
  // Waiting for the unregistration makes sure the gatekeeper has seen both ends finish before it
  // is told to quit.
  EXPECT_TRUE(gatekeeper->WaitForOutput("received URQ", 5000));
  gatekeeper->WriteInput("quit\n");
  ASSERT_TRUE(gatekeeper->WaitForExit(5000));
  const std::string& seen = gatekeeper->Stdout();
  // One admission each for the caller and for the answering listener, and one disengage from each
  // side.
  EXPECT_EQ(Occurrences(seen, "received ARQ from"), 1u) << seen;
  EXPECT_EQ(Occurrences(seen, "received ARQ answer-call from"), 1u) << seen;
  EXPECT_EQ(Occurrences(seen, "received DRQ"), 2u) << seen;
  // Only the two requests of the refused registration have their tokens refused; every later
  // request is accepted.
  EXPECT_EQ(Occurrences(seen, "(tokens refused)"), 2u) << "the refused GRQ and RRQ only\n" << seen;
}

}  // namespace
