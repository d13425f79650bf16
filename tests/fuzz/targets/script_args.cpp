// The argument readers of the script methods, run under a Lua state on values
// a script can pass: nil, booleans, any number (NaN, infinities, huge ones),
// strings with any octets (and texts that read as numbers), tables and
// functions, at every index and past the last one.
//
// Input: records of a kind octet and its value: 0 nil, 1 a boolean (one
// octet), 2 a number (8 octets, the bits of a double), 3 a string (length
// octet and text), 4 a table, 5 a function, 6 a number from 4 octets as a
// signed integer.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ivr/script_args.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

lua_State* State() {
  static lua_State* L = luaL_newstate();
  return L;
}

struct Pushed {
  int type;
  double number = 0;
  std::string text;
};

int Nothing(lua_State*) { return 0; }

Pushed Push(lua_State* L, kelto::fuzz::Reader& in) {
  Pushed value;
  switch (in.U8() % 7) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushboolean(L, in.U8() & 1); break;
    case 2: {
      const uint64_t bits = uint64_t(in.U32()) << 32 | in.U32();
      std::memcpy(&value.number, &bits, sizeof bits);
      lua_pushnumber(L, value.number);
      break;
    }
    case 3: {
      auto text = in.Block(in.U8());
      value.text.assign(text.begin(), text.end());
      lua_pushlstring(L, value.text.data(), value.text.size());
      break;
    }
    case 4: lua_newtable(L); break;
    case 5: lua_pushcfunction(L, Nothing); break;
    case 6:
      value.number = double(int32_t(in.U32()));
      lua_pushnumber(L, value.number);
      break;
  }
  value.type = lua_type(L, -1);
  return value;
}

int32_t Truncated(double number) {
  if (std::isnan(number)) return 0;
  const double t = std::trunc(number);
  if (t <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (t >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lua_State* L = State();
  lua_settop(L, 0);
  kelto::fuzz::Reader in(data, size);
  std::vector<Pushed> pushed;
  // Lua promises a C function only LUA_MINSTACK free slots; a script's call
  // grows the stack for its arguments, so this does too.
  constexpr size_t kMaxValues = 64;
  if (!lua_checkstack(L, int(kMaxValues) + 2)) return 0;
  while (!in.Empty() && pushed.size() < kMaxValues) pushed.push_back(Push(L, in));

  for (int index = 1; index <= int(pushed.size()) + 2; ++index) {
    const bool present = index <= int(pushed.size());
    const int type = present ? pushed[index - 1].type : LUA_TNONE;
    // Integers first: reading a number as text turns it into a string in place.
    const int32_t integer = ivr::IntegerArgument(L, index);
    if (type == LUA_TNUMBER) FUZZ_CHECK(integer == Truncated(pushed[index - 1].number));
    if (type != LUA_TNUMBER && type != LUA_TSTRING) FUZZ_CHECK(integer == 0);

    const std::optional<std::string> text = ivr::TextArgument(L, index);
    FUZZ_CHECK(text.has_value() == (type == LUA_TNUMBER || type == LUA_TSTRING));
    if (type == LUA_TSTRING) FUZZ_CHECK(*text == pushed[index - 1].text);
    FUZZ_CHECK(ivr::TextOrEmpty(L, index) == text.value_or(std::string()));
  }
  FUZZ_CHECK(lua_gettop(L) == int(pushed.size()));
  lua_settop(L, 0);
  lua_gc(L, LUA_GCSTEP, 0);
  return 0;
}
