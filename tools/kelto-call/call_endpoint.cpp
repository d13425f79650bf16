/*
 * Binds the stack's H.323 endpoint to kelto-call's call book. Each connection is a CallConnection
 * holding the CallRecord it shares with the driver. The endpoint's and connection's hooks fill in
 * that record (token, times, connection, release, channel state and RTP figures) under the book's
 * lock and print event lines. A placed call gets its record through MakeCallLocked's user data. An
 * incoming call gets a new record that joins the book only when answered, and a forward or
 * transfer gets a new record for the call that follows.
 */
#include "call_endpoint.h"

#include <algorithm>

#include "h323/h245/capabilities.h"
#include "h323/h245/channel.h"
#include "h323/media/h323_codec.h"
#include "h323/media/raw_channels.h"
#include "h323/signalling/signal_pdu.h"

namespace keltocall {

namespace {

// A value with blanks in it, as the event lines show it.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class CallConnection : public H323Connection {
 public:
  CallConnection(CallEndPoint& ep, unsigned reference, std::shared_ptr<CallRecord> record)
      : H323Connection(ep, reference), owner(ep), record(std::move(record)) {}

  CallRecord& Record() const { return *record; }
  std::shared_ptr<CallRecord> SharedRecord() const { return record; }

  bool OnSendSignalSetup(H323SignalPDU& setup) override {
    owner.book.Update([&] {
      // setupAt is where the setup time of Outcomes starts. A following call gets its token here,
      // because its record is made before it has one.
      record->setupAt = Clock::now();
      if (record->token.empty()) record->token = GetCallToken();  // a call the stack placed
    });
    return H323Connection::OnSendSignalSetup(setup);
  }

  bool OnAlerting(const H323SignalPDU& alerting, const std::string& user) override {
    owner.CallEvent(*record, "alerting user=\"" + user + "\"");
    return H323Connection::OnAlerting(alerting, user);
  }

  bool OnStartLogicalChannel(H323Channel& channel) override {
    if (auto* rtp = dynamic_cast<H323_RTPChannel*>(&channel)) {
      // The counts of a session are the session's own (a channel opened again
      // goes on with them); late packets are counted per stream.
      CallBook* book = &owner.book;
      // The handlers hold the book pointer and a shared pointer to the record, so the record
      // outlives the connection for as long as the handlers can still be called.
      std::shared_ptr<CallRecord> kept = record;
      if (channel.IsReceiving()) {
        rtp->SetStatisticsHandler([book, kept](const h323::MediaStreamStatistics& s) {
          book->Update([&] {
            ReceiveFigures& r = kept->received;
            r.measured = true;
            // Receive figures take the session's latest totals; only late packets are summed,
            // since they are counted per stream.
            r.packets = s.rtp.packetsReceived;
            r.lost = s.rtp.packetsLost;
            r.late += s.jitter.packetsLate;
            r.jitterMs = s.rtp.jitterMs;
          });
        });
      } else {
        // Where the far end asked for our media (behind a NAT: its mapped address).
        owner.CallEvent(*record, "media-to address=" + rtp->GetSession().GetRemoteDataAddress().ToString());
        rtp->SetStatisticsHandler([book, kept](const h323::MediaStreamStatistics& s) {
          book->Update([&] {
            SendFigures& f = kept->sent;
            f.measured = true;
            // Packets sent are summed over the reports. The far end's figures are taken only when
            // its reported jitter is not negative.
            f.packets += s.packetsSent;
            if (s.rtp.remoteReportedJitterMs >= 0) {
              f.reported = true;
              f.reportedLost = s.rtp.remoteReportedLost;
              f.reportedJitterMs = s.rtp.remoteReportedJitterMs;
            }
          });
        });
      }
    }
    return H323Connection::OnStartLogicalChannel(channel);
  }

  bool OpenAudioChannel(bool isEncoding, unsigned /*bufferSize*/, H323AudioCodec& codec) override {
    const std::string name = codec.GetEngine().GetName();
    if (isEncoding) {
      // Without usable play samples, the transmit channel is refused and the call is marked as a
      // play failure, which Finish counts against it.
      if (!owner.play) {
        owner.CallEvent(*record, "error play file " + owner.options.play + " is not 8000 Hz mono 16-bit PCM");
        owner.book.Update([&] { record->playFailed = true; });
        return false;
      }
      // Looping is forced when no play file is named.
      const bool loop = owner.options.play.empty() || owner.options.loop;
      const bool ok = codec.AttachChannel(new PlayChannel(owner.play, loop), true);
      owner.CallEvent(*record, "channel tx codec=" + name);
      owner.book.Update([&] { record->txOpened = ok; });
      return ok;
    }
    // With no record file, received audio is discarded. Otherwise the recording is shared between
    // the writer and the record, so Finish can save it after the call has ended.
    std::shared_ptr<h323::RecordingChannel> recording;
    PChannel* sink = nullptr;
    if (owner.options.record.empty()) {
      sink = new DiscardChannel;
    } else {
      recording = std::make_shared<h323::RecordingChannel>();
      sink = new h323::SharedRecordingWriter(recording);
    }
    const bool ok = codec.AttachChannel(sink, true);
    owner.CallEvent(*record, "channel rx codec=" + name);
    owner.book.Update([&] {
      record->rxOpened = ok;
      if (recording) record->recording = recording;
    });
    return ok;
  }

  void OnUserInputString(const std::string& value) override {
    for (char c : value) owner.CallEvent(*record, std::string("dtmf-received digit=") + c + " via=string");
  }

  void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned /*rtpTimestamp*/) override {
    // A space carries no digit, only an updated duration for a tone already signalled.
    if (tone == ' ') {
      owner.CallEvent(*record, "dtmf-received signal-update duration=" + std::to_string(duration));
    } else {
      // A non-zero logical channel means the tone came over RTP rather than in signalling.
      owner.CallEvent(*record, std::string("dtmf-received digit=") + tone + " duration=" + std::to_string(duration) +
                                   (logicalChannel != 0 ? " via=rtp" : " via=signal"));
    }
  }

 private:
  CallEndPoint& owner;
  const std::shared_ptr<CallRecord> record;
};

// Relies on every connection coming from this endpoint's CreateConnection or
// CreateFollowingConnection, each of which makes a CallConnection.
CallRecord& RecordOf(H323Connection& connection) { return static_cast<CallConnection&>(connection).Record(); }

}  // namespace

CallEndPoint::CallEndPoint(const Options& o, Events& e, CallBook& b, SharedSamples p)
    : options(o), events(e), book(b), play(std::move(p)) {
  if (!options.user.empty()) SetLocalUserName(options.user);
  SetDefaultDisplayName(options.display);
  DisableFastStart(!options.fastStart);
  DisableH245Tunneling(!options.tunnel);
  DisableH245inSetup(!options.h245InSetup);
  SetRtpIpPorts(options.rtpBase, options.rtpMax);
  // Codecs are offered in the order given, and every user-input capability is added after them.
  for (const auto& codec : options.codecs) SetCapability(0, 0, MakeCapability(codec));
  AddAllUserInputCapabilities(0, 1);
}

CallEndPoint::~CallEndPoint() {
  // Calls are cleared before leaving the gatekeeper, so none is left up while unregistering.
  ClearAllCalls(H323Connection::EndedByLocalUser, true);
  RemoveGatekeeper();
}

bool CallEndPoint::Register() {
  // The password is set before UseGatekeeper, so it is in place for the registration that follows.
  SetGatekeeperPassword(options.gatekeeperPassword);
  if (!UseGatekeeper(options.gatekeeper, options.gatekeeperId)) {
    events.Print("registration-failed reason=" + Quoted(GetLastGatekeeperError()));
    return false;
  }
  events.Print("registered gk=" + GetGatekeeperIdentifier() + " endpoint=" + GetEndpointIdentifier());
  return true;
}

// Reports later changes in registration, after the one Register already printed.
void CallEndPoint::OnGatekeeperRegistration(bool registered, const std::string& reason) {
  if (registered) {
    events.Print("registered gk=" + GetGatekeeperIdentifier() + " endpoint=" + GetEndpointIdentifier());
  } else {
    events.Print("registration-lost reason=" + Quoted(reason));
  }
}

void CallEndPoint::CallEvent(const CallRecord& record, const std::string& text) {
  // A single-call run prints plain lines. A load run prints only when verbose, prefixed with the
  // call number, or "-" for an incoming call that was never answered.
  if (!options.LoadMode()) {
    events.Print(text);
  } else if (options.verbose) {
    const unsigned number = record.number.load();
    events.Print("call=" + (number == 0 ? std::string("-") : std::to_string(number)) + " " + text);
  }
}

bool CallEndPoint::Place(const std::shared_ptr<CallRecord>& record) {
  std::string token;
  std::shared_ptr<CallRecord> handed = record;
  // Held locked until the record has its token, so that the call's events
  // come after the "calling" line.
  H323Connection* connection = MakeCallLocked(options.remote, token, &handed);
  if (connection == nullptr) {
    CallEvent(*record, "error cannot call " + options.remote);
    book.Update([&] {
      // Marked released as well as not placed, so DueActions drops the record and it counts as
      // failed.
      record->notPlaced = true;
      record->released = true;
    });
    return false;
  }
  book.Update([&] {
    record->token = token;
    record->originating = true;
  });
  CallEvent(*record, "calling " + options.remote + " token=" + token);
  // Unlocked only after the "calling" line, so the call's own events come after it.
  connection->Unlock();
  return true;
}

H323Connection* CallEndPoint::CreateConnection(unsigned reference) {
  // An incoming call: its record joins the book when it is answered.
  auto record = std::make_shared<CallRecord>();
  // The number stays 0 until the call is answered, so the connected and released hooks ignore
  // calls that were refused.
  record->setupAt = Clock::now();
  return new CallConnection(*this, reference, std::move(record));
}

H323Connection* CallEndPoint::CreateConnection(unsigned reference, void* userData) {
  if (userData == nullptr) return CreateConnection(reference);
  return new CallConnection(*this, reference, *static_cast<std::shared_ptr<CallRecord>*>(userData));
}

H323Connection::AnswerCallResponse CallEndPoint::OnAnswerCall(H323Connection& c, const std::string& caller,
                                                              const H323SignalPDU&, H323SignalPDU&) {
  const std::shared_ptr<CallRecord> record = static_cast<CallConnection&>(c).SharedRecord();
  bool accepted = false;
  book.Update([&] {
    // Calls beyond the asked-for count are refused and never join the book.
    if (book.answered >= options.calls) return;
    accepted = true;
    ++book.answered;
    record->number = unsigned(book.calls.size() + 1);
    record->token = c.GetCallToken();
    record->placedAt = Clock::now();
    book.calls.push_back(record);
  });
  CallEvent(*record, "incoming from=\"" + caller + "\" number=" + c.GetRemotePartyNumber());
  return accepted ? H323Connection::AnswerCallNow : H323Connection::AnswerCallDenied;
}

void CallEndPoint::OnConnectionEstablished(H323Connection& c, const std::string& /*token*/) {
  CallRecord& record = RecordOf(c);
  // Calls that were never numbered (refused incoming ones) are ignored.
  if (record.number.load() == 0) return;
  CallEvent(record, "connected remote=\"" + c.GetRemotePartyName() + "\" address=" + c.GetRemotePartyAddress() +
                        (c.IsFastStartActive() ? " faststart" : "") + (c.IsH245Tunneling() ? " tunnel" : ""));
  book.Update([&] {
    record.connected = true;
    record.connectedAt = Clock::now();
  });
}

bool CallEndPoint::OnFollowCall(H323Connection& from, h323::FollowKind kind, const std::string& destination) {
  CallRecord& record = RecordOf(from);
  if (kind == h323::FollowKind::Forward) {
    CallEvent(record, "forwarded to=" + destination);
    book.Update([&] { record.movedOn = true; });  // released as forwarded, whatever comes of the new call
  } else {
    // A transfer marks the call as moved on only when it succeeds, in OnCallTransferEnded.
    CallEvent(record, "transfer-requested to=" + destination);
  }
  return true;
}

H323Connection* CallEndPoint::CreateFollowingConnection(unsigned reference, H323Connection& from,
                                                        h323::FollowKind /*kind*/) {
  // The following call gets a record of its own; its token is filled in by OnSendSignalSetup.
  const CallRecord& continued = RecordOf(from);
  auto record = std::make_shared<CallRecord>();
  book.Update([&] {
    record->number = unsigned(book.calls.size() + 1);
    record->placedAt = Clock::now();
    record->originating = true;
    // followed keeps the new call from being transferred again.
    record->followed = true;
    record->digitsSent = continued.digitsSent;  // the new call sends the digits that one had not sent
    book.calls.push_back(record);
  });
  return new CallConnection(*this, reference, std::move(record));
}

void CallEndPoint::OnCallTransferEnded(H323Connection& c, bool transferred, const std::string& reason) {
  CallRecord& record = RecordOf(c);
  if (transferred) {
    book.Update([&] { record.movedOn = true; });
    CallEvent(record, "transfer-done");
  } else {
    CallEvent(record, "transfer-failed reason=\"" + reason + "\"");
  }
}

void CallEndPoint::OnStackLog(const std::string& line) {
  if (!options.LoadMode() || options.verbose) events.Print("log " + line);
}

void CallEndPoint::OnConnectionCleared(H323Connection& c, const std::string& /*token*/) {
  CallRecord& record = RecordOf(c);
  if (record.number.load() == 0) return;
  // The media has ended by now: its figures are in.
  std::string received;
  {
    // Only a read, so the book's lock is taken directly.
    std::lock_guard<std::mutex> lock(book.mutex);
    if (record.received.measured) received = " rx-packets=" + std::to_string(record.received.packets);
  }
  CallEvent(record, std::string("released reason=") + H323Connection::CallEndReasonName(c.GetCallEndReason()) +
                        " cause=" + std::to_string(c.GetQ931Cause()) + received);
  book.Update([&] {
    record.released = true;
    // The release reason is kept for Finish and Outcomes, and released takes the record out of the
    // driver's live calls.
    record.reason = c.GetCallEndReason();
  });
}

}  // namespace keltocall
