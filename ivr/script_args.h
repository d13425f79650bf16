// How script methods read their arguments and report a wrong argument count.
#pragma once

#include <lua.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ivr {

// Argument index as Lua's text of the value: a string as it is, a number as
// "%.14g"; nullopt for anything else (nil, a boolean, a table, ...) and for an
// absent argument.
std::optional<std::string> TextArgument(lua_State* L, int index);

// The same, with the empty text for a value that has no text form.
std::string TextOrEmpty(lua_State* L, int index);

// Argument index as a number truncated toward zero to a signed 32-bit
// integer: 0 for a value that is neither a number nor a text that reads as
// one (and for NaN); values beyond the range give its nearest end.
std::int32_t IntegerArgument(lua_State* L, int index);

// Method results: each pushes one value and returns 1, the count of results.
int BooleanResult(lua_State* L, bool value);
int TextResult(lua_State* L, const std::string& text);

// Writes a method's count text and then its usage line, each a line of its own,
// to the console and the log.
void ReportArgumentCount(const char* countText, const char* usage);

}  // namespace ivr
