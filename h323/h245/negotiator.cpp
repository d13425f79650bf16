// The negotiator's message handling: dispatch, master/slave determination,
// capability exchange, round trip, user input, end of session and the
// answers to what we do not support. Logical channels and fast start are in
// logical_channels.cpp.
#include "h323/h245/negotiator.h"

#include <algorithm>

#include "h323/rtp/telephone_event.h"

namespace {

constexpr uint32_t kStatusNumberRange = 1u << 24;  // statusDeterminationNumber is 0..2^24-1
constexpr unsigned kSequenceRange = 256;
constexpr int64_t kMaxSignalDuration = 65535;

}  // namespace

H245Negotiator::H245Negotiator(Owner& owner, const H323Capabilities& localCapabilities, const Settings& settings)
    : owner(owner), localCapabilities(localCapabilities), settings(settings), random(std::random_device{}()) {}

H245Negotiator::~H245Negotiator() {
  std::vector<std::unique_ptr<h323::MediaStream>> stopped;
  {
    std::lock_guard lock(mutex);
    stopped = TakeStoppedStreams();
    // The owner may be half gone by now: no hooks.
    for (auto& [key, lc] : channels) {
      if (std::unique_ptr<h323::MediaStream> stream = lc.channel->TakeMedia()) {
        stream->RequestStop();
        stopped.push_back(std::move(stream));
      }
    }
  }
  stopped.clear();
  for (auto& [id, info] : rtpSessions) info.session->Close();
}

// ---------------------------------------------------------------------------
// Sending

void H245Negotiator::Send(const H245::MultimediaSystemControlMessage& message) {
  asn::Bytes pdu;
  try {
    pdu = asn::Encode(message);
  } catch (const asn::EncodeError&) {
    return;  // a value we built outside its constraints: nothing sensible to send
  }
  owner.WriteH245Pdu(pdu);
}

void H245Negotiator::SendRequest(H245::RequestMessage request) {
  H245::MultimediaSystemControlMessage m;
  m.set_request(std::move(request));
  Send(m);
}

void H245Negotiator::SendResponse(H245::ResponseMessage response) {
  H245::MultimediaSystemControlMessage m;
  m.set_response(std::move(response));
  Send(m);
}

void H245Negotiator::SendCommand(H245::CommandMessage command) {
  H245::MultimediaSystemControlMessage m;
  m.set_command(std::move(command));
  Send(m);
}

void H245Negotiator::SendIndication(H245::IndicationMessage indication) {
  H245::MultimediaSystemControlMessage m;
  m.set_indication(std::move(indication));
  Send(m);
}

void H245Negotiator::ReportFailure(Failure failure, const std::string& detail) {
  owner.OnNegotiationFailed(failure, detail);
}

// ---------------------------------------------------------------------------
// Starting

void H245Negotiator::Start() {
  std::lock_guard lock(mutex);
  StartCapabilityExchange();
  StartMasterSlaveDetermination();
}

bool H245Negotiator::StartCapabilityExchange() {
  std::lock_guard lock(mutex);
  if (outgoingTcs != OutgoingTcsState::Idle || endSessionSent) return false;
  SendTerminalCapabilitySet();
  return true;
}

bool H245Negotiator::StartMasterSlaveDetermination() {
  std::lock_guard lock(mutex);
  if (msdState != MsdState::Idle || msdStatus != MasterSlaveStatus::Indeterminate || endSessionSent) return false;
  msdRetries = 0;
  SendMasterSlaveDetermination();
  return true;
}

// ---------------------------------------------------------------------------
// Input

bool H245Negotiator::HandlePdu(std::span<const uint8_t> pdu) {
  H245::MultimediaSystemControlMessage message;
  if (!asn::Decode(pdu, message)) return false;
  HandleMessage(message);
  return true;
}

void H245Negotiator::HandleMessage(const H245::MultimediaSystemControlMessage& message) {
  std::lock_guard lock(mutex);
  switch (message.tag()) {
    case H245::MultimediaSystemControlMessage::Tag::request: HandleRequest(message.request()); break;
    case H245::MultimediaSystemControlMessage::Tag::response: HandleResponse(message.response()); break;
    case H245::MultimediaSystemControlMessage::Tag::command: HandleCommand(message.command()); break;
    case H245::MultimediaSystemControlMessage::Tag::indication: HandleIndication(message.indication()); break;
    default: break;  // a kind of message added after our version: nothing to answer
  }
}

void H245Negotiator::HandleRequest(const H245::RequestMessage& request) {
  using Tag = H245::RequestMessage::Tag;
  switch (request.tag()) {
    case Tag::masterSlaveDetermination: OnMasterSlaveDetermination(request.masterSlaveDetermination()); return;
    case Tag::terminalCapabilitySet: OnTerminalCapabilitySet(request.terminalCapabilitySet()); return;
    case Tag::openLogicalChannel: OnOpenLogicalChannel(request.openLogicalChannel()); return;
    case Tag::closeLogicalChannel: OnCloseLogicalChannel(request.closeLogicalChannel()); return;
    case Tag::requestChannelClose: OnRequestChannelClose(request.requestChannelClose()); return;
    case Tag::roundTripDelayRequest: {
      H245::ResponseMessage r;
      r.set_roundTripDelayResponse().sequenceNumber = request.roundTripDelayRequest().sequenceNumber;
      SendResponse(std::move(r));
      return;
    }
    // Requests we do not carry out get their reject forms.
    case Tag::multiplexEntrySend: {
      const H245::MultiplexEntrySend& in = request.multiplexEntrySend();
      H245::ResponseMessage r;
      H245::MultiplexEntrySendReject& out = r.set_multiplexEntrySendReject();
      out.sequenceNumber = in.sequenceNumber;
      for (const H245::MultiplexEntryDescriptor& d : in.multiplexEntryDescriptors) {
        H245::MultiplexEntryRejectionDescriptions& x = out.rejectionDescriptions.emplace_back();
        x.multiplexTableEntryNumber = d.multiplexTableEntryNumber;
        x.cause.set_unspecifiedCause();
      }
      if (out.rejectionDescriptions.empty()) break;
      SendResponse(std::move(r));
      return;
    }
    case Tag::requestMultiplexEntry: {
      const H245::RequestMultiplexEntry& in = request.requestMultiplexEntry();
      if (in.entryNumbers.empty()) break;
      H245::ResponseMessage r;
      H245::RequestMultiplexEntryReject& out = r.set_requestMultiplexEntryReject();
      out.entryNumbers = in.entryNumbers;
      for (int64_t n : in.entryNumbers) {
        H245::RequestMultiplexEntryRejectionDescriptions& x = out.rejectionDescriptions.emplace_back();
        x.multiplexTableEntryNumber = n;
        x.cause.set_unspecifiedCause();
      }
      SendResponse(std::move(r));
      return;
    }
    case Tag::requestMode: {
      H245::ResponseMessage r;
      H245::RequestModeReject& out = r.set_requestModeReject();
      out.sequenceNumber = request.requestMode().sequenceNumber;
      out.cause.set_modeUnavailable();
      SendResponse(std::move(r));
      return;
    }
    case Tag::maintenanceLoopRequest: {
      const H245::MaintenanceLoopRequest_type& type = request.maintenanceLoopRequest().type;
      H245::ResponseMessage r;
      H245::MaintenanceLoopReject& out = r.set_maintenanceLoopReject();
      if (type.is_mediaLoop()) {
        out.type.set_mediaLoop(type.mediaLoop());
      } else if (type.is_logicalChannelLoop()) {
        out.type.set_logicalChannelLoop(type.logicalChannelLoop());
      } else if (type.is_systemLoop()) {
        out.type.set_systemLoop();
      } else {
        break;
      }
      out.cause.set_canNotPerformLoop();
      SendResponse(std::move(r));
      return;
    }
    case Tag::logicalChannelRateRequest: {
      const H245::LogicalChannelRateRequest& in = request.logicalChannelRateRequest();
      H245::ResponseMessage r;
      H245::LogicalChannelRateReject& out = r.set_logicalChannelRateReject();
      out.sequenceNumber = in.sequenceNumber;
      out.logicalChannelNumber = in.logicalChannelNumber;
      out.rejectReason.set_undefinedReason();
      SendResponse(std::move(r));
      return;
    }
    default:
      break;
  }
  // Everything else (non-standard, conference, multilink, communication mode,
  // generic, and requests newer than our version): not understood.
  H245::FunctionNotUnderstood fnu;
  fnu.set_request(request);
  SendFunctionNotUnderstood(std::move(fnu));
}

void H245Negotiator::HandleResponse(const H245::ResponseMessage& response) {
  using Tag = H245::ResponseMessage::Tag;
  switch (response.tag()) {
    case Tag::masterSlaveDeterminationAck: OnMasterSlaveDeterminationAck(response.masterSlaveDeterminationAck()); return;
    case Tag::masterSlaveDeterminationReject: OnMasterSlaveDeterminationReject(); return;
    case Tag::terminalCapabilitySetAck: OnTerminalCapabilitySetAck(response.terminalCapabilitySetAck()); return;
    case Tag::terminalCapabilitySetReject:
      OnTerminalCapabilitySetReject(response.terminalCapabilitySetReject());
      return;
    case Tag::openLogicalChannelAck: OnOpenLogicalChannelAck(response.openLogicalChannelAck()); return;
    case Tag::openLogicalChannelReject: OnOpenLogicalChannelReject(response.openLogicalChannelReject()); return;
    case Tag::closeLogicalChannelAck: OnCloseLogicalChannelAck(response.closeLogicalChannelAck()); return;
    case Tag::requestChannelCloseAck:
      OnRequestChannelCloseResponse(static_cast<unsigned>(response.requestChannelCloseAck().forwardLogicalChannelNumber),
                                    true);
      return;
    case Tag::requestChannelCloseReject:
      OnRequestChannelCloseResponse(
          static_cast<unsigned>(response.requestChannelCloseReject().forwardLogicalChannelNumber), false);
      return;
    case Tag::roundTripDelayResponse: OnRoundTripDelayResponse(response.roundTripDelayResponse()); return;
    case Tag::nonStandard:
    case Tag::unknown_extension_: {
      H245::FunctionNotUnderstood fnu;
      fnu.set_response(response);
      SendFunctionNotUnderstood(std::move(fnu));
      return;
    }
    default:
      return;  // answers to requests we never make: nothing to do
  }
}

void H245Negotiator::HandleCommand(const H245::CommandMessage& command) {
  using Tag = H245::CommandMessage::Tag;
  switch (command.tag()) {
    case Tag::endSessionCommand: OnEndSessionCommand(); return;
    case Tag::sendTerminalCapabilitySet:
      if (!endSessionSent) SendTerminalCapabilitySet();
      return;
    case Tag::flowControlCommand:
    case Tag::miscellaneousCommand:
      return;  // rate and media hints for audio we send at its one rate
    default: {
      H245::FunctionNotUnderstood fnu;
      fnu.set_command(command);
      SendFunctionNotUnderstood(std::move(fnu));
      return;
    }
  }
}

void H245Negotiator::HandleIndication(const H245::IndicationMessage& indication) {
  using Tag = H245::IndicationMessage::Tag;
  switch (indication.tag()) {
    case Tag::masterSlaveDeterminationRelease: OnMasterSlaveDeterminationRelease(); return;
    case Tag::userInput: OnUserInput(indication.userInput()); return;
    case Tag::requestChannelCloseRelease: {
      // The peer gave up waiting for our answer to its close request.
      return;
    }
    default:
      return;  // indications need no answer; those we do not use are ignored
  }
}

void H245Negotiator::SendFunctionNotUnderstood(H245::FunctionNotUnderstood what) {
  H245::IndicationMessage i;
  i.set_functionNotUnderstood(std::move(what));
  SendIndication(std::move(i));
}

// ---------------------------------------------------------------------------
// Timers

std::optional<H245Negotiator::Clock::time_point> H245Negotiator::GetNextTimeout() const {
  std::lock_guard lock(mutex);
  std::optional<Clock::time_point> next;
  auto consider = [&](const Timer& t) {
    if (t.due && (!next || *t.due < *next)) next = t.due;
  };
  consider(msdTimer);
  consider(tcsTimer);
  consider(rtdTimer);
  consider(rtdProbeTimer);
  for (const auto& [key, lc] : channels) {
    consider(lc.timer);
    if (lc.requestClose) consider(*lc.requestClose);
  }
  return next;
}

void H245Negotiator::HandleTimeouts(Clock::time_point now) {
  std::lock_guard lock(mutex);
  if (msdTimer.IsDue(now)) MasterSlaveFailed("no answer to master/slave determination", true);
  if (tcsTimer.IsDue(now)) {
    tcsTimer.Stop();
    outgoingTcs = OutgoingTcsState::Idle;
    H245::IndicationMessage i;
    i.set_terminalCapabilitySetRelease();
    SendIndication(std::move(i));
    ReportFailure(Failure::CapabilityExchange, "no answer to our capabilities");
  }
  if (rtdTimer.IsDue(now)) {
    rtdTimer.Stop();
    rtdSent.reset();
    rtdProbeInterval = Milliseconds(0);
    rtdProbeTimer.Stop();
    ReportFailure(Failure::RoundTrip, "no answer to a round-trip delay request");
  }
  if (rtdProbeTimer.IsDue(now)) {
    rtdProbeTimer.Start(now, rtdProbeInterval);
    if (!rtdSent) StartRoundTripDelay();
  }
  std::vector<ChannelKey> due;
  for (auto& [key, lc] : channels) {
    if (lc.timer.IsDue(now) || (lc.requestClose && lc.requestClose->IsDue(now))) due.push_back(key);
  }
  for (const ChannelKey& key : due) OnChannelTimeout(key, now);
}

// ---------------------------------------------------------------------------
// Master/slave determination

H245Negotiator::MasterSlaveStatus H245Negotiator::GetMasterSlaveStatus() const {
  std::lock_guard lock(mutex);
  return msdStatus;
}

uint32_t H245Negotiator::NewStatusNumber() {
  return std::uniform_int_distribution<uint32_t>(0, kStatusNumberRange - 1)(random);
}

void H245Negotiator::SendMasterSlaveDetermination() {
  msdNumber = NewStatusNumber();
  H245::RequestMessage r;
  H245::MasterSlaveDetermination& msd = r.set_masterSlaveDetermination();
  msd.terminalType = settings.terminalType;
  msd.statusDeterminationNumber = msdNumber;
  msdState = MsdState::OutgoingAwaitingResponse;
  msdTimer.Start(Now(), settings.masterSlaveTimeout);
  SendRequest(std::move(r));
}

H245Negotiator::MasterSlaveStatus H245Negotiator::Determine(unsigned remoteType, uint32_t remoteNumber) const {
  if (settings.terminalType > remoteType) return MasterSlaveStatus::Master;
  if (settings.terminalType < remoteType) return MasterSlaveStatus::Slave;
  uint32_t difference = (remoteNumber - msdNumber) % kStatusNumberRange;
  if (difference == 0 || difference == kStatusNumberRange / 2) return MasterSlaveStatus::Indeterminate;
  // The larger number (modulo 2^24) wins.
  return difference < kStatusNumberRange / 2 ? MasterSlaveStatus::Slave : MasterSlaveStatus::Master;
}

namespace {

H245::ResponseMessage MasterSlaveAck(H245Negotiator::MasterSlaveStatus ours) {
  // The decision names what the receiver of the ack is.
  H245::ResponseMessage r;
  H245::MasterSlaveDeterminationAck& ack = r.set_masterSlaveDeterminationAck();
  if (ours == H245Negotiator::MasterSlaveStatus::Master) {
    ack.decision.set_slave();
  } else {
    ack.decision.set_master();
  }
  return r;
}

}  // namespace

void H245Negotiator::OnMasterSlaveDetermination(const H245::MasterSlaveDetermination& pdu) {
  unsigned remoteType = static_cast<unsigned>(pdu.terminalType);
  uint32_t remoteNumber = static_cast<uint32_t>(pdu.statusDeterminationNumber);
  if (msdState != MsdState::OutgoingAwaitingResponse) msdNumber = NewStatusNumber();
  MasterSlaveStatus status = Determine(remoteType, remoteNumber);

  if (status == MasterSlaveStatus::Indeterminate) {
    if (msdState == MsdState::OutgoingAwaitingResponse) {
      // Both sides see identical numbers; both try again with new ones.
      if (++msdRetries < settings.masterSlaveRetries) {
        SendMasterSlaveDetermination();
      } else {
        MasterSlaveFailed("identical status numbers on every try", false);
      }
      return;
    }
    msdTimer.Stop();
    msdState = MsdState::Idle;
    H245::ResponseMessage r;
    r.set_masterSlaveDeterminationReject().cause.set_identicalNumbers();
    SendResponse(std::move(r));
    return;
  }
  msdStatus = status;
  msdState = MsdState::IncomingAwaitingResponse;
  msdTimer.Start(Now(), settings.masterSlaveTimeout);
  SendResponse(MasterSlaveAck(status));
}

void H245Negotiator::OnMasterSlaveDeterminationAck(const H245::MasterSlaveDeterminationAck& pdu) {
  MasterSlaveStatus told =
      pdu.decision.is_master() ? MasterSlaveStatus::Master
                               : (pdu.decision.is_slave() ? MasterSlaveStatus::Slave : MasterSlaveStatus::Indeterminate);
  switch (msdState) {
    case MsdState::OutgoingAwaitingResponse:
      if (told == MasterSlaveStatus::Indeterminate) {
        MasterSlaveFailed("an acknowledgement without a decision", true);
        return;
      }
      SendResponse(MasterSlaveAck(told));
      MasterSlaveDecided(told);
      return;
    case MsdState::IncomingAwaitingResponse:
      if (told != msdStatus) {
        MasterSlaveFailed("the peer's decision contradicts ours", false);
        return;
      }
      MasterSlaveDecided(told);
      return;
    case MsdState::Idle:
      return;  // a late or repeated acknowledgement
  }
}

void H245Negotiator::OnMasterSlaveDeterminationReject() {
  switch (msdState) {
    case MsdState::OutgoingAwaitingResponse:
      if (++msdRetries < settings.masterSlaveRetries) {
        SendMasterSlaveDetermination();
      } else {
        MasterSlaveFailed("rejected on every try", false);
      }
      return;
    case MsdState::IncomingAwaitingResponse:
      MasterSlaveFailed("rejected after we acknowledged", false);
      return;
    case MsdState::Idle:
      return;
  }
}

void H245Negotiator::OnMasterSlaveDeterminationRelease() {
  if (msdState == MsdState::Idle) return;
  MasterSlaveFailed("released by the peer", false);
}

void H245Negotiator::MasterSlaveFailed(const std::string& detail, bool sendRelease) {
  msdTimer.Stop();
  msdState = MsdState::Idle;
  msdStatus = MasterSlaveStatus::Indeterminate;
  msdFailed = true;
  if (sendRelease) {
    H245::IndicationMessage i;
    i.set_masterSlaveDeterminationRelease();
    SendIndication(std::move(i));
  }
  ReportFailure(Failure::MasterSlave, detail);
  MaybeOpenAudioChannel();
}

void H245Negotiator::MasterSlaveDecided(MasterSlaveStatus status) {
  msdTimer.Stop();
  msdState = MsdState::Idle;
  msdStatus = status;
  msdFailed = false;
  MaybeOpenAudioChannel();
}

// ---------------------------------------------------------------------------
// Capability exchange

void H245Negotiator::SendTerminalCapabilitySet() {
  tcsSequence = (tcsSequence + 1) % kSequenceRange;
  H245::RequestMessage r;
  r.set_terminalCapabilitySet(localCapabilities.BuildTerminalCapabilitySet(tcsSequence));
  outgoingTcs = OutgoingTcsState::AwaitingResponse;
  tcsTimer.Start(Now(), settings.capabilityExchangeTimeout);
  SendRequest(std::move(r));
}

void H245Negotiator::OnTerminalCapabilitySetAck(const H245::TerminalCapabilitySetAck& pdu) {
  if (outgoingTcs != OutgoingTcsState::AwaitingResponse || pdu.sequenceNumber != tcsSequence) return;
  outgoingTcs = OutgoingTcsState::Acknowledged;
  tcsTimer.Stop();
  MaybeOpenAudioChannel();
}

void H245Negotiator::OnTerminalCapabilitySetReject(const H245::TerminalCapabilitySetReject& pdu) {
  if (outgoingTcs != OutgoingTcsState::AwaitingResponse || pdu.sequenceNumber != tcsSequence) return;
  outgoingTcs = OutgoingTcsState::Idle;
  tcsTimer.Stop();
  ReportFailure(Failure::CapabilityExchange, "the peer rejected our capabilities");
}

void H245Negotiator::OnTerminalCapabilitySet(const H245::TerminalCapabilitySet& pdu) {
  std::string error;
  if (!remoteCapabilities.MergePDU(pdu, error)) {
    H245::ResponseMessage r;
    H245::TerminalCapabilitySetReject& reject = r.set_terminalCapabilitySetReject();
    reject.sequenceNumber = pdu.sequenceNumber;
    reject.cause.set_undefinedTableEntryUsed();
    SendResponse(std::move(r));
    return;
  }
  remoteCapabilitiesReceived = true;
  H245::ResponseMessage r;
  r.set_terminalCapabilitySetAck().sequenceNumber = pdu.sequenceNumber;
  SendResponse(std::move(r));

  // A new set may take away the format we send (an empty set takes all:
  // the peer wants nothing until it sends capabilities again), and gives
  // refused formats another chance.
  refusedFormats.clear();
  transmitFailed = false;
  std::vector<ChannelKey> invalid;
  for (auto& [key, lc] : channels) {
    if (!key.second && lc.state != ChannelState::AwaitingRelease &&
        !remoteCapabilities.FindReceiveCapability(lc.channel->GetCapability())) {
      invalid.push_back(key);
    }
  }
  for (const ChannelKey& key : invalid) CloseTransmitChannel(key);
  MaybeOpenAudioChannel();
}

bool H245Negotiator::IsCapabilityExchangeComplete() const {
  std::lock_guard lock(mutex);
  return outgoingTcs == OutgoingTcsState::Acknowledged && remoteCapabilitiesReceived;
}

int H245Negotiator::GetRemoteTelephoneEventPayloadType() const {
  std::lock_guard lock(mutex);
  const H323Capability* c =
      remoteCapabilities.FindReceiveCapability(H323_UserInputCapability(H323_UserInputCapability::SignalToneRFC2833));
  return c ? c->GetPayloadType() : -1;
}

int H245Negotiator::GetLocalTelephoneEventPayloadType() const {
  const H323Capability* c =
      localCapabilities.FindCapability(H323_UserInputCapability(H323_UserInputCapability::SignalToneRFC2833));
  return c ? c->GetPayloadType() : -1;
}

// ---------------------------------------------------------------------------
// Round trip

bool H245Negotiator::StartRoundTripDelay() {
  std::lock_guard lock(mutex);
  if (rtdSent || endSessionSent) return false;
  rtdSequence = (rtdSequence + 1) % kSequenceRange;
  H245::RequestMessage r;
  r.set_roundTripDelayRequest().sequenceNumber = rtdSequence;
  rtdSent = Now();
  rtdTimer.Start(*rtdSent, settings.roundTripTimeout);
  SendRequest(std::move(r));
  return true;
}

void H245Negotiator::SetRoundTripProbe(Milliseconds interval) {
  std::lock_guard lock(mutex);
  rtdProbeInterval = interval;
  if (interval.count() > 0) {
    rtdProbeTimer.Start(Now(), interval);
  } else {
    rtdProbeTimer.Stop();
  }
}

std::optional<H245Negotiator::Milliseconds> H245Negotiator::GetRoundTripDelay() const {
  std::lock_guard lock(mutex);
  return lastRoundTrip;
}

void H245Negotiator::OnRoundTripDelayResponse(const H245::RoundTripDelayResponse& pdu) {
  if (!rtdSent || pdu.sequenceNumber != rtdSequence) return;
  lastRoundTrip = std::chrono::duration_cast<Milliseconds>(Now() - *rtdSent);
  rtdSent.reset();
  rtdTimer.Stop();
  owner.OnRoundTripDelay(*lastRoundTrip);
}

// ---------------------------------------------------------------------------
// User input

bool H245Negotiator::SendUserInputString(const std::string& value) {
  std::lock_guard lock(mutex);
  if (endSessionSent) return false;
  H245::IndicationMessage i;
  i.set_userInput().set_alphanumeric(value);
  SendIndication(std::move(i));
  return true;
}

bool H245Negotiator::SendUserInputTone(char tone, unsigned durationMs, unsigned logicalChannel, unsigned rtpTimestamp) {
  // An H.245 signal carries the same keys as a telephone event, in capitals.
  char upper = h323::TelephoneEventTone(h323::TelephoneEventCode(tone));
  if (upper == '\0') return false;
  std::lock_guard lock(mutex);
  if (endSessionSent) return false;
  H245::IndicationMessage i;
  H245::UserInputIndication_signal& signal = i.set_userInput().set_signal();
  signal.signalType = std::string(1, upper);
  if (durationMs > 0) signal.duration = std::min<int64_t>(durationMs, kMaxSignalDuration);
  if (logicalChannel > 0) {
    H245::UserInputIndication_signal_rtp& rtp = signal.rtp.emplace();
    rtp.timestamp = rtpTimestamp;
    rtp.logicalChannelNumber = logicalChannel;
  }
  SendIndication(std::move(i));
  return true;
}

bool H245Negotiator::SendUserInputSignalUpdate(unsigned durationMs, unsigned logicalChannel) {
  std::lock_guard lock(mutex);
  if (endSessionSent) return false;
  H245::IndicationMessage i;
  H245::UserInputIndication_signalUpdate& update = i.set_userInput().set_signalUpdate();
  update.duration = std::clamp<int64_t>(durationMs, 1, kMaxSignalDuration);
  if (logicalChannel > 0) update.rtp.emplace().logicalChannelNumber = logicalChannel;
  SendIndication(std::move(i));
  return true;
}

bool H245Negotiator::SendUserInputToneInBand(char tone, unsigned durationMs) {
  std::lock_guard lock(mutex);
  int events = GetRemoteTelephoneEventPayloadType();
  H323_RTPChannel* transmit = FindAudioChannel(true);
  return events >= 0 && transmit && transmit->GetTelephoneEventPayloadType() == events &&
         transmit->SendTone(tone, durationMs);
}

void H245Negotiator::OnUserInput(const H245::UserInputIndication& pdu) {
  using Tag = H245::UserInputIndication::Tag;
  switch (pdu.tag()) {
    case Tag::alphanumeric: owner.OnUserInputString(pdu.alphanumeric()); return;
    case Tag::extendedAlphanumeric: owner.OnUserInputString(pdu.extendedAlphanumeric().alphanumeric); return;
    case Tag::signal: {
      const H245::UserInputIndication_signal& s = pdu.signal();
      if (s.signalType.empty()) return;
      unsigned channel = s.rtp ? static_cast<unsigned>(s.rtp->logicalChannelNumber) : 0;
      unsigned timestamp = s.rtp && s.rtp->timestamp ? static_cast<unsigned>(*s.rtp->timestamp) : 0;
      owner.OnUserInputTone(s.signalType[0], s.duration ? static_cast<unsigned>(*s.duration) : 0, channel, timestamp);
      return;
    }
    case Tag::signalUpdate: {
      const H245::UserInputIndication_signalUpdate& u = pdu.signalUpdate();
      unsigned channel = u.rtp ? static_cast<unsigned>(u.rtp->logicalChannelNumber) : 0;
      owner.OnUserInputTone(' ', static_cast<unsigned>(u.duration), channel, 0);
      return;
    }
    default:
      return;  // support indications, non-standard and encrypted forms
  }
}

// ---------------------------------------------------------------------------
// End of session

bool H245Negotiator::SendEndSession() {
  std::lock_guard lock(mutex);
  if (endSessionSent) return false;
  endSessionSent = true;
  // Nothing follows the end of the session: no releases, no probes.
  msdTimer.Stop();
  tcsTimer.Stop();
  rtdTimer.Stop();
  rtdProbeTimer.Stop();
  for (auto& [key, lc] : channels) {
    lc.timer.Stop();
    lc.requestClose.reset();
  }
  H245::CommandMessage c;
  c.set_endSessionCommand().set_disconnect();
  SendCommand(std::move(c));
  return true;
}

bool H245Negotiator::IsEndSessionSent() const {
  std::lock_guard lock(mutex);
  return endSessionSent;
}

bool H245Negotiator::IsEndSessionReceived() const {
  std::lock_guard lock(mutex);
  return endSessionReceived;
}

void H245Negotiator::OnEndSessionCommand() {
  if (endSessionReceived) return;
  endSessionReceived = true;
  owner.OnEndSession();
}
