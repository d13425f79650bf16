// Makes a plain C++ class with a method table into a script class: a global
// class table that is also the constructor, objects that are full userdata
// sharing one metatable, and methods that check their object before they run.
#pragma once

#include <lua.hpp>

#include <cstdio>
#include <exception>

#include "ivr/script_memory.h"

// One row of a script class's method table; a row with a null name ends it.
// The member function finds its own arguments at stack indexes 1 to
// lua_gettop and returns the number of results it pushed.
template <class T>
struct ScriptMethodEntry {
  const char* name;
  int (T::*method)(lua_State*);
};

// A script class T provides:
//   static constexpr char className[]             its global name
//   static const ScriptMethodEntry<T> methods[]   its method table
//   explicit T(lua_State*)                        the constructor
// Methods and the constructor must not raise Lua errors: an error would
// unwind their C++ frames without running destructors.
template <class T>
class ScriptClassBinding {
 public:
  // Builds the class in a state; leaves the stack as it found it.
  static void Register(lua_State* L) {
    lua_newtable(L);  // the class table
    const int classTable = lua_gettop(L);
    luaL_newmetatable(L, T::className);  // the objects' metatable
    const int metatable = lua_gettop(L);

    lua_pushvalue(L, classTable);
    lua_setglobal(L, T::className);

    lua_pushvalue(L, classTable);
    lua_setfield(L, metatable, "__metatable");
    lua_pushvalue(L, classTable);
    lua_setfield(L, metatable, "__index");
    lua_pushcfunction(L, ToString);
    lua_setfield(L, metatable, "__tostring");
    lua_pushcfunction(L, Collect);
    lua_setfield(L, metatable, "__gc");

    lua_newtable(L);  // the class table's own metatable
    lua_pushcfunction(L, Construct);
    lua_pushvalue(L, -1);
    lua_setfield(L, classTable, "new");
    lua_setfield(L, -2, "__call");
    lua_setmetatable(L, classTable);

    for (const ScriptMethodEntry<T>* row = T::methods; row->name != nullptr; ++row) {
      lua_pushlightuserdata(L, const_cast<ScriptMethodEntry<T>*>(row));
      lua_pushcclosure(L, Dispatch, 1);
      lua_setfield(L, classTable, row->name);
    }
    lua_pop(L, 2);
  }

  // The class table's __call and its new: T(), T:new(), T.new(x), obj:new()
  // each make a new object; arguments are ignored.
  static int Construct(lua_State* L) {
    lua_settop(L, 0);
    // The userdata comes first, so that a memory error leaks no object; its
    // block stays null until the object exists, and Collect ignores null.
    auto* block = static_cast<T**>(lua_newuserdata(L, sizeof(T*)));
    *block = nullptr;
    luaL_getmetatable(L, T::className);
    lua_setmetatable(L, -2);
    if (!Guarded(L, [&] { *block = new T(L); }))
      return lua_error(L);
    lua_settop(L, 1);
    return 1;
  }

  // The body of every method closure; its upvalue is the method's row.
  static int Dispatch(lua_State* L) {
    T* object = ObjectAt(L, 1);
    if (object == nullptr)
      return luaL_typerror(L, 1, T::className);
    // Near its memory ceiling the script gets its memory error here, before
    // any C++ frame of the method exists.
    if (!ScriptMemory::HasRoomForMethod(L)) {
      lua_pushliteral(L, "not enough memory");
      return lua_error(L);
    }
    lua_remove(L, 1);
    const auto* row =
        static_cast<const ScriptMethodEntry<T>*>(lua_touserdata(L, lua_upvalueindex(1)));
    int results = 0;
    if (!Guarded(L, [&] { results = (object->*(row->method))(L); }))
      return lua_error(L);
    return results;
  }

  // __tostring: the class name and the object's address.
  static int ToString(lua_State* L) {
    auto* block = static_cast<T**>(lua_touserdata(L, 1));
    char address[32];
    std::snprintf(address, sizeof address, "%p",
                  static_cast<void*>(block != nullptr ? *block : nullptr));
    lua_pushfstring(L, "%s (%s)", T::className, address);
    return 1;
  }

  // __gc: deletes the native object.
  static int Collect(lua_State* L) {
    auto* block = static_cast<T**>(lua_touserdata(L, 1));
    if (block != nullptr) {
      delete *block;
      *block = nullptr;
    }
    return 0;
  }

 private:
  // The native object of the value at index when it is an object of this
  // class, else null.
  static T* ObjectAt(lua_State* L, int index) {
    auto* block = static_cast<T**>(lua_touserdata(L, index));
    if (block == nullptr || !lua_getmetatable(L, index))
      return nullptr;
    luaL_getmetatable(L, T::className);
    const bool ours = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return ours ? *block : nullptr;
  }

  // Runs native code that may throw. On an exception its message is left on
  // the stack and false is returned; the caller then raises it, outside any
  // C++ scope, as a script error.
  template <class F>
  static bool Guarded(lua_State* L, F&& run) {
    char message[160];
    try {
      run();
      return true;
    } catch (const std::exception& e) {
      std::snprintf(message, sizeof message, "%s: %s", T::className, e.what());
    } catch (...) {
      std::snprintf(message, sizeof message, "%s: unexpected failure", T::className);
    }
    lua_pushstring(L, message);
    return false;
  }
};
