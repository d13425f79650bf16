// The memory of one call script's Lua state, with a ceiling: a script that
// allocates without bound gets Lua's "not enough memory" error and ends
// itself (and so its call) rather than taking the server's memory. Garbage
// not yet collected counts too, so the ceiling is meant to be generous.
#pragma once

#include <cstddef>

struct lua_State;

class ScriptMemory {
 public:
  // Room that a script method keeps for what it pushes (see HasRoomForMethod).
  static constexpr size_t kMethodReserve = 256 * 1024;

  explicit ScriptMemory(size_t limitBytes) : limit(limitBytes) {}
  ScriptMemory(const ScriptMemory&) = delete;
  ScriptMemory& operator=(const ScriptMemory&) = delete;

  // A new state whose every allocation counts against the ceiling; null when
  // not even the state fits. This object must outlive the state.
  lua_State* NewState();
  size_t Used() const { return used; }
  size_t Limit() const { return limit; }

  // Whether a script method may start: its results are pushed from C++
  // frames, where a memory error would skip destructors, so a method starts
  // only with kMethodReserve left under the ceiling. True for a state that
  // no ScriptMemory made.
  static bool HasRoomForMethod(lua_State* L);

 private:
  static void* Allocate(void* self, void* block, size_t oldSize, size_t newSize);

  const size_t limit;
  size_t used = 0;  // only the state's own thread allocates
};
