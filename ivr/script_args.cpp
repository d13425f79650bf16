/*
 * Helpers through which script methods read Lua arguments and push their results, plus a two-line
 * report for a wrong argument count.
 */
#include "ivr/script_args.h"

#include <cmath>
#include <limits>

#include "log/log.h"

namespace ivr {

std::optional<std::string> TextArgument(lua_State* L, int index) {
  if (index > lua_gettop(L) || !lua_isstring(L, index)) return std::nullopt;
  size_t length = 0;
  // lua_tolstring turns a number argument into a string in its own stack slot. The length keeps
  // any embedded zero bytes.
  const char* text = lua_tolstring(L, index, &length);
  return std::string(text, length);
}

std::string TextOrEmpty(lua_State* L, int index) { return TextArgument(L, index).value_or(std::string()); }

std::int32_t IntegerArgument(lua_State* L, int index) {
  // A value that is not a number reads as 0. Truncation maps 3.9 to 3 and -3.9 to -3, and 5e9
  // clamps to 2147483647.
  const double number = std::trunc(lua_tonumber(L, index));
  if (std::isnan(number)) return 0;
  if (number <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (number >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(number);
}

int BooleanResult(lua_State* L, bool value) {
  lua_pushboolean(L, value);
  return 1;
}

int TextResult(lua_State* L, const std::string& text) {
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

void ReportArgumentCount(const char* countText, const char* usage) {
  // Passing the texts through "%s" prints any percent sign in them as it stands.
  ConsoleLog("%s", countText);
  ConsoleLog("%s", usage);
}

}  // namespace ivr
