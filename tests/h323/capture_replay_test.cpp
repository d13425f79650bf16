// Real peers' calls replayed against our endpoint: the caller-side messages
// of each capture go to our listener as that peer sent them, and our answers
// are checked by tshark's own dissectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "call_fixture.h"
#include "h323/asn/gen/h245.h"
#include "h323/signalling/signal_pdu.h"
#include "h323/signalling/tpkt.h"
#include "support/capture.h"
#include "support/server_codecs.h"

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
  for (const auto& codec : kt::ServerCodecs()) ep.SetCapability(0, 0, codec());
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

// The fast-start elements of a Q.931 message, when it carries any.
std::vector<asn::Bytes> FastStartOf(const kt::Bytes& q931) {
  H323SignalPDU pdu;
  if (pdu.Decode(q931) != H323SignalPDU::ReadStatus::Ok || !pdu.HasUserInformation()) return {};
  const auto& body = pdu.GetH323UU().h323_message_body;
  using Tag = H225::H323_UU_PDU_h323_message_body::Tag;
  const std::optional<std::vector<asn::Bytes>>* fastStart = nullptr;
  switch (body.tag()) {
    case Tag::setup: fastStart = &body.setup().fastStart; break;
    case Tag::callProceeding: fastStart = &body.callProceeding().fastStart; break;
    case Tag::alerting: fastStart = &body.alerting().fastStart; break;
    case Tag::connect: fastStart = &body.connect().fastStart; break;
    default: return {};
  }
  return fastStart->value_or(std::vector<asn::Bytes>{});
}

H245::OpenLogicalChannel DecodeOlc(const asn::Bytes& bytes) {
  H245::OpenLogicalChannel olc;
  EXPECT_TRUE(asn::Decode(bytes, olc).ok);
  return olc;
}

// tshark's rendering of every dataType inside message bodies of the given
// kind ("setup", "connect"), per call (by the caller's TCP port), one text per
// dataType with its sub-fields.
std::map<std::string, std::set<std::string>> TsharkDataTypes(const std::string& verbose, const std::string& body) {
  std::map<std::string, std::set<std::string>> out;
  std::istringstream in(verbose);
  std::string line, call, block;
  bool inBody = false;
  size_t blockIndent = std::string::npos;
  auto indentOf = [](const std::string& l) {
    size_t at = l.find_first_not_of(' ');
    return at == std::string::npos ? 0 : at;
  };
  auto flush = [&] {
    if (blockIndent != std::string::npos) out[call].insert(block);
    blockIndent = std::string::npos;
  };
  while (std::getline(in, line)) {
    if (line.rfind("Transmission Control Protocol, Src Port: ", 0) == 0) {
      flush();
      // The caller's port is whichever of the two is not 1720.
      size_t src = line.find("Src Port: ") + 10, dst = line.find("Dst Port: ") + 10;
      std::string from = line.substr(src, line.find(',', src) - src);
      std::string to = line.substr(dst, line.find(',', dst) - dst);
      call = from == "1720" ? to : from;
      inBody = false;
      continue;
    }
    if (line.find("h323-message-body: ") != std::string::npos) {
      flush();
      inBody = line.find("h323-message-body: " + body + " ") != std::string::npos;
      continue;
    }
    if (!inBody) continue;
    if (blockIndent != std::string::npos) {
      if (indentOf(line) > blockIndent) {
        block += "|" + line.substr(indentOf(line));
        continue;
      }
      flush();
    }
    if (line.find("dataType: ") != std::string::npos) {
      blockIndent = indentOf(line);
      block = line.substr(blockIndent);
    }
  }
  flush();
  return out;
}

// A fast-start answer returns each proposal it accepts with the data type as
// the caller proposed it (a caller recognises its proposal by it): every
// codec of ours, alone on the answering side, against every captured caller
// that offers fast start.
TEST(CaptureReplayTest, FastStartAnswerReturnsTheProposedDataTypes) {
  const auto codecs = kt::ServerCodecs();
  std::map<std::string, int> accepted;  // format -> calls that took it
  Recorder recorder;
  for (const auto& file : kt::CaptureFiles()) {
    auto caller = FindCaller(file);
    if (!caller) continue;
    const std::vector<asn::Bytes> proposals = FastStartOf(caller->messages.front());
    if (proposals.empty()) continue;
    for (const auto& codec : codecs) {
      std::unique_ptr<H323Capability> format(codec());
      SCOPED_TRACE(std::filesystem::path(file).stem().string() + " to " + format->GetFormatName());
      TestEndPoint ivr("ivr");
      ivr.SetTerminalType(H323EndPoint::e_MCUWithAudioMP);
      ivr.SetCapability(0, 0, codec());
      ivr.AddAllUserInputCapabilities(0, 1);
      auto address = platform::SocketAddress::Parse(ivr.Listen());
      ASSERT_TRUE(address);
      platform::TcpStream peer;
      ASSERT_TRUE(peer.Connect(*address, 2000));
      recorder.NextCall();
      ASSERT_TRUE(h323::WriteTpkt(peer, caller->messages.front()));
      recorder.Sent(caller->messages.front());
      std::vector<asn::Bytes> answer;
      for (bool connected = false; !connected;) {
        h323::Bytes message;
        ASSERT_EQ(h323::ReadTpkt(peer, message, 3000), h323::TpktStatus::Ok);
        recorder.Received(message);
        auto q = kt::ParseQ931(message);
        connected = q && q->type == h323::Q931::ConnectMsg;
        if (answer.empty()) answer = FastStartOf(message);
      }
      if (answer.empty()) continue;  // the caller does not offer this codec
      EXPECT_EQ(answer.size(), 2u) << "one channel each way";

      for (const asn::Bytes& bytes : answer) {
        const H245::OpenLogicalChannel ours = DecodeOlc(bytes);
        const bool weTransmit = ours.forwardLogicalChannelParameters.dataType.is_nullData();
        const H245::DataType& type =
            weTransmit ? ours.reverseLogicalChannelParameters->dataType : ours.forwardLogicalChannelParameters.dataType;
        // The proposal it answers: the same direction, and for a channel the
        // caller transmits on, the same number.
        bool matched = false;
        for (const asn::Bytes& p : proposals) {
          const H245::OpenLogicalChannel proposal = DecodeOlc(p);
          if (weTransmit != proposal.reverseLogicalChannelParameters.has_value()) continue;
          if (!weTransmit && proposal.forwardLogicalChannelNumber != ours.forwardLogicalChannelNumber) continue;
          const H245::DataType& proposed = weTransmit ? proposal.reverseLogicalChannelParameters->dataType
                                                      : proposal.forwardLogicalChannelParameters.dataType;
          matched = matched || asn::Encode(proposed) == asn::Encode(type);
        }
        EXPECT_TRUE(matched) << (weTransmit ? "we transmit: " : "we receive: ") << asn::Dump(type);
        EXPECT_TRUE(H323Capability::Create(type)->IsSameFormat(*format));
      }
      ++accepted[format->GetFormatName()];
    }
  }
  // Every codec of ours was offered by some captured caller.
  EXPECT_EQ(accepted.size(), codecs.size());

  // tshark reads the same: per call, every data type of our answer is one of the SETUP's.
  if (!kt::HaveTshark()) return;
  kt::TempFile pcap(".pcap");
  kt::WritePcap(pcap.path(), recorder.flows);
  const std::string verbose = kt::RunTshark(pcap.path(), "-V");
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos);
  const auto offered = TsharkDataTypes(verbose, "setup");
  const auto returned = TsharkDataTypes(verbose, "connect");
  size_t calls = 0;
  for (const auto& [call, types] : returned) {
    SCOPED_TRACE("call from port " + call);
    ++calls;
    EXPECT_GE(types.size(), 2u) << "the nullData forward of our transmit channel and audio";
    for (const std::string& t : types) EXPECT_TRUE(offered.at(call).count(t)) << t;
  }
  size_t total = 0;
  for (const auto& [format, n] : accepted) total += n;
  EXPECT_EQ(calls, total);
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
