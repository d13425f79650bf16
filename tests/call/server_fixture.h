// The server as a real process for end-to-end tests: a copy of the program
// directory in a temporary folder, its own lock folder and empty stored
// settings, free ports on 127.0.0.1, and its console driven through standard
// input. The process is killed on every path when the fixture goes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "platform/temp_dir.h"
#include "server/subprocess.h"
#include "support/free_port.h"

namespace calltest {

using kelto::test::FreeTcpPort;

// A call script that keeps the call until it is cleared (the menu's stop ends
// the run; the host checks its stop flag every 1000 instructions).
inline const char* const kWaitingScript =
    "while true do\n"
    "  os.execute(\"sleep 0.02\")\n"
    "  for i = 1, 1000 do end\n"
    "end\n";

// The first row of a query run by the sqlite3 shell on a database file,
// fields joined by "|"; empty when there is none.
inline std::string SqliteRow(const std::string& file, const std::string& sql) {
  FILE* pipe = popen(("sqlite3 -separator '|' " + file + " \"" + sql + "\"").c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? line : "";
}

class ServerProcess {
 public:
  static constexpr int kTimeoutMs = 10000;

  ServerProcess() : port(FreeTcpPort()) {
    signal(SIGPIPE, SIG_IGN);  // a write to a server that has ended fails instead
    namespace fs = std::filesystem;
    const fs::path from = KELTO_PROG_DIR;
    fs::create_directories(Prog());
    fs::copy_file(from / "kelto-ivr", Prog() + "/kelto-ivr");
    for (const char* folder : {"config", "script", "sounds"}) {
      fs::copy(from / folder, Prog() + "/" + folder, fs::copy_options::recursive);
    }
    fs::create_directories(dir.File("lock"));
    dir.Write("settings.ini", "");
    WriteScript(kWaitingScript);
  }

  std::string Prog() const { return dir.File("prog"); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  void WriteConfig(const std::string& content) const { dir.Write("prog/config/config.ini", content); }
  void WriteScript(const std::string& content) const { dir.Write("prog/script/inbound.kel", content); }
  // The embedded data source "kelto" in this program directory (its file:
  // Prog() + "/data/kelto.db").
  void SetUpDataSource() const {
    const std::string command = std::string(KELTO_SOURCE_DIR) + "/scripts/setup-odbc.sh " + Prog();
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The data sources the server sees (default: its program directory's).
  void SetDataSources(const std::string& file) { odbcIni = file; }

  // Command-line mode on the free port.
  std::vector<std::string> OnFreePort() const { return {"-l", std::to_string(port), "-n"}; }

  // Starts the server with these arguments (none: configuration-file mode).
  void Start(const std::vector<std::string>& args) {
    process = std::make_unique<Subprocess>(Prog() + "/kelto-ivr", args,
                                           std::map<std::string, std::string>{
                                               {"KELTO_LOCK_DIR", dir.File("lock")},
                                               {"KELTO_SETTINGS", dir.File("settings.ini")},
                                               {"ODBCINI", odbcIni.empty() ? Prog() + "/odbc.ini" : odbcIni},
                                           });
    cursor = 0;
  }
  // Starts on the free port in command-line mode and waits for the
  // console's first prompt.
  void StartReady() {
    Start(OnFreePort());
    ASSERT_TRUE(Expect("Kelto IVR is running.")) << Output();
    ASSERT_TRUE(Expect("\n\ncmd$> ")) << Output();
  }

  // Waits for text after what earlier expectations consumed and consumes it.
  bool Expect(const std::string& text, int timeoutMs = kTimeoutMs) {
    const std::optional<size_t> end = process->WaitForOutputFrom(cursor, text, timeoutMs);
    if (!end) return false;
    cursor = *end;
    return true;
  }
  // The output after the last expectation, once it holds exactly text.
  bool ExpectExactly(const std::string& text, int timeoutMs = kTimeoutMs) {
    const size_t from = cursor;
    return Expect(text, timeoutMs) && cursor - text.size() == from;
  }
  void Send(const std::string& line) { process->WriteInput(line + "\n"); }
  // A command and the output it writes up to the next prompt.
  bool Command(const std::string& line, const std::string& reply, int timeoutMs = kTimeoutMs) {
    Send(line);
    return ExpectExactly(reply + "cmd$> ", timeoutMs);
  }
  const std::string& Output() const { return process->Stdout(); }
  std::string Rest() const { return Output().substr(cursor); }
  Subprocess& Process() { return *process; }

  // kelto-call placing a call to the server with these options.
  std::unique_ptr<Subprocess> Call(std::vector<std::string> options) const {
    options.push_back(Address());
    return std::make_unique<Subprocess>(std::string(KELTO_PROG_DIR) + "/kelto-call", options,
                                        std::map<std::string, std::string>{});
  }
  // The server's threads.
  size_t ThreadCount() const {
    const std::string tasks = "/proc/" + std::to_string(process->Pid()) + "/task";
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator()));
  }

  // The whole log so far.
  std::string Log() const {
    std::string all;
    const std::string logs = Prog() + "/logs";
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) all += TempDir::Read(entry.path());
    return all;
  }
  bool WaitForLog(const std::string& text, int ms = kTimeoutMs) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
  }

  // exit, confirmed: "Shutting down" and status 0.
  void Exit() {
    Send("exit");
    Send("y");
    EXPECT_TRUE(Expect("Are you sure want to exit? (y/n)Shutting down\n")) << Rest();
    EXPECT_EQ(process->WaitForExit(kTimeoutMs), 0);
  }

  const uint16_t port;

 private:
  TempDir dir;
  std::unique_ptr<Subprocess> process;
  size_t cursor = 0;
  std::string odbcIni;
};

}  // namespace calltest
