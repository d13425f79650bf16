// Audio of real calls: the server's endpoint in-process, kelto-call as the
// caller over G.711 µ-law. A prompt queued on the server's play channel
// reaches the caller sample for sample after the codec; what the caller plays
// is recorded by the server's record channel; a caller that disappears in the
// middle of a prompt leaves no call, count or thread behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "call/wav_channel.h"
#include "call_fixture.h"
#include "server/subprocess.h"
#include "wav_util.h"

namespace {

using calltest::ServerEndPoint;
using calltest::TestConnection;
using calltest::ThreadCount;
using calltest::WaitFor;

constexpr int kTimeoutMs = 10000;

std::string Bytes(const std::vector<int16_t>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
}

class MediaTest : public ::testing::Test {
 protected:
  std::unique_ptr<Subprocess> Call(const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--codec", "pcmu"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(server.address);
    return std::make_unique<Subprocess>(std::string(KELTO_PROG_DIR) + "/kelto-call", args,
                                        std::map<std::string, std::string>{});
  }
  std::string WaitForMedia() {
    const auto open = server.WaitForMedia(1);
    return open.empty() ? std::string() : open[0];
  }

  ServerEndPoint server;
};

TEST_F(MediaTest, PromptReachesTheCallerAndTheCallerIsRecorded) {
  // The caller plays a chirp again and again; the server plays a spoken prompt.
  std::vector<int16_t> chirp(8000);
  for (size_t i = 0; i < chirp.size(); ++i) {
    const double t = double(i) / 8000;
    chirp[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * (200 + 600 * t) * t));
  }
  const std::string callerFile = server.dir.File("caller.wav");
  calltest::WritePrompt(callerFile, Bytes(chirp));
  const std::string prompt = std::string(KELTO_SOURCE_DIR) + "/dist/script/prompts/welcome.wav";
  const std::vector<int16_t> promptSamples = calltest::Samples(calltest::ReadAudio(prompt));
  ASSERT_GT(promptSamples.size(), 8000u);

  const std::string heard = server.dir.File("heard.wav");
  auto caller = Call({"--play", callerFile, "--loop", "--record", heard, "--duration", "4"});
  const std::string token = WaitForMedia();
  ASSERT_FALSE(token.empty()) << caller->Stdout();
  TestConnection* c = server.Find(token);
  ASSERT_NE(c, nullptr);
  WavChannel* play = c->GetPlayChannel();
  WavChannel* record = c->GetRecordChannel();
  c->Unlock();  // the call lasts until the caller clears it
  const std::atomic<bool> noStop{false};
  play->QueueFile(prompt, false, noStop);
  const std::string recorded = server.dir.File("recorded.wav");
  record->StartRecording(recorded);  // records from 1000 ms on

  EXPECT_EQ(caller->WaitForExit(kTimeoutMs), 0) << caller->Stdout();
  ASSERT_TRUE(server.WaitGone(token));  // its destruction completes the recording

  // The caller heard silence, then the prompt in order, sample for sample
  // after the codec. A loaded machine may delay a packet past the caller's
  // jitter buffer, which fills its frame in: nearly every frame must be there.
  const std::vector<int16_t> got = calltest::Samples(calltest::ReadAudio(heard));
  const calltest::FrameMatch prompted = calltest::MatchFrames(got, calltest::ThroughMuLaw(promptSamples));
  ASSERT_TRUE(prompted.start.has_value()) << "the prompt is not in what the caller heard";
  EXPECT_GE(prompted.found * 10, prompted.frames * 9)
      << prompted.found << " of the prompt's " << prompted.frames << " frames heard; " << caller->Stdout();
  EXPECT_TRUE(std::all_of(got.begin(), got.begin() + long(*prompted.start), [](int16_t s) { return s == 0; }));

  // The server's recording is a valid WAV file holding the caller's chirp.
  PWAVFile header;
  const std::vector<int16_t> mine = calltest::Samples(calltest::ReadAudio(recorded, &header));
  EXPECT_EQ(header.GetFormat(), 1u);
  EXPECT_EQ(header.GetChannels(), 1u);
  EXPECT_EQ(header.GetSampleRate(), 8000u);
  EXPECT_EQ(header.GetSampleSize(), 16u);
  ASSERT_GT(mine.size(), 8000u);
  const std::vector<int16_t> once = calltest::ThroughMuLaw(chirp);
  std::vector<int16_t> looped;
  for (int i = 0; i < 3; ++i) looped.insert(looped.end(), once.begin(), once.end());
  // A second of the recording, from its middle, is a second of the looped
  // chirp (the server's jitter buffer may have filled in a late packet too).
  const std::vector<int16_t> piece(mine.begin() + long(mine.size() / 2 - 4000), mine.begin() + long(mine.size() / 2 + 4000));
  const calltest::FrameMatch caught = calltest::MatchFrames(looped, piece);
  EXPECT_GE(caught.found * 10, caught.frames * 9)
      << caught.found << " of " << caught.frames << " frames of the recording are the caller's audio";
}

TEST_F(MediaTest, ACallerThatDisappearsMidPromptLeavesNothingBehind) {
  const size_t threadsBefore = ThreadCount();
  auto caller = Call({"--duration", "30"});
  const std::string token = WaitForMedia();
  ASSERT_FALSE(token.empty()) << caller->Stdout();
  EXPECT_EQ(server->GetInProgress(), 1);
  TestConnection* c = server.Find(token);
  ASSERT_NE(c, nullptr);
  const std::atomic<bool> noStop{false};
  c->GetPlayChannel()->QueueFile(std::string(KELTO_SOURCE_DIR) + "/dist/script/prompts/menu.wav", false, noStop);
  c->Unlock();
  // The caller vanishes in the middle of the prompt (the script is running too).
  caller->Signal(SIGKILL);
  caller->WaitForExit(kTimeoutMs);
  EXPECT_TRUE(server.WaitGone(token, 15000));
  EXPECT_EQ(server->GetInProgress(), 0);
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threadsBefore; }, kTimeoutMs))
      << ThreadCount() << " threads, " << threadsBefore << " before the call";
}

}  // namespace
