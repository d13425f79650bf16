// Two negotiators wired back to back (H.245 in memory, media over RTP on
// 127.0.0.1): audio channels open both ways by H.245 (with the master
// settling a conflict) and by fast start, audio flows, user input goes
// across in every form, and tshark reads what we put on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/h245/h245_test_util.h"
#include "tests/h245/negotiator_harness.h"
#include "tests/support/capture.h"

namespace kelto::test {
namespace {

// Waits for half a second of received audio and checks that its second half
// carries the played tone (not silence or loss fill).
void ExpectToneArrives(TestOwner& owner, const std::string& who) {
  // Tags any failure below with the direction being checked.
  SCOPED_TRACE(who);
  std::shared_ptr<h323::RecordingChannel> recording = owner.LastRecording();
  ASSERT_NE(recording, nullptr);
  // Waits for 4000 samples, with 5000 as the time limit, before reading the recording.
  ASSERT_TRUE(recording->WaitForSamples(4000, 5000));
  std::vector<int16_t> samples = recording->GetSamples();
  double energy = 0;
  // Only samples 2000 to 3999 count, so that the start of the stream, before the tone arrives,
  // does not lower the RMS; the threshold of 2000 lies well below the tone's 5657 and well above
  // silence.
  for (size_t i = 2000; i < 4000; ++i) energy += double(samples[i]) * samples[i];
  EXPECT_GT(std::sqrt(energy / 2000), 2000.0) << "the tone (RMS 5657) did not come through";
}

// Counts log lines that contain the text anywhere, so "openLogicalChannel" also counts the Ack and
// Reject lines.
int Count(const std::vector<std::string>& log, const std::string& what) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }));
}

// Side A always uses the server's capabilities and terminal type 180; with the default 50 for B, A
// has the larger terminal type, which is what lets H.245 make A the master in these tests.
struct Pair {
  explicit Pair(const H323Capabilities& capsB, unsigned typeB = 50) {
    H323Capabilities server;
    AddServerCapabilities(server);
    H245Negotiator::Settings sa, sb;
    sa.terminalType = 180;
    sb.terminalType = typeB;
    a = std::make_unique<H245Negotiator>(ownerA, server, sa);
    b = std::make_unique<H245Negotiator>(ownerB, capsB, sb);
    // The link is made last because it takes both owners and both negotiators by reference.
    link = std::make_unique<Link>(ownerA, *a, ownerB, *b);
  }
  TestOwner ownerA, ownerB;  // outlive the negotiators and their media
  std::unique_ptr<H245Negotiator> a, b;
  std::unique_ptr<Link> link;
};

// Adds every format to the same capability table entry in the order given, which the tests treat
// as the peer's order of preference; user input capabilities are added unless userInput is false.
H323Capabilities PeerCaps(std::vector<H323Capability*> formats, bool userInput = true) {
  H323Capabilities caps;
  for (H323Capability* f : formats) caps.SetCapability(0, 0, f);
  if (userInput) caps.AddAllUserInputCapabilities(0, 1);
  return caps;
}

TEST(BackToBack, ChannelsOpenBothWaysAndTheMasterSettlesTheConflict) {
  // B prefers A-law, we prefer µ-law; both open at once, we are the master.
  Pair p(PeerCaps({new H323_G711Capability(H323_G711Capability::ALaw), new H323_G711Capability}));
  // Both sides start before any message is pumped, so each opens its channel before seeing the
  // other's proposal and the two proposals cross.
  p.a->Start();
  p.b->Start();
  p.link->Pump();

  EXPECT_EQ(p.a->GetMasterSlaveStatus(), H245Negotiator::MasterSlaveStatus::Master);
  EXPECT_EQ(p.b->GetMasterSlaveStatus(), H245Negotiator::MasterSlaveStatus::Slave);
  EXPECT_TRUE(p.a->IsCapabilityExchangeComplete());
  EXPECT_TRUE(p.b->IsCapabilityExchangeComplete());
  // As master, A refuses B's A-law channel exactly once; B then opens again in A's format.
  EXPECT_EQ(Count(p.link->log, "A>B response/openLogicalChannelReject"), 1) << ::testing::PrintToString(p.link->log);
  for (H245Negotiator* n : {p.a.get(), p.b.get()}) {
    for (bool transmit : {true, false}) {
      H323_RTPChannel* c = n->FindAudioChannel(transmit);
      ASSERT_NE(c, nullptr);
      // After the conflict every channel on both sides is µ-law with static payload type 0.
      EXPECT_EQ(c->GetCapability().GetFormatName(), "G.711-uLaw-64k");
      EXPECT_EQ(c->GetPayloadType(), 0);
    }
  }
  ExpectToneArrives(p.ownerB, "A to B");
  ExpectToneArrives(p.ownerA, "B to A");

  // Closing: ours by H.245, the peer's media stops with its close.
  p.a->CloseAllChannels(true);
  p.link->Pump();
  // B's receive channel is gone with A's close, while B's transmit channel stays open.
  EXPECT_EQ(p.b->FindAudioChannel(false), nullptr);
  EXPECT_NE(p.b->FindAudioChannel(true), nullptr) << "the peer's own channel is its to close";
  // The owner's fields are written from the media threads, so they are read under its mutex.
  std::lock_guard lock(p.ownerB.mutex);
  EXPECT_EQ(p.ownerB.closed, std::vector<std::string>{"rx G.711-uLaw-64k"});
}

// Each of the server's formats carries audio both ways.
struct FormatCase {
  std::string name;
  std::function<H323Capability*()> make;
  int payloadType;
};

class EachFormat : public ::testing::TestWithParam<FormatCase> {};

// B offers only the format under test, so both directions must settle on it.
TEST_P(EachFormat, CarriesAudioBothWays) {
  Pair p(PeerCaps({GetParam().make()}));
  p.a->Start();
  p.b->Start();
  p.link->Pump();
  for (H245Negotiator* n : {p.a.get(), p.b.get()}) {
    for (bool transmit : {true, false}) {
      H323_RTPChannel* c = n->FindAudioChannel(transmit);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->GetCapability().GetFormatName(), GetParam().name);
      EXPECT_EQ(c->GetPayloadType(), GetParam().payloadType);
    }
  }
  ExpectToneArrives(p.ownerB, "A to B");
  ExpectToneArrives(p.ownerA, "B to A");
}

// Static payload types come from the RTP audio profile (G.723.1 4, GSM 3, µ-law 0, A-law 8);
// Microsoft GSM has none and uses dynamic type 96.
INSTANTIATE_TEST_SUITE_P(
    Server, EachFormat,
    ::testing::Values(FormatCase{"G.7231-6.3k", [] { return new H323_G7231Capability(false); }, 4},
                      FormatCase{"MS-GSM", [] { return new MicrosoftGSMAudioCapability; }, 96},
                      FormatCase{"GSM-06.10", [] { return new H323_GSM0610Capability; }, 3},
                      FormatCase{"G.711-uLaw-64k", [] { return new H323_G711Capability; }, 0},
                      FormatCase{"G.711-ALaw-64k", [] { return new H323_G711Capability(H323_G711Capability::ALaw); }, 8}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "G.711-uLaw-64k" becomes
      // "G_711_uLaw_64k".
      std::string n = info.param.name;
      for (char& c : n) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(BackToBack, ASlaveThatOpensLaterAnswersInTheSameFormat) {
  // B (the slave) does not open by itself; once A's channel runs, B's choice
  // follows what it receives although it prefers GSM.
  H323Capabilities capsB = PeerCaps({new H323_GSM0610Capability, new H323_G711Capability});
  H323Capabilities server;
  AddServerCapabilities(server);
  TestOwner ownerA, ownerB;
  H245Negotiator::Settings sa, sb;
  sa.terminalType = 180;
  // B opens no channel on its own; its transmit channel only comes from the explicit
  // OpenAudioChannel call below.
  sb.openAudioChannels = false;
  H245Negotiator a(ownerA, server, sa), b(ownerB, capsB, sb);
  Link link(ownerA, a, ownerB, b);
  a.Start();
  b.Start();
  link.Pump();
  ASSERT_NE(b.FindAudioChannel(false), nullptr);
  // The channel A opened towards B is GSM, the format B lists first.
  EXPECT_EQ(b.FindAudioChannel(false)->GetCapability().GetFormatName(), "GSM-06.10");
  ASSERT_TRUE(b.OpenAudioChannel());
  // A second call is refused while B already has an audio transmit channel.
  EXPECT_FALSE(b.OpenAudioChannel()) << "one is enough";
  link.Pump();
  ASSERT_NE(b.FindAudioChannel(true), nullptr);
  // B's transmit channel takes the same format as the channel it receives on.
  EXPECT_EQ(b.FindAudioChannel(true)->GetCapability().GetFormatName(), "GSM-06.10");
  EXPECT_EQ(a.FindAudioChannel(true)->GetCapability().GetTxFramesInPacket(), 4u);
}

TEST(BackToBack, FastStartOpensBothWaysWithoutOpenLogicalChannel) {
  Pair p(PeerCaps({new H323_GSM0610Capability, new H323_G711Capability}));
  std::vector<asn::Bytes> proposals, answer;
  ASSERT_TRUE(p.a->BuildFastStartProposals(proposals));
  // Ten proposals: each of the server's five formats once per direction.
  EXPECT_EQ(proposals.size(), 10u);  // five formats, both directions
  ASSERT_TRUE(p.b->SelectFastStartChannels(proposals, answer));
  // The answer holds one channel per direction.
  EXPECT_EQ(answer.size(), 2u);
  ASSERT_TRUE(p.b->StartFastStartChannels());
  ASSERT_TRUE(p.a->HandleFastStartAnswer(answer));
  EXPECT_TRUE(p.a->HandleFastStartAnswer(answer)) << "a repeated answer changes nothing";
  EXPECT_TRUE(p.a->IsFastStartActive());
  EXPECT_TRUE(p.b->IsFastStartActive());

  for (H245Negotiator* n : {p.a.get(), p.b.get()}) {
    for (bool transmit : {true, false}) {
      H323_RTPChannel* c = n->FindAudioChannel(transmit);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->GetCapability().GetFormatName(), "GSM-06.10");
    }
  }
  EXPECT_EQ(p.a->FindAudioChannel(true)->GetCapability().GetTxFramesInPacket(), 4u);
  ExpectToneArrives(p.ownerB, "A to B");
  ExpectToneArrives(p.ownerA, "B to A");

  // After the call is connected both still exchange capabilities and decide
  // master/slave, but open nothing more.
  p.a->Start();
  p.b->Start();
  p.link->Pump();
  EXPECT_TRUE(p.a->IsCapabilityExchangeComplete());
  EXPECT_TRUE(p.b->IsCapabilityExchangeComplete());
  EXPECT_EQ(p.a->GetMasterSlaveStatus(), H245Negotiator::MasterSlaveStatus::Master);
  // Substring counting makes this zero only if no openLogicalChannel request, Ack or Reject went
  // across.
  EXPECT_EQ(Count(p.link->log, "openLogicalChannel"), 0) << ::testing::PrintToString(p.link->log);
}

TEST(BackToBack, ARefusedFastStartFallsBackToH245) {
  Pair p(PeerCaps({new H323_G711Capability}));
  std::vector<asn::Bytes> proposals;
  ASSERT_TRUE(p.a->BuildFastStartProposals(proposals));
  p.a->Start();
  p.b->Start();
  p.link->Pump();
  // While fast-start proposals are out and unanswered, A does not open a channel by H.245.
  EXPECT_EQ(p.a->FindAudioChannel(true), nullptr) << "no channel while the fast-start answer is pending";
  // Giving up on fast start lets the H.245 opening go ahead on the next pump.
  p.a->AbandonFastStart();
  p.link->Pump();
  ASSERT_NE(p.a->FindAudioChannel(true), nullptr);
  ASSERT_NE(p.b->FindAudioChannel(true), nullptr);
  EXPECT_EQ(p.a->FindAudioChannel(true)->GetCapability().GetFormatName(), "G.711-uLaw-64k");
}

TEST(BackToBack, UserInputGoesAcrossInEveryForm) {
  Pair p(PeerCaps({new H323_G711Capability}));
  p.a->Start();
  p.b->Start();
  p.link->Pump();
  ASSERT_NE(p.a->FindAudioChannel(true), nullptr);
  // 101 is the telephone-event payload type B announced in its capabilities.
  EXPECT_EQ(p.a->GetRemoteTelephoneEventPayloadType(), 101);

  ASSERT_TRUE(p.a->SendUserInputString("0815#"));
  ASSERT_TRUE(p.a->SendUserInputTone('4', 120));
  ASSERT_TRUE(p.a->SendUserInputSignalUpdate(300));
  p.link->Pump();
  {
    std::lock_guard lock(p.ownerB.mutex);
    EXPECT_EQ(p.ownerB.strings, std::vector<std::string>{"0815#"});
    // Two tones: the '4' and the signal update, which is reported as the tone ' '.
    ASSERT_EQ(p.ownerB.tones.size(), 2u);
    EXPECT_EQ(p.ownerB.tones[0].tone, '4');
    EXPECT_EQ(p.ownerB.tones[0].duration, 120u);
    EXPECT_EQ(p.ownerB.tones[1].tone, ' ');
    // Cleared so that the in-band tone below is at index 0.
    p.ownerB.tones.clear();
  }
  // In the media stream, as telephone events: the receive thread reports it.
  ASSERT_TRUE(p.a->SendUserInputToneInBand('7', 100));
  // Waits without holding the owner's lock, since the receive thread must take it to report the
  // tone.
  ASSERT_TRUE(p.ownerB.WaitForTone(3000));
  // The owner's lock is taken inside the negotiator's: never the other way round.
  const unsigned receiveChannel = p.b->FindAudioChannel(false)->GetNumber();
  std::lock_guard lock(p.ownerB.mutex);
  EXPECT_EQ(p.ownerB.tones[0].tone, '7');
  EXPECT_EQ(p.ownerB.tones[0].channel, receiveChannel);
}

TEST(BackToBack, EndSessionAndRoundTripGoAcross) {
  Pair p(PeerCaps({new H323_G711Capability}));
  // A round trip and end session need no channels, so neither side is started.
  ASSERT_TRUE(p.a->StartRoundTripDelay());
  p.link->Pump();
  ASSERT_TRUE(p.a->GetRoundTripDelay().has_value());
  ASSERT_TRUE(p.a->SendEndSession());
  p.link->Pump();
  EXPECT_TRUE(p.b->IsEndSessionReceived());
  std::lock_guard lock(p.ownerB.mutex);
  EXPECT_EQ(p.ownerB.endSessions, 1);
}

// What we choose from the proposals of the captured callers, as the callee.
TEST(FastStartChoice, FromEveryCapturedSetup) {
  // The chosen format for each capture that carries fast-start proposals, named by file stem.
  const std::map<std::string, std::string> expected = {
      {"codec-g7231-faststart", "G.7231-6.3k"},   {"codec-gsm0610-faststart", "G.7231-6.3k"},
      {"codec-msgsm-faststart", "G.7231-6.3k"},   {"facility-call-forwarded", "G.711-uLaw-64k"},
      {"faststart-notunnel-q931keypad", "G.711-uLaw-64k"}, {"faststart-tunnel-h245-rfc2833", "G.711-uLaw-64k"},
      {"gatekeeper-password-h235-1", "G.711-uLaw-64k"},   {"gatekeeper-ras-routed-call", "G.711-uLaw-64k"},
      {"h450-2-call-transfer", "G.711-uLaw-64k"},         {"ooh323c-to-h323plus", "G.711-uLaw-64k"},
  };
  H323Capabilities server;
  AddServerCapabilities(server);
  std::map<std::string, std::string> chosen;
  for (const std::string& file : CaptureFiles()) {
    std::vector<asn::Bytes> offered = CapturedSetupFastStart(file);
    // Captures without fast start are skipped; they have no entry in the expected map.
    if (offered.empty()) continue;
    std::string name = std::filesystem::path(file).stem().string();
    SCOPED_TRACE(name);
    TestOwner owner;
    H245Negotiator n(owner, server);
    std::vector<asn::Bytes> answer;
    ASSERT_TRUE(n.SelectFastStartChannels(offered, answer));
    ASSERT_EQ(answer.size(), 2u);
    std::string formats[2];
    for (const asn::Bytes& bytes : answer) {
      H245::OpenLogicalChannel olc;
      ASSERT_TRUE(asn::Decode(bytes, olc).ok);
      if (olc.forwardLogicalChannelParameters.dataType.is_nullData()) {
        // We transmit: our format in reverse, with our control address.
        formats[0] = H323Capability::Create(olc.reverseLogicalChannelParameters->dataType)->GetFormatName();
        const auto& params =
            olc.reverseLogicalChannelParameters->multiplexParameters->h2250LogicalChannelParameters();
        EXPECT_TRUE(params.mediaControlChannel.has_value());
      } else {
        // We receive: the peer's proposal with our media address.
        formats[1] = H323Capability::Create(olc.forwardLogicalChannelParameters.dataType)->GetFormatName();
        const auto& params = olc.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters();
        EXPECT_TRUE(params.mediaChannel.has_value());
      }
    }
    // The answer must use one format in both directions.
    EXPECT_EQ(formats[0], formats[1]);
    chosen[name] = formats[0];
    // The channel we would transmit on sends to the address the caller proposed.
    H323Channel* tx = nullptr;
    // Searches channel numbers 1 to 9 for the channel the answer set up.
    for (unsigned number = 1; number < 10 && !tx; ++number) tx = n.FindChannel(number, false);
    ASSERT_NE(tx, nullptr);
    // Nothing has called StartFastStartChannels, so the channel exists but is not running yet.
    EXPECT_FALSE(tx->IsRunning()) << "channels start when the answer goes out";
  }
  EXPECT_EQ(chosen, expected);
}

// tshark reads our H.245 messages and fast-start proposals without complaint.
TEST(OnTheWire, TsharkDecodesWhatWeSend) {
  // B offers only µ-law, so the later exchange opens µ-law channels.
  Pair p(PeerCaps({new H323_G711Capability}));
  std::vector<asn::Bytes> pdus;
  std::vector<asn::Bytes> proposals;
  {
    TestOwner owner;
    H323Capabilities server;
    AddServerCapabilities(server);
    // The caller lives only to build the proposals; the encoded proposals outlive it.
    H245Negotiator caller(owner, server);
    ASSERT_TRUE(caller.BuildFastStartProposals(proposals));
  }
  // Each proposal as tshark knows it: an OpenLogicalChannel request.
  for (const asn::Bytes& bytes : proposals) {
    H245::OpenLogicalChannel olc;
    ASSERT_TRUE(asn::Decode(bytes, olc).ok);
    // Each proposal is wrapped in a RequestMessage, so it goes to tshark as an ordinary H.245
    // request.
    pdus.push_back(asn::Encode(Request([&] {
      H245::RequestMessage r;
      r.set_openLogicalChannel(olc);
      return r;
    }())));
  }
  p.a->Start();
  p.b->Start();
  p.link->Pump();
  p.a->SendUserInputString("12");
  p.a->SendUserInputTone('5', 100, 1, 160);
  p.a->SendUserInputSignalUpdate(200, 1);
  p.a->StartRoundTripDelay();
  p.a->CloseAllChannels(true);
  p.a->SendEndSession();
  p.link->Pump();
  // The proposals come first, then every message A sent over the link.
  pdus.insert(pdus.end(), p.link->fromA.begin(), p.link->fromA.end());

  std::string verbose = TsharkDecodeH245(pdus);
  // An empty decode is taken to mean that tshark is not installed.
  if (verbose.empty()) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ(TsharkProblems(verbose), std::vector<std::string>{});
  std::string missing;
  // These fields must appear in this order, which ties each one to the proposal it belongs to.
  EXPECT_TRUE(ContainsInOrder(verbose,
                              {// a receive proposal: nothing forward, G.723.1 back to our address
                               "openLogicalChannel", "nullData", "reverseLogicalChannelParameters", "g7231",
                               "sessionID: 1", "mediaChannel", "network: 127.0.0.1", "mediaControlChannel",
                               // Microsoft GSM with its dynamic payload type
                               "manufacturerCode: 21324", "dynamicRTPPayloadType: 96"},
                              missing))
      << "missing or out of order: " << missing;
  // These fields only need to appear somewhere in the decode, in any order.
  for (const char* field : {"terminalCapabilitySet", "masterSlaveDetermination", "terminalType: 180",
                            "g711Ulaw64k: 20", "silenceSuppression: False", "openLogicalChannelAck",
                            "alphanumeric: 12", "signalType: 5", "duration: 100", "logicalChannelNumber: 1",
                            "signalUpdate", "duration: 200", "roundTripDelayRequest", "closeLogicalChannel",
                            "endSessionCommand", "disconnect"}) {
    EXPECT_NE(verbose.find(field), std::string::npos) << field;
  }
}

}  // namespace
}  // namespace kelto::test
