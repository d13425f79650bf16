// kelto-call processes calling each other: events, exit status, DTMF and the
// recorded audio.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "h323/media/paced_channel.h"
#include "media/audio_util.h"
#include "platform/socket.h"
#include "platform/wavfile.h"
#include "server/subprocess.h"
#include "support/capture.h"

namespace {

const std::string kTool = std::string(KELTO_PROG_DIR) + "/kelto-call";

std::vector<int16_t> ReadWav(const std::string& path) {
  PWAVFile file(path, PWAVFile::ReadOnly);
  std::vector<int16_t> samples;
  int16_t buffer[800];
  while (file.IsOpen() && file.Read(buffer, sizeof buffer) && file.GetLastReadCount() > 0)
    samples.insert(samples.end(), buffer, buffer + file.GetLastReadCount() / 2);
  return samples;
}

struct Case {
  const char* name;
  std::vector<std::string> callerOptions;
  std::string via;  // how the digits arrive
};

TEST(KeltoCallTest, TwoProcessesCallPlayRecordAndSendDigits) {
  auto tone = media_test::SwellingTone(600, 8000, 8000);
  kelto::test::TempFile toneFile(".wav"), recordFile(".wav");
  h323::RecordingChannel writer(false);
  writer.Write(tone.data(), tone.size() * 2);
  ASSERT_TRUE(writer.SaveWav(toneFile.path()));

  const Case cases[] = {
      {"fast start, tunnel, rfc2833", {"--dtmf-mode", "rfc2833"}, "via=rtp"},
      {"no fast start, separate H.245, signal", {"--no-fast-start", "--no-tunnel", "--dtmf-mode", "signal"}, "via=signal"},
      {"H.245 in SETUP, alphanumeric", {"--h245-in-setup", "--codec", "gsm"}, "via=string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subprocess listener(kTool, {"--listen", "--port", "0", "--record", recordFile.path(), "--user", "ivr"}, {});
    ASSERT_TRUE(listener.WaitForOutput("listening address=", 5000)) << listener.Stderr();
    ASSERT_TRUE(listener.WaitForOutput("\n", 1000));
    std::smatch m;
    std::string out = listener.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening address=(\\S+)")));
    std::vector<std::string> args = {"--play", toneFile.path(), "--loop", "--dtmf", "12#", "--dtmf-delay", "300",
                                     "--duration", "2", "--user", "5000", "--display", "Tester"};
    args.insert(args.end(), c.callerOptions.begin(), c.callerOptions.end());
    args.push_back("ivr@" + m[1].str());
    Subprocess caller(kTool, args, {});
    auto callerStatus = caller.WaitForExit(20000);
    auto listenerStatus = listener.WaitForExit(20000);
    ASSERT_TRUE(callerStatus && listenerStatus);
    EXPECT_EQ(*callerStatus, 0) << caller.Stdout() << caller.Stderr();
    EXPECT_EQ(*listenerStatus, 0) << listener.Stdout() << listener.Stderr();

    const std::string& heard = listener.Stdout();
    EXPECT_NE(heard.find("incoming from=\"Tester [5000]\" number=5000"), std::string::npos) << heard;
    EXPECT_NE(heard.find("channel rx codec="), std::string::npos) << heard;
    for (const char* digit : {"digit=1", "digit=2", "digit=#"}) {
      size_t at = heard.find(std::string("dtmf-received ") + digit);
      ASSERT_NE(at, std::string::npos) << heard;
      EXPECT_NE(heard.substr(at, heard.find('\n', at) - at).find(c.via), std::string::npos) << heard;
    }
    EXPECT_LT(heard.find("digit=1"), heard.find("digit=2"));
    EXPECT_LT(heard.find("digit=2"), heard.find("digit=#"));
    EXPECT_NE(heard.find("released reason=EndedByRemoteUser cause=16"), std::string::npos) << heard;
    EXPECT_NE(caller.Stdout().find("released reason=EndedByLocalUser"), std::string::npos);

    // What the listener recorded is the caller's tone (G.711 or GSM). The
    // digits replace the audio for a while in RFC 2833 mode, so the best of a
    // few stretches counts.
    auto recorded = ReadWav(recordFile.path());
    ASSERT_GT(recorded.size(), 12000u);
    std::vector<int16_t> looped(tone);
    looped.insert(looped.end(), tone.begin(), tone.end());
    double best = 0;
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
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Subprocess listener(kTool, {"--listen", "--port", "0", "--user", "ivr"}, {});
    ASSERT_TRUE(listener.WaitForOutput("listening address=", 5000)) << listener.Stderr();
    ASSERT_TRUE(listener.WaitForOutput("\n", 1000));
    std::smatch m;
    std::string out = listener.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening address=(\\S+)")));
    Subprocess caller(kTool, {"--dtmf", "7", "--dtmf-delay", "0", "--duration", "0", "--dtmf-mode", "rfc2833",
                              "ivr@" + m[1].str()},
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

  Subprocess wrong(kTool, {"--codec", "opus", "127.0.0.1"}, {});
  status = wrong.WaitForExit(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
}

}  // namespace
