/*
 * Gives scripts the PTime taken when the object was made. Every getter pushes one field of that
 * fixed moment, so repeated calls on one object return the same values, and a later time needs a
 * new object.
 */
#include "ivr/ct_time.h"

const ScriptMethodEntry<CTTime> CTTime::methods[] = {
    {"GetTimeString", &CTTime::GetTimeString},
    {"GetYear", &CTTime::GetYear},
    {"GetMonth", &CTTime::GetMonth},
    {"GetDay", &CTTime::GetDay},
    {"GetHour", &CTTime::GetHour},
    {"GetMinute", &CTTime::GetMinute},
    {"GetSecond", &CTTime::GetSecond},
    {"GetMonthName", &CTTime::GetMonthName},
    {"GetDayName", &CTTime::GetDayName},
    {"GetMicrosecond", &CTTime::GetMicrosecond},
    {nullptr, nullptr},
};

// The state is unused; the time member is set by its default construction before the body, so the
// moment is the script's creation of the object.
CTTime::CTTime(lua_State*) {}

int CTTime::GetTimeString(lua_State* L) {
  // Every getter returns 1, one pushed value, whatever arguments the script passed.
  lua_pushstring(L, time.AsString("yyyy-MM-dd hh:mm:ss").c_str());
  return 1;
}

int CTTime::GetYear(lua_State* L) {
  lua_pushnumber(L, time.GetYear());
  return 1;
}

int CTTime::GetMonth(lua_State* L) {
  lua_pushnumber(L, time.GetMonth());
  return 1;
}

int CTTime::GetDay(lua_State* L) {
  lua_pushnumber(L, time.GetDay());
  return 1;
}

int CTTime::GetHour(lua_State* L) {
  lua_pushnumber(L, time.GetHour());
  return 1;
}

int CTTime::GetMinute(lua_State* L) {
  lua_pushnumber(L, time.GetMinute());
  return 1;
}

int CTTime::GetSecond(lua_State* L) {
  lua_pushnumber(L, time.GetSecond());
  return 1;
}

int CTTime::GetMonthName(lua_State* L) {
  lua_pushstring(L, time.AsString("MMMM").c_str());
  return 1;
}

int CTTime::GetDayName(lua_State* L) {
  lua_pushstring(L, time.AsString("wwww").c_str());
  return 1;
}

int CTTime::GetMicrosecond(lua_State* L) {
  lua_pushnumber(L, time.GetMicrosecond());
  return 1;
}
