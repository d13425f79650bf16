// A real CIvrMenu on a connection that belongs to no call: its operations and
// scripts run on the test thread, with the server's log in a temporary folder.
// The menu has a play channel that nothing reads (prompts never end by
// playing) and no record channel unless a test gives it one.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "call/call_fixture.h"
#include "call/wav_channel.h"
#include "ivr/ivr_menu.h"
#include "ivr/script_host.h"

namespace ivrtest {

struct ScriptOutput {
  std::string out;  // standard output: the console
  std::string err;  // standard error: errors the script did not catch
};

class MenuFixture {
 public:
  // With a data source in the options, the server opens its call detail
  // database first.
  explicit MenuFixture(const IvrOptions& options = {}) : server(options) {
    if (!options.dsn.empty()) {
      EXPECT_TRUE(server->OpenDatabase());
    }
    connection = server.Detached();
    play = std::make_unique<WavChannel>(connection.get());
    menu().SetPlayChannel(play.get());
  }
  ~MenuFixture() {
    // The connection stops and destroys the menu before the channel goes.
    connection.reset();
    play.reset();
  }

  CIvrMenu& menu() { return *connection->Menu(); }
  // Without a play channel, prompts are passed over at once.
  void DropPlayChannel() { menu().SetPlayChannel(nullptr); }
  calltest::TestConnection& call() { return *connection; }
  const std::string& Token() const { return connection->GetCallToken(); }
  std::string Log() const { return server.Log(); }
  // The path of a file in the test's temporary folder.
  std::string File(const std::string& name) const { return server.dir.File(name); }

  // Runs the script text on this thread as the call's script, with the
  // server's script classes; what it writes is returned.
  ScriptOutput Run(const std::string& text) {
    const std::string path = server.dir.Write("script.kel", text);
    ScriptHost host(&menu(), [this] { return !menu().IsRunning(); });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    host.RunScript(path.c_str());
    ScriptOutput output;
    output.err = testing::internal::GetCapturedStderr();
    output.out = testing::internal::GetCapturedStdout();
    return output;
  }

  calltest::ServerEndPoint server;

 private:
  std::unique_ptr<WavChannel> play;
  std::unique_ptr<calltest::TestConnection> connection;
};

}  // namespace ivrtest
