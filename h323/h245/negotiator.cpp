// The negotiator's dispatcher: each received message goes to the procedure
// that owns it; requests and commands we do not carry out get their reject
// forms or FunctionNotUnderstood.
#include "h323/h245/negotiator.h"

#include "h323/asn/gen/h245.h"
#include "h323/h245/capability_exchange.h"
#include "h323/h245/fast_start.h"
#include "h323/h245/logical_channels.h"
#include "h323/h245/master_slave.h"
#include "h323/h245/round_trip.h"
#include "h323/h245/session.h"
#include "h323/h245/user_input.h"

// Construction order matters. The session comes first because every procedure gets a reference to
// it, and channels comes after masterSlave and capabilities because it holds references to both.
// The capability callback dereferences channels, so it must not run before channels is assigned.
H245Negotiator::H245Negotiator(Owner& owner, const H323Capabilities& local, const Settings& s)
    : localCapabilities(local), settings(s) {
  session = std::make_unique<h323::H245Session>(owner, localCapabilities, settings);
  // This is the shared callback for "something changed". Procedures call it after any step that
  // could make our transmit channel possible. MaybeOpenAudioChannel rechecks every condition
  // itself, so extra calls only return early.
  auto mayOpen = [this] { MaybeOpenAudioChannel(); };
  masterSlave = std::make_unique<h323::MasterSlaveDetermination>(*session, mayOpen);
  // When the peer's capabilities arrive, the channels are first brought up to date with the new
  // set, and only then is a new transmit channel tried. The order keeps an opening attempt from
  // using the old set.
  capabilities = std::make_unique<h323::CapabilityExchange>(*session, mayOpen, [this] {
    channels->OnRemoteCapabilities();
    MaybeOpenAudioChannel();
  });
  channels = std::make_unique<h323::LogicalChannels>(*session, *masterSlave, *capabilities, mayOpen);
  fastStart = std::make_unique<h323::FastStart>(*session, *channels, mayOpen);
  roundTrip = std::make_unique<h323::RoundTripDelay>(*session);
  userInput = std::make_unique<h323::UserInputProcedure>(*session);
}

// The streams are moved out under the lock but destroyed after it is released. Their media threads
// are then waited for without the mutex, which one of them may be trying to take.
H245Negotiator::~H245Negotiator() {
  std::vector<std::unique_ptr<h323::MediaStream>> stopped;
  {
    std::lock_guard lock(mutex);
    stopped = channels->TakeAllMedia();  // the owner may be half gone by now: no hooks
  }
  stopped.clear();
  // The RTP sessions are closed only after the streams, and so their media threads, are gone.
  channels->CloseRtpSessions();
}

// ---------------------------------------------------------------------------
// Starting

void H245Negotiator::Start() {
  // Holding the lock across both starts makes them one step; the recursive mutex lets the two
  // helpers lock again. Our capability set is sent before master/slave determination begins.
  std::lock_guard lock(mutex);
  StartCapabilityExchange();
  StartMasterSlaveDetermination();
}

bool H245Negotiator::StartCapabilityExchange() {
  std::lock_guard lock(mutex);
  return capabilities->Start();
}

bool H245Negotiator::StartMasterSlaveDetermination() {
  std::lock_guard lock(mutex);
  return masterSlave->Start();
}

// This takes no lock of its own: it runs from procedure callbacks inside operations that already
// hold the mutex. For example, if the peer's set arrives before master/slave is settled, it
// returns at the IsSettled check, and the later decision's callback comes back here and opens the
// channel.
void H245Negotiator::MaybeOpenAudioChannel() {
  // Nothing opens while channels are closing, after either side ended the session, or when the
  // settings leave channels to the application.
  if (!settings.openAudioChannels || channels->IsClosing() || session->endSessionSent || session->endSessionReceived)
    return;
  // While a fast-start answer may still arrive, the channels may come from it, so none is opened
  // by H.245 yet.
  if (fastStart->IsPending()) return;
  // A received capability set with no entries counts the same as none received.
  if (!capabilities->HasRemoteCapabilities() || capabilities->GetRemoteCapabilities().GetSize() == 0) return;
  if (!masterSlave->IsSettled()) return;
  // The "IfNone" form keeps repeated callbacks from opening a second transmit channel.
  channels->OpenTransmitChannelIfNone();
}

// ---------------------------------------------------------------------------
// Input

bool H245Negotiator::HandlePdu(std::span<const uint8_t> pdu) {
  H245::MultimediaSystemControlMessage message;
  // An undecodable PDU changes no state. The lock is taken only in HandleMessage, so decoding runs
  // without it.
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
    // Requests we carry out go to the procedure that owns them. Every other request goes to
    // RejectRequest.
    case Tag::masterSlaveDetermination: masterSlave->OnDetermination(request.masterSlaveDetermination()); return;
    case Tag::terminalCapabilitySet: capabilities->OnSet(request.terminalCapabilitySet()); return;
    case Tag::openLogicalChannel: channels->OnOpenLogicalChannel(request.openLogicalChannel()); return;
    case Tag::closeLogicalChannel: channels->OnCloseLogicalChannel(request.closeLogicalChannel()); return;
    case Tag::requestChannelClose: channels->OnRequestChannelClose(request.requestChannelClose()); return;
    case Tag::roundTripDelayRequest: roundTrip->OnRequest(request.roundTripDelayRequest()); return;
    default: RejectRequest(request); return;
  }
}

void H245Negotiator::RejectRequest(const H245::RequestMessage& request) {
  using Tag = H245::RequestMessage::Tag;
  // Requests we do not carry out get their reject forms.
  switch (request.tag()) {
    // The reject echoes the sequence number and gives one unspecifiedCause description per
    // descriptor received. Descriptors for entries 1 and 3 give two descriptions, for 1 and 3.
    // With no descriptors, the request falls through to FunctionNotUnderstood instead.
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
      session->SendResponse(std::move(r));
      return;
    }
    case Tag::requestMultiplexEntry: {
      const H245::RequestMultiplexEntry& in = request.requestMultiplexEntry();
      // An empty list of entry numbers gets FunctionNotUnderstood. Otherwise the reject repeats
      // the numbers and adds one description each.
      if (in.entryNumbers.empty()) break;
      H245::ResponseMessage r;
      H245::RequestMultiplexEntryReject& out = r.set_requestMultiplexEntryReject();
      out.entryNumbers = in.entryNumbers;
      for (int64_t n : in.entryNumbers) {
        H245::RequestMultiplexEntryRejectionDescriptions& x = out.rejectionDescriptions.emplace_back();
        x.multiplexTableEntryNumber = n;
        x.cause.set_unspecifiedCause();
      }
      session->SendResponse(std::move(r));
      return;
    }
    case Tag::requestMode: {
      H245::ResponseMessage r;
      H245::RequestModeReject& out = r.set_requestModeReject();
      out.sequenceNumber = request.requestMode().sequenceNumber;
      out.cause.set_modeUnavailable();
      session->SendResponse(std::move(r));
      return;
    }
    // The reject repeats the loop type it refuses. A type that is none of the three known ones
    // breaks out to FunctionNotUnderstood.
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
      session->SendResponse(std::move(r));
      return;
    }
    case Tag::logicalChannelRateRequest: {
      const H245::LogicalChannelRateRequest& in = request.logicalChannelRateRequest();
      H245::ResponseMessage r;
      H245::LogicalChannelRateReject& out = r.set_logicalChannelRateReject();
      out.sequenceNumber = in.sequenceNumber;
      out.logicalChannelNumber = in.logicalChannelNumber;
      out.rejectReason.set_undefinedReason();
      session->SendResponse(std::move(r));
      return;
    }
    default:
      break;
  }
  // Everything else (non-standard, conference, multilink, communication mode,
  // generic, and requests newer than our version): not understood.
  H245::FunctionNotUnderstood fnu;
  // FunctionNotUnderstood carries the whole received request back to the peer.
  fnu.set_request(request);
  SendFunctionNotUnderstood(std::move(fnu));
}

void H245Negotiator::HandleResponse(const H245::ResponseMessage& response) {
  using Tag = H245::ResponseMessage::Tag;
  switch (response.tag()) {
    case Tag::masterSlaveDeterminationAck: masterSlave->OnAck(response.masterSlaveDeterminationAck()); return;
    case Tag::masterSlaveDeterminationReject: masterSlave->OnReject(); return;
    case Tag::terminalCapabilitySetAck: capabilities->OnAck(response.terminalCapabilitySetAck()); return;
    case Tag::terminalCapabilitySetReject: capabilities->OnReject(response.terminalCapabilitySetReject()); return;
    case Tag::openLogicalChannelAck: channels->OnOpenLogicalChannelAck(response.openLogicalChannelAck()); return;
    case Tag::openLogicalChannelReject: channels->OnOpenLogicalChannelReject(response.openLogicalChannelReject()); return;
    case Tag::closeLogicalChannelAck: channels->OnCloseLogicalChannelAck(response.closeLogicalChannelAck()); return;
    // Acks and rejects of our close requests go to one handler, with the flag saying which. The
    // decoded channel number is cast to unsigned.
    case Tag::requestChannelCloseAck:
      channels->OnRequestChannelCloseResponse(
          static_cast<unsigned>(response.requestChannelCloseAck().forwardLogicalChannelNumber), true);
      return;
    case Tag::requestChannelCloseReject:
      channels->OnRequestChannelCloseResponse(
          static_cast<unsigned>(response.requestChannelCloseReject().forwardLogicalChannelNumber), false);
      return;
    case Tag::roundTripDelayResponse: roundTrip->OnResponse(response.roundTripDelayResponse()); return;
    // Only non-standard and extension responses get FunctionNotUnderstood. Other known responses
    // that have no procedure here are dropped silently.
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
      // A peer's request for our capabilities is ignored once we have sent endSessionCommand.
      if (!session->endSessionSent) capabilities->SendOurs();
      return;
    case Tag::flowControlCommand:
    case Tag::miscellaneousCommand:
      return;  // rate and media hints for audio we send at its one rate
    // Commands not handled above, including non-standard ones, are answered with
    // FunctionNotUnderstood.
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
    case Tag::masterSlaveDeterminationRelease: masterSlave->OnRelease(); return;
    case Tag::userInput: userInput->OnIndication(indication.userInput()); return;
    // No close-request timer is stopped or changed here; the release is dropped like the
    // indications below.
    case Tag::requestChannelCloseRelease: {
      // The peer gave up waiting for our answer to its close request.
      return;
    }
    default:
      return;  // indications need no answer; those we do not use are ignored
  }
}

// FunctionNotUnderstood is sent as an indication wrapping the request, response or command it
// refers to.
void H245Negotiator::SendFunctionNotUnderstood(H245::FunctionNotUnderstood what) {
  H245::IndicationMessage i;
  i.set_functionNotUnderstood(std::move(what));
  session->SendIndication(std::move(i));
}

// ---------------------------------------------------------------------------
// Timers

std::optional<H245Negotiator::Clock::time_point> H245Negotiator::GetNextTimeout() const {
  std::lock_guard lock(mutex);
  // Each procedure lowers next when one of its timers is armed earlier. The result is the earliest
  // deadline, or empty when no timer is armed. For example, with timers due at 3 s and 1 s, next
  // ends at 1 s.
  std::optional<Clock::time_point> next;
  masterSlave->ConsiderTimer(next);
  capabilities->ConsiderTimer(next);
  roundTrip->ConsiderTimers(next);
  channels->ConsiderTimers(next);
  return next;
}

void H245Negotiator::HandleTimeouts(Clock::time_point now) {
  std::lock_guard lock(mutex);
  // Each procedure acts only on timers due by now. A procedure that fails here can reach the
  // owner's hooks while the lock is held.
  masterSlave->HandleTimeout(now);
  capabilities->HandleTimeout(now);
  roundTrip->HandleTimeouts(now);
  channels->HandleTimeouts(now);
}

// ---------------------------------------------------------------------------
// Fast start

bool H245Negotiator::BuildFastStartProposals(std::vector<asn::Bytes>& proposals) {
  std::lock_guard lock(mutex);
  // The fast-start operations only add the lock. The caller side is BuildFastStartProposals, then
  // HandleFastStartAnswer or AbandonFastStart. The callee side is SelectFastStartChannels, then
  // StartFastStartChannels.
  return fastStart->BuildProposals(proposals);
}

bool H245Negotiator::HandleFastStartAnswer(const std::vector<asn::Bytes>& answer) {
  std::lock_guard lock(mutex);
  return fastStart->HandleAnswer(answer);
}

void H245Negotiator::AbandonFastStart() {
  std::lock_guard lock(mutex);
  fastStart->Abandon();
}

bool H245Negotiator::SelectFastStartChannels(const std::vector<asn::Bytes>& proposals, std::vector<asn::Bytes>& answer) {
  std::lock_guard lock(mutex);
  return fastStart->Select(proposals, answer);
}

bool H245Negotiator::StartFastStartChannels() {
  std::lock_guard lock(mutex);
  return fastStart->StartChannels();
}

bool H245Negotiator::IsFastStartActive() const {
  std::lock_guard lock(mutex);
  return fastStart->IsActive();
}

// ---------------------------------------------------------------------------
// Channels

bool H245Negotiator::OpenAudioChannel() {
  std::lock_guard lock(mutex);
  // Unlike MaybeOpenAudioChannel, this ignores settings.openAudioChannels, a pending fast-start
  // answer and master/slave status. It refuses while closing, after our endSessionCommand, when
  // HasAudioChannel(true) reports a channel, or before the peer's capabilities arrived.
  if (channels->IsClosing() || session->endSessionSent || channels->HasAudioChannel(true) ||
      !capabilities->HasRemoteCapabilities())
    return false;
  return channels->OpenTransmitChannel();
}

bool H245Negotiator::CloseChannel(unsigned number, bool fromRemote) {
  std::lock_guard lock(mutex);
  return channels->CloseChannel(number, fromRemote);
}

void H245Negotiator::StopAllMedia() {
  std::lock_guard lock(mutex);
  channels->StopAllMedia();
}

void H245Negotiator::CloseAllChannels(bool notifyPeer) {
  std::vector<std::unique_ptr<h323::MediaStream>> stopped;
  {
    std::lock_guard lock(mutex);
    // Clearing the proposals happens under the same lock as closing, so a fast-start answer
    // handled afterwards finds nothing to open.
    fastStart->ClearProposals();
    stopped = channels->CloseAll(notifyPeer);
  }
  stopped.clear();  // every thread was asked to stop first: they end together
  // The lock is taken again only to close the RTP sessions, once every stream and its thread is
  // gone.
  std::lock_guard lock(mutex);
  channels->CloseRtpSessions();
}

H323Channel* H245Negotiator::FindChannel(unsigned number, bool fromRemote) const {
  std::lock_guard lock(mutex);
  // The pointer is used after the lock is released. It stays valid only until that channel closes.
  return channels->Find(number, fromRemote);
}

H323_RTPChannel* H245Negotiator::FindAudioChannel(bool transmit) const {
  std::lock_guard lock(mutex);
  return channels->FindAudio(transmit);
}

// ---------------------------------------------------------------------------
// User input

bool H245Negotiator::SendUserInputString(const std::string& value) {
  std::lock_guard lock(mutex);
  return userInput->SendString(value);
}

bool H245Negotiator::SendUserInputTone(char tone, unsigned durationMs, unsigned logicalChannel, unsigned rtpTimestamp) {
  std::lock_guard lock(mutex);
  return userInput->SendTone(tone, durationMs, logicalChannel, rtpTimestamp);
}

bool H245Negotiator::SendUserInputSignalUpdate(unsigned durationMs, unsigned logicalChannel) {
  std::lock_guard lock(mutex);
  return userInput->SendSignalUpdate(durationMs, logicalChannel);
}

bool H245Negotiator::SendUserInputToneInBand(char tone, unsigned durationMs) {
  std::lock_guard lock(mutex);
  int events = capabilities->GetRemoteTelephoneEventPayloadType();
  H323_RTPChannel* transmit = channels->FindAudio(true);
  // Tones go in-band only when the peer announced a telephone-event payload type and our running
  // transmit channel uses that same type. If the peer announced 101 and our channel uses 101, the
  // tone is sent; if the peer announced none (-1), or our channel uses 96, nothing is sent and the
  // result is false.
  return events >= 0 && transmit && transmit->GetTelephoneEventPayloadType() == events &&
         transmit->SendTone(tone, durationMs);
}

// ---------------------------------------------------------------------------
// Round trip and end of session

bool H245Negotiator::StartRoundTripDelay() {
  std::lock_guard lock(mutex);
  return roundTrip->Start();
}

void H245Negotiator::SetRoundTripProbe(Milliseconds interval) {
  std::lock_guard lock(mutex);
  roundTrip->SetProbe(interval);
}

std::optional<H245Negotiator::Milliseconds> H245Negotiator::GetRoundTripDelay() const {
  std::lock_guard lock(mutex);
  return roundTrip->GetLast();
}

bool H245Negotiator::SendEndSession() {
  std::lock_guard lock(mutex);
  // The flag is set before anything is sent, so a second call returns false even when sending
  // fails.
  if (session->endSessionSent) return false;
  session->endSessionSent = true;
  // Nothing follows the end of the session: no releases, no probes.
  masterSlave->StopTimer();
  capabilities->StopTimer();
  roundTrip->StopTimers();
  channels->StopTimers();
  H245::CommandMessage c;
  c.set_endSessionCommand().set_disconnect();
  session->SendCommand(std::move(c));
  return true;
}

bool H245Negotiator::IsEndSessionSent() const {
  std::lock_guard lock(mutex);
  return session->endSessionSent;
}

bool H245Negotiator::IsEndSessionReceived() const {
  std::lock_guard lock(mutex);
  return session->endSessionReceived;
}

void H245Negotiator::OnEndSessionCommand() {
  // A repeated endSessionCommand is ignored. This runs under the lock taken in HandleMessage, so
  // the owner's OnEndSession hook runs with it held.
  if (session->endSessionReceived) return;
  session->endSessionReceived = true;
  session->owner.OnEndSession();
}

// ---------------------------------------------------------------------------
// State

H245Negotiator::MasterSlaveStatus H245Negotiator::GetMasterSlaveStatus() const {
  std::lock_guard lock(mutex);
  return masterSlave->GetStatus();
}

bool H245Negotiator::IsCapabilityExchangeComplete() const {
  std::lock_guard lock(mutex);
  return capabilities->IsComplete();
}

int H245Negotiator::GetRemoteTelephoneEventPayloadType() const {
  std::lock_guard lock(mutex);
  return capabilities->GetRemoteTelephoneEventPayloadType();
}

int H245Negotiator::GetLocalTelephoneEventPayloadType() const { return capabilities->GetLocalTelephoneEventPayloadType(); }
