// The script class CTDatabase: the call script's ODBC data source. The
// database and the query result belong to the call's menu, so every object of
// one script works on the same ones, and they outlive the objects.
#pragma once

#include "ivr/script_binding.h"

class CIvrMenu;

class CTDatabase {
 public:
  static constexpr char className[] = "CTDatabase";
  static const ScriptMethodEntry<CTDatabase> methods[];

  // Binds the object to the call of the script that makes it; opens nothing.
  explicit CTDatabase(lua_State* L);

  // Open(dsn, username, password) -> whether the data source opened.
  int Open(lua_State* L);
  // Close() -> true: the own database and the query result go.
  int Close(lua_State* L);
  // GetRecordCount() -> the records of the query result, 0 without one.
  int GetRecordCount(lua_State* L);
  // Query(sql) -> whether the query ran; its records become the result.
  int Query(lua_State* L);
  // GetRecordField(index, valueType) -> the field of the current record as
  // text, empty when nothing was read; nil for a wrong argument count.
  int GetRecordField(lua_State* L);
  // Execute(sql) -> whether the statement ran.
  int Execute(lua_State* L);
  // Attach() -> whether the server's call detail database became the
  // script's database.
  int Attach(lua_State* L);

 private:
  CIvrMenu* const menu;  // the call's menu, never null; not owned, outlives the object
};
