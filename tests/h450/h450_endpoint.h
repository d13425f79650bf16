// A test endpoint that also records what the stack tells of transfers and
// forwards: "follow" (detail "transfer DEST" or "forward DEST"),
// "transfer-done", "transfer-failed" (detail: the reason) and "log" lines.
#pragma once

#include <gtest/gtest.h>

#include "h323/call_fixture.h"
#include "platform/socket.h"

namespace h450test {

class H450EndPoint : public h323test::TestEndPoint {
 public:
  explicit H450EndPoint(const std::string& name) : TestEndPoint(name) {}

  bool OnFollowCall(H323Connection& from, h323::FollowKind kind, const std::string& destination) override {
    Record({"follow", from.GetCallToken(), {}, std::string(h323::FollowKindName(kind)) + " " + destination});
    return follow.load();
  }
  void OnCallTransferEnded(H323Connection& connection, bool transferred, const std::string& reason) override {
    Record({transferred ? "transfer-done" : "transfer-failed", connection.GetCallToken(), {}, reason});
  }
  void OnStackLog(const std::string& line) override { Record({"log", "", {}, line}); }
  // Calls without H.245: what the signalling carries is all there is.
  std::unique_ptr<h323::H245Handler> CreateH245Handler(H323Connection& connection, h323::H245Sender& sender) override {
    return withH245 ? TestEndPoint::CreateH245Handler(connection, sender) : nullptr;
  }

  bool Logged(const std::string& text) {
    for (const auto& e : Events()) {
      if (e.hook == "log" && e.detail.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The detail of the first event of the hook (empty when there is none).
  std::string Detail(const std::string& hook) {
    auto e = h323test::Find(Events(), hook);
    return e ? e->detail : std::string();
  }
  void SetTransferTimers(int t3, int t4) {
    Timeouts t = GetTimeouts();
    t.callTransferT3 = t3;
    t.callTransferT4 = t4;
    SetTimeouts(t);
  }

  std::atomic<bool> follow{true};
  bool withH245 = true;
};

// An address on 127.0.0.1 where nobody listens.
inline std::string ClosedAddress() {
  platform::TcpListener probe;
  EXPECT_TRUE(probe.Listen(platform::SocketAddress(platform::IpAddress::Loopback(), 0)));
  std::string address = probe.GetLocalAddress().ToString();
  probe.Close();
  return address;
}

}  // namespace h450test
