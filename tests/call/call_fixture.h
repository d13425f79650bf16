// In-process call fixtures: the server's endpoint listening on 127.0.0.1 with
// its log in a temporary folder, and a plain caller endpoint that places real
// calls to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/my_connection.h"
#include "call/my_endpoint.h"
#include "h323/codecs/audio_engine.h"
#include "h323/endpoint.h"
#include "h323/h245/capability.h"
#include "h323/h245/channel.h"
#include "h323/h245/negotiator_link.h"
#include "h323/media/h323_codec.h"
#include "h323/media/raw_channels.h"
#include "ivr/ivr_menu.h"
#include "log/log.h"
#include "platform/temp_dir.h"

namespace calltest {

// Polls pred every 5 ms until it holds or ms have passed.
inline bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The threads of this process.
inline size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

inline H323EndPoint::Timeouts ShortTimeouts(H323EndPoint::Timeouts t) {
  t.connect = 3000;
  t.setupResponse = 3000;
  t.firstMessage = 3000;
  t.cleanUp = 3000;
  return t;
}

// The far end: answers (at once unless told otherwise) and places calls, with
// G.711 µ-law audio and every user-input form. Each new call plays `play` in
// a loop (silence unless set) and records what it receives.
class Caller : public H323EndPoint {
 public:
  explicit Caller(const std::string& name = "caller") {
    SetLocalUserName(name);
    SetTimeouts(ShortTimeouts(GetTimeouts()));
    SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    AddAllUserInputCapabilities(0, 1);
  }
  ~Caller() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (std::thread& answerer : answerers) answerer.join();
    }
    ShutDown();  // no thread of the stack outlives this object's parts
  }

  // How incoming calls are answered: at once, refused, or ringing (ALERTING,
  // which carries the fast-start answer, so the media opens before the
  // answer) and answered ringMs after the SETUP, never when ringMs < 0.
  enum class Answer { Now, Refuse, Ring };
  Answer answer = Answer::Now;
  int ringMs = -1;

  H323Connection::AnswerCallResponse OnAnswerCall(H323Connection& connection, const std::string&,
                                                  const H323SignalPDU&, H323SignalPDU&) override {
    if (answer == Answer::Now) return H323Connection::AnswerCallNow;
    if (answer == Answer::Refuse) return H323Connection::AnswerCallDenied;
    if (ringMs >= 0) {
      std::lock_guard<std::mutex> lock(mutex);
      answerers.emplace_back([this, token = connection.GetCallToken(), ms = ringMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (H323Connection* c = FindConnectionWithLock(token)) {
          c->AnsweringCall(H323Connection::AnswerCallNow);
          c->Unlock();
        }
      });
    }
    return H323Connection::AnswerCallPending;
  }

  H323Connection* CreateConnection(unsigned callReference) override {
    return new AudioConnection(*this, callReference);
  }

  // What the call with that token has received so far.
  std::vector<int16_t> Received(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = recordings.find(token);
    return it == recordings.end() ? std::vector<int16_t>() : it->second->GetSamples();
  }

  std::vector<int16_t> play = std::vector<int16_t>(160, 0);

  // The RTP addresses of a call's audio: the caller's own (where its packets
  // come from) and the far end's (where they go); unset until it transmits.
  struct MediaAddresses {
    platform::SocketAddress local, remote;
  };
  std::optional<MediaAddresses> Media(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = media.find(token);
    return it == media.end() ? std::nullopt : std::optional<MediaAddresses>(it->second);
  }

 private:
  class AudioConnection : public H323Connection {
   public:
    AudioConnection(Caller& c, unsigned reference) : H323Connection(c, reference), caller(c) {}
    bool OnStartLogicalChannel(H323Channel& channel) override {
      auto* rtp = dynamic_cast<H323_RTPChannel*>(&channel);
      if (rtp != nullptr && channel.IsTransmitting()) {
        std::lock_guard<std::mutex> lock(caller.mutex);
        caller.media[GetCallToken()] = {rtp->GetSession().GetLocalDataAddress(),
                                        rtp->GetSession().GetRemoteDataAddress()};
      }
      return H323Connection::OnStartLogicalChannel(channel);
    }
    bool OpenAudioChannel(bool isEncoding, unsigned /*bufferSize*/, H323AudioCodec& codec) override {
      if (isEncoding) return codec.AttachChannel(new h323::PlayChannel(caller.play, true), true);
      auto recording = std::make_shared<h323::RecordingChannel>();
      {
        std::lock_guard<std::mutex> lock(caller.mutex);
        caller.recordings[GetCallToken()] = recording;
      }
      return codec.AttachChannel(new h323::SharedRecordingWriter(recording), true);
    }

   private:
    Caller& caller;
  };

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<h323::RecordingChannel>> recordings;
  std::map<std::string, MediaAddresses> media;
  std::vector<std::thread> answerers;  // of ringing calls, joined at the end

 public:
  // Places a call and returns its token; the number, when given, is the
  // calling party number of the SETUP.
  std::string Call(const std::string& address, const std::string& number = {}) {
    std::string token;
    H323Connection* connection = MakeCallLocked(address, token);
    if (connection == nullptr) return {};
    if (!number.empty()) connection->SetLocalPartyNumber(number);
    connection->Unlock();
    return token;
  }
  // Listens on 127.0.0.1 at a free port; returns "127.0.0.1:port".
  std::string Listen() {
    EXPECT_TRUE(StartListener("127.0.0.1:0"));
    return GetListeners().GetLocalAddresses().back().ToString();
  }
  bool IsEstablished(const std::string& token) {
    H323Connection* connection = FindConnectionWithLock(token);
    if (connection == nullptr) return false;
    const bool established = connection->IsEstablished();
    connection->Unlock();
    return established;
  }

  // Runs fn on the H.245 side of the call with that token, the call locked
  // (as the stack calls it); false when the call is gone.
  using H245Action = std::function<void(H245Negotiator&, h323::H245Sender&)>;
  bool WithH245(const std::string& token, const H245Action& fn) {
    H323Connection* connection = FindConnectionWithLock(token);
    if (connection == nullptr) return false;
    H245Side side;
    {
      std::lock_guard<std::mutex> lock(mutex);
      side = h245Sides[token];
    }
    if (side.link != nullptr) fn(side.link->GetNegotiator(), *side.sender);
    connection->Unlock();
    return side.link != nullptr;
  }

  std::unique_ptr<h323::H245Handler> CreateH245Handler(H323Connection& connection,
                                                       h323::H245Sender& sender) override {
    std::unique_ptr<h323::H245Handler> handler = H323EndPoint::CreateH245Handler(connection, sender);
    std::lock_guard<std::mutex> lock(mutex);
    h245Sides[connection.GetCallToken()] = {static_cast<h323::NegotiatorLink*>(handler.get()), &sender};
    return handler;
  }

 private:
  // What WithH245 reaches; valid while the call lives.
  struct H245Side {
    h323::NegotiatorLink* link = nullptr;
    h323::H245Sender* sender = nullptr;
  };
  std::map<std::string, H245Side> h245Sides;
};

// A server connection whose audio directions the test opens through the
// connection's hook, with G.711 codecs that live until the call's clean-up,
// as the stack's media does.
class TestConnection : public MyH323Connection {
 public:
  using MyH323Connection::MyH323Connection;

  // The menu the server's menu factory built.
  CIvrMenu* Menu() const { return static_cast<CIvrMenu*>(GetMenu()); }

  bool OpenDirection(bool transmit) {
    auto codec = std::make_unique<H323AudioCodec>(transmit ? H323Codec::Encoder : H323Codec::Decoder,
                                                  h323::CreateG711Engine(h323::AudioFormat::G711Ulaw, 160));
    const bool attached = OpenAudioChannel(transmit, 0, *codec);
    std::lock_guard<std::mutex> lock(codecsMutex);
    codecs.push_back(std::move(codec));
    return attached;
  }

  void CleanUpOnCallEnd() override {
    MyH323Connection::CleanUpOnCallEnd();
    std::lock_guard<std::mutex> lock(codecsMutex);
    codecs.clear();
  }

 private:
  std::mutex codecsMutex;
  std::vector<std::unique_ptr<H323AudioCodec>> codecs;
};

class TestServerEndPoint : public MyEndPoint {
 public:
  using MyEndPoint::MyEndPoint;
  H323Connection* CreateConnection(unsigned callReference) override {
    return new TestConnection(*this, callReference);
  }
};

// The server's endpoint (not initialised: it listens on 127.0.0.1 only, has
// G.711 µ-law audio and every user-input form, and logs into a temporary
// folder) with its options. A started menu runs the test's script, which
// keeps the call until it is cleared.
class ServerEndPoint {
 public:
  explicit ServerEndPoint(const IvrOptions& o = {}) : options(o) {
    logging::InitLogIn(dir.Path());
    endpoint = std::make_unique<TestServerEndPoint>(&options, &CIvrMenu::Create);
    endpoint->SetTimeouts(ShortTimeouts(endpoint->GetTimeouts()));
    endpoint->SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    endpoint->AddAllUserInputCapabilities(0, 1);
    EXPECT_TRUE(endpoint->StartListener("127.0.0.1:0"));
    address = endpoint->GetListeners().GetLocalAddresses().back().ToString();
  }
  ~ServerEndPoint() {
    if (endpoint) endpoint->ShutDown();  // before its destruction begins: no clean-up hook runs during it
    endpoint.reset();
    logging::ResetLogForTesting();
  }

  MyEndPoint& operator*() { return *endpoint; }
  MyEndPoint* operator->() { return endpoint.get(); }

  // A connection of this endpoint that belongs to no call.
  std::unique_ptr<TestConnection> Detached() { return std::make_unique<TestConnection>(*endpoint, 1); }

  // Every token of the server's live calls, once n are established.
  std::vector<std::string> WaitForEstablished(size_t n) {
    std::vector<std::string> established;
    WaitFor([&] {
      established.clear();
      for (const std::string& token : endpoint->GetAllConnections()) {
        H323Connection* c = endpoint->FindConnectionWithLock(token);
        if (c == nullptr) continue;
        if (c->IsEstablished()) established.push_back(token);
        c->Unlock();
      }
      return established.size() >= n;
    });
    return established;
  }
  // The tokens of n live calls whose audio directions have both opened.
  std::vector<std::string> WaitForMedia(size_t n) {
    std::vector<std::string> open;
    WaitFor([&] {
      open.clear();
      for (const std::string& token : endpoint->GetAllConnections()) {
        TestConnection* c = Find(token);
        if (c == nullptr) continue;
        if (c->IsEstablished() && c->GetPlayChannel() != nullptr && c->GetRecordChannel() != nullptr)
          open.push_back(token);
        c->Unlock();
      }
      return open.size() >= n;
    });
    return open;
  }
  // The connection with the token, locked; the caller unlocks it.
  TestConnection* Find(const std::string& token) {
    return static_cast<TestConnection*>(endpoint->FindConnectionWithLock(token));
  }
  // Until the connection's destructor has run to its end.
  bool WaitGone(const std::string& token, int ms = 5000) {
    return WaitForLog("[" + token + "] Connection destroyed", ms);
  }

  // The whole log written so far (every day's file).
  std::string Log() const {
    std::string all;
    const std::string logs = dir.File("logs");
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) all += TempDir::Read(entry.path());
    return all;
  }
  bool WaitForLog(const std::string& text, int ms = 5000) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
  }

  std::string address;  // "127.0.0.1:port"
  IvrOptions options;
  TempDir dir;

 private:
  std::unique_ptr<TestServerEndPoint> endpoint;
};

}  // namespace calltest
