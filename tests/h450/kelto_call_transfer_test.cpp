// kelto-call processes in a transfer: alice calls bob, bob (--transfer-to)
// transfers her to carol, alice follows; and a forward that alice follows.
// Each plays a tone of its own (alice 440 Hz, bob 700 Hz, carol 1000 Hz), so
// the recordings show who heard whom.
#include <gtest/gtest.h>

#include "h323/kelto_call_process.h"
#include "h323/media/raw_channels.h"
#include "h450/h450_endpoint.h"
#include "media/audio_util.h"
#include "platform/socket.h"
#include "platform/temp_dir.h"

namespace {

using namespace keltocalltest;
using h450test::ClosedAddress;
using media_test::Power;

std::string ToneFile(TempDir& dir, const std::string& name, double hz) {
  const auto tone = h323::MakeTone(hz, 8000, 8000);
  h323::RecordingChannel writer;
  writer.Write(tone.data(), tone.size() * 2);
  EXPECT_TRUE(writer.SaveWav(dir.File(name)));
  return dir.File(name);
}

// The tone at hz stands out of the recording's middle: far stronger than
// the others.
void ExpectHeard(const std::string& file, double hz, std::vector<double> others) {
  SCOPED_TRACE(file);
  auto samples = ReadWav(file);
  ASSERT_GT(samples.size(), 6000u);
  std::vector<int16_t> middle(samples.begin() + 2000, samples.end() - 2000);
  const double heard = Power(middle, hz);
  EXPECT_GT(heard, 1e5);
  for (double other : others) EXPECT_GT(heard, 100 * Power(middle, other)) << other << " Hz";
}

// "a" comes before "b" in text, both present.
void ExpectInOrder(const std::string& text, const std::string& a, const std::string& b) {
  const size_t first = text.find(a), second = text.find(b);
  ASSERT_NE(first, std::string::npos) << a << "\n" << text;
  ASSERT_NE(second, std::string::npos) << b << "\n" << text;
  EXPECT_LT(first, second) << text;
}

TEST(KeltoCallTransferTest, TheCallerFollowsTheTransferAndHearsTheNewParty) {
  TempDir dir;
  std::unique_ptr<Subprocess> carol, bob;
  const std::string carolAddress = StartListener(carol, {"--user", "carol", "--codec", "pcmu", "--play",
                                                         ToneFile(dir, "c.wav", 1000), "--loop", "--record",
                                                         dir.File("carol.wav")});
  ASSERT_FALSE(carolAddress.empty());
  const std::string to = "carol@" + carolAddress;
  const std::string bobAddress = StartListener(bob, {"--user", "bob", "--codec", "pcmu", "--play", ToneFile(dir, "b.wav", 700),
                                                     "--loop", "--transfer-to", to, "--transfer-after", "1"});
  ASSERT_FALSE(bobAddress.empty());
  Subprocess alice(kTool,
                   {"--user", "alice", "--codec", "pcmu", "--play", ToneFile(dir, "a.wav", 440), "--loop", "--record",
                    dir.File("alice.wav"), "--duration", "2", "bob@" + bobAddress},
                   {});
  const auto aliceStatus = alice.WaitForExit(30000);
  const auto bobStatus = bob->WaitForExit(10000);
  const auto carolStatus = carol->WaitForExit(10000);
  ASSERT_TRUE(aliceStatus && bobStatus && carolStatus);
  const std::string& a = alice.Stdout();
  const std::string& b = bob->Stdout();
  const std::string& c = carol->Stdout();
  EXPECT_EQ(*aliceStatus, 0) << a;
  EXPECT_EQ(*bobStatus, 0) << b;
  EXPECT_EQ(*carolStatus, 0) << c;

  // alice: asked, followed, connected to carol; the call with bob ended as
  // moved elsewhere, the new one by her own time.
  ExpectInOrder(a, "connected remote=\"bob\"", "transfer-requested to=" + to);
  ExpectInOrder(a, "transfer-requested to=" + to, "transfer-done");
  ExpectInOrder(a, "transfer-requested to=" + to, "connected remote=\"carol\"");
  EXPECT_NE(a.find("released reason=EndedByCallForwarded"), std::string::npos) << a;
  EXPECT_NE(a.find("released reason=EndedByLocalUser"), std::string::npos) << a;
  // bob: transferred her; his call ended as moved elsewhere.
  ExpectInOrder(b, "transferring to=" + to, "transfer-done");
  EXPECT_NE(b.find("released reason=EndedByCallForwarded"), std::string::npos) << b;
  EXPECT_NE(b.find("] Transfer to " + to + ": callTransferInitiate sent"), std::string::npos) << b;
  // carol: the transferred call, from alice.
  ExpectInOrder(c, "Transfer: this call is transferred here", "connected remote=\"alice\"");

  // Who heard whom: alice's first call was bob's, her second carol's.
  ExpectHeard(dir.File("alice-1.wav"), 700, {440, 1000});
  ExpectHeard(dir.File("alice-2.wav"), 1000, {440, 700});
  ExpectHeard(dir.File("carol.wav"), 440, {700, 1000});
}

// The new call fails (nobody at the address; carol busy with another call):
// both ends hear why and the call between alice and bob goes on to its end.
TEST(KeltoCallTransferTest, AFailedTransferLeavesTheCallUp) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "carol is busy" : "nobody at the address");
    TempDir dir;
    std::unique_ptr<Subprocess> carol, bob, other;
    std::string carolAddress = ClosedAddress();
    if (busy) {
      carolAddress = StartListener(carol, {"--user", "carol", "--calls", "1"});
      ASSERT_FALSE(carolAddress.empty());
      other = std::make_unique<Subprocess>(kTool, std::vector<std::string>{"--duration", "6", carolAddress},
                                           std::map<std::string, std::string>{});
      ASSERT_TRUE(carol->WaitForOutput("connected remote=", 10000));
    }
    const std::string to = "carol@" + carolAddress;
    const std::string bobAddress = StartListener(bob, {"--user", "bob", "--transfer-to", to, "--transfer-after", "0.5"});
    ASSERT_FALSE(bobAddress.empty());
    Subprocess alice(kTool, {"--user", "alice", "--duration", "3", "bob@" + bobAddress}, {});
    const auto aliceStatus = alice.WaitForExit(30000);
    const auto bobStatus = bob->WaitForExit(10000);
    ASSERT_TRUE(aliceStatus && bobStatus);
    const std::string& a = alice.Stdout();
    const std::string& b = bob->Stdout();
    const std::string newCallEnd = busy ? "EndedByRefusal" : "EndedByConnectFail";

    // alice tried and says why it failed; her new call is the one that failed.
    ExpectInOrder(a, "transfer-requested to=" + to, "transfer-failed reason=\"the new call ended (" + newCallEnd + ")\"");
    EXPECT_NE(a.find("released reason=" + newCallEnd), std::string::npos) << a;
    EXPECT_EQ(*aliceStatus, 1) << a;  // one of her calls did not connect
    // bob hears the error and logs it; his call goes on until alice ends it.
    ExpectInOrder(b, "transferring to=" + to, "transfer-failed reason=\"error establishmentFailure\"");
    EXPECT_NE(b.find("failed: return error establishmentFailure"), std::string::npos) << b;
    ExpectInOrder(b, "transfer-failed", "released reason=EndedByRemoteUser");
    EXPECT_EQ(*bobStatus, 0) << b;
    ExpectInOrder(a, "transfer-failed", "released reason=EndedByLocalUser");
  }
}

// bob (an endpoint of the stack here) forwards alice's call before he
// answers it, as the captured endpoint did; alice follows to carol.
TEST(KeltoCallTransferTest, TheCallerFollowsAForward) {
  TempDir dir;
  std::unique_ptr<Subprocess> carol;
  const std::string carolAddress =
      StartListener(carol, {"--user", "carol", "--codec", "pcmu", "--record", dir.File("carol.wav")});
  ASSERT_FALSE(carolAddress.empty());
  h450test::H450EndPoint bob("bob");
  bob.answer = H323Connection::AnswerCallDeferred;
  const std::string bobAddress = bob.Listen();
  Subprocess alice(kTool,
                   {"--user", "alice", "--codec", "pcmu", "--play", ToneFile(dir, "a.wav", 440), "--loop",
                    "--duration", "2", "bob@" + bobAddress},
                   {});
  ASSERT_TRUE(bob.WaitForCount("answer", 1, 10000));
  H323Connection* call = bob.FindConnectionWithLock(bob.GetAllConnections().front());
  ASSERT_NE(call, nullptr);
  EXPECT_TRUE(call->ForwardCall("carol@" + carolAddress));
  call->Unlock();

  const auto aliceStatus = alice.WaitForExit(30000);
  const auto carolStatus = carol->WaitForExit(10000);
  ASSERT_TRUE(aliceStatus && carolStatus);
  const std::string& a = alice.Stdout();
  EXPECT_EQ(*aliceStatus, 0) << a;
  EXPECT_EQ(*carolStatus, 0) << carol->Stdout();
  ExpectInOrder(a, "forwarded to=carol@" + carolAddress, "connected remote=\"carol\"");
  EXPECT_NE(a.find("released reason=EndedByCallForwarded"), std::string::npos) << a;
  EXPECT_NE(a.find("] Forwarded to carol@" + carolAddress + ": new call"), std::string::npos) << a;
  ExpectHeard(dir.File("carol.wav"), 440, {700, 1000});
}

}  // namespace
