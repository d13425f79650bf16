/*
 * Handles fast start on both sides of a call. As caller, BuildProposals encodes a receive proposal
 * and a transmit proposal for each distinct local audio format and remembers them; HandleAnswer
 * matches the peer's reply against them, adds channels and starts them. As callee, Select takes at
 * most one proposal per direction, chosen in the order of our own table, adds the channels and
 * encodes the answer, and StartChannels starts them later. A state field gates each step, and
 * mayOpen is called when fast start ends without channels.
 */
#include "h323/h245/fast_start.h"

#include <algorithm>

#include "h323/h245/h2250_parameters.h"

namespace h323 {

FastStart::FastStart(H245Session& s, LogicalChannels& lc, std::function<void()> open)
    : session(s), channels(lc), mayOpen(std::move(open)) {}

FastStart::~FastStart() = default;

bool FastStart::BuildProposals(std::vector<asn::Bytes>& out) {
  out.clear();
  // Proposals are built only while no fast start has begun, the channels are not closing and the
  // audio RTP session exists.
  if (state != State::None || channels.IsClosing() || !channels.GetRtpSession(kAudioSession)) return false;

  std::vector<H245::OpenLogicalChannel> olcs;
  // Every receive proposal shares this one number, since the peer's answer replaces it with a
  // number of its own.
  unsigned receiveNumber = channels.NextChannelNumber();
  std::vector<const H323Capability*> done;
  for (size_t i = 0; i < session.localCapabilities.GetSize(); ++i) {
    const H323Capability& c = session.localCapabilities[i];
    if (c.GetMainType() != H323Capability::e_Audio) continue;
    // A format that matches an earlier entry, such as the same codec listed again, is proposed
    // only once, with the first entry's parameters.
    if (std::any_of(done.begin(), done.end(), [&](const H323Capability* d) { return d->IsSameFormat(c); })) continue;
    done.push_back(&c);
    // No peer value yet, so the payload type comes from the format's static type or our default
    // dynamic one.
    int payloadType = PayloadTypeFor(c, std::nullopt);

    // We receive: nothing forward, the format in reverse with our address.
    std::unique_ptr<H323AudioCapability> receive = CloneAudio(c);
    // A receive data type announces what we accept: the rx frames go into the tx slot that
    // BuildDataType writes. For example, G.711 sent at 20 ms per packet but received up to 30 ms
    // announces 30.
    receive->SetTxFramesInPacket(c.GetRxFramesInPacket());
    H245::OpenLogicalChannel& r = olcs.emplace_back();
    r.forwardLogicalChannelNumber = receiveNumber;
    // A receive proposal is expressed as nullData forward, with the format placed in the reverse
    // parameters.
    r.forwardLogicalChannelParameters.dataType.set_nullData();
    r.forwardLogicalChannelParameters.multiplexParameters.set_none();
    H245::OpenLogicalChannel_reverseLogicalChannelParameters& reverse = r.reverseLogicalChannelParameters.emplace();
    receive->BuildDataType(reverse.dataType);
    reverse.multiplexParameters.emplace().set_h2250LogicalChannelParameters(
        channels.ChannelParameters(c, payloadType, true, false));
    // Each transmit proposal takes a channel number of its own.
    proposals.push_back(Proposal{std::move(receive), receiveNumber, false});

    // We transmit: the format forward.
    unsigned number = channels.NextChannelNumber();
    std::unique_ptr<H323AudioCapability> transmit = CloneAudio(c);
    H245::OpenLogicalChannel& t = olcs.emplace_back();
    t.forwardLogicalChannelNumber = number;
    transmit->BuildDataType(t.forwardLogicalChannelParameters.dataType);
    t.forwardLogicalChannelParameters.multiplexParameters.set_h2250LogicalChannelParameters(
        channels.ChannelParameters(c, payloadType, false, true));
    proposals.push_back(Proposal{std::move(transmit), number, true});
  }
  if (olcs.empty()) return false;
  for (const H245::OpenLogicalChannel& olc : olcs) out.push_back(asn::Encode(olc));
  state = State::Proposed;
  return true;
}

bool FastStart::HandleAnswer(const std::vector<asn::Bytes>& answer) {
  // After success a repeated answer returns true; after a refusal, or before any proposal, it
  // returns false.
  if (state != State::Proposed) return state == State::Active;

  std::vector<LogicalChannels::ChannelKey> accepted;
  for (const asn::Bytes& bytes : answer) {
    H245::OpenLogicalChannel olc;
    if (!asn::Decode(bytes, olc)) continue;
    unsigned number = static_cast<unsigned>(olc.forwardLogicalChannelNumber);
    const auto& forwardType = olc.forwardLogicalChannelParameters.dataType;
    if (forwardType.is_audioData() && !channels.HasAudioChannel(true)) {
      // Our transmit proposal, now with the peer's media address.
      std::unique_ptr<H323Capability> format = H323Capability::Create(forwardType);
      auto proposal = std::find_if(proposals.begin(), proposals.end(), [&](const Proposal& p) {
        // A transmit answer must repeat our channel number and a proposed format. A data type that
        // no class describes yields a null format, which matches nothing.
        return p.transmit && p.number == number && format && p.capability->IsSameFormat(*format);
      });
      const H245::H2250LogicalChannelParameters* params = ForwardH2250(olc);
      std::optional<platform::SocketAddress> media;
      if (params) media = ToSocketAddress(params->mediaChannel);
      // An answer without the peer's media address cannot be used.
      if (proposal == proposals.end() || !media) continue;
      std::unique_ptr<H323AudioCapability> capability = CloneAudio(*proposal->capability);
      // We send no more frames per packet than the answer allows: our 20 against the peer's 30
      // stays 20, while against 10 it becomes 10.
      capability->SetTxFramesInPacket(std::min(capability->GetTxFramesInPacket(), format->GetTxFramesInPacket()));
      int payloadType = PayloadTypeFor(*capability, params->dynamicRTPPayloadType);
      LogicalChannels::LogicalChannel lc;
      lc.channel = channels.MakeChannel(number, true, std::move(capability), payloadType);
      if (!lc.channel) continue;
      lc.state = LogicalChannels::ChannelState::Established;
      lc.remoteData = *media;
      // Without a control address, one is derived from the media address by ControlBeside.
      lc.remoteControl = ToSocketAddress(params->mediaControlChannel).value_or(ControlBeside(*media));
      // Transmit channels are keyed with false and receive channels with true.
      channels.Add({number, false}, std::move(lc));
      accepted.push_back({number, false});
    } else if (IsReverseAudio(olc) && !channels.HasAudioChannel(false)) {
      // Our receive proposal; the number is now the peer's.
      const H245::DataType& type = olc.reverseLogicalChannelParameters->dataType;
      std::unique_ptr<H323Capability> format = H323Capability::Create(type);
      auto proposal = std::find_if(proposals.begin(), proposals.end(), [&](const Proposal& p) {
        // All receive proposals share one number, so only the format is matched, and the channel
        // takes the number from the peer's answer.
        return !p.transmit && format && p.capability->IsSameFormat(*format);
      });
      if (proposal == proposals.end()) continue;
      const H245::H2250LogicalChannelParameters* params = ReverseH2250(olc);
      std::unique_ptr<H323AudioCapability> capability = CloneAudio(*proposal->capability);
      capability->SetTxFramesInPacket(std::min(capability->GetTxFramesInPacket(), format->GetTxFramesInPacket()));
      int payloadType =
          PayloadTypeFor(*capability, params ? params->dynamicRTPPayloadType : std::optional<int64_t>());
      LogicalChannels::LogicalChannel lc;
      lc.channel = channels.MakeChannel(number, false, std::move(capability), payloadType);
      if (!lc.channel) continue;
      lc.state = LogicalChannels::ChannelState::Established;
      if (params) {
        if (auto control = ToSocketAddress(params->mediaControlChannel)) lc.remoteControl = *control;
      }
      channels.Add({number, true}, std::move(lc));
      accepted.push_back({number, true});
    }
  }
  proposals.clear();
  // An answer with nothing usable counts as a refusal, and mayOpen is called so that fast start
  // stops waiting.
  if (accepted.empty()) {
    state = State::Refused;
    mayOpen();
    return false;
  }
  state = State::Active;
  // The channels start only after every accepted channel has been added.
  for (const LogicalChannels::ChannelKey& key : accepted) channels.StartOrRemove(key);
  return true;
}

void FastStart::Abandon() {
  // Only a pending proposal or a selection that has not started is undone; active channels are
  // left alone.
  if (state != State::Proposed && state != State::Selected) return;
  proposals.clear();
  if (state == State::Selected) {
    // As callee, the selected channels were already added, so the ones that Keys(false) lists are
    // removed.
    for (const LogicalChannels::ChannelKey& key : channels.Keys(false)) channels.Remove(key);
  }
  state = State::Refused;
  mayOpen();
}

bool FastStart::Select(const std::vector<asn::Bytes>& offered, std::vector<asn::Bytes>& answer) {
  answer.clear();
  // The callee selects only once, and never while the channels are closing.
  if (state != State::None || channels.IsClosing()) return false;

  std::vector<H245::OpenLogicalChannel> olcs;
  for (const asn::Bytes& bytes : offered) {
    H245::OpenLogicalChannel olc;
    // Proposals that fail to decode are dropped without a reply.
    if (asn::Decode(bytes, olc)) olcs.push_back(std::move(olc));
  }
  // The proposals we could take, each with its format read once: those the
  // peer transmits on (we receive) and those it receives on (we transmit).
  struct Offer {
    const H245::OpenLogicalChannel* olc;
    std::unique_ptr<H323Capability> format;
  };
  std::vector<Offer> receivable;
  std::vector<Offer> transmittable;
  for (const H245::OpenLogicalChannel& olc : olcs) {
    const H245::H2250LogicalChannelParameters* fwd = ForwardH2250(olc);
    // A receivable offer has audio forward, no reverse part, and H.225.0 parameters of an audio
    // session.
    if (olc.forwardLogicalChannelParameters.dataType.is_audioData() && !olc.reverseLogicalChannelParameters && fwd &&
        IsAudioSession(fwd->sessionID)) {
      receivable.push_back({&olc, H323Capability::Create(olc.forwardLogicalChannelParameters.dataType)});
    }
    const H245::H2250LogicalChannelParameters* rev = ReverseH2250(olc);
    // A transmittable offer must also give the address where the peer receives its media.
    if (IsReverseAudio(olc) && rev && IsAudioSession(rev->sessionID) && ToSocketAddress(rev->mediaChannel)) {
      transmittable.push_back({&olc, H323Capability::Create(olc.reverseLogicalChannelParameters->dataType)});
    }
  }
  // Per direction, the first of our formats (in our order) that the peer
  // proposes, and the first of its proposals in that format.
  struct Choice {
    const Offer* offer = nullptr;
    const H323AudioCapability* format = nullptr;
  };
  // Our table order decides, not the peer's. If we list G.711 before GSM and the peer proposes GSM
  // first, G.711 is still chosen.
  auto choose = [&](const std::vector<Offer>& offers) {
    for (size_t i = 0; i < session.localCapabilities.GetSize(); ++i) {
      const H323Capability& c = session.localCapabilities[i];
      if (c.GetMainType() != H323Capability::e_Audio) continue;
      for (const Offer& offer : offers) {
        if (offer.format && offer.format->IsSameFormat(c)) {
          return Choice{&offer, static_cast<const H323AudioCapability*>(&c)};
        }
      }
    }
    return Choice{};
  };
  const Choice toReceive = choose(receivable);     // the peer transmits
  const Choice toTransmit = choose(transmittable);  // the peer receives
  // With nothing agreed in either direction, or without an audio RTP session, no answer is built
  // and the state stays None.
  if ((!toReceive.offer && !toTransmit.offer) || !channels.GetRtpSession(kAudioSession)) return false;

  std::vector<H245::OpenLogicalChannel> reply;
  if (toTransmit.offer) {
    // These dereferences rely on the filter above, which kept only offers with reverse parameters
    // and a media address.
    const H245::H2250LogicalChannelParameters& rev = *ReverseH2250(*toTransmit.offer->olc);
    std::unique_ptr<H323AudioCapability> capability = CloneAudio(*toTransmit.format);
    capability->SetTxFramesInPacket(
        std::min(capability->GetTxFramesInPacket(), toTransmit.offer->format->GetTxFramesInPacket()));
    int payloadType = PayloadTypeFor(*capability, rev.dynamicRTPPayloadType);
    // For the direction we transmit, our own channel number replaces the peer's.
    unsigned number = channels.NextChannelNumber();
    LogicalChannels::LogicalChannel lc;
    lc.channel = channels.MakeChannel(number, true, std::move(capability), payloadType);
    lc.state = LogicalChannels::ChannelState::Established;
    lc.remoteData = *ToSocketAddress(rev.mediaChannel);
    lc.remoteControl = ToSocketAddress(rev.mediaControlChannel).value_or(ControlBeside(lc.remoteData));

    H245::OpenLogicalChannel& olc = reply.emplace_back();
    olc.forwardLogicalChannelNumber = number;
    olc.forwardLogicalChannelParameters.dataType.set_nullData();
    olc.forwardLogicalChannelParameters.multiplexParameters.set_none();
    H245::OpenLogicalChannel_reverseLogicalChannelParameters& reverse = olc.reverseLogicalChannelParameters.emplace();
    lc.channel->GetCapability().BuildDataType(reverse.dataType);
    H245::H2250LogicalChannelParameters params = channels.ChannelParameters(lc.channel->GetCapability(), payloadType, false, false);
    params.mediaGuaranteedDelivery.reset();
    reverse.multiplexParameters.emplace().set_h2250LogicalChannelParameters(std::move(params));
    channels.Add({number, false}, std::move(lc));
  }
  if (toReceive.offer) {
    const H245::H2250LogicalChannelParameters& fwd = *ForwardH2250(*toReceive.offer->olc);
    std::unique_ptr<H323AudioCapability> capability = CloneAudio(*toReceive.format);
    // For a receive channel the peer's frames per packet are taken as they are, with no minimum
    // applied.
    capability->SetTxFramesInPacket(toReceive.offer->format->GetTxFramesInPacket());
    int payloadType = PayloadTypeFor(*capability, fwd.dynamicRTPPayloadType);
    unsigned number = static_cast<unsigned>(toReceive.offer->olc->forwardLogicalChannelNumber);
    LogicalChannels::LogicalChannel lc;
    lc.channel = channels.MakeChannel(number, false, std::move(capability), payloadType);
    lc.state = LogicalChannels::ChannelState::Established;
    if (auto control = ToSocketAddress(fwd.mediaControlChannel)) lc.remoteControl = *control;
    // The proposal as it came, with our addresses.
    H245::OpenLogicalChannel& olc = reply.emplace_back(*toReceive.offer->olc);
    H245::H2250LogicalChannelParameters& params =
        olc.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters();
    params.sessionID = kAudioSession;
    params.mediaChannel = channels.LocalDataAddress(kAudioSession);
    params.mediaControlChannel = channels.LocalControlAddress(kAudioSession);
    // The dynamic payload type is added only for formats that have no static one.
    if (lc.channel->GetCapability().GetPayloadType() < 0) params.dynamicRTPPayloadType = payloadType;
    channels.Add({number, true}, std::move(lc));
  }
  for (const H245::OpenLogicalChannel& olc : reply) answer.push_back(asn::Encode(olc));
  state = State::Selected;
  return true;
}

bool FastStart::StartChannels() {
  // Channels are started only once; a repeated call returns true only when fast start is already
  // active.
  if (state != State::Selected) return state == State::Active;
  state = State::Active;
  bool any = false;
  for (const LogicalChannels::ChannelKey& key : channels.Keys(true)) {
    // Returns true when at least one channel started.
    if (channels.StartOrRemove(key)) any = true;
  }
  return any;
}

}  // namespace h323
