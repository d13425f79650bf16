/*
 * Tests PlayChannel and RecordingChannel. Reads and writes take byte counts of 16-bit samples. It
 * covers playing once with silence padding or looping, recording and waiting for samples, saving a
 * WAV file and loading it back, and refusing missing or non-WAV files and closed channels.
 */
#include "h323/media/raw_channels.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "platform/wavfile.h"

namespace {

using h323::PlayChannel;
using h323::RecordingChannel;

// The process id keeps files from parallel runs from clashing.
std::string TempPath(const char* name) {
  return std::string(KELTO_BINARY_DIR) + "/raw-channels-" + std::to_string(getpid()) + "-" + name;
}

TEST(RawChannelsTest, PlaysOnceOrLoops) {
  std::vector<int16_t> samples = {1, 2, 3, 4, 5};
  PlayChannel once(samples, false);
  int16_t frame[4];
  // sizeof frame is 8 bytes, which is four samples.
  ASSERT_TRUE(once.Read(frame, sizeof frame));
  EXPECT_EQ(std::vector<int16_t>(frame, frame + 4), (std::vector<int16_t>{1, 2, 3, 4}));
  // One sample is left: it is followed by three zeros, and the count still reports the full 8
  // bytes.
  ASSERT_TRUE(once.Read(frame, sizeof frame));  // the end, completed with silence
  EXPECT_EQ(std::vector<int16_t>(frame, frame + 4), (std::vector<int16_t>{5, 0, 0, 0}));
  EXPECT_EQ(once.GetLastReadCount(), sizeof frame);
  EXPECT_FALSE(once.Read(frame, sizeof frame));

  PlayChannel looping(samples, true);
  std::vector<int16_t> got;
  int16_t tenMs[80];
  // Five reads of 80 samples give 400 samples, which is 80 passes over the five-sample buffer.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(looping.Read(tenMs, sizeof tenMs));
    got.insert(got.end(), tenMs, tenMs + 80);
  }
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], samples[i % 5]) << i;
  looping.Close();
  EXPECT_FALSE(looping.Read(tenMs, sizeof tenMs));
}

TEST(RawChannelsTest, RecordsSavesAndPlaysWavFiles) {
  RecordingChannel recorder;
  auto tone = h323::MakeTone(1000, 5000, 800);
  // 320 bytes is 160 samples per write, so the 800-sample tone takes five writes.
  for (size_t i = 0; i < tone.size(); i += 160) ASSERT_TRUE(recorder.Write(&tone[i], 320));
  // The 800 samples are already there, so a zero wait succeeds, while the 801st never comes within
  // 10 ms.
  EXPECT_TRUE(recorder.WaitForSamples(800, 0));
  EXPECT_FALSE(recorder.WaitForSamples(801, 10));
  const std::string path = TempPath("tone.wav");
  ASSERT_TRUE(recorder.SaveWav(path));
  auto player = PlayChannel::FromWavFile(path);
  ASSERT_TRUE(player);
  std::vector<int16_t> back(800);
  ASSERT_TRUE(player->Read(back.data(), back.size() * 2));
  EXPECT_EQ(back, tone);
  std::remove(path.c_str());

  EXPECT_FALSE(PlayChannel::FromWavFile(TempPath("missing.wav")));
  const std::string text = TempPath("text.wav");
  FILE* file = std::fopen(text.c_str(), "w");
  std::fputs("not a wav file", file);
  std::fclose(file);
  EXPECT_FALSE(PlayChannel::FromWavFile(text));
  std::remove(text.c_str());

  recorder.Close();
  EXPECT_FALSE(recorder.Write(tone.data(), 320));
}

}  // namespace
