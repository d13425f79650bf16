/*
 * Keeps the call's logical-channel table, keyed by channel number and whether the peer opened the
 * channel, and one RTP session per session ID. Our transmit channel opens by OpenLogicalChannel:
 * it waits in AwaitingAck and becomes Established and started on the ack. It closes by
 * CloseLogicalChannel and waits in AwaitingRelease until the ack or the timer removes it. The
 * peer's channels are checked, started and acknowledged at once. Refused or unanswered formats are
 * remembered so that ChooseTransmitFormat skips them, and mayOpen asks the owner to try again.
 * Stopped channels' media streams are only asked to stop; they are kept until their threads end or
 * CloseAll or TakeAllMedia hands them over.
 */
#include "h323/h245/logical_channels.h"

#include <algorithm>

#include "h323/h245/capability_exchange.h"
#include "h323/h245/h2250_parameters.h"
#include "h323/h245/master_slave.h"

namespace h323 {

namespace {

// Channel numbers run from 1 to 65535, and NextChannelNumber wraps within that range.
constexpr unsigned kMaxChannelNumber = 65535;

}  // namespace

LogicalChannels::LogicalChannels(H245Session& s, const MasterSlaveDetermination& msd, const CapabilityExchange& ce,
                                 std::function<void()> open)
    : session(s), masterSlave(msd), capabilities(ce), mayOpen(std::move(open)) {}

LogicalChannels::~LogicalChannels() = default;


// ---------------------------------------------------------------------------
// Sessions, addresses, numbers

std::shared_ptr<RtpSession> LogicalChannels::GetRtpSession(unsigned sessionID) {
  // Every channel of a session shares one RTP session, opened on first use. A failed open is not
  // stored, so the next call tries again.
  auto found = rtpSessions.find(sessionID);
  if (found != rtpSessions.end()) return found->second.session;
  RtpSession::Options options;
  options.sessionId = sessionID;
  std::shared_ptr<RtpSession> rtp = session.owner.OpenRtpSession(options);
  if (rtp) rtpSessions[sessionID].session = rtp;
  return rtp;
}

void LogicalChannels::SetSessionRemote(unsigned sessionID, const platform::SocketAddress& data,
                                      const platform::SocketAddress& control) {
  auto found = rtpSessions.find(sessionID);
  if (found == rtpSessions.end()) return;
  RtpSessionInfo& info = found->second;
  // An empty address leaves the remembered one in place, so a later channel that names only data
  // or only control keeps the other.
  if (!data.IsEmpty()) info.remoteData = data;
  if (!control.IsEmpty()) info.remoteControl = control;
  info.session->SetRemoteAddresses(info.remoteData, info.remoteControl);
}

H245::TransportAddress LogicalChannels::LocalDataAddress(unsigned sessionID) {
  return ToTransportAddress(GetRtpSession(sessionID)->GetAnnouncedDataAddress());
}

H245::TransportAddress LogicalChannels::LocalControlAddress(unsigned sessionID) {
  return ToTransportAddress(GetRtpSession(sessionID)->GetAnnouncedControlAddress());
}

unsigned LogicalChannels::NextChannelNumber() {
  for (unsigned tries = 0; tries < kMaxChannelNumber; ++tries) {
    // Example: last 7 gives 8, and last 65535 gives 1. Only our own channels' numbers (fromRemote
    // false) are checked. If every number is taken, the loop ends after 65535 tries and returns
    // the last one tried.
    lastChannelNumber = lastChannelNumber % kMaxChannelNumber + 1;
    if (!channels.count({lastChannelNumber, false})) return lastChannelNumber;
  }
  return lastChannelNumber;
}

std::unique_ptr<H323_RTPChannel> LogicalChannels::MakeChannel(unsigned number, bool transmit,
                                                             std::unique_ptr<H323AudioCapability> capability,
                                                             int payloadType) {
  std::shared_ptr<RtpSession> session = GetRtpSession(kAudioSession);
  // The result is null when the audio RTP session cannot open or no capability was given.
  if (!session || !capability) return nullptr;
  return std::make_unique<H323_RTPChannel>(number, transmit ? H323Channel::IsTransmitter : H323Channel::IsReceiver,
                                           std::move(capability), session, payloadType);
}

H245::H2250LogicalChannelParameters LogicalChannels::ChannelParameters(const H323Capability& format, int payloadType,
                                                                      bool withMediaChannel, bool forward) {
  H245::H2250LogicalChannelParameters p;
  p.sessionID = kAudioSession;
  // withMediaChannel is false in the OpenLogicalChannel for our transmit channel:
  // OnOpenLogicalChannelAck reads the peer's media address from the ack instead.
  if (withMediaChannel) p.mediaChannel = LocalDataAddress(kAudioSession);
  p.mediaGuaranteedDelivery = false;
  p.mediaControlChannel = LocalControlAddress(kAudioSession);
  if (forward) p.silenceSuppression = false;
  // Only a format without a static payload type names a dynamic one.
  if (format.GetPayloadType() < 0) p.dynamicRTPPayloadType = payloadType;
  return p;
}

// ---------------------------------------------------------------------------
// Channel life

bool LogicalChannels::HasAudioChannel(bool transmit) const {
  return std::any_of(channels.begin(), channels.end(), [&](const auto& c) {
    // key.second is fromRemote, so transmit true matches our channels and false matches the
    // peer's. A channel awaiting release no longer counts, which lets a replacement open.
    return c.first.second != transmit && c.second.state != ChannelState::AwaitingRelease;
  });
}

H323Channel* LogicalChannels::Find(unsigned number, bool fromRemote) const {
  auto found = channels.find({number, fromRemote});
  return found == channels.end() ? nullptr : found->second.channel.get();
}

H323_RTPChannel* LogicalChannels::FindAudio(bool transmit) const {
  for (const auto& [key, lc] : channels) {
    // Only started, established channels count. The first in key order wins.
    if (key.second != transmit && lc.started && lc.state == ChannelState::Established) return lc.channel.get();
  }
  return nullptr;
}

bool LogicalChannels::Start(LogicalChannel& lc) {
  H323_RTPChannel& channel = *lc.channel;
  // The peer's addresses go to the RTP session before the owner hears of the channel, so media
  // starts toward them.
  SetSessionRemote(channel.GetSessionID(), lc.remoteData, lc.remoteControl);
  if (!session.owner.OnStartLogicalChannel(channel)) return false;
  std::shared_ptr<H323AudioCodec> codec = channel.CreateCodec();
  // The application may decline a channel (a signalling-only endpoint does).
  if (!session.owner.OpenAudioChannel(channel.IsTransmitting(), codec->GetFrameSamples() * 2, *codec)) return false;

  int events = capabilities.GetLocalTelephoneEventPayloadType();
  MediaStream::ToneHandler onTone;
  if (channel.IsTransmitting()) {
    // The peer's set may arrive after a fast-start channel started: until
    // then our own number stands in, and in-band tones wait for a match.
    int remote = capabilities.GetRemoteTelephoneEventPayloadType();
    if (remote >= 0) events = remote;
  } else {
    H245Negotiator::Owner* target = &session.owner;
    // A receive channel reports the tones it detects to the owner. A transmit channel gets no
    // handler.
    onTone = [target](char tone, unsigned durationMs, unsigned number, uint32_t timestamp) {
      target->OnUserInputTone(tone, durationMs, number, timestamp);
    };
  }
  if (!channel.StartMedia(std::move(codec), events, std::move(onTone))) {
    // No media thread could take it (the system refused one): the channel
    // stays closed, and a call without its audio is ended.
    session.ReportFailure(H245Negotiator::Failure::MediaResources,
                          "no media thread could take its " +
                              std::string(channel.IsTransmitting() ? "transmit" : "receive") + " channel " +
                              std::to_string(channel.GetNumber()) + " (" + channel.GetCapability().GetFormatName() +
                              ")");
    return false;
  }
  // started is set only after media runs, so Stop on a channel that never got this far neither
  // stops a stream nor tells the owner.
  lc.started = true;
  return true;
}

void LogicalChannels::Stop(LogicalChannel& lc) {
  if (!lc.started) return;
  lc.started = false;
  // The media thread may be waiting for the connection's lock (room audio),
  // which our caller may hold: it is only asked to stop here. Streams whose
  // threads have ended since earlier stops go now.
  std::erase_if(stoppedStreams, [](const std::unique_ptr<MediaStream>& s) { return s->HasEnded(); });
  if (std::unique_ptr<MediaStream> stream = lc.channel->TakeMedia()) {
    stream->RequestStop();
    stoppedStreams.push_back(std::move(stream));
  }
  session.owner.OnClosedLogicalChannel(*lc.channel);
}

void LogicalChannels::Remove(ChannelKey key) {
  auto found = channels.find(key);
  if (found == channels.end()) return;
  Stop(found->second);
  // Stopping comes before erasing, so the owner hears of the close while the channel still exists.
  channels.erase(found);
}

void LogicalChannels::CloseTransmitChannel(ChannelKey key) {
  auto found = channels.find(key);
  // A channel already awaiting release has had its CloseLogicalChannel, and a second one is not
  // sent.
  if (found == channels.end() || found->second.state == ChannelState::AwaitingRelease) return;
  LogicalChannel& lc = found->second;
  Stop(lc);
  // No CloseLogicalChannel goes out after the end of the session, so the entry goes at once.
  if (session.endSessionSent) {
    channels.erase(found);
    return;
  }
  // The entry stays until the ack or the timer removes it. This keeps its number out of
  // NextChannelNumber, while HasAudioChannel already ignores it.
  lc.state = ChannelState::AwaitingRelease;
  lc.timer.Start(session.Now(), session.settings.logicalChannelTimeout);
  H245::RequestMessage r;
  H245::CloseLogicalChannel& close = r.set_closeLogicalChannel();
  close.forwardLogicalChannelNumber = key.first;
  close.source.set_user();
  session.SendRequest(std::move(r));
}

void LogicalChannels::OnChannelTimeout(ChannelKey key, Clock::time_point now) {
  auto found = channels.find(key);
  if (found == channels.end()) return;
  LogicalChannel& lc = found->second;
  // Our RequestChannelClose got no answer in time, so a RequestChannelCloseRelease withdraws it.
  // The channel itself stays.
  if (lc.requestClose && lc.requestClose->IsDue(now)) {
    lc.requestClose.reset();
    H245::IndicationMessage i;
    i.set_requestChannelCloseRelease().forwardLogicalChannelNumber = key.first;
    session.SendIndication(std::move(i));
  }
  if (!lc.timer.IsDue(now)) return;
  lc.timer.Stop();
  // No CloseLogicalChannelAck came, and the entry goes anyway.
  if (lc.state == ChannelState::AwaitingRelease) {
    Remove(key);
    return;
  }
  if (lc.state == ChannelState::AwaitingAck) {
    // No answer to our channel: close it and try another format.
    refusedFormats.push_back(lc.channel->GetCapability().Clone());
    CloseTransmitChannel(key);
    mayOpen();
  }
}

bool LogicalChannels::CloseChannel(unsigned number, bool fromRemote) {
  auto found = channels.find({number, fromRemote});
  if (found == channels.end() || session.endSessionSent) return false;
  // Our own channel we close directly. For the peer's channel we can only ask the peer to close
  // it.
  if (!fromRemote) {
    CloseTransmitChannel(found->first);
    return true;
  }
  LogicalChannel& lc = found->second;
  // A request already outstanding is not sent again.
  if (lc.requestClose) return true;
  lc.requestClose.emplace().Start(session.Now(), session.settings.requestCloseTimeout);
  H245::RequestMessage r;
  H245::RequestChannelClose& request = r.set_requestChannelClose();
  request.forwardLogicalChannelNumber = number;
  request.reason.emplace().set_normal();
  session.SendRequest(std::move(r));
  return true;
}

void LogicalChannels::StopAllMedia() {
  // Each media thread is only asked to stop. The table is not changed, and nothing waits.
  for (auto& [key, lc] : channels) lc.channel->RequestStopMedia();
}

std::vector<std::unique_ptr<MediaStream>> LogicalChannels::CloseAll(bool notifyPeer) {
  // From now on OnOpenLogicalChannel refuses every new channel from the peer.
  closing = true;
  std::vector<ChannelKey> keys;
  // Keys are collected first because Remove and CloseTransmitChannel can erase entries from the
  // map being walked.
  for (const auto& [key, lc] : channels) keys.push_back(key);
  for (const ChannelKey& key : keys) {
    // While the session lasts and notifyPeer is set, our channels get a CloseLogicalChannel and
    // stay awaiting release. The peer's channels, and all channels otherwise, are removed at once.
    if (notifyPeer && !key.second && !session.endSessionSent) {
      CloseTransmitChannel(key);
    } else {
      Remove(key);
    }
  }
  std::vector<std::unique_ptr<MediaStream>> stopped;
  // Ownership of every stopped stream, from now or from earlier stops, passes to the caller, and
  // the table keeps none.
  stopped.swap(stoppedStreams);
  return stopped;
}

std::vector<std::unique_ptr<MediaStream>> LogicalChannels::TakeAllMedia() {
  std::vector<std::unique_ptr<MediaStream>> stopped;
  stopped.swap(stoppedStreams);
  // Channels stay in the table but lose their streams, each of which is asked to stop first.
  for (auto& [key, lc] : channels) {
    if (std::unique_ptr<MediaStream> stream = lc.channel->TakeMedia()) {
      stream->RequestStop();
      stopped.push_back(std::move(stream));
    }
  }
  return stopped;
}

void LogicalChannels::CloseRtpSessions() {
  for (auto& [id, info] : rtpSessions) info.session->Close();
}

// ---------------------------------------------------------------------------
// Timers

void LogicalChannels::HandleTimeouts(Clock::time_point now) {
  // Due keys are collected first because OnChannelTimeout can erase entries.
  std::vector<ChannelKey> due;
  for (auto& [key, lc] : channels) {
    if (lc.timer.IsDue(now) || (lc.requestClose && lc.requestClose->IsDue(now))) due.push_back(key);
  }
  for (const ChannelKey& key : due) OnChannelTimeout(key, now);
}

void LogicalChannels::StopTimers() {
  for (auto& [key, lc] : channels) {
    lc.timer.Stop();
    lc.requestClose.reset();
  }
}

void LogicalChannels::ConsiderTimers(std::optional<Clock::time_point>& next) const {
  for (const auto& [key, lc] : channels) {
    lc.timer.Consider(next);
    if (lc.requestClose) lc.requestClose->Consider(next);
  }
}

// ---------------------------------------------------------------------------
// Our transmit channel by H.245

const H323AudioCapability* LogicalChannels::ChooseTransmitFormat(const H323Capability** remoteEntry) const {
  std::vector<const H323Capability*> exclude;
  // Formats the peer refused or left unanswered are ruled out until a new capability set clears
  // the list.
  for (const auto& f : refusedFormats) exclude.push_back(f.get());
  // A format the peer already sends us and also receives: the same one back.
  for (const auto& [key, lc] : channels) {
    // Only the peer's channels still in use are considered.
    if (!key.second || lc.state == ChannelState::AwaitingRelease) continue;
    const H323Capability& theirs = lc.channel->GetCapability();
    if (std::any_of(exclude.begin(), exclude.end(), [&](const H323Capability* x) { return x->IsSameFormat(theirs); })) {
      continue;
    }
    const H323Capability* ours = session.localCapabilities.FindCapability(theirs);
    const H323Capability* entry = capabilities.GetRemoteCapabilities().FindReceiveCapability(theirs);
    // Both sides must know the format: our entry to send it, and the peer's receive entry to take
    // it.
    if (ours && entry) {
      *remoteEntry = entry;
      return static_cast<const H323AudioCapability*>(ours);
    }
  }
  // Otherwise our set chooses against the peer's receive capabilities. The result is null when
  // nothing is left.
  H323Capability* ours =
      session.localCapabilities.SelectTransmitCapability(capabilities.GetRemoteCapabilities(), H323Capability::e_Audio, remoteEntry, exclude);
  return static_cast<const H323AudioCapability*>(ours);
}

bool LogicalChannels::OpenTransmitChannelIfNone() {
  // After a failure no new attempt is made until OnRemoteCapabilities clears transmitFailed.
  if (transmitFailed || HasAudioChannel(true)) return false;
  return OpenTransmitChannel();
}

void LogicalChannels::OnRemoteCapabilities() {
  // A new set may take away the format we send (an empty set takes all:
  // the peer wants nothing until it sends capabilities again), and gives
  // refused formats another chance.
  refusedFormats.clear();
  transmitFailed = false;
  std::vector<ChannelKey> invalid;
  for (auto& [key, lc] : channels) {
    if (!key.second && lc.state != ChannelState::AwaitingRelease &&
        !capabilities.GetRemoteCapabilities().FindReceiveCapability(lc.channel->GetCapability())) {
      invalid.push_back(key);
    }
  }
  // Closing is done in a second pass because CloseTransmitChannel can erase entries.
  for (const ChannelKey& key : invalid) CloseTransmitChannel(key);
}

bool LogicalChannels::OpenTransmitChannel() {
  const H323Capability* remoteEntry = nullptr;
  const H323AudioCapability* format = ChooseTransmitFormat(&remoteEntry);
  if (!format) {
    transmitFailed = true;
    session.ReportFailure(H245Negotiator::Failure::TransmitChannel, "no audio format that the peer receives is left");
    return false;
  }
  // The channel carries the peer's entry (its silence suppression, its codec
  // data) with no more frames than it takes: a data type within what it
  // announced, which it recognises as one of its own.
  std::unique_ptr<H323AudioCapability> capability = CloneAudio(*remoteEntry);
  // Example: if we send 3 frames per packet and the peer receives at most 2, the channel sends 2.
  capability->SetTxFramesInPacket(std::min(format->GetTxFramesInPacket(), remoteEntry->GetRxFramesInPacket()));
  // No dynamic number is known yet; the ack may name another one, which OnOpenLogicalChannelAck
  // applies.
  int payloadType = PayloadTypeFor(*capability, std::nullopt);
  unsigned number = NextChannelNumber();
  std::unique_ptr<H323_RTPChannel> channel = MakeChannel(number, true, std::move(capability), payloadType);
  if (!channel) {
    transmitFailed = true;
    session.ReportFailure(H245Negotiator::Failure::MediaResources, "no RTP port is free");
    return false;
  }

  H245::RequestMessage r;
  H245::OpenLogicalChannel& olc = r.set_openLogicalChannel();
  olc.forwardLogicalChannelNumber = number;
  channel->GetCapability().BuildDataType(olc.forwardLogicalChannelParameters.dataType);
  olc.forwardLogicalChannelParameters.multiplexParameters.set_h2250LogicalChannelParameters(
      ChannelParameters(channel->GetCapability(), payloadType, false, true));

  // The channel enters the table in AwaitingAck, and the timer limits the wait for the peer's
  // answer.
  LogicalChannel& lc = channels[{number, false}];
  lc.channel = std::move(channel);
  lc.state = ChannelState::AwaitingAck;
  lc.timer.Start(session.Now(), session.settings.logicalChannelTimeout);
  session.SendRequest(std::move(r));
  return true;
}

void LogicalChannels::OnOpenLogicalChannelAck(const H245::OpenLogicalChannelAck& pdu) {
  // Acks and rejects name our forward channel, so lookups use fromRemote false. A late or repeated
  // answer for a channel not awaiting one is ignored.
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
      // Without a usable control address, the port after the media port is used: 5004 gives 5005.
      lc.remoteControl = ToSocketAddress(p.mediaControlChannel).value_or(ControlBeside(*media));
    }
    // Only a dynamic format takes the peer's number, and a number outside 96..127 falls back to
    // our default.
    if (p.dynamicRTPPayloadType && lc.channel->GetCapability().GetPayloadType() < 0) {
      lc.channel->SetPayloadType(PayloadTypeFor(lc.channel->GetCapability(), p.dynamicRTPPayloadType));
    }
  }
  // Without a media address there is nowhere to send, so the channel closes and no further attempt
  // follows.
  if (!media) {
    CloseTransmitChannel(key);
    transmitFailed = true;
    session.ReportFailure(H245Negotiator::Failure::TransmitChannel, "the peer accepted our channel without a media address");
    return;
  }
  // If the application declines the channel or no media thread takes it, the channel is closed
  // with the peer.
  if (!Start(lc)) CloseTransmitChannel(key);
}

void LogicalChannels::OnOpenLogicalChannelReject(const H245::OpenLogicalChannelReject& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  if (found == channels.end() || found->second.state != ChannelState::AwaitingAck) return;
  // A master's conflict answer asks us to open again with what it sends us
  // (ChooseTransmitFormat prefers that); any other refusal rules the format out.
  if (!pdu.cause.is_masterSlaveConflict()) refusedFormats.push_back(found->second.channel->GetCapability().Clone());
  Remove(key);
  // The owner may try again at once; after a conflict, ChooseTransmitFormat offers the format the
  // master sends us.
  mayOpen();
}

void LogicalChannels::OnCloseLogicalChannelAck(const H245::CloseLogicalChannelAck& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  // An ack for a channel not awaiting release is ignored.
  if (found != channels.end() && found->second.state == ChannelState::AwaitingRelease) Remove(key);
}

void LogicalChannels::OnRequestChannelClose(const H245::RequestChannelClose& pdu) {
  ChannelKey key{static_cast<unsigned>(pdu.forwardLogicalChannelNumber), false};
  auto found = channels.find(key);
  H245::ResponseMessage r;
  // A request for an unknown channel, or one already closing, is refused.
  if (found == channels.end() || found->second.state == ChannelState::AwaitingRelease) {
    H245::RequestChannelCloseReject& reject = r.set_requestChannelCloseReject();
    reject.forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
    reject.cause.set_unspecified();
    session.SendResponse(std::move(r));
    return;
  }
  r.set_requestChannelCloseAck().forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  session.SendResponse(std::move(r));
  // The ack goes out before our CloseLogicalChannel, so the peer's request is answered first.
  CloseTransmitChannel(key);
}

void LogicalChannels::OnRequestChannelCloseResponse(unsigned number, bool) {
  // Accepted: the peer's CloseLogicalChannel follows. Refused: the channel stays.
  auto found = channels.find({number, true});
  // The number is the peer's channel (fromRemote true). An answer without an outstanding request
  // is ignored.
  if (found == channels.end() || !found->second.requestClose) return;
  found->second.requestClose.reset();
}

// ---------------------------------------------------------------------------
// The peer's channels

void LogicalChannels::RejectOpenLogicalChannel(int64_t number, H245::OpenLogicalChannelReject_cause cause) {
  H245::ResponseMessage r;
  H245::OpenLogicalChannelReject& reject = r.set_openLogicalChannelReject();
  reject.forwardLogicalChannelNumber = number;
  reject.cause = std::move(cause);
  session.SendResponse(std::move(r));
}

void LogicalChannels::SendOpenLogicalChannelAck(const LogicalChannel& lc) {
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
  session.SendResponse(std::move(r));
}

void LogicalChannels::OnOpenLogicalChannel(const H245::OpenLogicalChannel& pdu) {
  using Cause = H245::OpenLogicalChannelReject_cause;
  const int64_t number = pdu.forwardLogicalChannelNumber;
  ChannelKey key{static_cast<unsigned>(number), true};
  // The cause is a choice type set through its set_ methods, so each caller passes a lambda that
  // picks one.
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
  // The checks run in order, so the first that fails picks the cause the peer receives.
  if (closing || session.endSessionSent) return reject([](Cause& c) { c.set_unspecified(); });
  if (pdu.reverseLogicalChannelParameters) return reject([](Cause& c) { c.set_unsuitableReverseParameters(); });
  std::unique_ptr<H323AudioCapability> format = AsAudio(H323Capability::Create(pdu.forwardLogicalChannelParameters.dataType));
  // Only audio formats that appear in our own set are taken.
  if (!format || !session.localCapabilities.FindCapability(*format)) {
    return reject([](Cause& c) { c.set_dataTypeNotSupported(); });
  }
  const H245::H2250LogicalChannelParameters* params = ForwardH2250(pdu);
  if (!params) return reject([](Cause& c) { c.set_dataTypeALCombinationNotSupported(); });
  // Session 1 and session 0 are both accepted as audio.
  if (!IsAudioSession(params->sessionID)) return reject([](Cause& c) { c.set_invalidSessionID(); });
  // Only one receive audio channel is allowed at a time. A second is refused while the first is
  // not awaiting release.
  if (HasAudioChannel(false)) return reject([](Cause& c) { c.set_dataTypeNotAvailable(); });

  // Both sides opened audio at once in different formats: the master keeps
  // its own and asks the slave to open again in that format.
  for (const auto& [k, lc] : channels) {
    if (!k.second && lc.state == ChannelState::AwaitingAck && masterSlave.GetStatus() == H245Negotiator::MasterSlaveStatus::Master &&
        !lc.channel->GetCapability().IsSameFormat(*format)) {
      return reject([](Cause& c) { c.set_masterSlaveConflict(); });
    }
  }

  int payloadType = PayloadTypeFor(*format, params->dynamicRTPPayloadType);
  // The peer's forward number becomes the channel's number.
  std::unique_ptr<H323_RTPChannel> channel = MakeChannel(key.first, false, std::move(format), payloadType);
  if (!channel) {
    session.ReportFailure(H245Negotiator::Failure::MediaResources, "no RTP port is free");
    return reject([](Cause& c) { c.set_insufficientBandwidth(); });
  }
  LogicalChannel lc;
  lc.channel = std::move(channel);
  lc.state = ChannelState::Established;
  if (auto control = ToSocketAddress(params->mediaControlChannel)) lc.remoteControl = *control;
  if (auto data = ToSocketAddress(params->mediaChannel)) lc.remoteData = *data;
  if (!Start(lc)) {
    Stop(lc);
    return reject([](Cause& c) { c.set_unspecified(); });
  }
  // A channel enters the table only after it has started, so a refused channel never appears
  // there. The ack reports our addresses and any dynamic payload type.
  LogicalChannel& stored = channels[key] = std::move(lc);
  SendOpenLogicalChannelAck(stored);
}

void LogicalChannels::OnCloseLogicalChannel(const H245::CloseLogicalChannel& pdu) {
  // An unknown number removes nothing, but the ack still goes out, so a repeated close gets its
  // answer too.
  Remove({static_cast<unsigned>(pdu.forwardLogicalChannelNumber), true});
  H245::ResponseMessage r;
  r.set_closeLogicalChannelAck().forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  session.SendResponse(std::move(r));
}

// ---------------------------------------------------------------------------
// For fast start

bool LogicalChannels::StartOrRemove(ChannelKey key) {
  // A channel that cannot start leaves the table.
  if (Start(channels[key])) return true;
  Remove(key);
  return false;
}

std::vector<LogicalChannels::ChannelKey> LogicalChannels::Keys(bool onlyNotStarted) const {
  std::vector<ChannelKey> keys;
  for (const auto& [key, lc] : channels) {
    // With onlyNotStarted, only channels still waiting to start are listed.
    if (!onlyNotStarted || !lc.started) keys.push_back(key);
  }
  return keys;
}

}  // namespace h323
