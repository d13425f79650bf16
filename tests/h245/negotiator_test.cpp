// One negotiator against a scripted peer: master/slave determination as a
// table, capability exchange, the peer's channels and our answers, our
// channel's refusals and retries, user input, round trip, end of session and
// the answers to messages we do not support.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "tests/h245/h245_test_util.h"
#include "tests/h245/negotiator_harness.h"
#include "tests/support/capture.h"
#include "tests/support/server_codecs.h"

namespace kelto::test {
namespace {

using Msg = H245::MultimediaSystemControlMessage;
using Status = H245Negotiator::MasterSlaveStatus;
using Failure = H245Negotiator::Failure;

// A time five minutes ahead. Passing it to HandleTimeouts makes every procedure timer that falls
// due within that span count as expired, so the tests rely on the negotiator's timers being
// shorter than five minutes.
H245Negotiator::Clock::time_point Later() { return H245Negotiator::Clock::now() + std::chrono::minutes(5); }

// The test plays the peer by hand. It feeds messages to one negotiator and reads back what the
// negotiator sent, along with the failures, channels and user input the TestOwner recorded.
class Scripted : public ::testing::Test {
 protected:
  // Builds the negotiator. Settings changed before this call take effect, so a test can set fields
  // such as masterSlaveRetries first. The terminal type decides master/slave when types differ: in
  // the table below, 180 against a peer's 50 makes us master, and 50 against 190 makes us slave.
  void Make(unsigned terminalType = 180, const H323Capabilities* caps = nullptr) {
    settings.terminalType = terminalType;
    H323Capabilities server;
    AddServerCapabilities(server);
    n = std::make_unique<H245Negotiator>(owner, caps ? *caps : server, settings);
  }
  // Hands the message to the negotiator; what it sent in answer.
  std::vector<Msg> In(const Msg& m) {
    // TakeSent drains the owner's outbox, so the result holds only what this message drew.
    // Anything sent earlier and not yet taken would show up here too, which is why tests call
    // owner.TakeSent() before a step they check.
    n->HandleMessage(m);
    return owner.TakeSent();
  }
  // The answer in Describe's "kind/name" form, for example "response/openLogicalChannelAck", which
  // is what most assertions compare.
  std::vector<std::string> InNames(const Msg& m) { return Describe(In(m)); }

  // A peer whose set holds these formats (receive), with one descriptor.
  static H245::TerminalCapabilitySet PeerSet(std::vector<H323AudioCapability*> formats) {
    H323Capabilities peer;
    // All formats share the same SetCapability indices. The order given here does not decide which
    // one we open: the channel tests below show our own preference order winning.
    for (H323AudioCapability* f : formats) peer.SetCapability(0, 0, f);
    return peer.BuildTerminalCapabilitySet(1);
  }
  // Settles master/slave (we are master) and the capability exchange.
  void Settle(const H245::TerminalCapabilitySet& peerSet) {
    // Start sends our capability set before our master/slave determination, and the assertion pins
    // that order because sent[0] is then read as the set.
    n->Start();
    std::vector<Msg> sent = owner.TakeSent();
    ASSERT_EQ(Describe(sent), (std::vector<std::string>{"request/terminalCapabilitySet", "request/masterSlaveDetermination"}));
    H245::ResponseMessage ack;
    // The ack must echo the sequence number of the set we sent. An ack with any other number
    // leaves the exchange open, as the capability exchange test shows.
    ack.set_terminalCapabilitySetAck().sequenceNumber = sent[0].request().terminalCapabilitySet().sequenceNumber;
    // Acknowledging our set draws no message from the negotiator.
    EXPECT_TRUE(In(Response(ack)).empty());
    H245::ResponseMessage msdAck;
    // The ack's decision names our role, so "master" here makes us master, and the negotiator
    // confirms it with its own ack.
    msdAck.set_masterSlaveDeterminationAck().decision.set_master();
    EXPECT_EQ(InNames(Response(msdAck)), std::vector<std::string>{"response/masterSlaveDeterminationAck"});
    H245::RequestMessage tcs;
    tcs.set_terminalCapabilitySet(peerSet);
    // The peer's set comes last, so the negotiator can answer it with an ack and, in the channel
    // tests, the open request for our channel in the same batch.
    opened = In(Request(tcs));
  }

  // Read by Make. A test that wants other settings changes this before calling Make.
  H245Negotiator::Settings settings;
  TestOwner owner;  // before the negotiator: it outlives the media threads
  std::unique_ptr<H245Negotiator> n;
  std::vector<Msg> opened;  // what Settle's last step sent
};

// ---------------------------------------------------------------------------
// Master/slave determination

Msg Msd(unsigned type, uint32_t number) {
  H245::RequestMessage r;
  H245::MasterSlaveDetermination& m = r.set_masterSlaveDetermination();
  m.terminalType = type;
  m.statusDeterminationNumber = number;
  return Request(r);
}
// The decision is our role as the peer sees it: true means we are master.
Msg MsdAck(bool master) {
  H245::ResponseMessage r;
  auto& d = r.set_masterSlaveDeterminationAck().decision;
  master ? d.set_master() : d.set_slave();
  return Response(r);
}
// The peer rejects our determination, giving identical numbers as the cause.
Msg MsdReject() {
  H245::ResponseMessage r;
  r.set_masterSlaveDeterminationReject().cause.set_identicalNumbers();
  return Response(r);
}
// The peer abandons the determination procedure.
Msg MsdRelease() {
  H245::IndicationMessage i;
  i.set_masterSlaveDeterminationRelease();
  return Indication(i);
}

// Our messages in short: "msd", "ack master", "ack slave", "reject", "release".
std::vector<std::string> MsdSummary(const std::vector<Msg>& sent, uint32_t& ourNumber) {
  std::vector<std::string> out;
  for (const Msg& m : sent) {
    if (m.is_request() && m.request().is_masterSlaveDetermination()) {
      // The field is wider than 32 bits. Our numbers fit in 24 bits, so the cast keeps the value
      // whole.
      ourNumber = static_cast<uint32_t>(m.request().masterSlaveDetermination().statusDeterminationNumber);
      out.push_back("msd");
    } else if (m.is_response() && m.response().is_masterSlaveDeterminationAck()) {
      out.push_back(m.response().masterSlaveDeterminationAck().decision.is_master() ? "ack master" : "ack slave");
    } else if (m.is_response() && m.response().is_masterSlaveDeterminationReject()) {
      out.push_back("reject");
    } else if (m.is_indication() && m.indication().is_masterSlaveDeterminationRelease()) {
      out.push_back("release");
    } else {
      out.push_back(Describe(m));
    }
  }
  return out;
}

// One scripted action. Start asks us to begin, Peer delivers a message built from our current
// number, and Timeout expires every pending timer. After each action we must have sent exactly the
// list in expect.
struct MsdStep {
  enum Kind { Start, Peer, Timeout } kind;
  // Empty for Start and Timeout steps. For Peer steps it is called with our latest determination
  // number, so the peer can send a number relative to ours.
  std::function<Msg(uint32_t ourNumber)> message;  // Peer steps
  std::vector<std::string> expect;
};
// result is the status we must end in. failure says whether the owner must have seen a MasterSlave
// failure.
struct MsdCase {
  std::string name;
  unsigned ourType;
  std::vector<MsdStep> steps;
  Status result;
  bool failure;
};

MsdStep StartStep(std::vector<std::string> expect) { return {MsdStep::Start, nullptr, std::move(expect)}; }
MsdStep TimeoutStep(std::vector<std::string> expect) { return {MsdStep::Timeout, nullptr, std::move(expect)}; }
MsdStep PeerStep(std::function<Msg(uint32_t)> m, std::vector<std::string> expect) {
  return {MsdStep::Peer, std::move(m), std::move(expect)};
}
// The mask keeps the peer's number within 24 bits, so offsets wrap. For example, ours 0x900000
// with Plus(0x800000) gives 0x1100000, which the mask turns into 0x100000.
auto PeerMsd(unsigned type, std::function<uint32_t(uint32_t)> number) {
  return [=](uint32_t ours) { return Msd(type, number(ours) & 0xFFFFFF); };
}
// Ignores our number. It is used where the peer starts before we have sent any number.
auto Fixed(uint32_t v) {
  return [=](uint32_t) { return v; };
}
// The sum is taken in int64_t, so Plus(-1) on our number 0 gives -1. That becomes 0xFFFFFFFF as
// uint32_t and 0xFFFFFF after PeerMsd's mask, the largest 24-bit number.
auto Plus(int64_t d) {
  return [=](uint32_t ours) { return uint32_t(int64_t(ours) + d); };
}
auto PeerAck(bool master) {
  return [=](uint32_t) { return MsdAck(master); };
}

class MasterSlave : public Scripted, public ::testing::WithParamInterface<MsdCase> {};

TEST_P(MasterSlave, Determination) {
  const MsdCase& c = GetParam();
  // With three allowed tries, the identical-number and reject cases send our determination three
  // times in all. The third bad answer draws nothing more and ends in a failure.
  settings.masterSlaveRetries = 3;
  Make(c.ourType);
  // Starts at 0 and is updated by MsdSummary each time we send a determination. Fixed peer numbers
  // do not depend on it.
  uint32_t ours = 0;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const MsdStep& s = c.steps[i];
    if (s.kind == MsdStep::Start) n->StartMasterSlaveDetermination();
    // The message is built only now, from the number of our latest determination.
    if (s.kind == MsdStep::Peer) n->HandleMessage(s.message(ours));
    if (s.kind == MsdStep::Timeout) n->HandleTimeouts(Later());
    EXPECT_EQ(MsdSummary(owner.TakeSent(), ours), s.expect);
  }
  EXPECT_EQ(n->GetMasterSlaveStatus(), c.result);
  // Every case ends with no timer pending, whether the procedure settled or was abandoned.
  EXPECT_FALSE(n->GetNextTimeout().has_value());
  // The owner's lock is taken inside the negotiator's: never the other way round.
  std::lock_guard lock(owner.mutex);
  // Only the first recorded failure is checked for its kind; the case only asks whether at least
  // one was recorded.
  EXPECT_EQ(!owner.failures.empty(), c.failure);
  if (c.failure) {
    EXPECT_EQ(owner.failures.front(), Failure::MasterSlave);
  }
}

// Each case's name becomes the test's name suffix, so names must stay unique identifiers. With
// equal types (50 each), numbers decide modulo 2^24. Our number minus one makes us master. Plus
// 0x7FFFFF is less than half the range ahead, so the peer is larger and we become slave. Exactly
// 0x800000 apart is undecidable and makes us send a fresh determination. A peer ack that
// contradicts the role we acknowledged fails, while a second ack after we settled is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, MasterSlave,
    ::testing::Values(
        MsdCase{"PeerTypeLowerWeAreMaster", 180,
                {PeerStep(PeerMsd(50, Fixed(7)), {"ack slave"}), PeerStep(PeerAck(true), {})}, Status::Master, false},
        MsdCase{"PeerTypeHigherWeAreSlave", 50,
                {PeerStep(PeerMsd(190, Fixed(7)), {"ack master"}), PeerStep(PeerAck(false), {})}, Status::Slave, false},
        MsdCase{"WeStartThePeerDecides", 180, {StartStep({"msd"}), PeerStep(PeerAck(true), {"ack slave"})},
                Status::Master, false},
        MsdCase{"OurLargerNumberWins", 50,
                {StartStep({"msd"}), PeerStep(PeerMsd(50, Plus(-1)), {"ack slave"}), PeerStep(PeerAck(true), {})},
                Status::Master, false},
        MsdCase{"TheirLargerNumberWins", 50,
                {StartStep({"msd"}), PeerStep(PeerMsd(50, Plus(1)), {"ack master"}), PeerStep(PeerAck(false), {})},
                Status::Slave, false},
        MsdCase{"NumbersAreComparedModulo2To24", 50,
                {StartStep({"msd"}), PeerStep(PeerMsd(50, Plus(0x7FFFFF)), {"ack master"}), PeerStep(PeerAck(false), {})},
                Status::Slave, false},
        MsdCase{"IdenticalNumbersRetryWithANewOne", 50,
                {StartStep({"msd"}), PeerStep(PeerMsd(50, Plus(0)), {"msd"}), PeerStep(PeerMsd(50, Plus(-1)), {"ack slave"}),
                 PeerStep(PeerAck(true), {})},
                Status::Master, false},
        MsdCase{"HalfTheRangeApartIsIndeterminate", 50,
                {StartStep({"msd"}), PeerStep(PeerMsd(50, Plus(0x800000)), {"msd"}), PeerStep(PeerAck(true), {"ack slave"})},
                Status::Master, false},
        MsdCase{"IdenticalNumbersOnEveryTryFail", 50,
                {StartStep({"msd"}), PeerStep(PeerMsd(50, Plus(0)), {"msd"}), PeerStep(PeerMsd(50, Plus(0)), {"msd"}),
                 PeerStep(PeerMsd(50, Plus(0)), {})},
                Status::Indeterminate, true},
        MsdCase{"RejectRetriesThenFails", 50,
                {StartStep({"msd"}), PeerStep([](uint32_t) { return MsdReject(); }, {"msd"}),
                 PeerStep([](uint32_t) { return MsdReject(); }, {"msd"}),
                 PeerStep([](uint32_t) { return MsdReject(); }, {})},
                Status::Indeterminate, true},
        MsdCase{"RejectAfterOurAckFails", 50,
                {PeerStep(PeerMsd(190, Fixed(1)), {"ack master"}), PeerStep([](uint32_t) { return MsdReject(); }, {})},
                Status::Indeterminate, true},
        MsdCase{"NoAnswerToOursReleases", 180, {StartStep({"msd"}), TimeoutStep({"release"})}, Status::Indeterminate,
                true},
        MsdCase{"NoAckAfterOursReleases", 180, {PeerStep(PeerMsd(50, Fixed(1)), {"ack slave"}), TimeoutStep({"release"})},
                Status::Indeterminate, true},
        MsdCase{"PeerReleases", 180, {StartStep({"msd"}), PeerStep([](uint32_t) { return MsdRelease(); }, {})},
                Status::Indeterminate, true},
        MsdCase{"ContradictingDecisionFails", 180,
                {PeerStep(PeerMsd(50, Fixed(1)), {"ack slave"}), PeerStep(PeerAck(false), {})}, Status::Indeterminate,
                true},
        MsdCase{"LateAckIsIgnored", 180,
                {StartStep({"msd"}), PeerStep(PeerAck(true), {"ack slave"}), PeerStep(PeerAck(true), {})},
                Status::Master, false}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Capability exchange

TEST_F(Scripted, CapabilityExchangeAcknowledgesRejectsAndTimesOut) {
  // Covers our set being acknowledged, the peer's set being accepted or rejected, and our set
  // being rejected or left unanswered.
  Make();
  ASSERT_TRUE(n->StartCapabilityExchange());
  // While our set is unanswered, a second start is refused and sends nothing.
  EXPECT_FALSE(n->StartCapabilityExchange()) << "one set at a time";
  std::vector<Msg> sent = owner.TakeSent();
  ASSERT_EQ(Describe(sent), std::vector<std::string>{"request/terminalCapabilitySet"});
  int64_t seq = sent[0].request().terminalCapabilitySet().sequenceNumber;

  H245::ResponseMessage stale;
  // An ack for a different sequence number does not count as an answer to our set.
  stale.set_terminalCapabilitySetAck().sequenceNumber = seq + 1;
  In(Response(stale));
  EXPECT_FALSE(n->IsCapabilityExchangeComplete());
  H245::ResponseMessage ack;
  ack.set_terminalCapabilitySetAck().sequenceNumber = seq;
  // This ack alone does not complete the exchange. Completion is only asserted once the peer's set
  // has also been accepted.
  In(Response(ack));

  H245::RequestMessage tcs;
  tcs.set_terminalCapabilitySet(PeerSet({new H323_G711Capability}));
  // Overrides whatever number PeerSet produced, so the ack can be checked for echoing 9.
  tcs.terminalCapabilitySet().sequenceNumber = 9;
  std::vector<Msg> answer = In(Request(tcs));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/terminalCapabilitySetAck"});
  EXPECT_EQ(answer[0].response().terminalCapabilitySetAck().sequenceNumber, 9);
  EXPECT_TRUE(n->IsCapabilityExchangeComplete());

  // A set naming an entry it does not hold is rejected.
  H245::RequestMessage bad;
  // The descriptor names table entry 77 while the set holds no capability table, so the entry
  // cannot be resolved.
  H245::TerminalCapabilitySet& b = bad.set_terminalCapabilitySet();
  b.sequenceNumber = 10;
  b.capabilityDescriptors.emplace().emplace_back().simultaneousCapabilities =
      std::vector<H245::AlternativeCapabilitySet>{H245::AlternativeCapabilitySet{77}};
  answer = In(Request(bad));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/terminalCapabilitySetReject"});
  EXPECT_TRUE(answer[0].response().terminalCapabilitySetReject().cause.is_undefinedTableEntryUsed());

  // The peer asks for our set again: a new sequence number; its rejection fails.
  H245::CommandMessage again;
  // The peer's command makes us send our set afresh, without a start call.
  again.set_sendTerminalCapabilitySet().set_genericRequest();
  sent = In(Command(again));
  ASSERT_EQ(Describe(sent), std::vector<std::string>{"request/terminalCapabilitySet"});
  int64_t seq2 = sent[0].request().terminalCapabilitySet().sequenceNumber;
  // Sequence numbers advance by one and wrap at 256, so 255 would be followed by 0.
  EXPECT_EQ(seq2, (seq + 1) % 256);
  H245::ResponseMessage reject;
  reject.set_terminalCapabilitySetReject().sequenceNumber = seq2;
  reject.terminalCapabilitySetReject().cause.set_unspecified();
  // A rejection of our set is recorded as a CapabilityExchange failure and sends nothing.
  In(Response(reject));
  {
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.failures, std::vector<Failure>{Failure::CapabilityExchange});
  }

  // No answer at all: released.
  ASSERT_TRUE(n->StartCapabilityExchange());
  owner.TakeSent();
  n->HandleTimeouts(Later());
  EXPECT_EQ(Describe(owner.TakeSent()), std::vector<std::string>{"indication/terminalCapabilitySetRelease"});
  std::lock_guard lock(owner.mutex);
  // The release counts as a second failure, after the rejection's.
  EXPECT_EQ(owner.failures.size(), 2u);
}

// ---------------------------------------------------------------------------
// The peer's channels

TEST_F(Scripted, PeerChannelsAreAcceptedOrRejectedWithTheRightCause) {
  // Each request in the table is rejected with a specific cause that echoes its channel number.
  // Then a G.723.1 channel is accepted, repeated, crowded by a second channel, and closed.
  Make();
  struct Case {
    std::string name;
    H245::OpenLogicalChannel olc;
    H245::OpenLogicalChannelReject_cause::Tag cause;
  };
  H245::OpenLogicalChannel bidirectional = AudioChannelRequest(2, H323_G711Capability());
  // Asking for a reverse direction makes the request bidirectional, which we do not take.
  bidirectional.reverseLogicalChannelParameters.emplace().dataType.set_audioData().set_g711Ulaw64k(20);
  H245::OpenLogicalChannel g729;
  g729 = AudioChannelRequest(3, H323_G711Capability());
  // Replaces the G.711 data type with G.729, which the test treats as a codec the server lacks.
  g729.forwardLogicalChannelParameters.dataType.set_audioData().set_g729(2);
  H245::OpenLogicalChannel video = AudioChannelRequest(4, H323_G711Capability());
  video.forwardLogicalChannelParameters.dataType.set_nullData();
  H245::OpenLogicalChannel h223 = AudioChannelRequest(5, H323_G711Capability());
  // No H.225.0 multiplex parameters, so the data type cannot be carried the way we carry it.
  h223.forwardLogicalChannelParameters.multiplexParameters.set_none();
  using Tag = H245::OpenLogicalChannelReject_cause::Tag;
  std::vector<Case> cases = {
      {"bidirectional", bidirectional, Tag::unsuitableReverseParameters},
      {"a codec we lack", g729, Tag::dataTypeNotSupported},
      {"no audio", video, Tag::dataTypeNotSupported},
      {"no H.225.0 parameters", h223, Tag::dataTypeALCombinationNotSupported},
      {"a video session", AudioChannelRequest(6, H323_G711Capability(), 2), Tag::invalidSessionID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H245::RequestMessage r;
    r.set_openLogicalChannel(c.olc);
    std::vector<Msg> answer = In(Request(r));
    ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/openLogicalChannelReject"});
    EXPECT_EQ(answer[0].response().openLogicalChannelReject().forwardLogicalChannelNumber, c.olc.forwardLogicalChannelNumber);
    EXPECT_EQ(answer[0].response().openLogicalChannelReject().cause.tag(), c.cause);
  }

  // G.723.1 is ours: accepted, with our RTP addresses, and its media starts.
  H245::RequestMessage r;
  // G.723.1 is one of the server's codecs, so this request is accepted.
  r.set_openLogicalChannel(AudioChannelRequest(10, H323_G7231Capability(false)));
  std::vector<Msg> answer = In(Request(r));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/openLogicalChannelAck"});
  const H245::OpenLogicalChannelAck& ack = answer[0].response().openLogicalChannelAck();
  EXPECT_EQ(ack.forwardLogicalChannelNumber, 10);
  const auto& p = ack.forwardMultiplexAckParameters->h2250LogicalChannelAckParameters();
  EXPECT_EQ(p.sessionID, 1);
  ASSERT_TRUE(p.mediaChannel && p.mediaControlChannel);
  int64_t dataPort = p.mediaChannel->unicastAddress().iPAddress().tsapIdentifier;
  // Our RTP data port is even and the control port is the next one, for example 5004 and 5005.
  EXPECT_EQ(dataPort % 2, 0);
  EXPECT_EQ(p.mediaControlChannel->unicastAddress().iPAddress().tsapIdentifier, dataPort + 1);
  EXPECT_EQ(p.mediaChannel->unicastAddress().iPAddress().network, (asn::Bytes{127, 0, 0, 1}));
  // false finds the channel we receive on, that is, the one the peer opened. The lookup by the
  // peer's number 10 with true returns the same channel.
  H323_RTPChannel* channel = n->FindAudioChannel(false);
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(channel->IsRunning());
  // 4 is the static RTP payload type assigned to G.723.1.
  EXPECT_EQ(channel->GetPayloadType(), 4);
  EXPECT_EQ(n->FindChannel(10, true), channel);

  // The same request again gets the same answer; a second audio channel does not fit.
  EXPECT_EQ(InNames(Request(r)), std::vector<std::string>{"response/openLogicalChannelAck"});
  H245::RequestMessage second;
  second.set_openLogicalChannel(AudioChannelRequest(11, H323_G711Capability()));
  answer = In(Request(second));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/openLogicalChannelReject"});
  // With one receive audio channel open, another one is refused as not available rather than not
  // supported.
  EXPECT_TRUE(answer[0].response().openLogicalChannelReject().cause.is_dataTypeNotAvailable());

  // The peer closes it: acknowledged (also for a channel that does not exist).
  H245::RequestMessage close;
  close.set_closeLogicalChannel().forwardLogicalChannelNumber = 10;
  close.closeLogicalChannel().source.set_user();
  EXPECT_EQ(InNames(Request(close)), std::vector<std::string>{"response/closeLogicalChannelAck"});
  EXPECT_EQ(n->FindChannel(10, true), nullptr);
  // A close for a number no longer open is still acknowledged.
  EXPECT_EQ(InNames(Request(close)), std::vector<std::string>{"response/closeLogicalChannelAck"});
  std::lock_guard lock(owner.mutex);
  // The owner records closings by direction and format name.
  EXPECT_EQ(owner.closed, std::vector<std::string>{"rx G.7231-6.3k"});
  ASSERT_EQ(owner.opened.size(), 1u);
  EXPECT_FALSE(owner.opened[0].transmit);
  // The 30 ms are taken at 8000 samples a second: 240 samples of 2 bytes each make 480.
  EXPECT_EQ(owner.opened[0].bufferSize, 480u);  // 30 ms of 16-bit samples
}

// We ask the peer to close the channel it opened. Refusal, silence and acceptance are tried in
// turn on the same channel.
TEST_F(Scripted, WeAskThePeerToCloseItsChannel) {
  Make();
  H245::RequestMessage r;
  r.set_openLogicalChannel(AudioChannelRequest(10, H323_G711Capability()));
  In(Request(r));
  // The peer opened channel 10, not 11, so there is nothing to ask about and nothing is sent.
  EXPECT_FALSE(n->CloseChannel(11, true)) << "no such channel";
  ASSERT_TRUE(n->CloseChannel(10, true));
  std::vector<Msg> sent = owner.TakeSent();
  ASSERT_EQ(Describe(sent), std::vector<std::string>{"request/requestChannelClose"});
  EXPECT_EQ(sent[0].request().requestChannelClose().forwardLogicalChannelNumber, 10);
  // Refused: the channel stays and nothing is pending.
  H245::ResponseMessage refused;
  refused.set_requestChannelCloseReject().forwardLogicalChannelNumber = 10;
  refused.requestChannelCloseReject().cause.set_unspecified();
  In(Response(refused));
  EXPECT_NE(n->FindAudioChannel(false), nullptr);
  // A refusal ends the request's timer, so a new CloseChannel for the same channel can follow.
  EXPECT_FALSE(n->GetNextTimeout().has_value());
  // Unanswered: released.
  ASSERT_TRUE(n->CloseChannel(10, true));
  owner.TakeSent();
  // Without an answer the request is released and names the channel.
  n->HandleTimeouts(Later());
  sent = owner.TakeSent();
  ASSERT_EQ(Describe(sent), std::vector<std::string>{"indication/requestChannelCloseRelease"});
  EXPECT_EQ(sent[0].indication().requestChannelCloseRelease().forwardLogicalChannelNumber, 10);
  // Accepted: the peer's close follows.
  ASSERT_TRUE(n->CloseChannel(10, true));
  owner.TakeSent();
  H245::ResponseMessage accepted;
  accepted.set_requestChannelCloseAck().forwardLogicalChannelNumber = 10;
  In(Response(accepted));
  H245::RequestMessage close;
  close.set_closeLogicalChannel().forwardLogicalChannelNumber = 10;
  // The peer closes the channel itself; the source lcse marks the close as a channel procedure
  // rather than a user action.
  close.closeLogicalChannel().source.set_lcse();
  EXPECT_EQ(InNames(Request(close)), std::vector<std::string>{"response/closeLogicalChannelAck"});
  EXPECT_EQ(n->FindAudioChannel(false), nullptr);
}

// The owner can refuse a channel twice over: acceptAudio refuses it outright, and acceptStart
// refuses to start its media. Either way the peer gets a rejection.
TEST_F(Scripted, AChannelTheConnectionRefusesIsRejected) {
  Make();
  owner.acceptAudio = false;
  H245::RequestMessage r;
  r.set_openLogicalChannel(AudioChannelRequest(10, H323_G711Capability()));
  std::vector<Msg> answer = In(Request(r));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/openLogicalChannelReject"});
  // A refused channel leaves nothing under its number, so the same request can be sent again
  // below.
  EXPECT_EQ(n->FindChannel(10, true), nullptr);
  owner.acceptAudio = true;
  owner.acceptStart = false;
  answer = In(Request(r));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/openLogicalChannelReject"});
}

// ---------------------------------------------------------------------------
// Our channel

H245::OpenLogicalChannelAck AckFor(const H245::OpenLogicalChannel& olc, bool withMedia = true) {
  H245::OpenLogicalChannelAck ack;
  ack.forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber;
  auto& p = ack.forwardMultiplexAckParameters.emplace().set_h2250LogicalChannelAckParameters();
  p.sessionID = 1;
  if (withMedia) {
    auto& ip = p.mediaChannel.emplace().set_unicastAddress().set_iPAddress();
    ip.network = {127, 0, 0, 1};
    ip.tsapIdentifier = 9;
  }
  return ack;
}

// Rebuilds a capability from our open request's data type to read its format name. This relies on
// Create returning a capability for every data type we send.
std::string FormatOf(const Msg& olcRequest) {
  return H323Capability::Create(olcRequest.request().openLogicalChannel().forwardLogicalChannelParameters.dataType)
      ->GetFormatName();
}

TEST_F(Scripted, OurChannelOpensInOurOrderAndTriesTheNextFormatWhenRefused) {
  Make();
  // The peer lists A-law, GSM and G.723.1. We still open G.723.1 first because our order decides,
  // not the peer's.
  Settle(PeerSet({new H323_G711Capability(H323_G711Capability::ALaw), new H323_GSM0610Capability,
                  new H323_G7231Capability(false)}));
  ASSERT_EQ(Describe(opened), (std::vector<std::string>{"response/terminalCapabilitySetAck", "request/openLogicalChannel"}));
  const H245::OpenLogicalChannel& olc = opened[1].request().openLogicalChannel();
  EXPECT_EQ(FormatOf(opened[1]), "G.7231-6.3k");
  const auto& params = olc.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters();
  EXPECT_EQ(params.sessionID, 1);
  EXPECT_TRUE(params.mediaControlChannel.has_value());
  // Our request offers our control address but no data address; the data address comes from the
  // peer's ack.
  EXPECT_FALSE(params.mediaChannel.has_value());
  EXPECT_EQ(params.silenceSuppression, std::optional<bool>(false));
  EXPECT_FALSE(params.dynamicRTPPayloadType.has_value());

  // Refused: the next of ours the peer takes (GSM, 4 frames a packet).
  H245::ResponseMessage reject;
  reject.set_openLogicalChannelReject().forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber;
  reject.openLogicalChannelReject().cause.set_dataTypeNotAvailable();
  // After the refusal, the next of our formats that the peer also holds is tried at once.
  std::vector<Msg> sent = In(Response(reject));
  ASSERT_EQ(Describe(sent), std::vector<std::string>{"request/openLogicalChannel"});
  EXPECT_EQ(FormatOf(sent[0]), "GSM-06.10");
  // GSM 06.10 frames are 33 bytes, so four frames a packet make 132.
  EXPECT_EQ(sent[0].request().openLogicalChannel().forwardLogicalChannelParameters.dataType.audioData()
                .gsmFullRate().audioUnitSize,
            4 * 33);

  // No answer: closed, and the last one tried.
  n->HandleTimeouts(Later());
  sent = owner.TakeSent();
  // An unanswered open is closed before the next format, A-law, is tried.
  ASSERT_EQ(Describe(sent), (std::vector<std::string>{"request/closeLogicalChannel", "request/openLogicalChannel"}));
  EXPECT_EQ(FormatOf(sent[1]), "G.711-ALaw-64k");

  // An ack without a media address: closed, and a failure.
  H245::ResponseMessage badAck;
  badAck.set_openLogicalChannelAck(AckFor(sent[1].request().openLogicalChannel(), false));
  // An ack lacking a media address cannot start the channel, so we close it and record a
  // TransmitChannel failure.
  EXPECT_EQ(InNames(Response(badAck)), std::vector<std::string>{"request/closeLogicalChannel"});
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.failures, std::vector<Failure>{Failure::TransmitChannel});
}

TEST_F(Scripted, EveryFormatRefusedIsAFailure) {
  Make();
  Settle(PeerSet({new H323_G711Capability}));
  // The ack of the peer's set and our open request for the one shared format.
  ASSERT_EQ(opened.size(), 2u);
  H245::ResponseMessage reject;
  reject.set_openLogicalChannelReject().forwardLogicalChannelNumber =
      opened[1].request().openLogicalChannel().forwardLogicalChannelNumber;
  reject.openLogicalChannelReject().cause.set_dataTypeNotSupported();
  // With no other shared format left, the refusal sends nothing and becomes a failure.
  EXPECT_TRUE(In(Response(reject)).empty());
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.failures, std::vector<Failure>{Failure::TransmitChannel});
}

TEST_F(Scripted, OurChannelStartsOnAckAndClosesOnRequest) {
  Make();
  Settle(PeerSet({new H323_G711Capability}));
  const H245::OpenLogicalChannel olc = opened[1].request().openLogicalChannel();
  H245::ResponseMessage ack;
  ack.set_openLogicalChannelAck(AckFor(olc));
  EXPECT_TRUE(In(Response(ack)).empty());
  H323_RTPChannel* tx = n->FindAudioChannel(true);
  ASSERT_NE(tx, nullptr);
  EXPECT_TRUE(tx->IsRunning());
  EXPECT_EQ(tx->GetCapability().GetFormatName(), "G.711-uLaw-64k");
  // Data port 9 comes from AckFor's media address. The control port 10 is the data port plus one,
  // because the ack gave no control address.
  EXPECT_EQ(tx->GetSession().GetRemoteDataAddress().GetPort(), 9);
  EXPECT_EQ(tx->GetSession().GetRemoteControlAddress().GetPort(), 10);

  // A close request for a channel we do not have is refused; for ours it is
  // acknowledged and the channel closed.
  H245::RequestMessage request;
  // A number 100 past ours names no channel of ours.
  request.set_requestChannelClose().forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber + 100;
  EXPECT_EQ(InNames(Request(request)), std::vector<std::string>{"response/requestChannelCloseReject"});
  request.requestChannelClose().forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber;
  // We acknowledge the request before sending our own close. The channel stops being found as
  // transmit audio at once, before the peer acknowledges the close.
  EXPECT_EQ(InNames(Request(request)),
            (std::vector<std::string>{"response/requestChannelCloseAck", "request/closeLogicalChannel"}));
  EXPECT_EQ(n->FindAudioChannel(true), nullptr);
  H245::ResponseMessage closed;
  closed.set_closeLogicalChannelAck().forwardLogicalChannelNumber = olc.forwardLogicalChannelNumber;
  In(Response(closed));
  // After the peer's close ack, the channel cannot be found by our number either. false selects
  // lookup by our numbering.
  EXPECT_EQ(n->FindChannel(static_cast<unsigned>(olc.forwardLogicalChannelNumber), false), nullptr);
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.closed, std::vector<std::string>{"tx G.711-uLaw-64k"});
}

TEST_F(Scripted, AnEmptySetPausesOurChannelAndANewSetReopensIt) {
  Make();
  Settle(PeerSet({new H323_G711Capability}));
  H245::ResponseMessage ack;
  ack.set_openLogicalChannelAck(AckFor(opened[1].request().openLogicalChannel()));
  In(Response(ack));
  ASSERT_NE(n->FindAudioChannel(true), nullptr);

  H245::RequestMessage empty;
  // A set with no capability table and no descriptors is acknowledged, and our transmit channel is
  // closed.
  empty.set_terminalCapabilitySet().sequenceNumber = 2;
  EXPECT_EQ(InNames(Request(empty)),
            (std::vector<std::string>{"response/terminalCapabilitySetAck", "request/closeLogicalChannel"}));
  EXPECT_EQ(n->FindAudioChannel(true), nullptr);

  H245::RequestMessage resume;
  resume.set_terminalCapabilitySet(PeerSet({new H323_GSM0610Capability}));
  resume.terminalCapabilitySet().sequenceNumber = 3;
  // A later set with a format we hold makes us open a channel again, here GSM, the only one
  // shared.
  std::vector<Msg> sent = In(Request(resume));
  ASSERT_EQ(Describe(sent), (std::vector<std::string>{"response/terminalCapabilitySetAck", "request/openLogicalChannel"}));
  EXPECT_EQ(FormatOf(sent[1]), "GSM-06.10");
}

TEST_F(Scripted, AsMasterWeRejectAConflictingChannelAndAcceptAMatchingOne) {
  // Type 180 against Settle's master ack makes us master.
  Make(180);
  Settle(PeerSet({new H323_G711Capability, new H323_G711Capability(H323_G711Capability::ALaw)}));
  ASSERT_EQ(FormatOf(opened[1]), "G.711-uLaw-64k");
  H245::RequestMessage theirs;
  theirs.set_openLogicalChannel(AudioChannelRequest(1, H323_G711Capability(H323_G711Capability::ALaw)));
  std::vector<Msg> answer = In(Request(theirs));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/openLogicalChannelReject"});
  // The peer's A-law channel conflicts with our uLaw channel, and as master we keep ours.
  EXPECT_TRUE(answer[0].response().openLogicalChannelReject().cause.is_masterSlaveConflict());
  theirs.openLogicalChannel() = AudioChannelRequest(1, H323_G711Capability());
  // The same peer number 1 is reused after its rejection; a matching format is accepted.
  EXPECT_EQ(InNames(Request(theirs)), std::vector<std::string>{"response/openLogicalChannelAck"});
}

TEST_F(Scripted, AsSlaveWeReopenInTheMastersFormatAfterAConflict) {
  // Type 50 and the peer's "slave" decision make us slave. Start's determination is left unchecked
  // here.
  Make(50);
  n->Start();
  std::vector<Msg> sent = owner.TakeSent();
  int64_t seq = sent[0].request().terminalCapabilitySet().sequenceNumber;
  H245::ResponseMessage ack;
  ack.set_terminalCapabilitySetAck().sequenceNumber = seq;
  In(Response(ack));
  // We confirm the role the peer decided with our own ack.
  EXPECT_EQ(InNames(MsdAck(false)), std::vector<std::string>{"response/masterSlaveDeterminationAck"});
  EXPECT_EQ(n->GetMasterSlaveStatus(), Status::Slave);
  H245::RequestMessage tcs;
  tcs.set_terminalCapabilitySet(PeerSet({new H323_G711Capability(H323_G711Capability::ALaw), new H323_G711Capability}));
  sent = In(Request(tcs));
  // We open our own first choice, uLaw, even though the peer lists A-law first.
  ASSERT_EQ(FormatOf(sent[1]), "G.711-uLaw-64k");
  int64_t ours = sent[1].request().openLogicalChannel().forwardLogicalChannelNumber;

  // The master opened A-law at the same time; we take it, and it refuses ours.
  H245::RequestMessage theirs;
  theirs.set_openLogicalChannel(AudioChannelRequest(1, H323_G711Capability(H323_G711Capability::ALaw)));
  // As slave we accept the master's channel even in a different format.
  EXPECT_EQ(InNames(Request(theirs)), std::vector<std::string>{"response/openLogicalChannelAck"});
  H245::ResponseMessage conflict;
  conflict.set_openLogicalChannelReject().forwardLogicalChannelNumber = ours;
  conflict.openLogicalChannelReject().cause.set_masterSlaveConflict();
  sent = In(Response(conflict));
  ASSERT_EQ(Describe(sent), std::vector<std::string>{"request/openLogicalChannel"});
  // After the master's conflict rejection we reopen in A-law, the format of the master's channel.
  EXPECT_EQ(FormatOf(sent[0]), "G.711-ALaw-64k");
}

// ---------------------------------------------------------------------------
// User input, round trip, end of session

TEST_F(Scripted, UserInputOfEveryKindReachesTheOwner) {
  Make();
  // Wraps a filled user input indication in a message.
  auto uii = [](std::function<void(H245::UserInputIndication&)> fill) {
    H245::IndicationMessage i;
    fill(i.set_userInput());
    return Indication(i);
  };
  // Both alphanumeric kinds go to the owner as strings. Signals and signal updates go to it as
  // tones, and a support indication draws neither an answer nor a record.
  In(uii([](auto& u) { u.set_alphanumeric("123#"); }));
  In(uii([](auto& u) { u.set_extendedAlphanumeric().alphanumeric = "9"; }));
  In(uii([](auto& u) {
    auto& s = u.set_signal();
    s.signalType = "5";
    s.duration = 240;
    // The signal names the logical channel it belongs to, which the owner receives as the tone's
    // channel.
    s.rtp.emplace().logicalChannelNumber = 3;
  }));
  In(uii([](auto& u) { u.set_signal().signalType = "#"; }));
  // An update carries no tone, so the owner receives a space with the new duration.
  In(uii([](auto& u) { u.set_signalUpdate().duration = 400; }));
  EXPECT_TRUE(In(uii([](auto& u) { u.set_userInputSupportIndication().set_basicString(); })).empty());
  std::lock_guard lock(owner.mutex);
  EXPECT_EQ(owner.strings, (std::vector<std::string>{"123#", "9"}));
  ASSERT_EQ(owner.tones.size(), 3u);
  EXPECT_EQ(owner.tones[0].tone, '5');
  EXPECT_EQ(owner.tones[0].duration, 240u);
  EXPECT_EQ(owner.tones[0].channel, 3u);
  EXPECT_EQ(owner.tones[1].tone, '#');
  EXPECT_EQ(owner.tones[2].tone, ' ');
  EXPECT_EQ(owner.tones[2].duration, 400u);
}

TEST_F(Scripted, UserInputWeSendIsWellFormed) {
  Make();
  EXPECT_TRUE(n->SendUserInputString("42*"));
  // A lowercase tone is sent in upper case, and the 100000 ms duration is capped at 65535, the
  // largest value sent. The channel and timestamp go into the signal's rtp part.
  EXPECT_TRUE(n->SendUserInputTone('a', 100000, 5, 1234));
  // Characters that are not tones are refused and send nothing, so only three messages result.
  EXPECT_FALSE(n->SendUserInputTone('x'));
  EXPECT_FALSE(n->SendUserInputTone('\0'));
  // A zero duration is sent as 1.
  EXPECT_TRUE(n->SendUserInputSignalUpdate(0));
  // Sending a tone in band needs an open channel with telephone events; with none this fails and
  // sends nothing.
  EXPECT_FALSE(n->SendUserInputToneInBand('1', 100)) << "no channel, no telephone events";
  std::vector<Msg> sent = owner.TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].indication().userInput().alphanumeric(), "42*");
  const auto& s = sent[1].indication().userInput().signal();
  EXPECT_EQ(s.signalType, "A");
  EXPECT_EQ(s.duration, std::optional<int64_t>(65535));
  EXPECT_EQ(s.rtp->logicalChannelNumber, 5);
  EXPECT_EQ(s.rtp->timestamp, std::optional<int64_t>(1234));
  EXPECT_EQ(sent[2].indication().userInput().signalUpdate().duration, 1);
}

TEST_F(Scripted, RoundTripIsAnsweredMeasuredAndMissedAnswersReported) {
  Make();
  H245::RequestMessage request;
  // The peer's request is answered with the same sequence number.
  request.set_roundTripDelayRequest().sequenceNumber = 77;
  std::vector<Msg> answer = In(Request(request));
  ASSERT_EQ(Describe(answer), std::vector<std::string>{"response/roundTripDelayResponse"});
  EXPECT_EQ(answer[0].response().roundTripDelayResponse().sequenceNumber, 77);

  ASSERT_TRUE(n->StartRoundTripDelay());
  // While our request is unanswered, a second one is refused.
  EXPECT_FALSE(n->StartRoundTripDelay()) << "one at a time";
  std::vector<Msg> sent = owner.TakeSent();
  H245::ResponseMessage response;
  response.set_roundTripDelayResponse().sequenceNumber = sent[0].request().roundTripDelayRequest().sequenceNumber;
  In(Response(response));
  // A response echoing our request's sequence number yields a measured delay.
  EXPECT_TRUE(n->GetRoundTripDelay().has_value());

  // The probe: a request every interval; one left unanswered is a failure.
  n->SetRoundTripProbe(std::chrono::seconds(1));
  n->HandleTimeouts(H245Negotiator::Clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(Describe(owner.TakeSent()), std::vector<std::string>{"request/roundTripDelayRequest"});
  n->HandleTimeouts(Later());
  std::lock_guard lock(owner.mutex);
  // The owner counts one round trip, and the unanswered probe adds the single failure.
  EXPECT_EQ(owner.roundTrips, 1);
  EXPECT_EQ(owner.failures, std::vector<Failure>{Failure::RoundTrip});
}

TEST_F(Scripted, EndSessionBothWays) {
  Make();
  H245::CommandMessage end;
  end.set_endSessionCommand().set_disconnect();
  In(Command(end));
  // A repeated end session is not passed on again, so the owner sees exactly one.
  In(Command(end));
  EXPECT_TRUE(n->IsEndSessionReceived());
  {
    std::lock_guard lock(owner.mutex);
    EXPECT_EQ(owner.endSessions, 1);
  }
  n->Start();  // capability exchange and master/slave
  // Sending end session succeeds only once. Afterwards the pending procedures keep no timer,
  // timeouts send nothing, and user input is refused.
  ASSERT_TRUE(n->SendEndSession());
  EXPECT_FALSE(n->SendEndSession());
  std::vector<Msg> sent = owner.TakeSent();
  // Start's messages come first in the batch; only the last one, the end session, is checked.
  ASSERT_EQ(Describe(sent).back(), "command/endSessionCommand");
  EXPECT_TRUE(sent.back().command().endSessionCommand().is_disconnect());
  // Nothing follows: no release when the procedures time out, no user input.
  EXPECT_FALSE(n->GetNextTimeout().has_value());
  n->HandleTimeouts(Later());
  EXPECT_FALSE(n->SendUserInputString("1"));
  EXPECT_TRUE(owner.TakeSent().empty());
}

// ---------------------------------------------------------------------------
// What we do not support

TEST_F(Scripted, UnsupportedMessagesGetTheirPrescribedAnswers) {
  Make();
  struct Case {
    std::string name;
    Msg in;
    std::vector<std::string> expect;
  };
  // Helpers wrap a filled request or command into a message for the table.
  auto request = [](std::function<void(H245::RequestMessage&)> fill) {
    H245::RequestMessage r;
    fill(r);
    return Request(r);
  };
  auto command = [](std::function<void(H245::CommandMessage&)> fill) {
    H245::CommandMessage c;
    fill(c);
    return Command(c);
  };
  const std::string fnu = "indication/functionNotUnderstood";
  // Requests with a defined rejection get it. Other requests, maintenance loop off and a
  // non-standard response are returned as not understood. Flow control, miscellaneous commands, an
  // unsolicited response and an unused indication draw nothing.
  std::vector<Case> cases = {
      {"multiplex entry send", request([](auto& r) {
         auto& m = r.set_multiplexEntrySend();
         m.sequenceNumber = 3;
         m.multiplexEntryDescriptors.emplace_back().multiplexTableEntryNumber = 1;
       }),
       {"response/multiplexEntrySendReject"}},
      {"request multiplex entry", request([](auto& r) { r.set_requestMultiplexEntry().entryNumbers = {1, 2}; }),
       {"response/requestMultiplexEntryReject"}},
      {"request mode", request([](auto& r) { r.set_requestMode().sequenceNumber = 4; }), {"response/requestModeReject"}},
      {"maintenance loop", request([](auto& r) { r.set_maintenanceLoopRequest().type.set_systemLoop(); }),
       {"response/maintenanceLoopReject"}},
      {"channel rate", request([](auto& r) {
         auto& m = r.set_logicalChannelRateRequest();
         m.logicalChannelNumber = 1;
         m.maximumBitRate = 100;
       }),
       {"response/logicalChannelRateReject"}},
      {"conference", request([](auto& r) { r.set_conferenceRequest().set_terminalListRequest(); }), {fnu}},
      {"non-standard request", request([](auto& r) { r.set_nonStandard().nonStandardData.nonStandardIdentifier.set_object(
                                                         asn::ObjectId{1, 2, 3}); }),
       {fnu}},
      {"a request newer than us", request([](auto& r) { r.set_unknown_extension() = {5, {0x00}}; }), {fnu}},
      {"maintenance loop off", command([](auto& c) { c.set_maintenanceLoopOffCommand(); }), {fnu}},
      {"flow control", command([](auto& c) {
         auto& f = c.set_flowControlCommand();
         f.scope.set_wholeMultiplex();
         f.restriction.set_noRestriction();
       }),
       {}},
      {"miscellaneous", command([](auto& c) { c.set_miscellaneousCommand().type.set_videoFastUpdatePicture(); }), {}},
      {"a response we never asked for", [] {
         H245::ResponseMessage r;
         r.set_requestModeAck().response.set_willTransmitMostPreferredMode();
         return Response(r);
       }(),
       {}},
      {"a non-standard response", [] {
         H245::ResponseMessage r;
         r.set_nonStandard().nonStandardData.nonStandardIdentifier.set_object(asn::ObjectId{1, 2, 3});
         return Response(r);
       }(),
       {fnu}},
      {"an indication we do not use", [] {
         H245::IndicationMessage i;
         i.set_functionNotUnderstood().set_command().set_maintenanceLoopOffCommand();
         return Indication(i);
       }(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Msg> answer = In(c.in);
    EXPECT_EQ(Describe(answer), c.expect);
    if (c.expect == std::vector<std::string>{fnu}) {
      // The answer carries the message it did not understand.
      const H245::FunctionNotUnderstood& f = answer[0].indication().functionNotUnderstood();
      if (c.in.is_request()) {
        EXPECT_EQ(f.request(), c.in.request());
      } else if (c.in.is_command()) {
        EXPECT_EQ(f.command(), c.in.command());
      } else {
        // Among the cases expecting this answer, only the non-standard response reaches this
        // branch.
        EXPECT_EQ(f.response(), c.in.response());
      }
    }
  }
  // A message that does not decode is dropped without an answer.
  EXPECT_FALSE(n->HandlePdu(asn::Bytes{0xff, 0xff, 0xff}));
  EXPECT_TRUE(owner.TakeSent().empty());
}

}  // namespace
}  // namespace kelto::test

namespace kelto::test {
namespace {

// Every side of every captured call, replayed into a negotiator as if that
// side were our peer: each request is answered as it should be, nothing is
// "not understood", and the user input arrives.
TEST(CapturedPeers, EverySideIsAnsweredSensibly) {
  H323Capabilities server;
  AddServerCapabilities(server);
  size_t sides = 0, acked = 0, conflicts = 0, strings = 0;
  for (const std::string& file : CaptureFiles()) {
    std::vector<CapturedH245> messages = CapturedH245Messages(file);
    std::set<uint16_t> ports;
    for (const CapturedH245& m : messages) ports.insert(m.srcPort);
    for (uint16_t port : ports) {
      SCOPED_TRACE(file + " from port " + std::to_string(port));
      ++sides;
      TestOwner owner;
      // No settings are passed, so the negotiator runs on its defaults.
      H245Negotiator n(owner, server);
      for (const CapturedH245& m : messages) {
        if (m.srcPort != port) continue;
        n.HandleMessage(m.message);
        std::vector<Msg> answer = owner.TakeSent();
        for (const Msg& a : answer) {
          // Nothing a captured peer sends may be returned as not understood.
          EXPECT_FALSE(a.is_indication() && a.indication().is_functionNotUnderstood()) << m.where;
        }
        // Only requests have a checked answer; other messages pass the not-understood check alone.
        if (!m.message.is_request()) continue;
        const H245::RequestMessage& r = m.message.request();
        if (r.is_terminalCapabilitySet()) {
          // Only the first answer is checked, because the ack of a set can be followed by our own
          // open request.
          EXPECT_EQ(Describe(answer).front(), "response/terminalCapabilitySetAck") << m.where;
        } else if (r.is_masterSlaveDetermination()) {
          EXPECT_EQ(Describe(answer), std::vector<std::string>{"response/masterSlaveDeterminationAck"}) << m.where;
        } else if (r.is_roundTripDelayRequest()) {
          EXPECT_EQ(Describe(answer), std::vector<std::string>{"response/roundTripDelayResponse"}) << m.where;
        } else if (r.is_openLogicalChannel()) {
          ASSERT_FALSE(answer.empty()) << m.where;
          const auto& type = r.openLogicalChannel().forwardLogicalChannelParameters.dataType;
          std::unique_ptr<H323Capability> format = H323Capability::Create(type);
          const Msg& a = answer[0];
          // Create yields nothing for data types it cannot turn into a capability, and
          // FindCapability fails for a codec the server lacks.
          if (!format || !server.FindCapability(*format)) {
            // Video, data and codecs we lack.
            ASSERT_EQ(Describe(a), "response/openLogicalChannelReject") << m.where;
            EXPECT_TRUE(a.response().openLogicalChannelReject().cause.is_dataTypeNotSupported()) << m.where;
          } else if (a.response().is_openLogicalChannelReject()) {
            // Ours is being opened in another format: as the master we keep it.
            EXPECT_TRUE(a.response().openLogicalChannelReject().cause.is_masterSlaveConflict()) << m.where;
            ++conflicts;
          } else {
            ASSERT_EQ(Describe(a), "response/openLogicalChannelAck") << m.where;
            ++acked;
            const auto& sent = r.openLogicalChannel()
                                   .forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters();
            // When the peer's request gives a dynamic payload type, our ack repeats it. When it
            // gives none, neither does ours.
            EXPECT_EQ(a.response().openLogicalChannelAck().forwardMultiplexAckParameters
                          ->h2250LogicalChannelAckParameters().dynamicRTPPayloadType,
                      sent.dynamicRTPPayloadType)
                << "a dynamic payload type is echoed";
          }
        }
      }
      std::lock_guard lock(owner.mutex);
      strings += owner.strings.size();
    }
  }
  // Minimum counts the captures must reach, so that an empty or shrunken set of captures cannot
  // pass by checking nothing.
  EXPECT_GE(sides, 20u);
  EXPECT_GE(acked, 10u);
  EXPECT_GE(conflicts, 1u) << "peers that prefer another format than ours";
  EXPECT_GT(strings, 0u) << "the alphanumeric user input of the captures";
}

// Whether a channel's data type stays within a peer's receive entry of the
// same format: no more frames, no silence suppression, comfort noise or
// scrambling the entry does not take, and a non-standard codec's data as the
// peer announced it.
bool WithinEntry(const H245::AudioCapability& sent, const H245::AudioCapability& entry) {
  using Tag = H245::AudioCapability::Tag;
  if (sent.tag() != entry.tag()) return false;
  switch (sent.tag()) {
    case Tag::g711Alaw64k: return sent.g711Alaw64k() <= entry.g711Alaw64k();
    case Tag::g711Ulaw64k: return sent.g711Ulaw64k() <= entry.g711Ulaw64k();
    case Tag::g7231:
      return sent.g7231().maxAl_sduAudioFrames <= entry.g7231().maxAl_sduAudioFrames &&
             (!sent.g7231().silenceSuppression || entry.g7231().silenceSuppression);
    case Tag::gsmFullRate:
      return sent.gsmFullRate().audioUnitSize <= entry.gsmFullRate().audioUnitSize &&
             (!sent.gsmFullRate().comfortNoise || entry.gsmFullRate().comfortNoise) &&
             (!sent.gsmFullRate().scrambled || entry.gsmFullRate().scrambled);
    case Tag::nonStandard: return sent.nonStandard() == entry.nonStandard();
    default: return false;
  }
}

// The channel we open by H.245 carries a data type within what the peer's
// capability set announced: each of our codecs, alone, against every
// captured capability set that holds it.
TEST(CapturedPeers, OurChannelStaysWithinThePeersEntry) {
  const auto codecs = ServerCodecs();
  std::map<std::string, int> opened;  // format -> sets it was opened against
  for (const std::string& file : CaptureFiles()) {
    for (const CapturedH245& m : CapturedH245Messages(file)) {
      if (!m.message.is_request() || !m.message.request().is_terminalCapabilitySet()) continue;
      const H245::TerminalCapabilitySet& set = m.message.request().terminalCapabilitySet();
      for (const auto& codec : codecs) {
        H323Capabilities ours;
        // Alone, so any channel opened can only carry this codec.
        ours.SetCapability(0, 0, codec());
        const std::string name = ours[0].GetFormatName();
        SCOPED_TRACE(m.where + " to " + name);
        TestOwner owner;
        H245Negotiator n(owner, ours);
        n.HandleMessage(m.message);
        // Discards the ack of the set so only the open request remains.
        owner.TakeSent();
        // A false return means the set holds no entry this codec can use, and nothing is checked.
        if (!n.OpenAudioChannel()) continue;  // the peer does not take this codec
        std::vector<Msg> sent = owner.TakeSent();
        ASSERT_EQ(Describe(sent), std::vector<std::string>{"request/openLogicalChannel"});
        const H245::DataType& type = sent[0].request().openLogicalChannel().forwardLogicalChannelParameters.dataType;
        ASSERT_TRUE(type.is_audioData());
        bool within = false;
        // A set without a capability table leaves within false, so any channel opened against it
        // fails the check.
        for (const H245::CapabilityTableEntry& e : set.capabilityTable.value_or(std::vector<H245::CapabilityTableEntry>{})) {
          if (!e.capability) continue;
          // Both receive-only and receive-and-transmit entries can admit the channel.
          if (e.capability->is_receiveAudioCapability())
            within = within || WithinEntry(type.audioData(), e.capability->receiveAudioCapability());
          if (e.capability->is_receiveAndTransmitAudioCapability())
            within = within || WithinEntry(type.audioData(), e.capability->receiveAndTransmitAudioCapability());
        }
        EXPECT_TRUE(within) << asn::Dump(type);
        ++opened[name];
      }
    }
  }
  // Every codec of ours was opened against some captured set.
  EXPECT_EQ(opened.size(), codecs.size());
}

}  // namespace
}  // namespace kelto::test
