// The negotiator's logical channels: opening and closing audio channels by
// H.245 in both directions with master/slave conflict resolution, fast
// start in both roles, and the media of each channel.
#include <algorithm>

#include "h323/h245/negotiator.h"

namespace {

constexpr unsigned kAudioSession = 1;
constexpr unsigned kMaxChannelNumber = 65535;
constexpr int64_t kFirstDynamic = 96;
constexpr int64_t kLastDynamic = 127;

// An address the peer gave, when it is one we can send to.
std::optional<platform::SocketAddress> ToSocketAddress(const std::optional<H245::TransportAddress>& address) {
  if (!address || !address->is_unicastAddress() || !address->unicastAddress().is_iPAddress()) return std::nullopt;
  const H245::UnicastAddress_iPAddress& ip = address->unicastAddress().iPAddress();
  if (ip.network.size() != 4 || ip.tsapIdentifier <= 0 || ip.tsapIdentifier > 65535) return std::nullopt;
  return platform::SocketAddress(platform::IpAddress(ip.network[0], ip.network[1], ip.network[2], ip.network[3]),
                                 static_cast<uint16_t>(ip.tsapIdentifier));
}

H245::TransportAddress ToTransportAddress(const platform::SocketAddress& address) {
  H245::TransportAddress out;
  H245::UnicastAddress_iPAddress& ip = out.set_unicastAddress().set_iPAddress();
  uint32_t a = address.GetIp().ToHostOrder();
  ip.network = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
  ip.tsapIdentifier = address.GetPort();
  return out;
}

// The control address of a peer that gave only its media address.
platform::SocketAddress ControlBeside(const platform::SocketAddress& data) {
  return platform::SocketAddress(data.GetIp(), static_cast<uint16_t>(data.GetPort() + 1));
}

std::unique_ptr<H323AudioCapability> AsAudio(std::unique_ptr<H323Capability> c) {
  if (!c || c->GetMainType() != H323Capability::e_Audio) return nullptr;
  return std::unique_ptr<H323AudioCapability>(static_cast<H323AudioCapability*>(c.release()));
}

std::unique_ptr<H323AudioCapability> CloneAudio(const H323Capability& c) { return AsAudio(c.Clone()); }

// The payload type of a format on the wire: its static one, else the dynamic
// one the channel's parameters name, else our default.
int PayloadTypeFor(const H323Capability& format, const std::optional<int64_t>& dynamic) {
  if (format.GetPayloadType() >= 0) return format.GetPayloadType();
  if (dynamic && *dynamic >= kFirstDynamic && *dynamic <= kLastDynamic) return static_cast<int>(*dynamic);
  return format.GetDefaultDynamicPayloadType();
}

const H245::H2250LogicalChannelParameters* ForwardH2250(const H245::OpenLogicalChannel& olc) {
  const auto& mp = olc.forwardLogicalChannelParameters.multiplexParameters;
  return mp.is_h2250LogicalChannelParameters() ? &mp.h2250LogicalChannelParameters() : nullptr;
}

const H245::H2250LogicalChannelParameters* ReverseH2250(const H245::OpenLogicalChannel& olc) {
  if (!olc.reverseLogicalChannelParameters || !olc.reverseLogicalChannelParameters->multiplexParameters) return nullptr;
  const auto& mp = *olc.reverseLogicalChannelParameters->multiplexParameters;
  return mp.is_h2250LogicalChannelParameters() ? &mp.h2250LogicalChannelParameters() : nullptr;
}

bool IsAudioSession(int64_t sessionID) { return sessionID == kAudioSession || sessionID == 0; }

// A proposal or channel from the peer that we would transmit on: nothing
// forward, audio in the reverse direction.
bool IsReverseAudio(const H245::OpenLogicalChannel& olc) {
  return olc.forwardLogicalChannelParameters.dataType.is_nullData() && olc.reverseLogicalChannelParameters &&
         olc.reverseLogicalChannelParameters->dataType.is_audioData();
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions, addresses, numbers

std::shared_ptr<h323::RtpSession> H245Negotiator::GetRtpSession(unsigned sessionID) {
  auto found = rtpSessions.find(sessionID);
  if (found != rtpSessions.end()) return found->second.session;
  h323::RtpSession::Options options;
  options.sessionId = sessionID;
  std::shared_ptr<h323::RtpSession> session =
      h323::RtpSession::Open(owner.GetRtpPortRange(), owner.GetLocalMediaAddress(), options);
  if (session) rtpSessions[sessionID].session = session;
  return session;
}

void H245Negotiator::SetSessionRemote(unsigned sessionID, const platform::SocketAddress& data,
                                      const platform::SocketAddress& control) {
  auto found = rtpSessions.find(sessionID);
  if (found == rtpSessions.end()) return;
  RtpSessionInfo& info = found->second;
  if (!data.IsEmpty()) info.remoteData = data;
  if (!control.IsEmpty()) info.remoteControl = control;
  info.session->SetRemoteAddresses(info.remoteData, info.remoteControl);
}

H245::TransportAddress H245Negotiator::LocalDataAddress(unsigned sessionID) {
  return ToTransportAddress(GetRtpSession(sessionID)->GetLocalDataAddress());
}

H245::TransportAddress H245Negotiator::LocalControlAddress(unsigned sessionID) {
  return ToTransportAddress(GetRtpSession(sessionID)->GetLocalControlAddress());
}

unsigned H245Negotiator::NextChannelNumber() {
  for (unsigned tries = 0; tries < kMaxChannelNumber; ++tries) {
    lastChannelNumber = lastChannelNumber % kMaxChannelNumber + 1;
    if (!channels.count({lastChannelNumber, false})) return lastChannelNumber;
  }
  return lastChannelNumber;
}

std::unique_ptr<H323_RTPChannel> H245Negotiator::MakeChannel(unsigned number, bool transmit,
                                                             std::unique_ptr<H323AudioCapability> capability,
                                                             int payloadType) {
  std::shared_ptr<h323::RtpSession> session = GetRtpSession(kAudioSession);
  if (!session || !capability) return nullptr;
  return std::make_unique<H323_RTPChannel>(number, transmit ? H323Channel::IsTransmitter : H323Channel::IsReceiver,
                                           std::move(capability), session, payloadType);
}

H245::H2250LogicalChannelParameters H245Negotiator::ChannelParameters(const H323Capability& format, int payloadType,
                                                                      bool withMediaChannel, bool forward) {
  H245::H2250LogicalChannelParameters p;
  p.sessionID = kAudioSession;
  if (withMediaChannel) p.mediaChannel = LocalDataAddress(kAudioSession);
  p.mediaGuaranteedDelivery = false;
  p.mediaControlChannel = LocalControlAddress(kAudioSession);
  if (forward) p.silenceSuppression = false;
  if (format.GetPayloadType() < 0) p.dynamicRTPPayloadType = payloadType;
  return p;
}

// ---------------------------------------------------------------------------
// Channel life

bool H245Negotiator::HasAudioChannel(bool transmit) const {
  return std::any_of(channels.begin(), channels.end(), [&](const auto& c) {
    return c.first.second != transmit && c.second.state != ChannelState::AwaitingRelease;
  });
}

H323Channel* H245Negotiator::FindChannel(unsigned number, bool fromRemote) const {
  std::lock_guard lock(mutex);
  auto found = channels.find({number, fromRemote});
  return found == channels.end() ? nullptr : found->second.channel.get();
}

H323_RTPChannel* H245Negotiator::FindAudioChannel(bool transmit) const {
  std::lock_guard lock(mutex);
  for (const auto& [key, lc] : channels) {
    if (key.second != transmit && lc.started && lc.state == ChannelState::Established) return lc.channel.get();
  }
  return nullptr;
}

bool H245Negotiator::StartChannel(LogicalChannel& lc) {
  H323_RTPChannel& channel = *lc.channel;
  SetSessionRemote(channel.GetSessionID(), lc.remoteData, lc.remoteControl);
  if (!owner.OnStartLogicalChannel(channel)) return false;
  std::shared_ptr<H323AudioCodec> codec = channel.CreateCodec();
  if (!owner.OpenAudioChannel(channel.IsTransmitting(), codec->GetFrameSamples() * 2, *codec)) return false;

  int events = GetLocalTelephoneEventPayloadType();
  h323::MediaStream::ToneHandler onTone;
  if (channel.IsTransmitting()) {
    // The peer's set may arrive after a fast-start channel started: until
    // then our own number stands in, and in-band tones wait for a match.
    int remote = GetRemoteTelephoneEventPayloadType();
    if (remote >= 0) events = remote;
  } else {
    Owner* target = &owner;
    onTone = [target](char tone, unsigned durationMs, unsigned number, uint32_t timestamp) {
      target->OnUserInputTone(tone, durationMs, number, timestamp);
    };
  }
  if (!channel.StartMedia(std::move(codec), events, std::move(onTone))) return false;
  lc.started = true;
  return true;
}

void H245Negotiator::StopChannel(LogicalChannel& lc) {
  if (!lc.started) return;
  lc.started = false;
  // The media thread may be waiting for the connection's lock (room audio),
  // which our caller may hold: it is only asked to stop here. Streams whose
  // threads have ended since earlier stops go now.
  std::erase_if(stoppedStreams, [](const std::unique_ptr<h323::MediaStream>& s) { return s->HasEnded(); });
  if (std::unique_ptr<h323::MediaStream> stream = lc.channel->TakeMedia()) {
    stream->RequestStop();
    stoppedStreams.push_back(std::move(stream));
  }
  owner.OnClosedLogicalChannel(*lc.channel);
}

std::vector<std::unique_ptr<h323::MediaStream>> H245Negotiator::TakeStoppedStreams() {
  std::vector<std::unique_ptr<h323::MediaStream>> taken;
  taken.swap(stoppedStreams);
  return taken;
}

void H245Negotiator::RemoveChannel(ChannelKey key) {
  auto found = channels.find(key);
  if (found == channels.end()) return;
  StopChannel(found->second);
  channels.erase(found);
}

void H245Negotiator::CloseTransmitChannel(ChannelKey key) {
  auto found = channels.find(key);
  if (found == channels.end() || found->second.state == ChannelState::AwaitingRelease) return;
  LogicalChannel& lc = found->second;
  StopChannel(lc);
  if (endSessionSent) {
    channels.erase(found);
    return;
  }
  lc.state = ChannelState::AwaitingRelease;
  lc.timer.Start(Now(), settings.logicalChannelTimeout);
  H245::RequestMessage r;
  H245::CloseLogicalChannel& close = r.set_closeLogicalChannel();
  close.forwardLogicalChannelNumber = key.first;
  close.source.set_user();
  SendRequest(std::move(r));
}

void H245Negotiator::OnChannelTimeout(ChannelKey key, Clock::time_point now) {
  auto found = channels.find(key);
  if (found == channels.end()) return;
  LogicalChannel& lc = found->second;
  if (lc.requestClose && lc.requestClose->IsDue(now)) {
    lc.requestClose.reset();
    H245::IndicationMessage i;
    i.set_requestChannelCloseRelease().forwardLogicalChannelNumber = key.first;
    SendIndication(std::move(i));
  }
  if (!lc.timer.IsDue(now)) return;
  lc.timer.Stop();
  if (lc.state == ChannelState::AwaitingRelease) {
    RemoveChannel(key);
    return;
  }
  if (lc.state == ChannelState::AwaitingAck) {
    // No answer to our channel: close it and try another format.
    refusedFormats.push_back(lc.channel->GetCapability().Clone());
    CloseTransmitChannel(key);
    MaybeOpenAudioChannel();
  }
}

bool H245Negotiator::CloseChannel(unsigned number, bool fromRemote) {
  std::lock_guard lock(mutex);
  auto found = channels.find({number, fromRemote});
  if (found == channels.end() || endSessionSent) return false;
  if (!fromRemote) {
    CloseTransmitChannel(found->first);
    return true;
  }
  LogicalChannel& lc = found->second;
  if (lc.requestClose) return true;
  lc.requestClose.emplace().Start(Now(), settings.requestCloseTimeout);
  H245::RequestMessage r;
  H245::RequestChannelClose& request = r.set_requestChannelClose();
  request.forwardLogicalChannelNumber = number;
  request.reason.emplace().set_normal();
  SendRequest(std::move(r));
  return true;
}

void H245Negotiator::StopAllMedia() {
  std::lock_guard lock(mutex);
  for (auto& [key, lc] : channels) lc.channel->RequestStopMedia();
}

void H245Negotiator::CloseAllChannels(bool notifyPeer) {
  std::vector<std::unique_ptr<h323::MediaStream>> stopped;
  {
    std::lock_guard lock(mutex);
    closing = true;
    proposals.clear();
    std::vector<ChannelKey> keys;
    for (const auto& [key, lc] : channels) keys.push_back(key);
    for (const ChannelKey& key : keys) {
      if (notifyPeer && !key.second && !endSessionSent) {
        CloseTransmitChannel(key);
      } else {
        RemoveChannel(key);
      }
    }
    stopped = TakeStoppedStreams();
  }
  stopped.clear();  // every thread was asked to stop first: they end together
  std::lock_guard lock(mutex);
  for (auto& [id, info] : rtpSessions) info.session->Close();
}

// ---------------------------------------------------------------------------
// Our transmit channel by H.245

const H323AudioCapability* H245Negotiator::ChooseTransmitFormat(const H323Capability** remoteEntry) const {
  std::vector<const H323Capability*> exclude;
  for (const auto& f : refusedFormats) exclude.push_back(f.get());
  // A format the peer already sends us and also receives: the same one back.
  for (const auto& [key, lc] : channels) {
    if (!key.second || lc.state == ChannelState::AwaitingRelease) continue;
    const H323Capability& theirs = lc.channel->GetCapability();
    if (std::any_of(exclude.begin(), exclude.end(), [&](const H323Capability* x) { return x->IsSameFormat(theirs); })) {
      continue;
    }
    const H323Capability* ours = localCapabilities.FindCapability(theirs);
    const H323Capability* entry = remoteCapabilities.FindReceiveCapability(theirs);
    if (ours && entry) {
      *remoteEntry = entry;
      return static_cast<const H323AudioCapability*>(ours);
    }
  }
  H323Capability* ours =
      localCapabilities.SelectTransmitCapability(remoteCapabilities, H323Capability::e_Audio, remoteEntry, exclude);
  return static_cast<const H323AudioCapability*>(ours);
}

void H245Negotiator::MaybeOpenAudioChannel() {
  if (!settings.openAudioChannels || closing || endSessionSent || endSessionReceived) return;
  if (fastStartState == FastStartState::Proposed || fastStartState == FastStartState::Selected) return;
  if (!remoteCapabilitiesReceived || remoteCapabilities.GetSize() == 0) return;
  if (msdState != MsdState::Idle || (msdStatus == MasterSlaveStatus::Indeterminate && !msdFailed)) return;
  if (transmitFailed || HasAudioChannel(true)) return;
  OpenTransmitChannel();
}

bool H245Negotiator::OpenAudioChannel() {
  std::lock_guard lock(mutex);
  if (closing || endSessionSent || HasAudioChannel(true) || !remoteCapabilitiesReceived) return false;
  return OpenTransmitChannel();
}

bool H245Negotiator::OpenTransmitChannel() {
  const H323Capability* remoteEntry = nullptr;
  const H323AudioCapability* format = ChooseTransmitFormat(&remoteEntry);
  if (!format) {
    transmitFailed = true;
    ReportFailure(Failure::TransmitChannel, "no audio format that the peer receives is left");
    return false;
  }
  std::unique_ptr<H323AudioCapability> capability = CloneAudio(*format);
  capability->SetTxFramesInPacket(std::min(format->GetTxFramesInPacket(), remoteEntry->GetRxFramesInPacket()));
  int payloadType = PayloadTypeFor(*capability, std::nullopt);
  unsigned number = NextChannelNumber();
  std::unique_ptr<H323_RTPChannel> channel = MakeChannel(number, true, std::move(capability), payloadType);
  if (!channel) {
    transmitFailed = true;
    ReportFailure(Failure::TransmitChannel, "no RTP port is free");
    return false;
  }

  H245::RequestMessage r;
  H245::OpenLogicalChannel& olc = r.set_openLogicalChannel();
  olc.forwardLogicalChannelNumber = number;
  channel->GetCapability().BuildDataType(olc.forwardLogicalChannelParameters.dataType);
  olc.forwardLogicalChannelParameters.multiplexParameters.set_h2250LogicalChannelParameters(
      ChannelParameters(channel->GetCapability(), payloadType, false, true));

  LogicalChannel& lc = channels[{number, false}];
  lc.channel = std::move(channel);
  lc.state = ChannelState::AwaitingAck;
  lc.timer.Start(Now(), settings.logicalChannelTimeout);
  SendRequest(std::move(r));
  return true;
}

void H245Negotiator::OnOpenLogicalChannelAck(const H245::OpenLogicalChannelAck& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  if (found == channels.end() || found->second.state != ChannelState::AwaitingAck) return;
  LogicalChannel& lc = found->second;
  lc.timer.Stop();
  lc.state = ChannelState::Established;

  std::optional<platform::SocketAddress> media;
  if (pdu.forwardMultiplexAckParameters && pdu.forwardMultiplexAckParameters->is_h2250LogicalChannelAckParameters()) {
    const H245::H2250LogicalChannelAckParameters& p =
        pdu.forwardMultiplexAckParameters->h2250LogicalChannelAckParameters();
    media = ToSocketAddress(p.mediaChannel);
    if (media) {
      lc.remoteData = *media;
      lc.remoteControl = ToSocketAddress(p.mediaControlChannel).value_or(ControlBeside(*media));
    }
    if (p.dynamicRTPPayloadType && lc.channel->GetCapability().GetPayloadType() < 0) {
      lc.channel->SetPayloadType(PayloadTypeFor(lc.channel->GetCapability(), p.dynamicRTPPayloadType));
    }
  }
  if (!media) {
    CloseTransmitChannel(key);
    transmitFailed = true;
    ReportFailure(Failure::TransmitChannel, "the peer accepted our channel without a media address");
    return;
  }
  if (!StartChannel(lc)) CloseTransmitChannel(key);
}

void H245Negotiator::OnOpenLogicalChannelReject(const H245::OpenLogicalChannelReject& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  if (found == channels.end() || found->second.state != ChannelState::AwaitingAck) return;
  // A master's conflict answer asks us to open again with what it sends us
  // (ChooseTransmitFormat prefers that); any other refusal rules the format out.
  if (!pdu.cause.is_masterSlaveConflict()) refusedFormats.push_back(found->second.channel->GetCapability().Clone());
  RemoveChannel(key);
  MaybeOpenAudioChannel();
}

void H245Negotiator::OnCloseLogicalChannelAck(const H245::CloseLogicalChannelAck& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  if (found != channels.end() && found->second.state == ChannelState::AwaitingRelease) RemoveChannel(key);
}

void H245Negotiator::OnRequestChannelClose(const H245::RequestChannelClose& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  H245::ResponseMessage r;
  if (found == channels.end() || found->second.state == ChannelState::AwaitingRelease) {
    H245::RequestChannelCloseReject& reject = r.set_requestChannelCloseReject();
    reject.forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
    reject.cause.set_unspecified();
    SendResponse(std::move(r));
    return;
  }
  r.set_requestChannelCloseAck().forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  SendResponse(std::move(r));
  CloseTransmitChannel(key);
}

void H245Negotiator::OnRequestChannelCloseResponse(unsigned number, bool) {
  // Accepted: the peer's CloseLogicalChannel follows. Refused: the channel stays.
  auto found = channels.find({number, true});
  if (found == channels.end() || !found->second.requestClose) return;
  found->second.requestClose.reset();
}

// ---------------------------------------------------------------------------
// The peer's channels

void H245Negotiator::RejectOpenLogicalChannel(int64_t number, H245::OpenLogicalChannelReject_cause cause) {
  H245::ResponseMessage r;
  H245::OpenLogicalChannelReject& reject = r.set_openLogicalChannelReject();
  reject.forwardLogicalChannelNumber = number;
  reject.cause = std::move(cause);
  SendResponse(std::move(r));
}

void H245Negotiator::SendOpenLogicalChannelAck(const LogicalChannel& lc) {
  H245::ResponseMessage r;
  H245::OpenLogicalChannelAck& ack = r.set_openLogicalChannelAck();
  ack.forwardLogicalChannelNumber = lc.channel->GetNumber();
  H245::H2250LogicalChannelAckParameters& p =
      ack.forwardMultiplexAckParameters.emplace().set_h2250LogicalChannelAckParameters();
  p.sessionID = lc.channel->GetSessionID();
  p.mediaChannel = LocalDataAddress(lc.channel->GetSessionID());
  p.mediaControlChannel = LocalControlAddress(lc.channel->GetSessionID());
  if (lc.channel->GetCapability().GetPayloadType() < 0) p.dynamicRTPPayloadType = lc.channel->GetPayloadType();
  p.flowControlToZero = false;
  SendResponse(std::move(r));
}

void H245Negotiator::OnOpenLogicalChannel(const H245::OpenLogicalChannel& pdu) {
  using Cause = H245::OpenLogicalChannelReject_cause;
  const int64_t number = pdu.forwardLogicalChannelNumber;
  ChannelKey key{static_cast<unsigned>(number), true};
  auto reject = [&](auto setCause) {
    Cause cause;
    setCause(cause);
    RejectOpenLogicalChannel(number, std::move(cause));
  };

  auto existing = channels.find(key);
  if (existing != channels.end()) {
    // The same channel again (the peer repeated itself): the same answer.
    if (existing->second.started) SendOpenLogicalChannelAck(existing->second);
    return;
  }
  if (closing || endSessionSent) return reject([](Cause& c) { c.set_unspecified(); });
  if (pdu.reverseLogicalChannelParameters) return reject([](Cause& c) { c.set_unsuitableReverseParameters(); });
  std::unique_ptr<H323AudioCapability> format = AsAudio(H323Capability::Create(pdu.forwardLogicalChannelParameters.dataType));
  if (!format || !localCapabilities.FindCapability(*format)) {
    return reject([](Cause& c) { c.set_dataTypeNotSupported(); });
  }
  const H245::H2250LogicalChannelParameters* params = ForwardH2250(pdu);
  if (!params) return reject([](Cause& c) { c.set_dataTypeALCombinationNotSupported(); });
  if (!IsAudioSession(params->sessionID)) return reject([](Cause& c) { c.set_invalidSessionID(); });
  if (HasAudioChannel(false)) return reject([](Cause& c) { c.set_dataTypeNotAvailable(); });

  // Both sides opened audio at once in different formats: the master keeps
  // its own and asks the slave to open again in that format.
  for (const auto& [k, lc] : channels) {
    if (!k.second && lc.state == ChannelState::AwaitingAck && msdStatus == MasterSlaveStatus::Master &&
        !lc.channel->GetCapability().IsSameFormat(*format)) {
      return reject([](Cause& c) { c.set_masterSlaveConflict(); });
    }
  }

  int payloadType = PayloadTypeFor(*format, params->dynamicRTPPayloadType);
  std::unique_ptr<H323_RTPChannel> channel = MakeChannel(key.first, false, std::move(format), payloadType);
  if (!channel) return reject([](Cause& c) { c.set_insufficientBandwidth(); });
  LogicalChannel lc;
  lc.channel = std::move(channel);
  lc.state = ChannelState::Established;
  if (auto control = ToSocketAddress(params->mediaControlChannel)) lc.remoteControl = *control;
  if (auto data = ToSocketAddress(params->mediaChannel)) lc.remoteData = *data;
  if (!StartChannel(lc)) {
    StopChannel(lc);
    return reject([](Cause& c) { c.set_unspecified(); });
  }
  LogicalChannel& stored = channels[key] = std::move(lc);
  SendOpenLogicalChannelAck(stored);
}

void H245Negotiator::OnCloseLogicalChannel(const H245::CloseLogicalChannel& pdu) {
  RemoveChannel({static_cast<unsigned>(pdu.forwardLogicalChannelNumber), true});
  H245::ResponseMessage r;
  r.set_closeLogicalChannelAck().forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  SendResponse(std::move(r));
}

// ---------------------------------------------------------------------------
// Fast start

bool H245Negotiator::BuildFastStartProposals(std::vector<asn::Bytes>& out) {
  std::lock_guard lock(mutex);
  out.clear();
  if (fastStartState != FastStartState::None || closing || !GetRtpSession(kAudioSession)) return false;

  std::vector<H245::OpenLogicalChannel> olcs;
  unsigned receiveNumber = NextChannelNumber();
  std::vector<const H323Capability*> done;
  for (size_t i = 0; i < localCapabilities.GetSize(); ++i) {
    const H323Capability& c = localCapabilities[i];
    if (c.GetMainType() != H323Capability::e_Audio) continue;
    if (std::any_of(done.begin(), done.end(), [&](const H323Capability* d) { return d->IsSameFormat(c); })) continue;
    done.push_back(&c);
    int payloadType = PayloadTypeFor(c, std::nullopt);

    // We receive: nothing forward, the format in reverse with our address.
    std::unique_ptr<H323AudioCapability> receive = CloneAudio(c);
    receive->SetTxFramesInPacket(c.GetRxFramesInPacket());
    H245::OpenLogicalChannel& r = olcs.emplace_back();
    r.forwardLogicalChannelNumber = receiveNumber;
    r.forwardLogicalChannelParameters.dataType.set_nullData();
    r.forwardLogicalChannelParameters.multiplexParameters.set_none();
    H245::OpenLogicalChannel_reverseLogicalChannelParameters& reverse = r.reverseLogicalChannelParameters.emplace();
    receive->BuildDataType(reverse.dataType);
    reverse.multiplexParameters.emplace().set_h2250LogicalChannelParameters(
        ChannelParameters(c, payloadType, true, false));
    proposals.push_back(Proposal{std::move(receive), receiveNumber, false});

    // We transmit: the format forward.
    unsigned number = NextChannelNumber();
    std::unique_ptr<H323AudioCapability> transmit = CloneAudio(c);
    H245::OpenLogicalChannel& t = olcs.emplace_back();
    t.forwardLogicalChannelNumber = number;
    transmit->BuildDataType(t.forwardLogicalChannelParameters.dataType);
    t.forwardLogicalChannelParameters.multiplexParameters.set_h2250LogicalChannelParameters(
        ChannelParameters(c, payloadType, false, true));
    proposals.push_back(Proposal{std::move(transmit), number, true});
  }
  if (olcs.empty()) return false;
  for (const H245::OpenLogicalChannel& olc : olcs) out.push_back(asn::Encode(olc));
  fastStartState = FastStartState::Proposed;
  return true;
}

bool H245Negotiator::HandleFastStartAnswer(const std::vector<asn::Bytes>& answer) {
  std::lock_guard lock(mutex);
  if (fastStartState != FastStartState::Proposed) return fastStartState == FastStartState::Active;

  std::vector<ChannelKey> accepted;
  for (const asn::Bytes& bytes : answer) {
    H245::OpenLogicalChannel olc;
    if (!asn::Decode(bytes, olc)) continue;
    unsigned number = static_cast<unsigned>(olc.forwardLogicalChannelNumber);
    const auto& forwardType = olc.forwardLogicalChannelParameters.dataType;
    if (forwardType.is_audioData() && !HasAudioChannel(true)) {
      // Our transmit proposal, now with the peer's media address.
      std::unique_ptr<H323Capability> format = H323Capability::Create(forwardType);
      auto proposal = std::find_if(proposals.begin(), proposals.end(), [&](const Proposal& p) {
        return p.transmit && p.number == number && format && p.capability->IsSameFormat(*format);
      });
      const H245::H2250LogicalChannelParameters* params = ForwardH2250(olc);
      std::optional<platform::SocketAddress> media;
      if (params) media = ToSocketAddress(params->mediaChannel);
      if (proposal == proposals.end() || !media) continue;
      std::unique_ptr<H323AudioCapability> capability = CloneAudio(*proposal->capability);
      capability->SetTxFramesInPacket(std::min(capability->GetTxFramesInPacket(), format->GetTxFramesInPacket()));
      int payloadType = PayloadTypeFor(*capability, params->dynamicRTPPayloadType);
      LogicalChannel lc;
      lc.channel = MakeChannel(number, true, std::move(capability), payloadType);
      if (!lc.channel) continue;
      lc.state = ChannelState::Established;
      lc.remoteData = *media;
      lc.remoteControl = ToSocketAddress(params->mediaControlChannel).value_or(ControlBeside(*media));
      channels[{number, false}] = std::move(lc);
      accepted.push_back({number, false});
    } else if (IsReverseAudio(olc) && !HasAudioChannel(false)) {
      // Our receive proposal; the number is now the peer's.
      const H245::DataType& type = olc.reverseLogicalChannelParameters->dataType;
      std::unique_ptr<H323Capability> format = H323Capability::Create(type);
      auto proposal = std::find_if(proposals.begin(), proposals.end(), [&](const Proposal& p) {
        return !p.transmit && format && p.capability->IsSameFormat(*format);
      });
      if (proposal == proposals.end()) continue;
      const H245::H2250LogicalChannelParameters* params = ReverseH2250(olc);
      std::unique_ptr<H323AudioCapability> capability = CloneAudio(*proposal->capability);
      capability->SetTxFramesInPacket(std::min(capability->GetTxFramesInPacket(), format->GetTxFramesInPacket()));
      int payloadType =
          PayloadTypeFor(*capability, params ? params->dynamicRTPPayloadType : std::optional<int64_t>());
      LogicalChannel lc;
      lc.channel = MakeChannel(number, false, std::move(capability), payloadType);
      if (!lc.channel) continue;
      lc.state = ChannelState::Established;
      if (params) {
        if (auto control = ToSocketAddress(params->mediaControlChannel)) lc.remoteControl = *control;
      }
      channels[{number, true}] = std::move(lc);
      accepted.push_back({number, true});
    }
  }
  proposals.clear();
  if (accepted.empty()) {
    fastStartState = FastStartState::Refused;
    MaybeOpenAudioChannel();
    return false;
  }
  fastStartState = FastStartState::Active;
  for (const ChannelKey& key : accepted) {
    if (!StartChannel(channels[key])) RemoveChannel(key);
  }
  return true;
}

void H245Negotiator::AbandonFastStart() {
  std::lock_guard lock(mutex);
  if (fastStartState != FastStartState::Proposed && fastStartState != FastStartState::Selected) return;
  proposals.clear();
  if (fastStartState == FastStartState::Selected) {
    std::vector<ChannelKey> prepared;
    for (const auto& [key, lc] : channels) prepared.push_back(key);
    for (const ChannelKey& key : prepared) RemoveChannel(key);
  }
  fastStartState = FastStartState::Refused;
  MaybeOpenAudioChannel();
}

bool H245Negotiator::SelectFastStartChannels(const std::vector<asn::Bytes>& offered, std::vector<asn::Bytes>& answer) {
  std::lock_guard lock(mutex);
  answer.clear();
  if (fastStartState != FastStartState::None || closing) return false;

  std::vector<H245::OpenLogicalChannel> olcs;
  for (const asn::Bytes& bytes : offered) {
    H245::OpenLogicalChannel olc;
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
    if (olc.forwardLogicalChannelParameters.dataType.is_audioData() && !olc.reverseLogicalChannelParameters && fwd &&
        IsAudioSession(fwd->sessionID)) {
      receivable.push_back({&olc, H323Capability::Create(olc.forwardLogicalChannelParameters.dataType)});
    }
    const H245::H2250LogicalChannelParameters* rev = ReverseH2250(olc);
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
  auto choose = [&](const std::vector<Offer>& offers) {
    for (size_t i = 0; i < localCapabilities.GetSize(); ++i) {
      const H323Capability& c = localCapabilities[i];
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
  if ((!toReceive.offer && !toTransmit.offer) || !GetRtpSession(kAudioSession)) return false;

  std::vector<H245::OpenLogicalChannel> reply;
  if (toTransmit.offer) {
    const H245::H2250LogicalChannelParameters& rev = *ReverseH2250(*toTransmit.offer->olc);
    std::unique_ptr<H323AudioCapability> capability = CloneAudio(*toTransmit.format);
    capability->SetTxFramesInPacket(
        std::min(capability->GetTxFramesInPacket(), toTransmit.offer->format->GetTxFramesInPacket()));
    int payloadType = PayloadTypeFor(*capability, rev.dynamicRTPPayloadType);
    unsigned number = NextChannelNumber();
    LogicalChannel lc;
    lc.channel = MakeChannel(number, true, std::move(capability), payloadType);
    lc.state = ChannelState::Established;
    lc.remoteData = *ToSocketAddress(rev.mediaChannel);
    lc.remoteControl = ToSocketAddress(rev.mediaControlChannel).value_or(ControlBeside(lc.remoteData));

    H245::OpenLogicalChannel& olc = reply.emplace_back();
    olc.forwardLogicalChannelNumber = number;
    olc.forwardLogicalChannelParameters.dataType.set_nullData();
    olc.forwardLogicalChannelParameters.multiplexParameters.set_none();
    H245::OpenLogicalChannel_reverseLogicalChannelParameters& reverse = olc.reverseLogicalChannelParameters.emplace();
    lc.channel->GetCapability().BuildDataType(reverse.dataType);
    H245::H2250LogicalChannelParameters params = ChannelParameters(lc.channel->GetCapability(), payloadType, false, false);
    params.mediaGuaranteedDelivery.reset();
    reverse.multiplexParameters.emplace().set_h2250LogicalChannelParameters(std::move(params));
    channels[{number, false}] = std::move(lc);
  }
  if (toReceive.offer) {
    const H245::H2250LogicalChannelParameters& fwd = *ForwardH2250(*toReceive.offer->olc);
    std::unique_ptr<H323AudioCapability> capability = CloneAudio(*toReceive.format);
    capability->SetTxFramesInPacket(toReceive.offer->format->GetTxFramesInPacket());
    int payloadType = PayloadTypeFor(*capability, fwd.dynamicRTPPayloadType);
    unsigned number = static_cast<unsigned>(toReceive.offer->olc->forwardLogicalChannelNumber);
    LogicalChannel lc;
    lc.channel = MakeChannel(number, false, std::move(capability), payloadType);
    lc.state = ChannelState::Established;
    if (auto control = ToSocketAddress(fwd.mediaControlChannel)) lc.remoteControl = *control;
    // The proposal as it came, with our addresses.
    H245::OpenLogicalChannel& olc = reply.emplace_back(*toReceive.offer->olc);
    H245::H2250LogicalChannelParameters& params =
        olc.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters();
    params.sessionID = kAudioSession;
    params.mediaChannel = LocalDataAddress(kAudioSession);
    params.mediaControlChannel = LocalControlAddress(kAudioSession);
    if (lc.channel->GetCapability().GetPayloadType() < 0) params.dynamicRTPPayloadType = payloadType;
    channels[{number, true}] = std::move(lc);
  }
  for (const H245::OpenLogicalChannel& olc : reply) answer.push_back(asn::Encode(olc));
  fastStartState = FastStartState::Selected;
  return true;
}

bool H245Negotiator::StartFastStartChannels() {
  std::lock_guard lock(mutex);
  if (fastStartState != FastStartState::Selected) return fastStartState == FastStartState::Active;
  fastStartState = FastStartState::Active;
  std::vector<ChannelKey> prepared;
  for (const auto& [key, lc] : channels) {
    if (!lc.started) prepared.push_back(key);
  }
  bool any = false;
  for (const ChannelKey& key : prepared) {
    if (StartChannel(channels[key])) {
      any = true;
    } else {
      RemoveChannel(key);
    }
  }
  return any;
}

bool H245Negotiator::IsFastStartActive() const {
  std::lock_guard lock(mutex);
  return fastStartState == FastStartState::Active;
}
