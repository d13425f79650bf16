// In-process call fixtures: the server's endpoint listening on 127.0.0.1 with
// its log in a temporary folder, and a plain caller endpoint that places real
// calls to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call/my_connection.h"
#include "call/my_endpoint.h"
#include "h323/codecs/audio_engine.h"
#include "h323/endpoint.h"
#include "h323/media/h323_codec.h"
#include "platform/temp_dir.h"
#include "server/log.h"
#include "server/options.h"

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

inline H323EndPoint::Timeouts ShortTimeouts(H323EndPoint::Timeouts t) {
  t.connect = 3000;
  t.setupResponse = 3000;
  t.firstMessage = 3000;
  t.cleanUp = 3000;
  return t;
}

// The far end: answers at once and places calls.
class Caller : public H323EndPoint {
 public:
  explicit Caller(const std::string& name = "caller") {
    SetLocalUserName(name);
    SetTimeouts(ShortTimeouts(GetTimeouts()));
  }
  ~Caller() override { ClearAllCalls(H323Connection::EndedByLocalUser, true); }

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
  bool IsEstablished(const std::string& token) {
    H323Connection* connection = FindConnectionWithLock(token);
    if (connection == nullptr) return false;
    const bool established = connection->IsEstablished();
    connection->Unlock();
    return established;
  }
};

// A server connection whose audio directions the test opens through the
// connection's hook, with G.711 codecs that live until the call's clean-up,
// as the stack's media does.
class TestConnection : public MyH323Connection {
 public:
  using MyH323Connection::MyH323Connection;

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

// The server's endpoint (not initialised: it listens on 127.0.0.1 only and
// logs into a temporary folder) with its options.
class ServerEndPoint {
 public:
  explicit ServerEndPoint(const IvrOptions& o = {}) : options(o) {
    server::InitLogIn(dir.Path());
    endpoint = std::make_unique<TestServerEndPoint>(&options);
    endpoint->SetTimeouts(ShortTimeouts(endpoint->GetTimeouts()));
    EXPECT_TRUE(endpoint->StartListener("127.0.0.1:0"));
    address = endpoint->GetListeners().GetLocalAddresses().back().ToString();
  }
  ~ServerEndPoint() {
    endpoint.reset();
    server::ResetLogForTesting();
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
  // The connection with the token, locked; the caller unlocks it.
  TestConnection* Find(const std::string& token) {
    return static_cast<TestConnection*>(endpoint->FindConnectionWithLock(token));
  }
  bool WaitGone(const std::string& token, int ms = 5000) {
    return WaitFor([&] { return !endpoint->HasConnection(token); }, ms);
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
