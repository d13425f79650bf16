// The script class CTTime: the local date and time of the moment an object
// was made.
#pragma once

#include "ivr/script_binding.h"
#include "platform/ptime.h"

class CTTime {
 public:
  static constexpr char className[] = "CTTime";
  static const ScriptMethodEntry<CTTime> methods[];

  // Takes the current time; uses neither the state nor the call's menu.
  explicit CTTime(lua_State* L);

  // Each pushes one value of the creation moment in local time; arguments
  // are ignored.
  int GetTimeString(lua_State* L);  // "yyyy-MM-dd hh:mm:ss"
  int GetYear(lua_State* L);        // full year
  int GetMonth(lua_State* L);       // 1-12
  int GetDay(lua_State* L);         // 1-31
  int GetHour(lua_State* L);        // 0-23
  int GetMinute(lua_State* L);
  int GetSecond(lua_State* L);
  int GetMonthName(lua_State* L);   // full name in the host's language
  int GetDayName(lua_State* L);     // full weekday name in the host's language
  int GetMicrosecond(lua_State* L);

 private:
  const PTime time;
};
