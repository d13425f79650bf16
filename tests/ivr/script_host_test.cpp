#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <thread>

#include "script_fixture.h"

namespace ivrtest {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using namespace std::chrono_literals;

using ScriptHostTest = ScriptTest;

TEST_F(ScriptHostTest, OpensExactlyTheLibrariesOfLua50) {
  FakeMenu menu;
  const RunResult r = Run(menu, R"(
    local names = {"coroutine", "table", "io", "os", "string", "math",
                   "debug", "package", "require", "module", "loadlib"}
    local kinds = {}
    for i, name in ipairs(names) do kinds[i] = type(_G[name]) end
    Note(table.concat(kinds, " "))
  )");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_THAT(menu.notes, ElementsAre("table table table table table table nil nil nil nil nil"));
}

TEST_F(ScriptHostTest, EveryConstructorFormMakesANewObject) {
  FakeMenu menu;
  Run(menu, R"(
    local a = CTTime()
    local objects = {a, CTTime:new(), CTTime.new(CTTime), CTTime.new(), a:new(), CTTime(1, 2, 3)}
    local values, texts, good = {}, {}, 0
    for _, o in ipairs(objects) do
      if type(o) == "userdata" and getmetatable(o) == CTTime then good = good + 1 end
      values[o] = true
      texts[tostring(o)] = true
    end
    local function count(t) local n = 0 for _ in pairs(t) do n = n + 1 end return n end
    Note(#objects) Note(good) Note(count(values)) Note(count(texts))
    Note(tostring(a))
  )");
  ASSERT_EQ(menu.notes.size(), 5u);
  EXPECT_THAT(std::vector(menu.notes.begin(), menu.notes.begin() + 4),
              ElementsAre("6", "6", "6", "6"));
  EXPECT_TRUE(std::regex_match(menu.notes[4], std::regex(R"(CTTime \(0x[0-9a-f]+\))")))
      << menu.notes[4];
}

TEST_F(ScriptHostTest, MethodOnAWrongObjectRaisesTheTypeError) {
  const struct {
    const char* call;
    const char* message;
  } cases[] = {
      {"t.GetYear('x')", "bad argument #1 to 'GetYear' (CTTime expected, got string)"},
      {"t.GetYear()", "bad argument #1 to 'GetYear' (CTTime expected, got no value)"},
      {"CTTime.GetYear(1)", "bad argument #1 to 'GetYear' (CTTime expected, got number)"},
      {"CTTime:GetYear()", "calling 'GetYear' on bad self (CTTime expected, got table)"},
      {"t.GetYear(p)", "bad argument #1 to 'GetYear' (CTTime expected, got userdata)"},
      {"p.Report(t)", "bad argument #1 to 'Report' (Probe expected, got userdata)"},
      {"CTTime.Report = Probe.Report; t:Report()", "calling 'Report' on bad self (Probe expected, got userdata)"},
  };
  std::string script = "local t, p = CTTime(), Probe()\n";
  for (const auto& c : cases)
    script += std::string("Note(select(2, pcall(function() ") + c.call + " end)))\n";
  FakeMenu menu;
  const RunResult r = Run(menu, script);
  EXPECT_EQ(r.errors, "");
  ASSERT_EQ(menu.notes.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THAT(menu.notes[i], HasSubstr("test.kel:")) << cases[i].call;
    EXPECT_THAT(menu.notes[i], testing::EndsWith(cases[i].message)) << cases[i].call;
  }
}

TEST_F(ScriptHostTest, ClassTableKeysReachEveryObject) {
  FakeMenu menu;
  const RunResult r = Run(menu, R"(
    local t = CTTime()
    function CTTime.Twice(self) return 2 * self:GetYear() end
    Note(t:Twice() == 2 * t:GetYear())
    CTTime = nil
    Note(t:GetYear() > 2000)
    Note(tostring(t:new()):sub(1, 6))
  )");
  EXPECT_EQ(r.errors, "");
  EXPECT_THAT(menu.notes, ElementsAre("true", "true", "CTTime"));
}

TEST_F(ScriptHostTest, EveryObjectIsDeletedBeforeTheRunReturns) {
  FakeMenu menu;
  Probe::alive = 0;
  const RunResult r = Run(menu, R"(
    kept = Probe()
    Probe()
    local t = {Probe(), Probe()}
    t = nil
    Note(tostring(kept))
  )");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(menu.notes.size(), 1u);  // the Note's own probe is counted as well
  EXPECT_EQ(Probe::alive, 0);
}

TEST_F(ScriptHostTest, ObjectsActOnTheCallWhoseScriptMadeThem) {
  // Two scripts run at once; each makes objects in its main body and in a
  // coroutine, meets the other while holding them, then uses them.
  const std::string path = WriteScript("both.kel", R"(
    local objects = {}
    for i = 1, 50 do objects[i] = Probe() end
    local co = coroutine.create(function()
      coroutine.yield(Probe())
      return Probe()
    end)
    local _, a = coroutine.resume(co)
    local _, b = coroutine.resume(co)
    objects[51], objects[52] = a, b
    Probe():Rendezvous()
    for _, o in ipairs(objects) do o:Report() end
  )");
  std::barrier<> rendezvous(2);
  FakeMenu first, second;
  first.rendezvous = second.rendezvous = &rendezvous;
  auto other = std::async(std::launch::async, [&] { return RunFile(second, path).status; });
  ScriptHost host(first.AsMenu(), {}, kTestClasses);
  EXPECT_EQ(host.RunScript(path.c_str()), 0);
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(first.reports, 52);
  EXPECT_EQ(second.reports, 52);
}

TEST(ScriptHostGetMenu, IsNullForAStateNoHostMade) {
  lua_State* L = luaL_newstate();
  EXPECT_EQ(ScriptHost::GetMenu(L), nullptr);
  lua_close(L);
}

// A run that ended as a run does (status 0) with these notes, and with error
// (a part of it) on standard error, or nothing there when error is empty.
void ExpectOutcome(const RunResult& r, const FakeMenu& menu, const std::vector<std::string>& notes,
                   const std::string& error) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(menu.notes, notes);
  if (error.empty())
    EXPECT_EQ(r.errors, "");
  else
    EXPECT_THAT(r.errors, HasSubstr(error));
}

TEST_F(ScriptHostTest, FailuresGoToAlertOrStandardError) {
  const std::string broken = WriteScript("broken.kel", "x = = 1\n");
  const std::string missing = folder.File("missing.kel");
  const struct {
    std::string script;  // empty: run the missing file itself
    std::vector<std::string> notes;
    std::string error;  // a part of what goes to standard error, or ""
  } cases[] = {
      {"_ALERT = function(m) Note('alert: ' .. m) end\nerror('boom')",
       {"alert: " + folder.File("test.kel") + ":3: boom"}, ""},
      {"_ALERT = function(m) Note(m) end\ndofile('" + broken + "')",
       {broken + ":1: unexpected symbol near '='"}, ""},
      {"error('plain')", {}, "test.kel:2: plain\n"},
      {"error({})", {}, "(error object is a table value)\n"},
      {"x = = 1", {}, "test.kel:2: unexpected symbol near '='\n"},
      {"_ALERT = function(m) error('alert failed') end\nerror('first')", {}, "alert failed\n"},
      {"", {}, "cannot open " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeMenu menu;
    const RunResult r = c.script.empty() ? RunFile(menu, missing) : Run(menu, c.script);
    ExpectOutcome(r, menu, c.notes, c.error);
  }
}

// A script that allocates without bound gets Lua's memory error at its
// state's ceiling instead of taking the process's memory; caught, it can go
// on once the memory is free again. A method called at the ceiling gets the
// error before it starts (its C++ frames are never unwound by it).
TEST_F(ScriptHostTest, AScriptGetsNotEnoughMemoryAtItsCeiling) {
  memoryLimit = 2 * 1024 * 1024;
  const char* const fill = "local function fill() while true do list = {list, string.rep('x', 100) .. tostring(n)} "
                           "n = (n or 0) + 1 end end\n";
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> notes;
    std::string error;  // a part of what goes to standard error, or ""
  } cases[] = {
      {"not caught: the run ends", std::string(fill) + "Note('start') fill() Note('never')", {"start"},
       "not enough memory"},
      {"not caught, with _ALERT", std::string(fill) + "_ALERT = function(m) list = nil collectgarbage() Note(m) end "
                                                      "fill()",
       {"not enough memory"}, ""},
      {"caught: the script goes on",
       std::string(fill) + "local ok, e = pcall(fill) local peak = collectgarbage('count') "
                           "list = nil collectgarbage() Note(ok) Note(e) Note(peak > 1536 and peak <= 2048) "
                           "Note(collectgarbage('count') < 1024)",
       {"false", "not enough memory", "true", "true"}, ""},
      {"a method at the ceiling does not start",
       std::string(fill) + "local probe = Probe() local function note() probe:Note('reached') end "
                           "pcall(fill) local ok, e = pcall(note) list = nil collectgarbage() Note(e)",
       {"not enough memory"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMenu menu;
    const RunResult r = Run(menu, c.script);
    ExpectOutcome(r, menu, c.notes, c.error);
  }
  // The default ceiling leaves an ordinary script alone.
  memoryLimit = 0;
  FakeMenu menu;
  const RunResult r = Run(menu, "local t = {} for i = 1, 100000 do t[i] = tostring(i) end Note(#t)");
  EXPECT_EQ(menu.notes, std::vector<std::string>{"100000"});
  EXPECT_EQ(r.errors, "");
}

// A stopped run ends quietly: its call is gone, so there is nothing to report.
// os.execute runs its command as system() would and gives the wait status,
// but never makes the process ignore SIGINT meanwhile (a SIGINT for the
// server would be lost), and the command gets default signal handling even
// from a thread that blocks the server's signals.
TEST_F(ScriptHostTest, OsExecuteGivesTheWaitStatusAndLeavesTheProcessSignalsAlone) {
  FakeMenu menu;
  std::atomic<bool> done{false};
  auto run = std::async(std::launch::async, [&] {
    sigset_t serverSignals;
    sigemptyset(&serverSignals);
    sigaddset(&serverSignals, SIGINT);
    sigaddset(&serverSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &serverSignals, nullptr);
    const RunResult r = Run(menu, R"(
      Note(os.execute("exit 3"))
      Note(os.execute("kill -TERM $$; sleep 5"))
      Probe():Started()
      Note(os.execute("sleep 0.3"))
      Note(os.execute() ~= 0)
    )");
    done = true;
    return r;
  });
  ASSERT_TRUE(menu.started.try_acquire_for(10s));
  bool ignored = false;
  while (!done) {
    struct sigaction action {};
    sigaction(SIGINT, nullptr, &action);
    ignored = ignored || action.sa_handler == SIG_IGN;
    std::this_thread::yield();
  }
  const RunResult r = run.get();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.errors, "");
  EXPECT_THAT(menu.notes, ElementsAre("768", "15", "0", "true"));
  EXPECT_FALSE(ignored) << "SIGINT was ignored while a command ran";
}

TEST_F(ScriptHostTest, StopCheckEndsABusyScriptOnceSet) {
  const char* const loops[] = {
      "while true do end",
      "while true do pcall(function() while true do end end) end",
      "coroutine.wrap(function() while true do end end)()",
      "_ALERT = function() while true do end end\nerror('x')",
  };
  for (const char* loop : loops) {
    SCOPED_TRACE(loop);
    FakeMenu menu;
    std::atomic<bool> stopped{false};
    auto run = std::async(std::launch::async, [&] {
      return Run(menu, std::string("Probe():Started()\n") + loop, [&] { return stopped.load(); });
    });
    ASSERT_TRUE(menu.started.try_acquire_for(10s));
    stopped = true;
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get().errors, "");
  }
}

TEST_F(ScriptHostTest, StopCheckNeverFiresWhileClear) {
  FakeMenu menu;
  std::atomic<int> checks{0};
  const RunResult r = Run(menu, R"(
    local n = 0
    for i = 1, 200000 do n = n + i end
    Note(n)
  )", [&] { ++checks; return false; });
  EXPECT_EQ(r.errors, "");
  EXPECT_THAT(menu.notes, ElementsAre("20000100000"));
  EXPECT_GT(checks, 100);
}

}  // namespace
}  // namespace ivrtest
