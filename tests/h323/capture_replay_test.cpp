// Real peers' calls replayed against our endpoint: the caller-side messages
// of each capture go to our listener as that peer sent them, and our answers
// are checked by tshark's own dissectors.
#include <gtest/gtest.h>

#include "call_fixture.h"
#include "h323/signalling/tpkt.h"
#include "support/capture.h"

namespace {

using h323test::TestEndPoint;
namespace kt = kelto::test;

struct CallerSide {
  std::vector<kt::Bytes> messages;  // Q.931 messages of the calling side, SETUP first
};

// The calling side's signalling of the first call in the capture.
std::optional<CallerSide> FindCaller(const std::string& file) {
  kt::Capture capture = kt::ReadCapture(file);
  for (const auto& stream : kt::ReassembleTcp(capture)) {
    std::vector<kt::Bytes> tpkts;
    if (!kt::SplitTpkt(stream.data, tpkts) || tpkts.empty()) continue;
    auto first = kt::ParseQ931(tpkts.front());
    if (!first || first->type != h323::Q931::SetupMsg) continue;
    CallerSide side;
    for (auto& t : tpkts) {
      if (kt::IsQ931(t)) side.messages.push_back(t);
    }
    return side;
  }
  return std::nullopt;
}

// The replayed calls as flows of a pcap, one TCP connection per call.
// The server's media and user-input capabilities, in its order.
void ServerCapabilities(H323EndPoint& ep) {
  ep.SetTerminalType(H323EndPoint::e_MCUWithAudioMP);
  ep.SetCapability(0, 0, new H323_G7231Capability(true));
  ep.SetCapability(0, 0, new MicrosoftGSMAudioCapability());
  auto* gsm = new H323_GSM0610Capability();
  ep.SetCapability(0, 0, gsm);
  gsm->SetTxFramesInPacket(4);
  ep.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
  ep.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw));
  ep.AddAllUserInputCapabilities(0, 1);
}

class Recorder {
 public:
  void NextCall() { ++port; }
  void Sent(const kt::Bytes& q931) { flows.push_back({kt::Flow::kTcp, port, 1720, kt::Tpkt(q931)}); }
  void Received(const kt::Bytes& q931) { flows.push_back({kt::Flow::kTcp, 1720, port, kt::Tpkt(q931)}); }
  std::vector<kt::Flow> flows;

 private:
  // Below the system's ephemeral ports: the H.245 ports announced in the
  // messages are real ones, and tshark would read a call whose port matches
  // one of them as H.245.
  uint16_t port = 20000;
};

TEST(CaptureReplayTest, EveryCapturedCallerGetsAConnectedCall) {
  auto files = kt::CaptureFiles();
  ASSERT_FALSE(files.empty());
  size_t replayed = 0;
  Recorder recorder;
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    auto caller = FindCaller(file);
    if (!caller) continue;
    ++replayed;
    TestEndPoint ivr("ivr");
    ServerCapabilities(ivr);
    auto address = platform::SocketAddress::Parse(ivr.Listen());
    ASSERT_TRUE(address);
    platform::TcpStream peer;
    ASSERT_TRUE(peer.Connect(*address, 2000));
    recorder.NextCall();

    auto readAnswer = [&](uint8_t wanted) {
      for (int i = 0; i < 10; ++i) {
        h323::Bytes message;
        if (h323::ReadTpkt(peer, message, 3000) != h323::TpktStatus::Ok) return false;
        recorder.Received(message);
        auto q = kt::ParseQ931(message);
        if (q && q->type == wanted) return true;
      }
      return false;
    };

    // SETUP: answered at once with CONNECT.
    ASSERT_TRUE(h323::WriteTpkt(peer, caller->messages.front()));
    recorder.Sent(caller->messages.front());
    ASSERT_TRUE(readAnswer(h323::Q931::ConnectMsg));
    ASSERT_TRUE(ivr.WaitForCount("established", 1));
    auto answer = h323test::Find(ivr.Events(), "answer");
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->detail.empty());

    // The rest of the caller's messages up to its release; the call stays up
    // until RELEASE COMPLETE, and ends for the reason the release gives (a
    // caller that moved the call elsewhere says facilityCallDeflection).
    H323Connection::CallEndReason released = H323Connection::EndedByRemoteUser;
    for (size_t i = 1; i < caller->messages.size(); ++i) {
      auto q = kt::ParseQ931(caller->messages[i]);
      ASSERT_TRUE(q);
      ASSERT_TRUE(h323::WriteTpkt(peer, caller->messages[i]));
      recorder.Sent(caller->messages[i]);
      if (q->type == h323::Q931::ReleaseCompleteMsg) {
        H323SignalPDU release;
        ASSERT_EQ(release.Decode(caller->messages[i]), H323SignalPDU::ReadStatus::Ok);
        const auto& body = release.GetH323UU().h323_message_body;
        if (!release.GetQ931().HasIE(h323::Q931::CauseIE) && body.is_releaseComplete() &&
            body.releaseComplete().reason && body.releaseComplete().reason->is_facilityCallDeflection())
          released = H323Connection::EndedByCallForwarded;
        break;
      }
      EXPECT_EQ(ivr.Count("cleared"), 0u);
    }
    ASSERT_TRUE(ivr.WaitForCount("destroyed", 1));
    EXPECT_EQ(h323test::Find(ivr.Events(), "cleared")->reason, released);
  }
  EXPECT_GE(replayed, 10u);
  // tshark reads what we sent as valid Q.931/H.225.
  if (kt::HaveTshark()) {
    kt::TempFile pcap(".pcap");
    kt::WritePcap(pcap.path(), recorder.flows);
    std::string out = kt::RunTshark(pcap.path(), "-V");
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    size_t connects = 0;
    for (size_t at = out.find("h323-message-body: connect"); at != std::string::npos;
         at = out.find("h323-message-body: connect", at + 1))
      ++connects;
    EXPECT_EQ(connects, replayed);
  }
}

TEST(CaptureReplayTest, KeypadOfACapturedCallerArrives) {
  auto caller = FindCaller(kt::CapturesDir() + "/faststart-notunnel-q931keypad.pcapng");
  ASSERT_TRUE(caller);
  TestEndPoint ivr("ivr");
  ServerCapabilities(ivr);
  auto address = platform::SocketAddress::Parse(ivr.Listen());
  platform::TcpStream peer;
  ASSERT_TRUE(peer.Connect(*address, 2000));
  std::string sent;  // the keypad digits the capture's caller sent
  for (const auto& m : caller->messages) {
    h323::Q931 q;
    ASSERT_EQ(q.Decode(m), h323::Q931::DecodeStatus::Ok);
    if (q.GetMessageType() == h323::Q931::ReleaseCompleteMsg) break;
    sent += q.GetKeypad();
    ASSERT_TRUE(h323::WriteTpkt(peer, m));
  }
  ASSERT_FALSE(sent.empty());
  std::string digits;
  EXPECT_TRUE(ivr.WaitUntil([&](const std::vector<h323test::HookEvent>& ev) {
    digits.clear();
    for (auto& e : ev)
      if (e.hook == "input") digits += e.detail;
    return digits.size() >= sent.size();
  }));
  EXPECT_EQ(digits, sent);
  for (char c : digits) EXPECT_NE(std::string("0123456789*#ABCD").find(c), std::string::npos) << digits;
}

}  // namespace
