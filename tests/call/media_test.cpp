// Audio of real calls: the server's endpoint in-process, kelto-call as the
// caller over G.711 µ-law. A prompt queued on the server's play channel
// reaches the caller sample for sample after the codec; what the caller plays
// is recorded by the server's record channel; a caller that disappears in the
// middle of a prompt leaves no call, count or thread behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "call/wav_channel.h"
#include "call_fixture.h"
#include "h323/rtp/rtp_packet.h"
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

// This process's UDP socket bound to the address, or -1.
int SocketBoundTo(const platform::SocketAddress& address) {
  sockaddr_in wanted{};
  address.ToNative(wanted);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int type = 0;
    socklen_t typeSize = sizeof type;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 || bound.sin_family != AF_INET) continue;
    if (bound.sin_port == wanted.sin_port && bound.sin_addr.s_addr == wanted.sin_addr.s_addr) return fd;
  }
  return -1;
}

// Sends a packet of µ-law silence every frame period from a caller's own RTP
// socket (so from its address and port) to the far end, under SSRCs that are
// not the caller's: a new one each time, or one of its own in sequence.
class Spoofer {
 public:
  enum class Kind { NewSsrcEachPacket, OneOtherSsrc };
  Spoofer(int fd, const platform::SocketAddress& to, Kind kind) : thread([this, fd, to, kind] { Run(fd, to, kind); }) {}
  ~Spoofer() {
    stop = true;
    thread.join();
  }
  uint64_t Sent() const { return sent.load(); }

 private:
  void Run(int fd, const platform::SocketAddress& to, Kind kind) {
    sockaddr_in native{};
    to.ToNative(native);
    std::mt19937 random(4711);
    uint8_t packet[h323::kRtpHeaderSize + 160];
    std::fill(std::begin(packet), std::end(packet), uint8_t(0xFF));
    uint16_t sequence = 20000;
    uint32_t timestamp = 1000000;
    while (!stop.load()) {
      if (kind == Kind::NewSsrcEachPacket) {
        h323::WriteRtpHeader(packet, 0, false, uint16_t(random()), uint32_t(random()), uint32_t(random()));
      } else {
        h323::WriteRtpHeader(packet, 0, false, sequence++, timestamp, 0x5B00F5);
        timestamp += 160;
      }
      if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&native), sizeof native) > 0) sent++;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of a stream
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread thread;
};

double Rms(const std::vector<int16_t>& samples) {
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

// A caller plays a prompt in a loop while the server records it; meanwhile a
// spoofer sends packets of other SSRCs from the caller's own address and port.
// They must not silence the recording (they used to restart the server's
// jitter buffer at every change): it keeps the clean recording's energy and
// the caller's frames.
TEST(SpoofedMediaTest, PacketsOfOtherSsrcsFromTheCallersAddressDoNotSilenceTheRecording) {
  const std::vector<int16_t> prompt = calltest::Samples(
      calltest::ReadAudio(std::string(KELTO_SOURCE_DIR) + "/dist/script/prompts/welcome.wav"));
  ASSERT_GT(prompt.size(), 8000u);
  // Two whole loops of the prompt: the same energy wherever the recording starts.
  const size_t length = 2 * prompt.size();
  const std::vector<int16_t> once = calltest::ThroughMuLaw(prompt);
  std::vector<int16_t> looped;
  for (int i = 0; i < 4; ++i) looped.insert(looped.end(), once.begin(), once.end());

  const struct {
    const char* name;
    std::optional<Spoofer::Kind> spoofer;
  } cases[] = {
      {"clean", std::nullopt},
      {"a new SSRC in every spoofed packet", Spoofer::Kind::NewSsrcEachPacket},
      {"one other SSRC in sequence", Spoofer::Kind::OneOtherSsrc},
  };
  double cleanRms = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerEndPoint server;
    calltest::Caller caller;
    caller.play = prompt;
    const std::string callerToken = caller.Call(server.address);
    ASSERT_FALSE(callerToken.empty());
    const std::vector<std::string> calls = server.WaitForMedia(1);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return caller.Media(callerToken).has_value(); }));
    const calltest::Caller::MediaAddresses media = *caller.Media(callerToken);
    TestConnection* connection = server.Find(calls[0]);
    ASSERT_NE(connection, nullptr);
    WavChannel* record = connection->GetRecordChannel();
    connection->Unlock();  // the call lasts until the caller clears it

    const std::string recorded = server.dir.File("recorded.wav");
    uint64_t spoofed = 0;
    {
      const int fd = SocketBoundTo(media.local);
      ASSERT_GE(fd, 0) << "the caller's RTP socket " << media.local.ToString();
      // Records from 1000 ms on: by then the caller's packets are the
      // server's source. (A spoofer that sends before the caller's first
      // packet arrives is the source that the caller's stream has to wait
      // behind, as long as it goes on sending.)
      record->StartRecording(recorded);
      std::optional<Spoofer> spoofer;
      if (c.spoofer) spoofer.emplace(fd, media.remote, *c.spoofer);
      ASSERT_TRUE(WaitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(recorded, error) >= 44 + 2 * length + 3200 && !error;
      }, kTimeoutMs));
      record->StopRecording();
      if (spoofer) spoofed = spoofer->Sent();
    }
    caller.ClearCall(callerToken, H323Connection::EndedByLocalUser);
    ASSERT_TRUE(server.WaitGone(calls[0]));

    std::vector<int16_t> mine = calltest::Samples(calltest::ReadAudio(recorded));
    ASSERT_GE(mine.size(), length);
    mine.resize(length);
    size_t silentFrames = 0;
    for (size_t at = 0; at + 160 <= mine.size(); at += 160)
      if (Rms(std::vector<int16_t>(mine.begin() + long(at), mine.begin() + long(at + 160))) < 30) silentFrames++;
    const double rms = Rms(mine);
    const calltest::FrameMatch caught = calltest::MatchFrames(looped, mine);
    std::printf("[ figures  ] %s: recording RMS %.0f, %zu of %zu frames silent, %zu frames the caller's, %llu spoofed packets\n",
                c.name, rms, silentFrames, mine.size() / 160, caught.found, static_cast<unsigned long long>(spoofed));
    EXPECT_GE(caught.found * 10, caught.frames * 9) << caught.found << " of " << caught.frames << " frames";
    if (!c.spoofer) {
      cleanRms = rms;
      ASSERT_GT(cleanRms, 500);
      continue;
    }
    EXPECT_GT(spoofed, 100u);
    EXPECT_GE(rms, 0.9 * cleanRms) << "clean " << cleanRms;
  }
}

}  // namespace
