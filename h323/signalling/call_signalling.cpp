/*
 * Runs the Q.931/H.225 call-signalling channel of one H.323 call over a TPKT-framed TCP stream. An
 * incoming connection is first screened by RunIncomingSignalling, which hands a valid SETUP to a
 * new connection's RunIncoming; an outgoing call gets its own stack thread through StartOutgoing,
 * which connects and sends the SETUP. Both paths then read in ReadLoop, which wakes for timers and
 * handles each message under the connection lock, and end in FinishReading. A running-thread count
 * and a shared Reader record let clean-up count out a reader blocked in a read, so the call can go
 * while that thread still drains the peer after our RELEASE COMPLETE. Every outgoing message
 * passes through WritePDU, which first adds any pending fast-start answer, tunnelled H.245 and
 * supplementary-service content.
 */
#include "h323/signalling/call_signalling.h"

#include <algorithm>

#include "h323/endpoint.h"
#include "h323/h450/call_transfer.h"
#include "h323/signalling/h225_fields.h"
#include "h323/signalling/stack_thread.h"
#include "h323/signalling/tpkt.h"

namespace h323 {

namespace {

constexpr int kPeerCloseWaitMs = 1000;  // after our RELEASE COMPLETE, for the peer to close
// The longest a read blocks before ReadLoop looks at its timers again.
constexpr int kTimerPollMs = 1000;
constexpr int kReleaseAfterEndSessionMs = 2000;  // the peer's RELEASE COMPLETE after its end of session

}  // namespace

// ---------------------------------------------------------------------------

void CallSignalling::RunIncomingSignalling(H323EndPoint& endpoint, std::shared_ptr<platform::TcpStream> stream,
                                           const std::vector<uint8_t>& message,
                                           std::chrono::steady_clock::time_point setupRead) {
  // Decoding comes first because the status chooses the refusal cause. A message that is not Q.931
  // at all gets no answer.
  H323SignalPDU setup;
  H323SignalPDU::ReadStatus status = setup.Decode(message);
  const Q931& q931 = setup.GetQ931();
  if (status == H323SignalPDU::ReadStatus::NotQ931) return;
  bool isSetup = status == H323SignalPDU::ReadStatus::Ok && q931.GetMessageType() == Q931::SetupMsg &&
                 setup.HasUserInformation() && setup.GetH323UU().h323_message_body.is_setup();
  // Worked causes: an unknown message type gets MessageTypeNonexistent; bad user-user data gets
  // InvalidIEContents; a SETUP with no usable setup body gets MandatoryIEMissing; anything else
  // that reads as Q.931 gets InvalidCallReference.
  if (!isSetup) {
    // Nothing to attach the message to: refuse it with a cause that says why.
    unsigned cause = Q931::InvalidCallReference;
    if (status == H323SignalPDU::ReadStatus::UnknownMessage) cause = Q931::MessageTypeNonexistent;
    if (status == H323SignalPDU::ReadStatus::BadUserUser) cause = Q931::InvalidIEContents;
    if (status == H323SignalPDU::ReadStatus::Ok && q931.GetMessageType() == Q931::SetupMsg)
      cause = Q931::MandatoryIEMissing;
    // No refusal is written when the Q.931 header itself could not be read, or when the peer's
    // message was a RELEASE COMPLETE, which is never answered.
    if (status != H323SignalPDU::ReadStatus::BadQ931 &&
        !(status == H323SignalPDU::ReadStatus::Ok && q931.GetMessageType() == Q931::ReleaseCompleteMsg)) {
      WriteTpkt(*stream, RefusalOf(setup, cause).Encode());
    }
    return;
  }
  // A caller that has given up (its connection is closed) is not answered:
  // the call would only be set up to be cleared.
  if (stream->PeerHasClosed()) {
    endpoint.LogRefusal(H323EndPoint::Refusal::CallerGone,
                        "Call from " + stream->GetPeerAddress().ToString() +
                            " dropped: its caller closed the connection before the SETUP was answered");
    stream->Close();
    return;
  }
  // The wait counts from when the SETUP was read, not from when it was decoded. For example, with
  // lateSetup at 3000 and 3200 ms spent in the queue, the call is refused with Congestion and the
  // stream is closed.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - setupRead);
  if (waited.count() > endpoint.GetTimeouts().lateSetup) {
    // Too busy to read it in time: the caller's own timer has run out or
    // soon will; refuse rather than answer late.
    WriteTpkt(*stream, RefusalOf(setup, Q931::Congestion).Encode());
    stream->Close();
    endpoint.LogRefusal(H323EndPoint::Refusal::LateSetup,
                        "Call from " + stream->GetPeerAddress().ToString() + " refused (cause 42): its SETUP waited " +
                            std::to_string(waited.count()) + " ms to be handled");
    return;
  }
  // The peer's call reference becomes the new connection's. When no connection can be made, the
  // caller gets ResourceUnavailable.
  H323Connection* connection = endpoint.CreateConnection(q931.GetCallReference());
  if (connection == nullptr) {
    WriteTpkt(*stream, RefusalOf(setup, Q931::ResourceUnavailable).Encode());
    return;
  }
  // From here on, this thread serves as the new call's signalling reader, and the stream moves
  // into it.
  connection->signalling->RunIncoming(std::move(stream), setup);
}

// Refuses one received message with the given cause, then closes the stream in every case. The
// answer goes out only when the Q.931 header was read (Ok or BadUserUser) and the message is not a
// RELEASE COMPLETE. The return value says whether an answer was written, not whether the write
// succeeded.
bool CallSignalling::RefuseIncoming(platform::TcpStream& stream, const std::vector<uint8_t>& message, unsigned cause) {
  H323SignalPDU pdu;
  const H323SignalPDU::ReadStatus status = pdu.Decode(message);
  const bool q931Read = status == H323SignalPDU::ReadStatus::Ok || status == H323SignalPDU::ReadStatus::BadUserUser;
  const bool answerable = q931Read && pdu.GetQ931().GetMessageType() != Q931::ReleaseCompleteMsg;
  if (answerable) WriteTpkt(stream, RefusalOf(pdu, cause).Encode());
  stream.Close();
  return answerable;
}

// ---------------------------------------------------------------------------

CallSignalling::CallSignalling(H323Connection& c)
    : connection(c),
      endpoint(c.GetEndPoint()),
      services(std::make_unique<h450::SupplementaryServices>(static_cast<h450::CallLink&>(*this))) {}

// Closing the streams here also ends a connect that is still in progress.
CallSignalling::~CallSignalling() { CloseStreams(); }

// Each signalling or call thread is counted from before it starts. WaitForThreads uses the count
// to know when none still touches this object.
void CallSignalling::ThreadBegins() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  ++runningThreads;
}

// Waiters are woken on every decrement; they check for zero themselves.
void CallSignalling::ThreadEnds() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  --runningThreads;
  threadsChanged.notify_all();
}

// Returns true once the count reaches zero, or false if timeoutMs passes first.
bool CallSignalling::WaitForThreads(int timeoutMs) {
  std::unique_lock<std::mutex> lock(threadsMutex);
  return threadsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return runningThreads == 0; });
}

void CallSignalling::CloseChannels() {
  {
    // The services hear of the call's end under the connection mutex. Streams close only after
    // that, so services can still see the call state.
    PWaitAndSignal lock(connection.mutex);  // taken even now that the call is clearing
    services->OnCallEnding(H323Connection::CallEndReasonName(connection.GetCallEndReason()));
  }
  CloseStreams();
}

// A pending connect is aborted first. If our RELEASE COMPLETE was written, the stream goes to the
// reader to linger for the peer's close, rather than being closed under it. Otherwise it is closed
// at once.
void CallSignalling::CloseStreams() {
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (connecting) connecting->Close();  // ends a connect in progress at once
  }
  if (releaseWritten.load()) {
    ReleaseReader();
  } else {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (stream) stream->Close();
  }
  transport.Close();
}

// The pointer is copied under streamMutex so that PeerHasClosed runs without holding the lock.
bool CallSignalling::CallerHasGone() const {
  std::shared_ptr<platform::TcpStream> s;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    s = stream;
  }
  return s && s->PeerHasClosed();
}

// The H.245 transport gets only a raw pointer; h245 owns the handler. The handler must therefore
// be replaced through this method so the two stay in step.
void CallSignalling::SetHandler(std::unique_ptr<H245Handler> handler) {
  std::lock_guard<std::mutex> lock(handlerMutex);
  h245 = std::move(handler);
  transport.SetHandler(h245.get());
}

// The pointer is read under handlerMutex but used after the lock is dropped, by StopMedia and
// CloseMedia.
H245Handler* CallSignalling::HandlerForCleanUp() const {
  std::lock_guard<std::mutex> lock(handlerMutex);
  return h245.get();
}

void CallSignalling::StopMedia() {
  if (H245Handler* handler = HandlerForCleanUp()) handler->StopMedia();
}

void CallSignalling::CloseMedia() {
  if (H245Handler* handler = HandlerForCleanUp()) handler->CloseMedia();
}

// Each reader thread is counted out exactly once. If release comes while it is blocked in a read,
// it is counted out here, and ReadLoop then returns Released without calling ThreadEnds. If
// release comes between reads, the loop sees released at its next check and FinishReading counts
// it out. The reader gets kPeerCloseWaitMs to drain the peer.
void CallSignalling::ReleaseReader() {
  bool countOut = false;
  bool finished = false;
  {
    std::lock_guard<std::mutex> lock(reader->mutex);
    if (reader->released) return;
    reader->released = true;
    reader->lingerUntil = Clock::now() + std::chrono::milliseconds(kPeerCloseWaitMs);
    countOut = reader->reading;
    finished = reader->done;
  }
  // released and done are each set and read under the same mutex. So exactly one of this method
  // and FinishReading sees both flags, and that one closes the stream.
  if (finished) {
    // Nobody reads the channel any more: it ends here.
    std::lock_guard<std::mutex> lock(streamMutex);
    if (stream) stream->Close();
  }
  if (countOut) ThreadEnds();  // the thread, blocked in a read, never touches the call again
}

// Marks the reader done and counts the thread out unless ReleaseReader already did so. Without a
// release, the stream is left for CloseStreams to close.
void CallSignalling::FinishReading(ReadEnd end, const std::shared_ptr<platform::TcpStream>& s,
                                   const std::shared_ptr<Reader>& r) {
  bool released;
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->done = true;
    released = r->released;
    until = r->lingerUntil;
  }
  if (end == ReadEnd::Ended) ThreadEnds();
  if (!released || !s) return;
  // The call may be gone from here on. Our release went out and our sending
  // ended: read what the peer still sends until it closes, then close.
  uint8_t discard[512];
  // Each read waits only for what remains of the linger. For example, a release at time t gives
  // lingerUntil t+1000 ms, and a read starting at t+700 waits at most 300 ms. An error, the peer's
  // close or the deadline ends the drain.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0 || s->ReadSome(discard, sizeof discard, int(left)).status != platform::IoStatus::Ok) break;
  }
  s->Close();
}

void CallSignalling::RunIncoming(std::shared_ptr<platform::TcpStream> s, H323SignalPDU& setup) {
  // This thread was not started through StartOutgoing or StartCallThread, so it counts itself in
  // here.
  ThreadBegins();
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    stream = s;
  }
  {
    std::lock_guard<std::mutex> lock(connection.remoteMutex);
    connection.remoteSignalAddress = s->GetPeerAddress();
  }
  // The call's identifiers are taken only when they are 16 octets long; otherwise the connection
  // keeps the ones it already has.
  connection.originating = false;
  // The call's identifiers are the caller's before anyone can look it up.
  const auto& body = setup.GetH323UU().h323_message_body.setup();
  if (body.callIdentifier && body.callIdentifier->guid.size() == 16)
    connection.callIdentifier = OpalGloballyUniqueID::FromOctets(body.callIdentifier->guid.data(), 16);
  if (body.conferenceID.size() == 16)
    connection.conferenceIdentifier = OpalGloballyUniqueID::FromOctets(body.conferenceID.data(), 16);
  // This thread holds its own reference to the Reader, so the record outlives the call if the call
  // goes first.
  const std::shared_ptr<Reader> r = reader;
  if (!endpoint.InsertConnection(connection, s.get())) {
    // Refused, the endpoint taking no more calls: the clean-up sends the
    // RELEASE COMPLETE.
    FinishReading(ReadEnd::Ended, s, r);
    return;
  }
  if (!AdmitIncoming(setup, *s)) {
    // Refused: the clean-up sends the RELEASE COMPLETE.
    FinishReading(ReadEnd::Ended, s, r);
    return;
  }
  bool handled = false;
  // A ScopedLock that tests false means the connection could not be locked. The SETUP is then left
  // unhandled and no reading happens.
  if (H323Connection::ScopedLock lock(connection); lock) {
    SetHandler(endpoint.CreateH245Handler(connection, *this));
    OnReceivedSetup(setup);
    handled = true;
  }
  FinishReading(handled ? ReadLoop(s, r) : ReadEnd::Ended, s, r);
}

// The thread is counted in before it starts, so the count cannot read zero while it starts up. A
// failed start undoes the count.
bool CallSignalling::StartOutgoing(const RemoteParty& party) {
  ThreadBegins();
  if (StackThread::Start(endpoint, "signalling", [this, party] { RunOutgoing(party); })) return true;
  ThreadEnds();
  return false;
}

void CallSignalling::RunOutgoing(RemoteParty party) {
  if (!AdmitOutgoing(party)) {
    // There is no stream yet, so FinishReading only counts the thread out.
    FinishReading(ReadEnd::Ended, nullptr, reader);
    return;
  }
  connection.SetConnectionState(H323Connection::AwaitingTransportConnect);
  auto s = std::make_shared<platform::TcpStream>();
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    connecting = s;  // the clean-up closes it: a call cleared meanwhile does not wait for the connect
  }
  // A call cleared before this point skips the connect.
  bool connected = !connection.IsClearing() && s->Connect(party.address, endpoint.GetTimeouts().connect);
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    connecting.reset();
    // The stream is kept even when the connect failed, so later clean-up still sees and closes it.
    stream = s;
  }
  const std::shared_ptr<Reader> r = reader;
  if (!connected) {
    // A call that is already clearing keeps its first end reason.
    if (!connection.IsClearing()) connection.ClearCall(H323Connection::EndedByConnectFail);
    FinishReading(ReadEnd::Ended, s, r);
    return;
  }
  bool sent = false;
  if (H323Connection::ScopedLock lock(connection); lock && !connection.IsClearing()) {
    SendSetup(party);
    sent = true;
  }
  FinishReading(sent ? ReadLoop(s, r) : ReadEnd::Ended, s, r);
}

// Called with the connection locked, on a connected stream.
void CallSignalling::SendSetup(const RemoteParty& party) {
  connection.SetConnectionState(H323Connection::AwaitingSignalConnect);
  transport.SetTunnelling(!endpoint.IsH245TunnelingDisabled());

  H323SignalPDU setup;
  BuildMessage(setup, Q931::SetupMsg);
  auto& body = setup.GetH323UU().h323_message_body.setup();
  // Our own aliases become the SETUP's source addresses.
  std::vector<std::string> aliases = endpoint.GetAliasNames();
  body.sourceAddress = AliasAddresses(aliases);
  if (!party.alias.empty()) body.destinationAddress = std::vector<H225::AliasAddress>{H323SignalPDU::MakeAlias(party.alias)};
  body.destCallSignalAddress = MakeTransportAddress(party.address);
  body.sourceCallSignalAddress = MakeTransportAddress(stream->GetLocalAddress());
  endpoint.SetEndpointTypeInfo(body.sourceInfo);
  body.conferenceID = Octets(connection.GetConferenceIdentifier());
  body.activeMC = false;
  body.mediaWaitForConnect = false;
  body.canOverlapSend = false;
  body.multipleCalls = false;
  body.maintainConnection = false;
  Q931& q931 = setup.GetQ931();
  q931.SetBearerCapability();
  std::string display, number;
  {
    std::lock_guard<std::mutex> lock(connection.remoteMutex);
    display = connection.localDisplayName;
    number = connection.localPartyNumber;
  }
  if (display.empty()) display = endpoint.GetDefaultDisplayName();
  // The calling number falls back to the first alias when that alias is all digits. For example,
  // with aliases {"2001","bob"} and no local party number set, the calling number is 2001.
  if (number.empty() && !aliases.empty() && AllDigits(aliases.front())) number = aliases.front();
  q931.SetDisplayName(display);
  q931.SetCallingPartyNumber(number);
  if (AllDigits(party.alias)) q931.SetCalledPartyNumber(party.alias);

  // The handler and the transport start before the write, so that AddPending can put the
  // fast-start proposals and any tunnelled H.245 into this same SETUP.
  SetHandler(endpoint.CreateH245Handler(connection, *this));
  if (h245 && !endpoint.IsFastStartDisabled()) {
    std::vector<H245Octets> proposals = h245->GetFastStartProposals();
    if (!proposals.empty()) {
      body.fastStart = std::move(proposals);
      fastStartState = FastStart::Offered;
    }
  }
  if (transport.IsTunnelling() && !endpoint.IsH245inSetupDisabled()) transport.Start();  // rides in the SETUP

  // callState becomes Initiated before ArmTimer, so the timer is armed as SetupResponse. A failed
  // write has already cleared the call in WriteMessage.
  if (connection.OnSendSignalSetup(setup)) {
    if (WritePDU(setup)) {
      callState = Q931::CallStateInitiated;
      ArmTimer(endpoint.GetTimeouts().setupResponse);
    }
  } else {
    connection.ClearCall(H323Connection::EndedByNoAccept);
  }
}

// Returns Released only when the thread was counted out during a read. Every other exit returns
// Ended.
CallSignalling::ReadEnd CallSignalling::ReadLoop(const std::shared_ptr<platform::TcpStream>& s,
                                                 const std::shared_ptr<Reader>& r) {
  std::vector<uint8_t> message;
  for (;;) {
    // Our timer, the H.245 side's, and at least once a second (the H.245
    // side may set a timer from another thread).
    auto wake = Clock::now() + std::chrono::milliseconds(kTimerPollMs);
    {
      H323Connection::ScopedLock lock(connection);
      if (!lock) break;
      // Example of the wake time: with our deadline 300 ms away and no sooner H.245 or service
      // timeout, the read waits 300 ms instead of kTimerPollMs. A time already past gives a zero
      // wait.
      if (timerKind != TimerKind::None) wake = std::min(wake, deadline);
      if (endSessionDeadline) wake = std::min(wake, *endSessionDeadline);
      if (h245) {
        if (auto due = h245->GetNextTimeout()) wake = std::min(wake, *due);
      }
      // Service timers are not served once our RELEASE COMPLETE is out.
      if (!releaseSent) {
        if (auto due = services->NextTimeout()) wake = std::min(wake, *due);
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      // A reader released between reads stops here without reading again.
      if (r->released) break;
      r->reading = true;
    }
    TpktStatus status = ReadTpkt(*s, message, int(std::max<long long>(left, 0)));
    {
      std::lock_guard<std::mutex> lock(r->mutex);
      r->reading = false;
      // Returns without taking the connection lock: the call may already have been destroyed.
      if (r->released) return ReadEnd::Released;  // counted out meanwhile: the call may be gone
    }
    if (status == TpktStatus::Timeout) {
      H323Connection::ScopedLock lock(connection);
      if (!lock) break;
      CheckTimers();
      continue;
    }
    // A read error or the peer's close after its RELEASE COMPLETE counts as the remote user ending
    // the call. Otherwise it is a transport failure.
    if (status != TpktStatus::Ok) {
      if (!connection.IsClearing()) {
        connection.ClearCall(releaseReceived ? H323Connection::EndedByRemoteUser : H323Connection::EndedByTransportFail);
      }
      break;
    }
    H323SignalPDU pdu;
    H323SignalPDU::ReadStatus rs = pdu.Decode(message);
    H323Connection::ScopedLock lock(connection);
    if (!lock) break;
    // After our release, incoming messages are read and then dropped.
    if (releaseSent) continue;
    if (rs == H323SignalPDU::ReadStatus::Ok) {
      HandlePDU(pdu);
    } else {
      OnBadMessage(rs, pdu);
    }
  }
  return ReadEnd::Ended;
}

// Called with the connection locked whenever a read times out. It serves, in turn, the
// end-of-session wait, the H.245 timers, the service timers and our own single timer.
void CallSignalling::CheckTimers() {
  if (endSessionDeadline && *endSessionDeadline <= Clock::now()) {
    endSessionDeadline.reset();
    // The peer ended its H.245 session but sent no RELEASE COMPLETE within
    // kReleaseAfterEndSessionMs, so the call ends as if it had.
    connection.ClearCall(H323Connection::EndedByRemoteUser);
  }
  if (h245) {
    if (auto due = h245->GetNextTimeout(); due && *due <= Clock::now() && !releaseSent) h245->HandleTimeouts();
  }
  if (!releaseSent) services->OnTimer();
  if (timerKind == TimerKind::None || Clock::now() < deadline) return;
  TimerKind kind = timerKind;
  // The timer is disarmed before acting, so the probe case can arm it again.
  DisarmTimer();
  switch (kind) {
    case TimerKind::SetupResponse:
      connection.ClearCall(H323Connection::EndedByUnreachable);
      break;
    case TimerKind::Answer:
      connection.ClearCall(H323Connection::EndedByNoAnswer);
      break;
    case TimerKind::IdleProbe: {
      // With a probeLimit of 3 and the count starting at zero, the first three expiries each send
      // a STATUS ENQUIRY and re-arm; the fourth clears the call.
      if (unansweredProbes >= endpoint.GetTimeouts().probeLimit) {
        connection.ClearCall(H323Connection::EndedByTransportFail);
        return;
      }
      ++unansweredProbes;
      H323SignalPDU enquiry;
      BuildMessage(enquiry, Q931::StatusEnquiryMsg);
      if (WritePDU(enquiry)) ArmTimer(endpoint.GetTimeouts().idleProbe);
      break;
    }
    case TimerKind::None:
      break;
  }
}

// There is only one timer: arming replaces the earlier deadline and kind. The kind comes from the
// state at arm time: an established or active call probes, a call in the Initiated state waits for
// a response to its SETUP, and any other call waits for an answer.
void CallSignalling::ArmTimer(int ms) {
  deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (connection.IsEstablished() || callState == Q931::CallStateActive) {
    timerKind = TimerKind::IdleProbe;
  } else if (callState == Q931::CallStateInitiated) {
    timerKind = TimerKind::SetupResponse;
  } else {
    timerKind = TimerKind::Answer;
  }
}

void CallSignalling::DisarmTimer() { timerKind = TimerKind::None; }

// ---------------------------------------------------------------------------
// Sending (connection locked)

void CallSignalling::BuildMessage(H323SignalPDU& pdu, Q931::MsgType type) {
  // The third argument is true on the side that did not originate the call. Every message carries
  // whether tunnelling is currently on.
  pdu.Build(type, connection.GetCallReference(), !connection.IsOriginating());
  auto& uu = pdu.GetH323UU();
  uu.h245Tunneling = transport.IsTunnelling();
  auto& body = uu.h323_message_body;
  // The call identifier is set in each body kind the switch names; other kinds are left as Build
  // made them.
  H225::CallIdentifier id = MakeCallIdentifier(connection.GetCallIdentifier());
  switch (body.tag()) {
    case H225::H323_UU_PDU_h323_message_body::Tag::setup: body.setup().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::callProceeding: body.callProceeding().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::connect: body.connect().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::alerting: {
      auto& alerting = body.alerting();
      alerting.callIdentifier = id;
      alerting.multipleCalls = false;  // required of a version 4 sender, as in SETUP and CONNECT
      alerting.maintainConnection = false;
      break;
    }
    case H225::H323_UU_PDU_h323_message_body::Tag::information: body.information().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::releaseComplete: body.releaseComplete().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::facility: {
      auto& facility = body.facility();
      facility.callIdentifier = id;
      facility.multipleCalls = false;
      facility.maintainConnection = false;
      break;
    }
    case H225::H323_UU_PDU_h323_message_body::Tag::progress: body.progress().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::status: body.status().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::statusInquiry: body.statusInquiry().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::notify: body.notify().callIdentifier = id; break;
    case H225::H323_UU_PDU_h323_message_body::Tag::setupAcknowledge: body.setupAcknowledge().callIdentifier = id; break;
    default: break;
  }
}

// The STATUS reports our current call state together with the given cause.
void CallSignalling::SendStatus(unsigned cause) {
  H323SignalPDU status;
  BuildMessage(status, Q931::StatusMsg);
  status.GetQ931().SetCause(cause);
  status.GetQ931().SetCallState(callState);
  WritePDU(status);
}

// Returns false without writing once our release is sent or the call state is Null.
bool CallSignalling::SendKeypad(const std::string& keys) {
  if (releaseSent || callState == Q931::CallStateNull) return false;
  H323SignalPDU info;
  BuildMessage(info, Q931::InformationMsg);
  info.GetQ931().SetKeypad(keys);
  return WritePDU(info);
}

// Sent as FACILITY with reason callForwarded, giving the new address and, when one is given, the
// alias. It returns false once the call is released or Null.
bool CallSignalling::SendForward(const RemoteParty& party) {
  if (releaseSent || callState == Q931::CallStateNull) return false;
  H323SignalPDU facility;
  BuildMessage(facility, Q931::FacilityMsg);
  auto& body = facility.GetH323UU().h323_message_body.facility();
  body.reason.set_callForwarded();
  body.alternativeAddress = MakeTransportAddress(party.address);
  if (!party.alias.empty()) body.alternativeAliasAddress = std::vector<H225::AliasAddress>{H323SignalPDU::MakeAlias(party.alias)};
  body.conferenceID = Octets(connection.GetConferenceIdentifier());
  return WritePDU(facility);
}

void CallSignalling::TransferCall(const std::string& destination, const std::string& callIdentity) {
  auto party = ParseRemoteParty(destination);
  // An unparseable destination ends the transfer at once, reported as not transferred.
  if (!party) {
    Log("[" + connection.GetCallToken() + "] Transfer to " + destination + " not started: not an address we can call");
    endpoint.OnCallTransferEnded(connection, false, "no address");
    return;
  }
  services->Transfer().Initiate(*party, destination, callIdentity);
}

void CallSignalling::SendReleaseComplete() {
  DisarmTimer();
  // The H.245 side hears of the ending even when the peer's release came first. That is why this
  // comes before the early return.
  if (h245 && transport.IsStarted() && !releaseSent) h245->OnCallEnding();
  if (releaseSent || releaseReceived) return;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (!stream || !stream->IsOpen()) return;
  }
  H323Connection::CallEndReason reason = connection.GetCallEndReason();
  H323SignalPDU release;
  BuildMessage(release, Q931::ReleaseCompleteMsg);
  // Precedence of the cause: an explicit releaseCause first, then a recorded Q.931 cause when the
  // call ended by one, then the cause mapped from the end reason. An admission refusal then
  // overrides both the cause and the H.225 reason.
  unsigned cause = connection.releaseCause != 0 ? connection.releaseCause.load()
                   : reason == H323Connection::EndedByQ931Cause && connection.q931Cause != 0
                       ? connection.q931Cause.load()
                       : H323Connection::CallEndReasonToQ931Cause(reason);
  std::optional<H225::ReleaseCompleteReason> releaseReason = ReleaseReasonFor(reason);
  if (admissionRefusal) {
    cause = admissionRefusal->cause;
    releaseReason = admissionRefusal->reason;
  }
  release.GetQ931().SetCause(cause);
  connection.q931Cause = cause;
  if (releaseReason) release.GetH323UU().h323_message_body.releaseComplete().reason = *releaseReason;
  // releaseSent is set before the write, so ReadLoop drops later messages and timers stop even if
  // the write fails.
  releaseSent = true;
  transport.OnReleaseSent();
  callState = Q931::CallStateNull;
  // After a successful write our sending side is shut, and releaseWritten tells CloseStreams to
  // let the reader linger instead of closing.
  if (WritePDU(release)) {
    std::lock_guard<std::mutex> lock(streamMutex);
    stream->ShutdownWrite();
    releaseWritten = true;
  }
}

// Every message goes out through here, so pending fast-start answers, tunnelled H.245 and service
// content ride on whichever message is sent next. The H.245 side learns that a fast-start answer
// was sent only once it is really written.
bool CallSignalling::WritePDU(H323SignalPDU& pdu) {
  AddPending(pdu);
  if (!WriteMessage(pdu)) return false;
  if (fastStartAnswerQueued) {
    fastStartAnswerQueued = false;
    if (h245) h245->OnFastStartAnswerSent();
  }
  return true;
}

// A missing stream, an empty encoding or a failed write all clear the call as a transport failure,
// unless it is already clearing.
bool CallSignalling::WriteMessage(H323SignalPDU& pdu) {
  std::shared_ptr<platform::TcpStream> s;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    s = stream;
  }
  std::vector<uint8_t> octets = pdu.Encode();
  if (!s || octets.empty() || !WriteTpkt(*s, octets)) {
    if (!connection.IsClearing()) connection.ClearCall(H323Connection::EndedByTransportFail);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// H.245 transport (connection locked unless said otherwise)

bool CallSignalling::CanTunnelNow() const {
  // The calling side may tunnel in any state but Null. The answering side must also have left the
  // call-present state, that is, it must have answered the SETUP.
  if (connection.IsOriginating()) return callState != Q931::CallStateNull;
  return callState != Q931::CallStateNull && callState != Q931::CallStatePresent;
}

void CallSignalling::AddPending(H323SignalPDU& pdu) {
  if (!pdu.HasUserInformation()) return;
  auto& uu = pdu.GetH323UU();
  using Tag = H225::H323_UU_PDU_h323_message_body::Tag;
  auto& body = uu.h323_message_body;
  // A fast-start answer rides on the first CALL PROCEEDING, ALERTING, CONNECT or PROGRESS sent;
  // other messages leave it pending.
  if (!pendingFastStart.empty()) {
    std::optional<std::vector<asn::Bytes>>* fastStart = nullptr;
    switch (body.tag()) {
      case Tag::callProceeding: fastStart = &body.callProceeding().fastStart; break;
      case Tag::alerting: fastStart = &body.alerting().fastStart; break;
      case Tag::connect: fastStart = &body.connect().fastStart; break;
      case Tag::progress: fastStart = &body.progress().fastStart; break;
      default: break;
    }
    if (fastStart) {
      *fastStart = std::move(pendingFastStart);
      // The moved-from vector's contents are unspecified, so it is cleared to keep the pending
      // test reliable.
      pendingFastStart.clear();
      fastStartState = FastStart::Active;
      fastStartAnswerQueued = true;
    }
  }
  switch (pdu.GetQ931().GetMessageType()) {
    case Q931::StatusMsg:
    case Q931::StatusEnquiryMsg:
      break;  // these carry nothing of the call's H.245
    default:
      // The h245Control field is created only when there is a tunnelled message to put in it.
      for (auto& m : transport.TakeTunnelled()) {
        if (!uu.h245Control) uu.h245Control.emplace();
        uu.h245Control->push_back(std::move(m));
      }
  }
  services->AttachTo(pdu);
}

bool CallSignalling::SendH245(const H245Octets& message) {
  if (releaseSent) return false;
  return transport.Send(message);
}

// A FACILITY with an empty body is used only to carry what AddPending adds to it.
bool CallSignalling::SendTunnelCarrier() {
  H323SignalPDU carrier;
  BuildMessage(carrier, Q931::FacilityMsg);
  carrier.GetH323UU().h323_message_body.set_empty();
  return WritePDU(carrier);
}

bool CallSignalling::LockCall() { return connection.Lock(); }

void CallSignalling::UnlockCall() { connection.Unlock(); }

// The wrapper counts the thread out after its body returns. A failed start undoes the count and
// clears the call with ResourceUnavailable.
bool CallSignalling::StartCallThread(const std::string& name, std::function<void()> body) {
  ThreadBegins();
  if (StackThread::Start(endpoint, name, [this, body = std::move(body)] {
        body();
        ThreadEnds();
      })) {
    return true;
  }
  ThreadEnds();
  if (!connection.IsClearing()) {  // said once: a call already ending may try again on its way out
    endpoint.Log("[" + connection.GetCallToken() + "] Call ended: no thread for its " + name + " connection");
    connection.ClearCallWithCause(H323Connection::EndedByLocalCongestion, Q931::ResourceUnavailable);
  }
  return false;
}

void CallSignalling::OnControlConnectionLost() {
  // As the peer's end of the session would (H.323's rule for a failed H.245
  // channel), but nothing more can come on it: the call ends now. After the
  // peer's end of session, its release is due and waited for as usual.
  if (releaseSent || releaseReceived || endSessionDeadline || connection.IsClearing()) return;
  connection.ClearCall(H323Connection::EndedByTransportFail);
}

// ---------------------------------------------------------------------------
// The supplementary services' link (connection locked unless said otherwise)

std::string CallSignalling::CallToken() const { return connection.GetCallToken(); }

bool CallSignalling::SendServiceFacility() {
  // Refused after our release and while tunnelling is not yet allowed in this call state.
  if (releaseSent || !CanTunnelNow()) return false;
  return SendTunnelCarrier();  // the same empty FACILITY; AddPending fills it
}

PlaceResult CallSignalling::PlaceFollowingCall(FollowKind kind, const std::string& destination,
                                               const std::function<void(h450::SupplementaryServices&)>& prepare,
                                               std::string& token) {
  // No following call is placed for a call that is clearing.
  if (connection.IsClearing()) return PlaceResult::Failed;  // nothing continues a call that is ending
  PlaceResult result = PlaceResult::Failed;
  H323Connection* placed = endpoint.MakeFollowingCall(connection, kind, destination, token, result);
  if (placed != nullptr) {
    // The new call's services are prepared before placed->Unlock() releases it. The result comes
    // back through MakeFollowingCall's out-parameter even when no call was placed.
    if (prepare) prepare(*placed->signalling->services);
    placed->Unlock();
  }
  return result;
}

void CallSignalling::OnTransferEnded(bool transferred, const std::string& reason) {
  endpoint.OnCallTransferEnded(connection, transferred, reason);
}

// The transfer's T3 and T4 come from the endpoint's timeouts.
h450::TransferTimers CallSignalling::GetTransferTimers() const {
  h450::TransferTimers timers;
  timers.ctT3 = endpoint.GetTimeouts().callTransferT3;
  timers.ctT4 = endpoint.GetTimeouts().callTransferT4;
  return timers;
}

void CallSignalling::ClearCall(const std::string& token, H323Connection::CallEndReason reason) {
  endpoint.ClearCall(token, reason);
}

void CallSignalling::Log(const std::string& line) { endpoint.OnStackLog(line); }

// Starts a single wait of kReleaseAfterEndSessionMs for the peer's release. It is not restarted,
// and it is not started once that release has arrived. CheckTimers clears the call when the wait
// runs out.
void CallSignalling::OnEndSessionReceived() {
  if (!releaseReceived && !endSessionDeadline)
    endSessionDeadline = Clock::now() + std::chrono::milliseconds(kReleaseAfterEndSessionMs);
}

// With no stream, the result is a default-constructed IpAddress.
platform::IpAddress CallSignalling::GetLocalSignallingAddress() const {
  std::lock_guard<std::mutex> lock(streamMutex);
  return stream ? stream->GetLocalAddress().GetIp() : platform::IpAddress();
}

bool CallSignalling::SendUserInput(const std::string& value, H323Connection::SendUserInputModes mode,
                                   unsigned durationMs) {
  // Mode and value length choose the path. For example, "123" sent in tone mode goes as an H.245
  // string, since a tone carries one character. Q931 mode, no H.245 handler, or any failed H.245
  // send falls back to a keypad INFORMATION.
  if (h245 && mode != H323Connection::SendUserInputAsQ931) {
    bool sent = true;
    if (mode == H323Connection::SendUserInputAsString || value.size() != 1) {
      sent = h245->SendUserInputString(value);
    } else if (mode == H323Connection::SendUserInputAsInlineRFC2833) {
      // A peer that takes no telephone events gets the H.245 signal.
      sent = h245->SendUserInputToneInBand(value[0], durationMs) || h245->SendUserInputTone(value[0], durationMs);
    } else {
      sent = h245->SendUserInputTone(value[0], durationMs);
    }
    if (sent) return true;
  }
  return SendKeypad(value);
}

// The listener binds to the same local IP as the signalling stream. setupResponse is passed as the
// transport's timeout. With no stream there is nothing to listen on.
std::optional<platform::SocketAddress> CallSignalling::ListenForH245() {
  platform::IpAddress local;
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    if (!stream) return std::nullopt;
    local = stream->GetLocalAddress().GetIp();
  }
  return transport.Listen(local, endpoint.GetTimeouts().setupResponse);
}

}  // namespace h323
