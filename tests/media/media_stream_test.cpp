#include "h323/media/media_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "h323/codecs/g711.h"
#include "h323/media/raw_channels.h"
#include "h323/rtp/telephone_event.h"
#include "media/audio_util.h"
#include "support/capture.h"

namespace {

using h323::AudioFormat;
using h323::MediaStream;
using h323::PlayChannel;
using h323::RecordingChannel;
using h323::RtpSession;
using platform::IpAddress;

constexpr int kEventType = 101;

// Waits for the media threads' own events (end of a stream, tones).
class Signals {
 public:
  void Add(const std::string& what) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(what);
    }
    changed.notify_all();
  }
  bool WaitFor(size_t count, int timeoutMs = 5000) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return seen.size() >= count; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mutex);
    return seen;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
};

const char* Name(MediaStream::EndReason reason) {
  switch (reason) {
    case MediaStream::EndReason::Stopped: return "stopped";
    case MediaStream::EndReason::ChannelFailed: return "channel failed";
    case MediaStream::EndReason::SessionClosed: return "session closed";
  }
  return "?";
}

class MediaStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    a = RtpSession::Open(ports, IpAddress::Loopback());
    b = RtpSession::Open(ports, IpAddress::Loopback());
    ASSERT_TRUE(a && b);
    a->SetRemoteAddresses(b->GetLocalDataAddress(), b->GetLocalControlAddress());
    b->SetRemoteAddresses(a->GetLocalDataAddress(), a->GetLocalControlAddress());
  }

  // A transmit stream on a that plays the samples (once, or looping).
  std::unique_ptr<MediaStream> Transmitter(std::vector<int16_t> samples, bool loop, AudioFormat format = AudioFormat::G711Ulaw) {
    auto codec = std::make_shared<H323AudioCodec>(H323Codec::Encoder, h323::CreateAudioEngine(format));
    player = new PlayChannel(std::move(samples), loop);
    EXPECT_TRUE(codec->AttachChannel(player, true));
    MediaStream::Config config;
    config.direction = MediaStream::Direction::Transmit;
    config.session = a;
    config.codec = codec;
    config.payloadType = codec->GetEngine().GetPayloadType();
    config.telephoneEventPayloadType = kEventType;
    config.onEnd = [this](MediaStream::EndReason reason) { transmitEnded.Add(Name(reason)); };
    return MediaStream::Create(std::move(config));
  }

  // A receive stream on b that records into `recorder`.
  std::unique_ptr<MediaStream> Receiver(AudioFormat format = AudioFormat::G711Ulaw,
                                        MediaStream::StatisticsHandler onFinal = nullptr) {
    auto codec = std::make_shared<H323AudioCodec>(H323Codec::Decoder, h323::CreateAudioEngine(format));
    recorder = new RecordingChannel();
    EXPECT_TRUE(codec->AttachChannel(recorder, true));
    MediaStream::Config config;
    config.direction = MediaStream::Direction::Receive;
    config.session = b;
    config.codec = codec;
    config.payloadType = codec->GetEngine().GetPayloadType();
    config.telephoneEventPayloadType = kEventType;
    config.channelNumber = 7;
    config.onTone = [this](char tone, unsigned, unsigned channel, uint32_t) {
      tones.Add(std::string(1, tone) + "@" + std::to_string(channel));
    };
    config.onEnd = [this](MediaStream::EndReason reason) { receiveEnded.Add(Name(reason)); };
    config.onFinalStatistics = std::move(onFinal);
    return MediaStream::Create(std::move(config));
  }

  h323::PortRange ports{h323::PortRange::Kind::Rtp};
  std::shared_ptr<RtpSession> a, b;
  PlayChannel* player = nullptr;   // owned by its codec
  RecordingChannel* recorder = nullptr;  // owned by its codec
  Signals transmitEnded, receiveEnded, tones;
};

TEST_F(MediaStreamTest, G711LoopbackRecordsExactlyWhatWasPlayed) {
  // A second of audio made of G.711 code points, so that the codec keeps it unchanged.
  auto played = media_test::SwellingTone(700, 12000, 8000);
  played[0] = 8000;  // not silence, so that alignment has one place only
  for (auto& s : played) s = h323::g711::UlawToLinear(h323::g711::LinearToUlaw(s));
  std::vector<h323::MediaStreamStatistics> finals;  // written by the receive thread as it ends
  auto receiver = Receiver(AudioFormat::G711Ulaw, [&](const h323::MediaStreamStatistics& s) { finals.push_back(s); });
  auto transmitter = Transmitter(played, false);
  ASSERT_TRUE(receiver && transmitter);
  ASSERT_TRUE(receiver->Start());
  ASSERT_TRUE(transmitter->Start());
  ASSERT_TRUE(transmitEnded.WaitFor(1, 5000));
  EXPECT_EQ(transmitEnded.Seen()[0], "channel failed");  // the player ran out
  EXPECT_FALSE(transmitter->IsRunning());
  // The jitter buffer holds 60 ms; wait for that and a little more.
  ASSERT_TRUE(recorder->WaitForSamples(played.size() + 1600, 5000));
  auto recorded = recorder->GetSamples();
  size_t offset = 0;
  while (offset + played.size() <= recorded.size() &&
         !std::equal(played.begin(), played.end(), recorded.begin() + long(offset)))
    ++offset;
  ASSERT_LE(offset + played.size(), recorded.size()) << "the played audio was not found in the recording";
  EXPECT_GE(offset, 480u);  // at least the jitter buffer's delay
  EXPECT_LE(offset, 2400u);

  auto sent = transmitter->GetStatistics();
  auto received = receiver->GetStatistics();
  EXPECT_EQ(sent.framesRead, 50u);
  EXPECT_EQ(sent.packetsSent, 50u);
  EXPECT_EQ(received.rtp.packetsReceived, 50u);
  EXPECT_EQ(received.rtp.packetsLost, 0);
  EXPECT_EQ(received.jitter.packetsLate, 0u);
  EXPECT_EQ(received.framesWithAudio, 50u);
  EXPECT_EQ(received.packetsOtherType, 0u);
  EXPECT_TRUE(finals.empty());
  EXPECT_TRUE(receiver->Stop());
  EXPECT_EQ(receiveEnded.Seen(), std::vector<std::string>{"stopped"});
  // Once, with the counts as they stand at the end.
  ASSERT_EQ(finals.size(), 1u);
  const auto ended = receiver->GetStatistics();
  EXPECT_EQ(finals[0].rtp.packetsReceived, 50u);
  EXPECT_EQ(finals[0].framesWritten, ended.framesWritten);
  EXPECT_EQ(finals[0].jitter.framesPlayed, ended.jitter.framesPlayed);
}

TEST_F(MediaStreamTest, TonesArriveOnceEachWithTheChannelNumber) {
  auto receiver = Receiver();
  auto transmitter = Transmitter(h323::MakeTone(440, 3000, 8000), true);
  ASSERT_TRUE(receiver->Start());
  ASSERT_TRUE(transmitter->Start());
  ASSERT_TRUE(transmitter->SendTone('5', 100));
  ASSERT_TRUE(tones.WaitFor(1));
  ASSERT_TRUE(transmitter->SendTone('#', 60));
  ASSERT_TRUE(tones.WaitFor(2));
  // Let the end packets and some audio after them arrive: 200 ms more of recording.
  ASSERT_TRUE(recorder->WaitForSamples(recorder->GetSampleCount() + 1600, 5000));
  EXPECT_EQ(tones.Seen(), (std::vector<std::string>{"5@7", "#@7"}));
  EXPECT_EQ(transmitter->GetStatistics().tonesSent, 2u);
  EXPECT_EQ(receiver->GetStatistics().tonesReceived, 2u);
  EXPECT_FALSE(transmitter->SendTone('x', 100));
  EXPECT_FALSE(receiver->SendTone('1', 100));
}

// Telephone events of another SSRC sent from the remote's own address and
// port (a spoofer) inject no digit while the remote's source lives; the
// remote's own events still arrive.
TEST_F(MediaStreamTest, TonesOfAnotherSsrcFromTheRemotesAddressAreDropped) {
  platform::UdpSocket remote;
  ASSERT_TRUE(remote.Open(platform::SocketAddress(IpAddress::Loopback(), 0)));
  b->SetRemoteAddresses(remote.GetLocalAddress(), platform::SocketAddress());
  auto receiver = Receiver();
  ASSERT_TRUE(receiver->Start());
  auto send = [&](uint32_t ssrc, uint16_t sequence, uint8_t type, bool marker, uint32_t timestamp,
                  const uint8_t* payload, size_t size) {
    std::vector<uint8_t> packet(h323::kRtpHeaderSize + size);
    h323::WriteRtpHeader(packet.data(), type, marker, sequence, timestamp, ssrc);
    std::copy(payload, payload + size, packet.begin() + h323::kRtpHeaderSize);
    ASSERT_TRUE(remote.SendTo(packet.data(), packet.size(), b->GetLocalDataAddress()));
  };
  const uint32_t source = 0x1234, spoofer = 0x6666;
  uint16_t sequence = 100, spoofed = 9000;
  uint32_t timestamp = 0;
  const std::vector<uint8_t> silence(160, 0xFF);
  auto tone = [&](uint32_t ssrc, uint16_t& next, char digit) {
    h323::TelephoneEventEncoder events;
    events.Start(digit, 480, timestamp);
    while (events.IsActive())
      for (const auto& p : events.Next(160)) send(ssrc, next++, kEventType, p.marker, p.timestamp, p.payload.data(), 4);
  };
  for (int i = 0; i < 5; ++i, timestamp += 160) send(source, sequence++, 0, i == 0, timestamp, silence.data(), 160);
  tone(spoofer, spoofed, '5');
  for (int i = 0; i < 5; ++i, timestamp += 160) send(source, sequence++, 0, false, timestamp, silence.data(), 160);
  tone(source, sequence, '7');
  ASSERT_TRUE(tones.WaitFor(1));
  ASSERT_TRUE(recorder->WaitForSamples(recorder->GetSampleCount() + 800, 5000));  // what came after it is in too
  EXPECT_EQ(tones.Seen(), std::vector<std::string>{"7@7"});
  EXPECT_EQ(receiver->GetStatistics().rtp.packetsOtherSsrc, 6u);  // the tone's start, 2 updates and 3 ends
}

// Tones asked for faster than they last (a dialler's burst, or a sender
// whose transmit thread is late) wait their turn: each arrives, in order.
TEST_F(MediaStreamTest, TonesAskedForTogetherEachArriveInOrder) {
  auto receiver = Receiver();
  auto transmitter = Transmitter(h323::MakeTone(440, 3000, 8000), true);
  for (char tone : std::string("1*9#")) ASSERT_TRUE(transmitter->SendTone(tone, 60));
  ASSERT_TRUE(receiver->Start());
  ASSERT_TRUE(transmitter->Start());
  ASSERT_TRUE(tones.WaitFor(4));
  EXPECT_EQ(tones.Seen(), (std::vector<std::string>{"1@7", "*@7", "9@7", "#@7"}));
  EXPECT_EQ(transmitter->GetStatistics().tonesSent, 4u);

  // The queue is bounded: past it a tone is refused, not silently dropped.
  auto idle = Transmitter(h323::MakeTone(440, 3000, 8000), true);
  for (size_t i = 0; i < h323::MediaStream::kMaxPendingTones; ++i) ASSERT_TRUE(idle->SendTone('0', 100));
  EXPECT_FALSE(idle->SendTone('0', 100));
}

// A raw channel held up for 300 ms (a slow disk, a busy machine) does not
// make its stream rush the lost frames out afterwards: the periods it missed
// are skipped, and the receiver sees a gap in the timestamps (audio lost),
// never a burst of packets.
TEST_F(MediaStreamTest, AStreamHeldUpSkipsTheTimeItLostInsteadOfBursting) {
  class Stalling : public h323::PlayChannel {
   public:
    using PlayChannel::PlayChannel;
    bool Read(void* buffer, size_t length) override {
      if (++reads == 10) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return PlayChannel::Read(buffer, length);
    }
    int reads = 0;  // the media thread's only
  };
  auto codec = std::make_shared<H323AudioCodec>(H323Codec::Encoder, h323::CreateAudioEngine(AudioFormat::G711Ulaw));
  ASSERT_TRUE(codec->AttachChannel(new Stalling(h323::MakeTone(440, 3000, 8000), true), true));
  MediaStream::Config config;
  config.direction = MediaStream::Direction::Transmit;
  config.session = a;
  config.codec = codec;
  config.payloadType = codec->GetEngine().GetPayloadType();
  auto transmitter = MediaStream::Create(std::move(config));
  ASSERT_TRUE(transmitter && transmitter->Start());

  struct Arrival {
    std::chrono::steady_clock::time_point at;
    uint32_t timestamp;
  };
  std::vector<Arrival> arrivals;
  h323::RtpPacket packet;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
       std::chrono::steady_clock::now() < until;) {
    if (b->Receive(packet, 20) == RtpSession::ReceiveStatus::Packet)
      arrivals.push_back({std::chrono::steady_clock::now(), packet.timestamp});
  }
  ASSERT_TRUE(transmitter->Stop());
  ASSERT_GE(arrivals.size(), 20u);
  size_t most = 0;  // packets within any 100 ms
  uint32_t widestGap = 0;
  for (size_t first = 0, last = 0; last < arrivals.size(); ++last) {
    while (arrivals[last].at - arrivals[first].at >= std::chrono::milliseconds(100)) ++first;
    most = std::max(most, last - first + 1);
    if (last > 0) widestGap = std::max(widestGap, arrivals[last].timestamp - arrivals[last - 1].timestamp);
  }
  // One packet a tick (10 ms) at the very most, where the hold-up would
  // otherwise have sent its fifteen at once.
  EXPECT_LE(most, 11u) << "packets came in a burst after the hold-up";
  EXPECT_GE(widestGap, 10u * 160) << "the lost time is not a gap in the timestamps";
  EXPECT_GE(transmitter->GetStatistics().framesSkipped, 10u);
}

TEST_F(MediaStreamTest, StopEndsBothDirectionsPromptly) {
  auto receiver = Receiver();
  auto transmitter = Transmitter(h323::MakeTone(440, 3000, 800), true);
  ASSERT_TRUE(receiver->Start());
  ASSERT_TRUE(transmitter->Start());
  EXPECT_FALSE(transmitter->Start());
  ASSERT_TRUE(recorder->WaitForSamples(1600, 5000));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(transmitter->Stop(1000));
  EXPECT_TRUE(receiver->Stop(1000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(transmitEnded.Seen(), std::vector<std::string>{"stopped"});
  EXPECT_EQ(receiveEnded.Seen(), std::vector<std::string>{"stopped"});
  EXPECT_FALSE(player->IsOpen());  // the raw channels were closed
  EXPECT_FALSE(recorder->IsOpen());
}

TEST_F(MediaStreamTest, ClosingTheSessionEndsTheReceiver) {
  auto receiver = Receiver();
  ASSERT_TRUE(receiver->Start());
  b->Close();
  ASSERT_TRUE(receiveEnded.WaitFor(1));
  EXPECT_EQ(receiveEnded.Seen()[0], "session closed");
}

TEST_F(MediaStreamTest, RefusesConfigurationsThatDoNotFit) {
  MediaStream::Config config;
  config.session = a;
  config.codec = std::make_shared<H323AudioCodec>(H323Codec::Decoder, h323::CreateAudioEngine(AudioFormat::G711Alaw));
  config.payloadType = 8;
  config.direction = MediaStream::Direction::Transmit;  // with a decoder
  EXPECT_FALSE(MediaStream::Create(config));
  config.direction = MediaStream::Direction::Receive;
  config.payloadType = -1;
  EXPECT_FALSE(MediaStream::Create(config));
  config.payloadType = 8;
  config.session = nullptr;
  EXPECT_FALSE(MediaStream::Create(config));
}

// Several frames per packet (GSM with four, as the endpoint offers it) and a
// codec with a dynamic payload type.
TEST_F(MediaStreamTest, CarriesPacketsOfSeveralFramesAndDynamicTypes) {
  struct Case {
    AudioFormat format;
    unsigned framesPerPacket;
    int payloadType;
  };
  const Case cases[] = {{AudioFormat::Gsm0610, 4, 3}, {AudioFormat::MsGsm, 1, 106}, {AudioFormat::G7231, 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.format));
    SetUp();  // sessions of their own, so that the counts start at zero
    auto txCodec = std::make_shared<H323AudioCodec>(H323Codec::Encoder, h323::CreateAudioEngine(c.format));
    auto rxCodec = std::make_shared<H323AudioCodec>(H323Codec::Decoder, h323::CreateAudioEngine(c.format));
    txCodec->SetTxFramesInPacket(c.framesPerPacket);
    auto played = media_test::SwellingTone(1000, 8000, 4800);
    txCodec->AttachChannel(new PlayChannel(played, false));
    auto* recording = new RecordingChannel();
    rxCodec->AttachChannel(recording);
    Signals ended;
    MediaStream::Config tx;
    tx.direction = MediaStream::Direction::Transmit;
    tx.session = a;
    tx.codec = txCodec;
    tx.payloadType = c.payloadType;
    tx.onEnd = [&](MediaStream::EndReason) { ended.Add("tx"); };
    MediaStream::Config rx = tx;
    rx.direction = MediaStream::Direction::Receive;
    rx.session = b;
    rx.codec = rxCodec;
    rx.onEnd = nullptr;
    auto transmitter = MediaStream::Create(tx);
    auto receiver = MediaStream::Create(rx);
    ASSERT_TRUE(transmitter && receiver);
    receiver->Start();
    transmitter->Start();
    ASSERT_TRUE(ended.WaitFor(1));
    ASSERT_TRUE(recording->WaitForSamples(played.size() + 2400, 5000));
    receiver->Stop();
    auto recorded = recording->GetSamples();
    EXPECT_GE(media_test::BestCorrelation(played, recorded, 3000, 800, 3200), 0.9);
    auto received = receiver->GetStatistics();
    EXPECT_EQ(received.rtp.packetsReceived, transmitter->GetStatistics().packetsSent);
    EXPECT_EQ(received.packetsOtherType, 0u);
    EXPECT_EQ(received.jitter.packetsLate, 0u);
  }
}

// What we send, checked by an independent decoder: RTP, RFC 4733 events and
// RTCP sender reports, descriptions and BYE, with nothing malformed.
TEST_F(MediaStreamTest, TsharkDecodesWhatWeSend) {
  if (!kelto::test::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  RtpSession::Options options;
  options.reportInterval = std::chrono::milliseconds(100);
  a = RtpSession::Open(ports, IpAddress::Loopback(), options);
  ASSERT_TRUE(a);
  platform::UdpSocket data, control;
  ASSERT_TRUE(ports.OpenPair(data, control, IpAddress::Loopback()));
  a->SetRemoteAddresses(data.GetLocalAddress(), control.GetLocalAddress());

  auto transmitter = Transmitter(h323::MakeTone(440, 3000, 4000), false);
  ASSERT_TRUE(transmitter->Start());
  ASSERT_TRUE(transmitter->SendTone('9', 80));
  ASSERT_TRUE(transmitEnded.WaitFor(1));
  a->Close();

  std::vector<kelto::test::Flow> flows;
  bool bye = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!bye && std::chrono::steady_clock::now() < until) {
    platform::IoStatus status;
    int ready = platform::UdpSocket::WaitReadable({&data, &control}, 100, status);
    if (ready < 0) continue;
    uint8_t buffer[1500];
    platform::SocketAddress from;
    auto got = (ready == 0 ? data : control).ReceiveFrom(buffer, sizeof buffer, from, 0);
    if (!got) continue;
    kelto::test::Flow flow;
    flow.proto = kelto::test::Flow::kUdp;
    flow.src_port = from.GetPort();
    flow.dst_port = (ready == 0 ? data : control).GetLocalAddress().GetPort();
    flow.payload.assign(buffer, buffer + got.bytes);
    flows.push_back(flow);
    if (ready == 1) {
      auto report = h323::ParseRtcp(buffer, got.bytes);
      bye = report && report->bye;
    }
  }
  ASSERT_TRUE(bye);
  kelto::test::TempFile pcap(".pcap");
  kelto::test::WritePcap(pcap.path(), flows);
  std::string fields = kelto::test::RunTshark(
      pcap.path(), "--enable-heuristic rtp_udp -o udp.try_heuristic_first:TRUE -T fields -e _ws.malformed -e _ws.expert.severity -e rtp.p_type "
                   "-e rtpevent.event_id -e rtpevent.end_of_event -e rtcp.pt");
  std::map<std::string, int> count;
  std::istringstream lines(fields);
  std::string line;
  size_t frames = 0;
  while (std::getline(lines, line)) {
    ++frames;
    std::vector<std::string> cells;
    std::istringstream split(line);
    std::string cell;
    while (std::getline(split, cell, '\t')) cells.push_back(cell);
    cells.resize(6);
    EXPECT_TRUE(cells[0].empty()) << "malformed: " << line;
    if (!cells[2].empty()) count["rtp type " + cells[2]]++;
    if (!cells[3].empty()) count["event " + cells[3] + (cells[4] == "1" || cells[4] == "True" ? " end" : "")]++;
    for (std::istringstream types(cells[5]); std::getline(types, cell, ',');) count["rtcp " + cell]++;
  }
  EXPECT_EQ(frames, flows.size());
  EXPECT_EQ(count["rtp type 0"], int(transmitter->GetStatistics().packetsSent));
  EXPECT_GE(count["rtp type 0"], 20);
  EXPECT_EQ(count["rtp type 101"], count["event 9"] + count["event 9 end"]);
  EXPECT_GE(count["event 9"], 1);
  EXPECT_EQ(count["event 9 end"], 3);
  EXPECT_GE(count["rtcp 200"], 2);  // sender reports, one of them with the BYE
  EXPECT_EQ(count["rtcp 200"], count["rtcp 202"]);
  EXPECT_EQ(count["rtcp 203"], 1);
}

// A codec closes and deletes only a raw channel it owns. A borrowed one (the
// application's, which it attaches again to the codec of a reopened channel)
// stays open through a stop, the attaching of another channel and the
// codec's end.
TEST(CodecChannelTest, OnlyAnOwnedRawChannelIsClosed) {
  struct Probe : PChannel {
    Probe(int& closes, bool& deleted) : closes(closes), deleted(deleted) {}
    ~Probe() override { deleted = true; }
    bool IsOpen() const override { return true; }
    bool Close() override {
      ++closes;
      return true;
    }
    int& closes;
    bool& deleted;
  };
  int borrowedCloses = 0, ownedCloses = 0;
  bool borrowedDeleted = false, ownedDeleted = false;
  Probe borrowed(borrowedCloses, borrowedDeleted);
  {
    H323AudioCodec codec(H323Codec::Encoder, h323::CreateAudioEngine(AudioFormat::G711Ulaw));
    ASSERT_TRUE(codec.AttachChannel(&borrowed, false));
    EXPECT_FALSE(codec.CloseRawDataChannel());
    ASSERT_TRUE(codec.AttachChannel(new Probe(ownedCloses, ownedDeleted), true));
    EXPECT_TRUE(codec.CloseRawDataChannel());
    EXPECT_EQ(ownedCloses, 1);
    EXPECT_FALSE(ownedDeleted);
  }
  EXPECT_TRUE(ownedDeleted);
  EXPECT_EQ(borrowedCloses, 0);
  EXPECT_FALSE(borrowedDeleted);
}

}  // namespace
