// Calls with media between two endpoints of the stack: every combination of
// fast start, tunnelling and H.245 in SETUP, every codec, audio checked end
// to end, DTMF in every mode, and the wire checked by tshark.
#include <gtest/gtest.h>

#include <signal.h>

#include "call_fixture.h"
#include "h323/codecs/audio_engine.h"
#include "h323/media/h323_codec.h"
#include "h323/media/raw_channels.h"
#include "media/audio_util.h"
#include "server/subprocess.h"
#include "support/capture.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace {

using h323test::HookEvent;
using h323test::TestEndPoint;

// Maps a short codec name to a newly made capability, and the caller passes the pointer on. Any
// name not listed, "pcma" among them, gets G.711 A-law.
H323Capability* MakeCapability(const std::string& name) {
  if (name == "g7231") return new H323_G7231Capability(true);
  if (name == "msgsm") return new MicrosoftGSMAudioCapability();
  if (name == "gsm") return new H323_GSM0610Capability();
  if (name == "pcmu") return new H323_G711Capability(H323_G711Capability::muLaw);
  return new H323_G711Capability(H323_G711Capability::ALaw);
}

class MediaEndPoint;

// Plays its samples on transmit and records what it receives.
class MediaConnection : public h323test::TestConnection {
 public:
  MediaConnection(MediaEndPoint& ep, unsigned reference);
  // The isEncoding flag picks the direction: the sending side gets a channel that plays the
  // endpoint's samples, and the receiving side gets a new recording.
  bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  void OnUserInputString(const std::string& value) override;
  void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) override;

 private:
  MediaEndPoint& owner;
  // Held here because the codec is handed only its raw pointer; each sending open replaces it.
  std::unique_ptr<h323::PlayChannel> play;
};

class MediaEndPoint : public TestEndPoint {
 public:
  // Every codec name is offered as a capability in list order, and every sending channel this
  // endpoint opens plays the same sample loop.
  MediaEndPoint(const std::string& name, const std::vector<std::string>& codecs, std::vector<int16_t> playSamples)
      : TestEndPoint(name), samples(std::move(playSamples)) {
    for (const auto& c : codecs) SetCapability(0, 0, MakeCapability(c));
    AddAllUserInputCapabilities(0, 1);
    SetTerminalType(e_MCUWithAudioMP);
  }
  // Clears every call while the endpoint's samples, recording and mutex still exist.
  ~MediaEndPoint() override { ClearAllCalls(H323Connection::EndedByLocalUser, true); }

  H323Connection* CreateConnection(unsigned reference) override { return new MediaConnection(*this, reference); }

  // Hands back a shared copy under the lock, so a caller keeps its recording even if a later
  // receiving open replaces it. The result is null until the first receiving channel opens.
  std::shared_ptr<h323::RecordingChannel> Recording() {
    std::lock_guard<std::mutex> lock(mutex);
    return recording;
  }
  // Engine name of the last channel opened in that direction, empty until one opens.
  std::string Codec(bool transmit) {
    std::lock_guard<std::mutex> lock(mutex);
    return transmit ? txCodec : rxCodec;
  }
  std::string Input() {
    std::lock_guard<std::mutex> lock(mutex);
    return input;
  }
  // Ignores the events and polls the collected input until it holds at least n characters.
  bool WaitForInput(size_t n, int ms = 5000) {
    return WaitUntil([&](const std::vector<HookEvent>&) { return Input().size() >= n; }, ms);
  }

  std::vector<int16_t> samples;
  // Guards recording, txCodec, rxCodec and input, which the stack's threads write and the test
  // thread reads.
  std::mutex mutex;
  std::shared_ptr<h323::RecordingChannel> recording;
  std::string txCodec, rxCodec, input;
};

MediaConnection::MediaConnection(MediaEndPoint& ep, unsigned reference) : TestConnection(ep, reference), owner(ep) {}

bool MediaConnection::OpenAudioChannel(bool isEncoding, unsigned /*bufferSize*/, H323AudioCodec& codec) {
  // Recorded before the lock is taken, so Record never runs while the endpoint's mutex is held.
  // The tests count these events and check which thread each came from.
  owner.Record({"open-audio", GetCallToken(), {}, isEncoding ? "tx" : "rx"});
  std::lock_guard<std::mutex> lock(owner.mutex);
  if (isEncoding) {
    play = std::make_unique<h323::PlayChannel>(owner.samples, true);
    owner.txCodec = codec.GetEngine().GetName();
    return codec.AttachChannel(play.get(), false);
  }
  owner.rxCodec = codec.GetEngine().GetName();
  // A new recording for each receiving open; anyone holding the old one keeps it.
  owner.recording = std::make_shared<h323::RecordingChannel>();
  return codec.AttachChannel(owner.recording.get(), false);
}

// String and tone input both append to the same text, so every DTMF mode can be checked with one
// comparison.
void MediaConnection::OnUserInputString(const std::string& value) {
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    owner.input += value;
  }
  owner.Record({"user-input", GetCallToken(), {}, value});
}

// The duration, channel and timestamp are dropped; only the character counts.
void MediaConnection::OnUserInputTone(char tone, unsigned /*duration*/, unsigned /*logicalChannel*/, unsigned /*rtpTimestamp*/) {
  {
    std::lock_guard<std::mutex> lock(owner.mutex);
    owner.input += tone;
  }
  owner.Record({"user-input", GetCallToken(), {}, std::string(1, tone)});
}

// G.711 passes samples it can represent unchanged: such a signal comes back
// bit for bit.
std::vector<int16_t> G711Exact(std::vector<int16_t> pcm, h323::AudioFormat format) {
  // One encode and decode pass turns every sample into one the codec reproduces, so a second pass
  // over the call leaves it unchanged.
  auto engine = h323::CreateAudioEngine(format);
  size_t frame = engine->GetSamplesPerFrame();
  std::vector<uint8_t> coded(engine->GetBytesPerFrame());
  // Only whole frames are converted; a tail shorter than a frame keeps its original samples.
  for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
    engine->Encode(&pcm[at], coded.data());
    engine->Decode(coded.data(), coded.size(), &pcm[at]);
  }
  return pcm;
}

// Where in the recording the played loop starts (the first exact match of
// a stretch of it), or npos.
size_t FindExact(const std::vector<int16_t>& played, const std::vector<int16_t>& recorded, size_t stretch) {
  // For each lag in the recording, tries played offsets in steps of 8 and returns the lag, not the
  // offset, of the first match. The result is npos when the recording is shorter than stretch or
  // when played is empty. Near the end of played, fewer than stretch samples are compared.
  for (size_t lag = 0; lag + stretch <= recorded.size(); ++lag) {
    for (size_t offset = 0; offset < played.size(); offset += 8) {
      if (std::equal(played.begin() + offset, played.begin() + std::min(played.size(), offset + stretch),
                     recorded.begin() + lag))
        return lag;
    }
  }
  return std::string::npos;
}

struct Mode {
  bool fastStart, tunnel, inSetup;
};

// Each flag is inverted because the endpoint's setters disable a feature.
void Configure(H323EndPoint& ep, Mode mode) {
  ep.DisableFastStart(!mode.fastStart);
  ep.DisableH245Tunneling(!mode.tunnel);
  ep.DisableH245inSetup(!mode.inSetup);
}

// Six combinations of the three flags; both endpoints get the same one.
TEST(MediaCallTest, G711ArrivesBitExactInEverySignallingMode) {
  // Pre-quantised to μ-law, so the recorded stream can equal the played one exactly.
  auto tone = G711Exact(media_test::SwellingTone(440, 9000, 8000), h323::AudioFormat::G711Ulaw);
  for (Mode mode : {Mode{true, true, false}, Mode{true, true, true}, Mode{true, false, false},
                    Mode{false, true, false}, Mode{false, true, true}, Mode{false, false, false}}) {
    SCOPED_TRACE(testing::Message() << "fastStart=" << mode.fastStart << " tunnel=" << mode.tunnel
                                    << " inSetup=" << mode.inSetup);
    MediaEndPoint callee("callee", {"pcmu"}, tone), caller("caller", {"pcmu"}, tone);
    Configure(callee, mode);
    Configure(caller, mode);
    std::string token;
    ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
    ASSERT_TRUE(caller.WaitForCount("established", 1));
    for (MediaEndPoint* ep : {&callee, &caller}) {
      // The established event does not mean the receiving channel is open yet, so each side waits
      // for its recording to exist.
      ASSERT_TRUE(ep->WaitUntil([&](const std::vector<HookEvent>&) { return ep->Recording() != nullptr; }));
      ASSERT_TRUE(ep->Recording()->WaitForSamples(4000, 5000));
      auto recorded = ep->Recording()->GetSamples();
      // Some 480-sample stretch of the tone, starting at an offset that is a multiple of 8, must
      // appear unchanged in what was received.
      EXPECT_NE(FindExact(tone, recorded, 480), std::string::npos);
      EXPECT_EQ(ep->Codec(true), ep->Codec(false));
    }
    ASSERT_TRUE(caller.ClearCall(token));
    ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
    ASSERT_TRUE(caller.WaitForCount("destroyed", 1));
    // Each direction opened once, on a signalling or H.245 thread: neither
    // the placing thread nor the clean-up thread.
    for (MediaEndPoint* ep : {&callee, &caller}) {
      auto events = ep->Events();
      // One open per direction per call, so two per endpoint.
      EXPECT_EQ(ep->Count("open-audio"), 2u);
      auto cleanup = h323test::Find(events, "cleanup");
      ASSERT_TRUE(cleanup.has_value());
      for (const auto& e : events) {
        if (e.hook != "open-audio") continue;
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_NE(e.thread, cleanup->thread);
      }
    }
  }
}

TEST(MediaCallTest, EveryCodecCarriesTheTone) {
  // Lossy codecs cannot come back bit for bit, so a correlation is checked instead.
  for (const std::string codec : {"pcma", "gsm", "msgsm", "g7231"}) {
    SCOPED_TRACE(codec);
    auto tone = media_test::SwellingTone(500, 8000, 16000);
    MediaEndPoint callee("callee", {codec}, tone), caller("caller", {codec}, tone);
    std::string token;
    ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
    ASSERT_TRUE(callee.WaitUntil([&](const std::vector<HookEvent>&) { return callee.Recording() != nullptr; }));
    // With 12000 samples recorded, the tail after the first 4000 holds at least 8000.
    ASSERT_TRUE(callee.Recording()->WaitForSamples(12000, 6000));
    auto recorded = callee.Recording()->GetSamples();
    // Past the start (silence, jitter buffer, codec delay), half a second of
    // the recording matches the played loop at some lag.
    std::vector<int16_t> tail(recorded.begin() + 4000, recorded.end());
    // Two copies of the tone let a window that starts anywhere in the first copy run past the
    // tone's end without wrapping.
    std::vector<int16_t> looped(tone);
    looped.insert(looped.end(), tone.begin(), tone.end());
    EXPECT_GT(media_test::BestCorrelation(tail, looped, tone.size(), 0, 4000), 0.8) << codec;
    // The caller's sending codec must be the callee's receiving codec.
    EXPECT_EQ(caller.Codec(true), callee.Codec(false));
    // The called side ends these calls.
    H323Connection* c = callee.FindConnectionWithLock(callee.GetAllConnections().at(0));
    ASSERT_NE(c, nullptr);
    c->ClearCall();
    c->Unlock();
    ASSERT_TRUE(caller.WaitForCount("destroyed", 1));
    EXPECT_EQ(h323test::Find(caller.Events(), "cleared")->reason, H323Connection::EndedByRemoteUser);
  }
}

TEST(MediaCallTest, DtmfInEveryModeArrivesInOrder) {
  const struct {
    H323Connection::SendUserInputModes mode;
    const char* name;
  } modes[] = {{H323Connection::SendUserInputAsString, "alphanumeric"},
               {H323Connection::SendUserInputAsTone, "signal"},
               {H323Connection::SendUserInputAsInlineRFC2833, "rfc2833"},
               {H323Connection::SendUserInputAsQ931, "q931"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    // A silent 800-sample loop keeps the media running with no sound in it.
    std::vector<int16_t> silence(800, 0);
    MediaEndPoint callee("callee", {"pcmu"}, silence), caller("caller", {"pcmu"}, silence);
    std::string token;
    ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
    // A non-empty sending codec shows the caller's sending channel is open, which in-band RFC 2833
    // digits travel on.
    ASSERT_TRUE(caller.WaitUntil([&](const std::vector<HookEvent>&) { return caller.Codec(true) != ""; }));
    ASSERT_TRUE(callee.WaitUntil([&](const std::vector<HookEvent>&) { return callee.Recording() != nullptr; }));
    const std::string digits = "19*#";
    size_t sent = 0;
    for (char d : digits) {
      // The connection is locked only while sending, never across the wait, so the stack can
      // handle the call meanwhile.
      H323Connection* c = caller.FindConnectionWithLock(token);
      ASSERT_NE(c, nullptr);
      // The mode is set on the connection before each digit.
      c->SetSendUserInputMode(m.mode);
      c->SendUserInputTone(d, 100);
      c->Unlock();
      // One at a time, so that in-band events do not overlap.
      ASSERT_TRUE(callee.WaitForInput(++sent)) << callee.Input();
    }
    EXPECT_EQ(callee.Input(), digits);
  }
}

// In the H.245 signal mode a blank is sent after '5' and must arrive as a space character.
TEST(MediaCallTest, SignalUpdateArrivesAsABlank) {
  std::vector<int16_t> silence(800, 0);
  MediaEndPoint callee("callee", {"pcmu"}, silence), caller("caller", {"pcmu"}, silence);
  std::string token;
  ASSERT_NE(caller.MakeCall(callee.Listen(), token), nullptr);
  ASSERT_TRUE(caller.WaitForCount("established", 1));
  H323Connection* c = caller.FindConnectionWithLock(token);
  ASSERT_NE(c, nullptr);
  c->SetSendUserInputMode(H323Connection::SendUserInputAsTone);
  c->SendUserInputTone('5', 100);
  c->SendUserInputTone(' ', 200);
  c->Unlock();
  ASSERT_TRUE(callee.WaitForInput(2));
  EXPECT_EQ(callee.Input(), "5 ");
}

// One frame of a capture as tshark decodes it.
struct DecodedFrame {
  std::string number;
  // tshark lists both ports of a frame comma-separated; h245Ports holds the H.245 ports announced
  // in H.225 messages.
  std::set<std::string> tcpPorts, udpPorts, h245Ports;
  bool error = false;  // malformed, or an expert error
  // protocols is tshark's colon-separated protocol chain, and the checks below search it.
  std::string protocols, info;
};

// Splits on commas, dropping empty items and duplicates: "a,,b,a" gives {a, b}, and an empty
// string gives an empty set.
std::set<std::string> SplitList(const std::string& list) {
  std::set<std::string> items;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) items.insert(item);
  return items;
}

// RTP is found by its look, on any port.
const std::string kDecodeRtp = "--enable-heuristic rtp_udp -o udp.try_heuristic_first:TRUE ";

// Every frame of the capture in a single tshark run (each run first loads all
// of tshark's dissectors, which takes seconds on a busy machine).
std::vector<DecodedFrame> DecodeFrames(const std::string& pcap) {
  // Value searched for in the severity column; its name marks it as the error level.
  constexpr const char* kExpertError = "8388608";
  // One row per frame, with fields tab-separated in the order of the -e options.
  std::istringstream rows(kelto::test::RunTshark(
      pcap, kDecodeRtp + "-T fields -E separator=/t -e frame.number "
            "-e tcp.port -e udp.port -e h225.h245IpPort -e _ws.expert.severity -e frame.protocols -e _ws.col.Info"));
  std::vector<DecodedFrame> frames;
  for (std::string row; std::getline(rows, row);) {
    std::vector<std::string> column;
    std::istringstream in(row);
    for (std::string c; std::getline(in, c, '\t');) column.push_back(c);
    // A row with empty trailing fields yields fewer columns from getline; padding to seven keeps
    // every index valid and the missing ones empty.
    column.resize(7);
    DecodedFrame f{column[0], SplitList(column[1]), SplitList(column[2]), SplitList(column[3]), false, column[5],
                   column[6]};
    f.error = SplitList(column[4]).count(kExpertError) != 0 || f.protocols.find("_ws.malformed") != std::string::npos;
    frames.push_back(std::move(f));
  }
  return frames;
}

// True when some element of these is in those; false when either set is empty.
bool HasAny(const std::set<std::string>& these, const std::set<std::string>& those) {
  return std::any_of(these.begin(), these.end(), [&](const std::string& x) { return those.count(x) != 0; });
}

// Captures two calls on the loopback interface (fast start with tunnelling
// and RFC 2833 digits; no fast start with a separate H.245 connection and
// H.245 signals) and has tshark decode our signalling, H.245 and RTP.
TEST(MediaCallTest, TsharkDecodesTheCallsWeMake) {
  namespace kt = kelto::test;
  if (!kt::HaveTshark()) GTEST_SKIP() << "no tshark";
  std::mt19937 random(std::random_device{}());
  // random() % 190 puts base between 40000 and 58900 in steps of 100, so concurrent runs seldom
  // share a range; the range covers base..base+99.
  const unsigned base = 40000 + 100 * (random() % 190);
  const unsigned max = base + 99;
  kt::TempFile pcap(".pcapng");
  // dumpcap alone: tshark would load its dissectors and ask every capture
  // tool for its interfaces before it starts, seconds on a busy machine.
  Subprocess capture("/bin/sh",
                     {"-c", "exec dumpcap -q -i lo -a duration:120 -f 'tcp or udp portrange " + std::to_string(base) +
                                "-" + std::to_string(max) + "' -w '" + pcap.path() + "'"},
                     {});
  // A datagram to the range's last port: once the capture file holds its
  // payload, the capture has everything sent before it.
  platform::UdpSocket markerSocket;
  ASSERT_TRUE(markerSocket.Open(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
  // Sends the payload to max up to 200 times, waiting up to 100 ms for dumpcap to exit each time,
  // then rereads the whole file for the payload. It returns true once the payload is in the file,
  // and false if dumpcap has exited or every try fails.
  auto mark = [&](const std::string& payload) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      markerSocket.SendTo(payload.data(), payload.size(), platform::SocketAddress(platform::IpAddress::Loopback(), max));
      if (capture.WaitForExit(100)) return false;  // it cannot capture
      std::ifstream file(pcap.path(), std::ios::binary);
      const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (written.find(payload) != std::string::npos) return true;
    }
    return false;
  };
  // The first marker proves the capture is running before any call starts.
  if (!mark("kelto capture starts")) GTEST_SKIP() << "cannot capture on the loopback interface here: " << capture.Stderr();

  auto tone = media_test::SwellingTone(440, 9000, 8000);
  std::set<std::string> ports;
  for (Mode mode : {Mode{true, true, false}, Mode{false, false, false}}) {
    MediaEndPoint callee("callee", {"pcmu"}, tone), caller("caller", {"pcmu"}, tone);
    for (MediaEndPoint* ep : {&callee, &caller}) {
      Configure(*ep, mode);
      // RTP is kept inside the captured range and below max, the marker's port.
      ep->SetRtpIpPorts(base, max - 2);
    }
    std::string address = callee.Listen();
    // The listening port (the text after ':') is the first signalling port to follow.
    ports.insert(address.substr(address.find(':') + 1));
    std::string token;
    ASSERT_NE(caller.MakeCall(address, token), nullptr);
    ASSERT_TRUE(callee.WaitUntil([&](const std::vector<HookEvent>&) { return callee.Recording() != nullptr; }));
    ASSERT_TRUE(callee.Recording()->WaitForSamples(2400, 5000));
    H323Connection* c = caller.FindConnectionWithLock(token);
    ASSERT_NE(c, nullptr);
    // The fast start call sends an RFC 2833 event and the other an H.245 signal, which the
    // rtpevent and userInput counts below check.
    c->SetSendUserInputMode(mode.fastStart ? H323Connection::SendUserInputAsInlineRFC2833
                                           : H323Connection::SendUserInputAsTone);
    c->SendUserInputTone('5', 100);
    c->Unlock();
    ASSERT_TRUE(callee.WaitForInput(1));
    ASSERT_TRUE(caller.ClearCall(token));
    ASSERT_TRUE(callee.WaitForCount("destroyed", 1));
  }
  // The closing marker proves the file holds every frame of both calls before dumpcap is stopped
  // with SIGINT.
  ASSERT_TRUE(mark("kelto capture ends"));
  kill(capture.Pid(), SIGINT);
  ASSERT_TRUE(capture.WaitForExit(10000).has_value());

  // Our signalling ports, the H.245 ports their messages announced, and the
  // RTP ports: the capture holds every other test's TCP on the machine too.
  const std::vector<DecodedFrame> all = DecodeFrames(pcap.path());
  // H.245 ports announced by frames on our signalling ports join the set. The set is complete
  // before the second loop filters, so frame order does not matter.
  for (const auto& f : all)
    if (HasAny(f.tcpPorts, ports)) ports.insert(f.h245Ports.begin(), f.h245Ports.end());
  std::string frames, faulty;
  for (const auto& f : all) {
    const bool rtp = std::any_of(f.udpPorts.begin(), f.udpPorts.end(), [&](const std::string& p) {
      // The bound excludes max, so the marker datagrams are not taken for RTP.
      return std::stoul(p) >= base && std::stoul(p) < max;
    });
    if (!rtp && !HasAny(f.tcpPorts, ports)) continue;
    frames += f.protocols + "\t" + f.info + "\n";
    // Comma-joined frame numbers, used in the -Y filter that prints those frames in full when the
    // check fails.
    if (f.error) faulty += (faulty.empty() ? "" : ",") + f.number;
  }
  EXPECT_EQ(faulty, "") << kt::RunTshark(pcap.path(), kDecodeRtp + "-V -Y 'frame.number in {" + faulty + "}'");
  auto count = [&](const std::string& what) {
    size_t n = 0;
    // Searching again from at + 1 counts every occurrence in the joined text.
    for (size_t at = frames.find(what); at != std::string::npos; at = frames.find(what, at + 1)) ++n;
    return n;
  };
  // Each of the two calls has one SETUP, CONNECT and RELEASE COMPLETE.
  EXPECT_EQ(count("CS: setup"), 2u);
  EXPECT_EQ(count("CS: connect"), 2u);
  EXPECT_EQ(count("CS: releaseComplete"), 2u);
  // The trailing space keeps terminalCapabilitySetAck from being counted.
  EXPECT_GE(count("terminalCapabilitySet "), 4u);
  EXPECT_GE(count("openLogicalChannel "), 2u);  // the separate-H.245 call opens by H.245
  EXPECT_GE(count("userInput"), 1u);
  EXPECT_GE(count("endSessionCommand"), 2u);
  // ":rtp\t" matches only frames whose protocol chain ends in rtp, so events are counted on their
  // own below.
  EXPECT_GE(count(":rtp\t"), 40u);
  EXPECT_GE(count(":rtpevent"), 1u);
}

}  // namespace
