// The audio channel on a real connection: silence before the call is
// established, prompts in queue order with their frame edges, cut-off, room
// mode, recording, close, pacing and the bad-file rules.
#include "call/wav_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "support/process_stats.h"
#include "wav_util.h"

namespace {

using calltest::Caller;
using calltest::Pattern;
using calltest::ServerEndPoint;
using calltest::WritePrompt;

constexpr size_t kFrame = 320;  // 20 ms

std::string Frame(char fill) { return std::string(kFrame, fill); }

// Reads one frame given as `given`; returns what the channel left in it.
std::string ReadFrame(WavChannel& channel, const std::string& given = Frame('\x55'), bool* ok = nullptr) {
  std::string frame = given;
  const bool result = channel.Read(frame.data(), frame.size());
  EXPECT_EQ(channel.GetLastReadCount(), frame.size());
  if (ok != nullptr) *ok = result;
  return frame;
}

class WavChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    caller.Call(server.address);
    const auto tokens = server.WaitForEstablished(1);
    ASSERT_EQ(tokens.size(), 1u);
    token = tokens[0];
    connection = server.Find(token);
    ASSERT_NE(connection, nullptr);
    connection->Unlock();  // the call stays until the test clears it
    channel = std::make_unique<WavChannel>(connection);
  }
  void TearDown() override {
    channel.reset();
    server->ClearCall(token);
    EXPECT_TRUE(server.WaitGone(token));
  }
  std::string Prompt(const std::string& name, const std::string& audio) {
    const std::string path = server.dir.File(name);
    WritePrompt(path, audio);
    return path;
  }

  ServerEndPoint server;
  Caller caller;
  std::string token;
  MyH323Connection* connection = nullptr;
  std::unique_ptr<WavChannel> channel;
  std::atomic<bool> noStop{false};
};

TEST_F(WavChannelTest, PromptsPlayInQueueOrderWithShortLastFrameUnpadded) {
  const std::string first = Pattern(1000, 1);
  const std::string second = Pattern(2 * kFrame, 2);  // an exact number of frames
  channel->QueueFile(Prompt("first.wav", first), false, noStop);
  channel->QueueFile(Prompt("second.wav", second), false, noStop);

  EXPECT_EQ(ReadFrame(*channel), first.substr(0, 320));
  EXPECT_EQ(ReadFrame(*channel), first.substr(320, 320));
  EXPECT_EQ(ReadFrame(*channel), first.substr(640, 320));
  bool ok = false;
  EXPECT_EQ(ReadFrame(*channel, Frame('\x55'), &ok), first.substr(960, 40) + std::string(280, '\x55'));
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFrame(*channel), second.substr(0, 320));
  EXPECT_EQ(ReadFrame(*channel), second.substr(320, 320));
  EXPECT_EQ(ReadFrame(*channel), Frame('\x55')) << "the read after the last full frame reads nothing";
  EXPECT_EQ(ReadFrame(*channel), Frame('\0')) << "then silence";
}

TEST_F(WavChannelTest, StopCurrentPromptSendsOneMoreFrameThenTheNextPromptStarts) {
  const std::string first = Pattern(10 * kFrame, 1);
  const std::string second = Pattern(kFrame, 2);
  channel->QueueFile(Prompt("first.wav", first), false, noStop);
  channel->QueueFile(Prompt("second.wav", second), false, noStop);
  EXPECT_EQ(ReadFrame(*channel), first.substr(0, 320));
  channel->StopCurrentPrompt();
  EXPECT_EQ(ReadFrame(*channel), first.substr(320, 320));
  EXPECT_EQ(ReadFrame(*channel), second);
  EXPECT_EQ(ReadFrame(*channel), Frame('\x55'));  // the end of an exact prompt
  EXPECT_EQ(ReadFrame(*channel), Frame('\0'));

  // A stop with nothing playing does not cut a prompt queued after it.
  channel->StopCurrentPrompt();
  channel->QueueFile(Prompt("third.wav", first), false, noStop);
  for (size_t at = 0; at < first.size(); at += kFrame) EXPECT_EQ(ReadFrame(*channel), first.substr(at, kFrame));
}

// A barge-in followed at once by the next prompt: the playing prompt is still
// cut off after one more frame, and the new prompt plays whole.
TEST_F(WavChannelTest, AStopHoldsWhenTheNextPromptIsQueuedBeforeTheNextRead) {
  const std::string first = Pattern(10 * kFrame, 1);
  const std::string second = Pattern(2 * kFrame, 2);
  channel->QueueFile(Prompt("first.wav", first), false, noStop);
  EXPECT_EQ(ReadFrame(*channel), first.substr(0, kFrame));
  channel->StopCurrentPrompt();
  channel->QueueFile(Prompt("second.wav", second), false, noStop);
  EXPECT_EQ(ReadFrame(*channel), first.substr(kFrame, kFrame));
  EXPECT_EQ(ReadFrame(*channel), second.substr(0, kFrame));
  EXPECT_EQ(ReadFrame(*channel), second.substr(kFrame, kFrame));
}

TEST_F(WavChannelTest, QueueFileWaitsUntilThePromptHasPlayed) {
  const std::string audio = Pattern(5 * kFrame);
  std::atomic<bool> done{false};
  std::thread queuer([&] {
    channel->QueueFile(Prompt("p.wav", audio), true, noStop);
    done = true;
  });
  // The media thread's reads: silence until the prompt is queued, its five
  // frames, then the read that finds its end. The wait lasts until that read.
  std::string got;
  while ((got = ReadFrame(*channel)) == Frame('\0')) std::this_thread::yield();
  EXPECT_EQ(got, audio.substr(0, kFrame));
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_FALSE(done.load()) << "the wait ended before frame " << i + 1;
    EXPECT_EQ(ReadFrame(*channel), audio.substr(i * kFrame, kFrame));
  }
  EXPECT_FALSE(done.load()) << "the wait ended before the prompt did";
  ReadFrame(*channel);
  queuer.join();
  EXPECT_TRUE(done.load());

  // A wait ends when the stop flag is set, and at once on a closed channel.
  std::atomic<bool> stop{false};
  std::thread stopper([&] { stop = true; });
  channel->QueueFile(Prompt("q.wav", audio), true, stop);  // nobody reads: only the flag ends it
  stopper.join();
  channel->Close();
  channel->QueueFile(Prompt("r.wav", audio), true, noStop);
}

// A server holds a waiting menu thread per call: the wait sleeps until the
// prompt ends (or a step of 100 ms passes) instead of looking every 10 ms,
// and a menu that stops ends it at once.
TEST_F(WavChannelTest, APromptWaitSleepsUntilThePromptEnds) {
  std::atomic<bool> reading{true};
  std::thread media([&] {
    std::string frame(kFrame, '\0');
    while (reading && channel->Read(frame.data(), frame.size())) {
    }
  });
  const long before = kelto::test::ThreadVoluntarySwitches();
  channel->QueueFile(Prompt("second.wav", Pattern(50 * kFrame)), true, noStop);
  const long woken = kelto::test::ThreadVoluntarySwitches() - before;
  EXPECT_GE(woken, 1);
  EXPECT_LE(woken, 25) << "the wait for a one-second prompt woke " << woken << " times";

  const auto start = std::chrono::steady_clock::now();
  std::thread ender([&] { channel->EndPromptWait(); });
  channel->QueueFile(Prompt("long.wav", Pattern(500 * kFrame)), true, noStop);  // ten seconds of prompt
  ender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  reading = false;
  media.join();
}

TEST_F(WavChannelTest, RoomModeNeverPlaysPromptsAndItsWaitEndsWithTheChannel) {
  channel->SetRoomMode();
  std::thread closer([&] {
    std::string frame(kFrame, '\x11');
    EXPECT_TRUE(channel->Read(frame.data(), frame.size()));
    EXPECT_EQ(frame, Frame('\0')) << "no room: silence";
    channel->Close();
  });
  channel->QueueFile(Prompt("p.wav", Pattern(kFrame)), true, noStop);
  closer.join();
}

TEST_F(WavChannelTest, RecordsWhatIsWrittenIntoACompleteWavFile) {
  const std::string first = server.dir.File("first.wav");
  const std::string second = server.dir.File("second.wav");
  EXPECT_FALSE(channel->StopRecording());
  EXPECT_TRUE(channel->StartRecording(first));
  channel->SetRoomMode();  // a room member that records does both
  const std::string a = Pattern(kFrame, 3), b = Pattern(kFrame, 4);
  EXPECT_TRUE(channel->Write(a.data(), a.size()));
  EXPECT_EQ(channel->GetLastWriteCount(), kFrame);
  EXPECT_TRUE(channel->Write(b.data(), b.size()));
  EXPECT_TRUE(channel->StartRecording(second));  // closes the first one
  EXPECT_TRUE(channel->Write(a.data(), a.size()));
  EXPECT_TRUE(channel->StopRecording());
  EXPECT_FALSE(channel->StopRecording());

  PWAVFile header;
  EXPECT_EQ(calltest::ReadAudio(first, &header), a + b);
  EXPECT_EQ(header.GetFormat(), 1u);
  EXPECT_EQ(header.GetChannels(), 1u);
  EXPECT_EQ(header.GetSampleRate(), 8000u);
  EXPECT_EQ(header.GetSampleSize(), 16u);
  EXPECT_EQ(calltest::ReadAudio(second), a);

  // A file that cannot be created still starts a recording that records nothing.
  EXPECT_TRUE(channel->StartRecording(server.dir.File("no/such/folder.wav")));
  EXPECT_TRUE(channel->Write(a.data(), a.size()));
}

TEST_F(WavChannelTest, ClosedChannelFailsReadsAndWritesAndKeepsItsCounts) {
  const std::string audio = Pattern(kFrame);
  channel->QueueFile(Prompt("p.wav", audio), false, noStop);
  EXPECT_EQ(ReadFrame(*channel), audio);
  EXPECT_TRUE(channel->Write(audio.data(), 100));
  EXPECT_TRUE(channel->Close());
  EXPECT_TRUE(channel->Close());
  EXPECT_TRUE(channel->IsOpen());  // the codec keeps its channel interface
  std::string frame = Frame('\x33');
  EXPECT_FALSE(channel->Read(frame.data(), frame.size()));
  EXPECT_FALSE(channel->Write(frame.data(), 50));
  EXPECT_EQ(frame, Frame('\x33'));
  EXPECT_EQ(channel->GetLastReadCount(), kFrame);
  EXPECT_EQ(channel->GetLastWriteCount(), 100u);
  channel->QueueFile(Prompt("q.wav", audio), false, noStop);  // queued, never played
  EXPECT_FALSE(channel->Read(frame.data(), frame.size()));
}

TEST(WavChannelBeforeEstablishedTest, SendsSilenceWithPromptsQueued) {
  ServerEndPoint server;
  auto connection = server.Detached();  // never established
  WavChannel channel(connection.get());
  const std::string path = server.dir.File("p.wav");
  WritePrompt(path, Pattern(kFrame));
  std::atomic<bool> noStop{false};
  channel.QueueFile(path, false, noStop);
  bool ok = false;
  EXPECT_EQ(ReadFrame(channel, Frame('\x55'), &ok), Frame('\0'));
  EXPECT_TRUE(ok);
}

TEST(WavChannelBadFileTest, AWrongOrMissingPromptIsLoggedAndClearsTheCall) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    const char* logged;
  };
  const std::string audio = Pattern(kFrame);
  const char* wrong = "has wrong format. Format supported is 8Khz-Mono-16Bit-PCM";
  const std::vector<Case> cases = {
      {"16000.wav", calltest::WavBytes(1, 1, 16000, 16, audio), wrong},
      {"stereo.wav", calltest::WavBytes(1, 2, 8000, 16, audio), wrong},
      {"8bit.wav", calltest::WavBytes(1, 1, 8000, 8, audio), wrong},
      {"gsm.wav", calltest::WavBytes(49, 1, 8000, 0, audio), wrong},
      {"text.wav", "This is not audio at all.\n", wrong},
      {"missing.wav", "", "Failed to open wav file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEndPoint server;
    Caller caller;
    caller.Call(server.address);
    const auto tokens = server.WaitForEstablished(1);
    ASSERT_EQ(tokens.size(), 1u) << server.Log();
    MyH323Connection* connection = server.Find(tokens[0]);
    ASSERT_NE(connection, nullptr);
    connection->Unlock();
    const std::string path = server.dir.File(c.name);
    if (!c.content.empty()) std::ofstream(path, std::ios::binary) << c.content;
    {
      WavChannel channel(connection);
      std::atomic<bool> noStop{false};
      // Nothing is queued: a queued prompt's wait would end only with a
      // read, a close or the stop flag.
      channel.QueueFile(path, true, noStop);
      EXPECT_TRUE(server.WaitGone(tokens[0])) << "the call is cleared";
    }
    const std::string line = c.logged == wrong ? "[" + tokens[0] + "] Wav file " + path + " " + wrong
                                               : "[" + tokens[0] + "] Failed to open wav file " + path;
    EXPECT_NE(server.Log().find(line), std::string::npos) << server.Log();
  }
}

}  // namespace
