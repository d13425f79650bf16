#include "ivr/script_memory.h"

#include <lua.hpp>

#include <cstdlib>

lua_State* ScriptMemory::NewState() { return lua_newstate(&ScriptMemory::Allocate, this); }

bool ScriptMemory::HasRoomForMethod(lua_State* L) {
  void* owner = nullptr;
  if (lua_getallocf(L, &owner) != &ScriptMemory::Allocate) return true;
  const auto* memory = static_cast<const ScriptMemory*>(owner);
  return memory->used + kMethodReserve <= memory->limit;
}

// Lua's allocator contract: newSize 0 frees; a null result for a growing
// request raises "not enough memory" in the script; a block that shrinks
// must never fail (the old, larger block is kept when realloc refuses).
void* ScriptMemory::Allocate(void* self, void* block, size_t oldSize, size_t newSize) {
  auto* memory = static_cast<ScriptMemory*>(self);
  if (newSize == 0) {
    std::free(block);
    memory->used -= oldSize;
    return nullptr;
  }
  if (newSize > oldSize && newSize - oldSize > memory->limit - memory->used) return nullptr;
  void* moved = std::realloc(block, newSize);
  if (moved == nullptr) return newSize > oldSize ? nullptr : block;
  memory->used = memory->used - oldSize + newSize;
  return moved;
}
