// kelto-call: an H.323 test endpoint on the Kelto stack. It places one call
// (or answers one with --listen), plays and records audio, sends DTMF, and
// prints one timestamped event per line. Exit status 0 only when the call
// went as asked.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "h323/endpoint.h"
#include "h323/h245/capabilities.h"
#include "h323/media/h323_codec.h"
#include "h323/media/paced_channel.h"
#include "h323/signalling/signal_pdu.h"
#include "platform/ptime.h"

namespace {

const char kUsage[] =
    "usage: kelto-call [options] [ALIAS@]HOST[:PORT]\n"
    "       kelto-call --listen [--port P] [options]\n"
    "  --listen             answer one incoming call instead of calling\n"
    "  --port P             listener port (default 1720; 0 picks a free one)\n"
    "  --bind ADDRESS       listener address (default 127.0.0.1; * for all)\n"
    "  --no-fast-start      no fast start\n"
    "  --no-tunnel          no H.245 tunnelling (separate H.245 connection)\n"
    "  --h245-in-setup      H.245 in the SETUP\n"
    "  --codec NAME         offer NAME (g7231, msgsm, gsm, pcmu, pcma); repeat in preference order\n"
    "  --dtmf DIGITS        send these digits once connected\n"
    "  --dtmf-delay MS      wait before the first digit and between digits (default 500)\n"
    "  --dtmf-mode MODE     alphanumeric, signal, rfc2833 or q931 (default alphanumeric)\n"
    "  --play FILE.wav      play this file into the call (8000 Hz mono 16-bit)\n"
    "  --loop               play it again and again\n"
    "  --record FILE.wav    record what the call brings\n"
    "  --duration SECONDS   clear the call this long after it connected (default 5),\n"
    "                       never before the last digit has gone out whole\n"
    "  --user NAME          our alias and calling number\n"
    "  --display NAME       our display name\n";

// One event line: "hh:mm:ss.mmm event details".
class Events {
 public:
  void Print(const std::string& text) {
    const PTime now;
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03ld", now.GetMicrosecond() / 1000);
    const std::string stamp = now.AsString("hh:mm:ss") + millis;
    std::lock_guard<std::mutex> lock(mutex);
    std::printf("%s %s\n", stamp.c_str(), text.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mutex;
};

struct Options {
  bool listen = false;
  std::string port = "1720";
  std::string bind = "127.0.0.1";
  bool fastStart = true;
  bool tunnel = true;
  bool h245InSetup = false;
  std::vector<std::string> codecs;
  std::string dtmf;
  int dtmfDelayMs = 500;
  H323Connection::SendUserInputModes dtmfMode = H323Connection::SendUserInputAsString;
  std::string play;
  bool loop = false;
  std::string record;
  double duration = 5;
  std::string user;
  std::string display;
  std::string remote;
};

// The call's progress as the hooks see it.
struct CallState {
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  bool released = false;
  std::string token;
  H323Connection::CallEndReason reason = H323Connection::NumCallEndReasons;
  bool txOpened = false;
  bool rxOpened = false;
  bool playFailed = false;
  std::shared_ptr<h323::RecordingChannel> recording;

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
  void Update(const std::function<void()>& change) {
    std::lock_guard<std::mutex> lock(mutex);
    change();
    changed.notify_all();
  }
};

class CallEndPoint;

class CallConnection : public H323Connection {
 public:
  CallConnection(CallEndPoint& ep, unsigned reference);
  bool OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  void OnUserInputString(const std::string& value) override;
  void OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) override;
  bool OnAlerting(const H323SignalPDU& alerting, const std::string& user) override;

 private:
  CallEndPoint& owner;
};

class CallEndPoint : public H323EndPoint {
 public:
  CallEndPoint(const Options& o, Events& e, CallState& s) : options(o), events(e), state(s) {}
  ~CallEndPoint() override { ClearAllCalls(H323Connection::EndedByLocalUser, true); }

  H323Connection* CreateConnection(unsigned reference) override { return new CallConnection(*this, reference); }

  H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& c, const std::string& caller, const H323SignalPDU&,
                                                  H323SignalPDU&) override {
    bool first = false;
    state.Update([&] {
      first = state.token.empty();
      if (first) state.token = c.GetCallToken();
    });
    events.Print("incoming from=\"" + caller + "\" number=" + c.GetRemotePartyNumber());
    return first ? H323Connection::AnswerCallNow : H323Connection::AnswerCallDenied;
  }
  void OnConnectionEstablished(H323Connection& c, const std::string& token) override {
    if (token != CurrentToken()) return;
    events.Print("connected remote=\"" + c.GetRemotePartyName() + "\" address=" + c.GetRemotePartyAddress() +
                 (c.IsFastStartActive() ? " faststart" : "") + (c.IsH245Tunneling() ? " tunnel" : ""));
    state.Update([&] { state.connected = true; });
  }
  void OnConnectionCleared(H323Connection& c, const std::string& token) override {
    if (token != CurrentToken()) return;
    events.Print(std::string("released reason=") + H323Connection::CallEndReasonName(c.GetCallEndReason()) +
                 " cause=" + std::to_string(c.GetQ931Cause()));
    state.Update([&] {
      state.released = true;
      state.reason = c.GetCallEndReason();
    });
  }

  std::string CurrentToken() {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.token;
  }

  const Options& options;
  Events& events;
  CallState& state;
};

CallConnection::CallConnection(CallEndPoint& ep, unsigned reference) : H323Connection(ep, reference), owner(ep) {}

bool CallConnection::OpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) {
  std::string name = codec.GetEngine().GetName();
  if (isEncoding) {
    std::unique_ptr<PChannel> source;
    if (!owner.options.play.empty()) {
      source = h323::PacedPlayChannel::FromWavFile(owner.options.play, owner.options.loop);
      if (!source) {
        owner.events.Print("error play file " + owner.options.play + " is not 8000 Hz mono 16-bit PCM");
        owner.state.Update([&] { owner.state.playFailed = true; });
        return false;
      }
    } else {
      source = std::make_unique<h323::PacedPlayChannel>(std::vector<int16_t>(8000, 0), true);
    }
    bool ok = codec.AttachChannel(source.release(), true);
    owner.events.Print("channel tx codec=" + name);
    owner.state.Update([&] { owner.state.txOpened = ok; });
    return ok;
  }
  auto recording = std::make_shared<h323::RecordingChannel>(true);
  bool ok = codec.AttachChannel(new h323::SharedRecordingWriter(recording), true);
  owner.events.Print("channel rx codec=" + name);
  owner.state.Update([&] {
    owner.state.rxOpened = ok;
    owner.state.recording = recording;
  });
  return ok;
}

void CallConnection::OnUserInputString(const std::string& value) {
  for (char c : value) owner.events.Print(std::string("dtmf-received digit=") + c + " via=string");
}

void CallConnection::OnUserInputTone(char tone, unsigned duration, unsigned logicalChannel, unsigned rtpTimestamp) {
  if (tone == ' ') {
    owner.events.Print("dtmf-received signal-update duration=" + std::to_string(duration));
  } else {
    owner.events.Print(std::string("dtmf-received digit=") + tone + " duration=" + std::to_string(duration) +
                       (logicalChannel != 0 ? " via=rtp" : " via=signal"));
  }
}

bool CallConnection::OnAlerting(const H323SignalPDU& alerting, const std::string& user) {
  owner.events.Print("alerting user=\"" + user + "\"");
  return H323Connection::OnAlerting(alerting, user);
}

H323Capability* MakeCapability(const std::string& name) {
  if (name == "g7231") return new H323_G7231Capability(true);
  if (name == "msgsm") return new MicrosoftGSMAudioCapability();
  if (name == "gsm") {
    auto* gsm = new H323_GSM0610Capability();
    gsm->SetTxFramesInPacket(4);
    return gsm;
  }
  if (name == "pcmu") return new H323_G711Capability(H323_G711Capability::muLaw);
  if (name == "pcma") return new H323_G711Capability(H323_G711Capability::ALaw);
  return nullptr;
}

bool ParseArguments(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--listen") {
      o.listen = true;
    } else if (a == "--port") {
      if (!value(o.port)) return false;
    } else if (a == "--bind") {
      if (!value(o.bind)) return false;
    } else if (a == "--no-fast-start") {
      o.fastStart = false;
    } else if (a == "--no-tunnel") {
      o.tunnel = false;
    } else if (a == "--h245-in-setup") {
      o.h245InSetup = true;
    } else if (a == "--codec") {
      if (!value(v)) return false;
      std::unique_ptr<H323Capability> probe(MakeCapability(v));
      if (!probe) {
        error = "unknown codec " + v;
        return false;
      }
      o.codecs.push_back(v);
    } else if (a == "--dtmf") {
      if (!value(o.dtmf)) return false;
    } else if (a == "--dtmf-delay") {
      if (!value(v)) return false;
      o.dtmfDelayMs = std::atoi(v.c_str());
    } else if (a == "--dtmf-mode") {
      if (!value(v)) return false;
      if (v == "alphanumeric") {
        o.dtmfMode = H323Connection::SendUserInputAsString;
      } else if (v == "signal") {
        o.dtmfMode = H323Connection::SendUserInputAsTone;
      } else if (v == "rfc2833") {
        o.dtmfMode = H323Connection::SendUserInputAsInlineRFC2833;
      } else if (v == "q931") {
        o.dtmfMode = H323Connection::SendUserInputAsQ931;
      } else {
        error = "unknown DTMF mode " + v;
        return false;
      }
    } else if (a == "--play") {
      if (!value(o.play)) return false;
    } else if (a == "--loop") {
      o.loop = true;
    } else if (a == "--record") {
      if (!value(o.record)) return false;
    } else if (a == "--duration") {
      if (!value(v)) return false;
      o.duration = std::atof(v.c_str());
    } else if (a == "--user") {
      if (!value(o.user)) return false;
    } else if (a == "--display") {
      if (!value(o.display)) return false;
    } else if (a == "-h" || a == "--help") {
      error.clear();
      return false;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else if (o.remote.empty()) {
      o.remote = a;
    } else {
      error = "more than one party: " + a;
      return false;
    }
  }
  if (!o.listen && o.remote.empty()) {
    error = "no party to call";
    return false;
  }
  if (o.codecs.empty()) o.codecs = {"g7231", "msgsm", "gsm", "pcmu", "pcma"};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseArguments(argc, argv, options, error)) {
    if (!error.empty()) std::fprintf(stderr, "kelto-call: %s\n", error.c_str());
    std::fputs(kUsage, stderr);
    return error.empty() ? 0 : 2;
  }
  Events events;
  CallState state;
  CallEndPoint endpoint(options, events, state);
  if (!options.user.empty()) endpoint.SetLocalUserName(options.user);
  endpoint.SetDefaultDisplayName(options.display);
  endpoint.DisableFastStart(!options.fastStart);
  endpoint.DisableH245Tunneling(!options.tunnel);
  endpoint.DisableH245inSetup(!options.h245InSetup);
  for (const auto& codec : options.codecs) endpoint.SetCapability(0, 0, MakeCapability(codec));
  endpoint.AddAllUserInputCapabilities(0, 1);

  if (options.listen) {
    if (!endpoint.StartListener(options.bind + ":" + options.port)) {
      events.Print("error cannot listen on " + options.bind + ":" + options.port);
      return 1;
    }
    events.Print("listening address=" + endpoint.GetListeners().GetLocalAddresses().front().ToString());
    state.WaitFor([&] { return state.connected || state.released; }, std::chrono::hours(24));
  } else {
    std::string token;
    // Held locked until the token is known, so that no hook misses the call.
    H323Connection* connection = endpoint.MakeCallLocked(options.remote, token);
    if (connection == nullptr) {
      events.Print("error cannot call " + options.remote);
      return 1;
    }
    state.Update([&] { state.token = token; });
    connection->Unlock();
    events.Print("calling " + options.remote + " token=" + token);
    state.WaitFor([&] { return state.connected || state.released; }, std::chrono::seconds(60));
  }

  bool dtmfDone = options.dtmf.empty();
  if (state.WaitFor([&] { return state.connected; }, std::chrono::milliseconds(0))) {
    auto start = std::chrono::steady_clock::now();
    std::string token = endpoint.CurrentToken();
    // The call is never cleared while a digit is still being sent: an RFC 2833
    // event lasts its duration and ends with three end packets.
    constexpr unsigned kDigitMs = 100;
    auto digitsSent = start;
    if (!options.dtmf.empty()) {
      size_t sent = 0;
      for (char digit : options.dtmf) {
        if (state.WaitFor([&] { return state.released; }, std::chrono::milliseconds(options.dtmfDelayMs))) break;
        H323Connection* c = endpoint.FindConnectionWithLock(token);
        if (c == nullptr) break;
        c->SetSendUserInputMode(options.dtmfMode);
        c->SendUserInputTone(digit, kDigitMs);
        c->Unlock();
        digitsSent = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDigitMs + 100);
        events.Print(std::string("dtmf-sent digit=") + digit);
        ++sent;
      }
      dtmfDone = sent == options.dtmf.size();
    }
    if (!options.listen) {
      auto until = std::max(start + std::chrono::milliseconds(long(options.duration * 1000)), digitsSent);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!state.WaitFor([&] { return state.released; }, std::max(left, std::chrono::milliseconds(0))))
        endpoint.ClearCall(token, H323Connection::EndedByLocalUser);
    }
    state.WaitFor([&] { return state.released; }, std::chrono::hours(24));
  }
  endpoint.ClearAllCalls(H323Connection::EndedByLocalUser, true);

  bool recordOk = true;
  if (!options.record.empty()) {
    std::shared_ptr<h323::RecordingChannel> recording;
    state.Update([&] { recording = state.recording; });
    recordOk = recording && recording->SaveWav(options.record);
    events.Print(recordOk ? "recorded file=" + options.record + " samples=" + std::to_string(recording->GetSampleCount())
                          : "error nothing recorded into " + options.record);
  }
  bool normalEnd = state.reason == H323Connection::EndedByLocalUser || state.reason == H323Connection::EndedByRemoteUser;
  bool mediaOk = (options.play.empty() || state.txOpened) && !state.playFailed;
  return state.connected && normalEnd && dtmfDone && recordOk && mediaOk ? 0 : 1;
}
