#include "ivr/script_host.h"

#include <lua.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "ivr/ct_database.h"
#include "ivr/ct_road.h"
#include "ivr/ct_time.h"
#include "call/ivr_options.h"
#include "ivr/script_binding.h"
#include "ivr/script_memory.h"
#include "log/log.h"

namespace {

// os.execute without system(): system() makes the whole process ignore
// SIGINT and SIGQUIT while the command runs, so a SIGINT sent to the server
// then (for the operator's "end as exit") would be lost. The command runs in
// "/bin/sh -c" as with system(), with default signal handling and nothing
// blocked; the result is the same: the wait status, -1 when no process could
// be started, and without a command whether a shell is there.
int ExecuteCommand(lua_State* L) {
  const char* command = luaL_optstring(L, 1, nullptr);
  if (command == nullptr) {
    lua_pushinteger(L, access("/bin/sh", X_OK) == 0 ? 1 : 0);
    return 1;
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char shell[] = "sh";
  char option[] = "-c";
  char* const arguments[] = {shell, option, const_cast<char*>(command), nullptr};
  pid_t child = 0;
  const int failed = posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  int status = -1;
  if (failed == 0) {
    while (waitpid(child, &status, 0) == -1) {
      if (errno != EINTR) {
        status = -1;
        break;
      }
    }
  }
  lua_pushinteger(L, status);
  return 1;
}

// Registry keys private to the host: the addresses of these objects, as
// light userdata, can equal no class name.
const char kMenuKey = 0;
const char kHostKey = 0;

// The script classes every call script sees, in registration order.
constexpr ScriptClassRegistrar kDefaultClasses[] = {
    &ScriptClassBinding<CTRoad>::Register,
    &ScriptClassBinding<CTDatabase>::Register,
    &ScriptClassBinding<CTTime>::Register,
};

void* RegistryValue(lua_State* L, const char* key) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  void* value = lua_touserdata(L, -1);
  lua_pop(L, 1);
  return value;
}

void SetRegistryValue(lua_State* L, const char* key, void* value) {
  lua_pushlightuserdata(L, const_cast<char*>(key));
  lua_pushlightuserdata(L, value);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace

ScriptHost::ScriptHost(CIvrMenu* menu, StopCheck stopRequested,
                       std::span<const ScriptClassRegistrar> classes)
    : memoryLimit(IvrOptions::kDefaultScriptMemoryMb << 20),
      menu(menu),
      stopRequested(std::move(stopRequested)),
      classes(classes) {}

ScriptHost::~ScriptHost() = default;

std::span<const ScriptClassRegistrar> ScriptHost::DefaultClasses() { return kDefaultClasses; }

CIvrMenu* ScriptHost::GetMenu(lua_State* L) {
  return static_cast<CIvrMenu*>(RegistryValue(L, &kMenuKey));
}

int ScriptHost::RunScript(const char* path) {
  ScriptMemory memory(memoryLimit);  // outlives the state: closed below
  luaState = memory.NewState();
  if (luaState == nullptr) {
    ConsoleLog("Error opening lua\n");
    return -1;
  }
  // Setting up, running and reporting all run protected, so that no error
  // (not even one raised by the script's own _ALERT) can reach Lua's panic
  // handler, which would end the process.
  if (lua_cpcall(luaState, &ScriptHost::Prepare, this) != 0) {
    WriteError(luaState, -1);
    lua_pop(luaState, 1);
  } else if (lua_cpcall(luaState, &ScriptHost::RunFile, const_cast<char*>(path)) != 0) {
    if (!Stopped())  // an _ALERT busy when its call ended
      WriteError(luaState, -1);
    lua_pop(luaState, 1);
  }
  if (lua_cpcall(luaState, &ScriptHost::CollectAll, nullptr) != 0) {
    WriteError(luaState, -1);
    lua_pop(luaState, 1);
  }
  lua_close(luaState);
  luaState = nullptr;
  return 0;
}

// Opens the libraries, binds the state to its menu and registers the classes.
int ScriptHost::Prepare(lua_State* L) {
  auto* host = static_cast<ScriptHost*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  // What Lua 5.0 opened: its io library included os. No debug library (the
  // registry stays out of the script's reach) and no package library.
  for (lua_CFunction open :
       {luaopen_base, luaopen_table, luaopen_io, luaopen_os, luaopen_string, luaopen_math}) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  lua_getglobal(L, "os");
  lua_pushcfunction(L, ExecuteCommand);
  lua_setfield(L, -2, "execute");
  lua_pop(L, 1);
  SetRegistryValue(L, &kMenuKey, host->menu);
  SetRegistryValue(L, &kHostKey, host);
  for (ScriptClassRegistrar registerClass : host->classes)
    registerClass(L);
  if (host->stopRequested)
    lua_sethook(L, &ScriptHost::StopHook, LUA_MASKCOUNT, kStopCheckInterval);
  return 0;
}

// Loads and runs the script as Lua 5.0's lua_dofile did: a failure goes to
// the script's _ALERT when it defined one, else to standard error. An error
// of _ALERT itself leaves this function and is written by RunScript. A run
// ended by the stop check is not reported.
int ScriptHost::RunFile(lua_State* L) {
  const auto* path = static_cast<const char*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  int status = luaL_loadfile(L, path);
  if (status == 0)
    status = lua_pcall(L, 0, 0, 0);
  if (status == 0)
    return 0;
  // A run that the stop check ended has nothing to report: its call is gone.
  auto* host = static_cast<ScriptHost*>(RegistryValue(L, &kHostKey));
  if (host != nullptr && host->Stopped())
    return 0;
  lua_getglobal(L, "_ALERT");
  if (lua_isfunction(L, -1)) {
    lua_insert(L, -2);
    lua_call(L, 1, 0);
  } else {
    lua_pop(L, 1);
    WriteError(L, -1);
  }
  return 0;
}

// A full collection: every script object that is no longer reachable is
// deleted. Protected, since a finalizer that a script set may raise.
int ScriptHost::CollectAll(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

// Ends the run once the stop check says so. The count hook is inherited by
// coroutines; after the first stop it checks every instruction, so that a
// script that catches the error with pcall cannot go on.
void ScriptHost::StopHook(lua_State* L, lua_Debug*) {
  auto* host = static_cast<ScriptHost*>(RegistryValue(L, &kHostKey));
  if (host == nullptr || !host->Stopped())
    return;
  lua_sethook(L, &ScriptHost::StopHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "script stopped: its call has ended");
}

// The error at index and a line end on standard error.
void ScriptHost::WriteError(lua_State* L, int index) {
  const char* message = lua_tostring(L, index);
  if (message != nullptr)
    std::fprintf(stderr, "%s\n", message);
  else
    std::fprintf(stderr, "(error object is a %s value)\n", luaL_typename(L, index));
  std::fflush(stderr);
}
