// Runs test scripts through ScriptHost with a stand-in menu and a probe class
// that reports back what the script saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "ivr/ct_time.h"
#include "ivr/script_binding.h"
#include "ivr/script_host.h"
#include "platform/temp_dir.h"

namespace ivrtest {

// What a script's probes act on: one per test "call".
struct FakeMenu {
  std::vector<std::string> notes;
  int reports = 0;
  std::counting_semaphore<16> started{0};
  std::barrier<>* rendezvous = nullptr;
  std::function<void()> tick;

  CIvrMenu* AsMenu() { return reinterpret_cast<CIvrMenu*>(this); }
};

// A script class bound to the menu of the state that made it.
class Probe {
 public:
  static constexpr char className[] = "Probe";
  static const ScriptMethodEntry<Probe> methods[];
  static inline std::atomic<int> alive{0};

  explicit Probe(lua_State* L) : menu(reinterpret_cast<FakeMenu*>(ScriptHost::GetMenu(L))) {
    ++alive;
  }
  ~Probe() { --alive; }

  // Note(value): keeps the value's text (nil and other non-texts as "nil").
  int Note(lua_State* L) {
    const char* text = lua_tostring(L, 1);
    menu->notes.push_back(text != nullptr ? text : "nil");
    return 0;
  }
  int Report(lua_State*) {
    ++menu->reports;
    return 0;
  }
  int Started(lua_State*) {
    menu->started.release();
    return 0;
  }
  int Rendezvous(lua_State*) {
    menu->rendezvous->arrive_and_wait();
    return 0;
  }
  int Tick(lua_State*) {
    menu->tick();
    return 0;
  }

 private:
  FakeMenu* menu;
};

inline const ScriptMethodEntry<Probe> Probe::methods[] = {
    {"Note", &Probe::Note},           {"Report", &Probe::Report}, {"Started", &Probe::Started},
    {"Rendezvous", &Probe::Rendezvous}, {"Tick", &Probe::Tick},     {nullptr, nullptr},
};

inline constexpr ScriptClassRegistrar kTestClasses[] = {
    &ScriptClassBinding<CTTime>::Register,
    &ScriptClassBinding<Probe>::Register,
};

struct RunResult {
  int status;
  std::string errors;  // what went to standard error
};

// A temporary folder for script files, removed afterwards.
class ScriptTest : public testing::Test {
 protected:
  std::string WriteScript(const std::string& name, const std::string& text) { return folder.Write(name, text); }

  // Runs the script text on this thread; "Note" is a global shortcut to a
  // probe's Note.
  RunResult Run(FakeMenu& menu, const std::string& text, ScriptHost::StopCheck stop = {}) {
    return RunFile(menu, WriteScript("test.kel", "function Note(v) Probe():Note(tostring(v)) end\n" + text),
                   std::move(stop));
  }

  RunResult RunFile(FakeMenu& menu, const std::string& path, ScriptHost::StopCheck stop = {}) {
    ScriptHost host(menu.AsMenu(), std::move(stop), kTestClasses);
    if (memoryLimit != 0) host.SetMemoryLimit(memoryLimit);
    testing::internal::CaptureStderr();
    const int status = host.RunScript(path.c_str());
    return {status, testing::internal::GetCapturedStderr()};
  }

  TempDir folder;
  size_t memoryLimit = 0;  // the host's ceiling when set
};

}  // namespace ivrtest
