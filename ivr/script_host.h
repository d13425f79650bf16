// Runs one call script in a Lua state of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

struct lua_State;
struct lua_Debug;
class CIvrMenu;

// Registers one script class in a state (a ScriptClassBinding<T>::Register).
using ScriptClassRegistrar = void (*)(lua_State*);

// The host of one script run on a call's menu thread. A run creates a state,
// opens the libraries a Lua 5.0 script knows (base with coroutine, table, io,
// os, string, math), binds the state to the call's menu, registers the script
// classes, runs the file, collects every script object and closes the state.
class ScriptHost {
 public:
  // Tells whether the run is to end: once it says true, the script is ended
  // by an error at its next instruction count check.
  using StopCheck = std::function<bool()>;

  // menu: the call whose script runs (not owned). stopRequested: optional.
  // classes: the script classes to register, in order.
  explicit ScriptHost(CIvrMenu* menu, StopCheck stopRequested = {},
                      std::span<const ScriptClassRegistrar> classes = DefaultClasses());
  ScriptHost(const ScriptHost&) = delete;
  ScriptHost& operator=(const ScriptHost&) = delete;
  virtual ~ScriptHost();

  // The ceiling of the memory of a run's Lua state (default: the options'
  // default, 64 MiB); a script that reaches it gets "not enough memory".
  void SetMemoryLimit(size_t bytes) { memoryLimit = bytes; }

  // Runs the script file at path: 0 after a run, whatever the script did;
  // -1 when no state could be made. A failed load or run goes to the
  // script's _ALERT function when it has one, else to standard error; a run
  // that the stop check ended is not reported.
  int RunScript(const char* path);

  // The menu that state is bound to; null for a state no host made.
  static CIvrMenu* GetMenu(lua_State* L);

  // The script classes of every call: CTRoad, CTDatabase and CTTime, in this
  // order, as far as they exist.
  static std::span<const ScriptClassRegistrar> DefaultClasses();

  // Lua instructions between two stop checks.
  static constexpr int kStopCheckInterval = 1000;

 private:
  static int Prepare(lua_State* L);
  static int RunFile(lua_State* L);
  static int CollectAll(lua_State* L);
  static void StopHook(lua_State* L, lua_Debug* ar);
  static void WriteError(lua_State* L, int index);
  bool Stopped() const { return stopRequested && stopRequested(); }

  lua_State* luaState = nullptr;
  size_t memoryLimit;
  CIvrMenu* menu;
  StopCheck stopRequested;
  std::span<const ScriptClassRegistrar> classes;
};
