/*
 * Exposes database calls to Lua scripts. The methods table maps script method names to members.
 * Each member checks its Lua arguments, forwards the call to the menu taken from the script host,
 * and pushes one result: a boolean for most, a number from GetRecordCount and a string from
 * GetRecordField.
 */
#include "ivr/ct_database.h"

#include <cstdint>
#include <optional>
#include <string>

#include "ivr/ivr_menu.h"
#include "ivr/script_args.h"
#include "ivr/script_host.h"

// The nullptr pair ends the table.
const ScriptMethodEntry<CTDatabase> CTDatabase::methods[] = {
    {"Open", &CTDatabase::Open},
    {"Close", &CTDatabase::Close},
    {"GetRecordCount", &CTDatabase::GetRecordCount},
    {"Query", &CTDatabase::Query},
    {"GetRecordField", &CTDatabase::GetRecordField},
    {"Execute", &CTDatabase::Execute},
    {"Attach", &CTDatabase::Attach},
    {nullptr, nullptr},
};

// The menu belongs to the script host of this Lua state.
CTDatabase::CTDatabase(lua_State* L) : menu(ScriptHost::GetMenu(L)) {}

int CTDatabase::Open(lua_State* L) {
  // Only Open checks that the menu is running; while it is not, Open returns false without looking
  // at its arguments.
  if (!menu->IsRunning()) return ivr::BooleanResult(L, false);
  if (lua_gettop(L) != 3) {
    ivr::ReportArgumentCount("CTDatabase::Open has Invalid number of parameters",
                             "-usage : BOOL Open(String dsn, String username, String password)");
    return ivr::BooleanResult(L, false);
  }
  const std::optional<std::string> dsn = ivr::TextArgument(L, 1);
  const std::optional<std::string> user = ivr::TextArgument(L, 2);
  const std::optional<std::string> password = ivr::TextArgument(L, 3);
  // An argument that is not text gives false, and no open is tried.
  if (!dsn || !user || !password) return ivr::BooleanResult(L, false);
  return ivr::BooleanResult(L, menu->OpenDatabase(*dsn, *user, *password));
}

int CTDatabase::Close(lua_State* L) { return ivr::BooleanResult(L, menu->CloseDatabase()); }

int CTDatabase::GetRecordCount(lua_State* L) {
  const long count = menu->GetRecordCount();
  // The cast to 32 bits turns a negative count into a large number, e.g. -1 is pushed as
  // 4294967295.
  lua_pushnumber(L, static_cast<std::uint32_t>(count));
  return 1;
}

int CTDatabase::Query(lua_State* L) {
  if (lua_gettop(L) != 1) {
    ivr::ReportArgumentCount("CTDatabase::Query has Invalid number of parameters", "-usage BOOL Query(String queryString)");
    return ivr::BooleanResult(L, false);
  }
  const std::optional<std::string> sql = ivr::TextArgument(L, 1);
  // A non-text argument gives false without a query, because of the short-circuit.
  return ivr::BooleanResult(L, sql && menu->Query(*sql));
}

int CTDatabase::GetRecordField(lua_State* L) {
  if (lua_gettop(L) != 2) {
    ivr::ReportArgumentCount("CTDatabase::GetRecordField has Invalid number of parameters",
                             "-usage : String GetRecordField(int index, String valueType)");
    // A wrong argument count gives nil, not an empty string.
    lua_pushnil(L);
    return 1;
  }
  const int index = ivr::IntegerArgument(L, 1);
  const std::optional<std::string> type = ivr::TextArgument(L, 2);
  std::string value;
  // When the type argument is not text, value stays empty and the script gets an empty string.
  if (type) menu->GetFieldValue(index, value, *type);
  return ivr::TextResult(L, value);
}

int CTDatabase::Execute(lua_State* L) {
  if (lua_gettop(L) != 1) {
    // "Invalud" is the spelling scripts and log readers have always seen.
    ivr::ReportArgumentCount("CTDatabase::Execute has Invalud number of parameters",
                             "-usage BOOL Execute(String queryString)");
    return ivr::BooleanResult(L, false);
  }
  const std::optional<std::string> sql = ivr::TextArgument(L, 1);
  // As with Query, a non-text argument gives false and nothing is executed.
  return ivr::BooleanResult(L, sql && menu->Execute(*sql));
}

int CTDatabase::Attach(lua_State* L) { return ivr::BooleanResult(L, menu->AttachDatabase()); }
