#pragma once
// CADODataBase: the system's handle on one ODBC data source. It opens the source by
// connection string ("DSN=%s;Uid=%s;Pwd=%s;"), executes statements that return no
// records, and lends its connection to CADORecordset. Every failure of the data
// access layer is caught, held as a report in lastError (never with the password)
// and turned into a false result; the wrapper logs nothing itself.
//
// Thread safety: every operation and text getter holds accessMutex (recursive, since
// Open and destruction call IsOpen and Close). The connection serialises the calls
// of recordsets that share it with its own lock, taken inside accessMutex.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/odbc_access.h"

class CADODataBase {
 public:
  // Sets up the ODBC environment and creates the connection; a creation that fails
  // leaves `connection` empty and reports nothing.
  CADODataBase();
  virtual ~CADODataBase();
  CADODataBase(const CADODataBase&) = delete;
  CADODataBase& operator=(const CADODataBase&) = delete;

  // Opens the data source (closing it first when open). An empty connection string
  // opens the stored one again. User and password, when given, are added to it.
  bool Open(const std::string& connectionString, const std::string& user = {}, const std::string& password = {});
  bool IsOpen();
  bool Close();
  bool Execute(const std::string& sql);
  // The values are bound in order, as text, to the statement's "?" markers; no value
  // is ever pasted into the statement text.
  bool Execute(const std::string& sql, const std::vector<std::string>& values);
  // The same; on false, failure := this statement's own failure on one line
  // (db::OneLineFailure), whatever another thread's statement left in lastError.
  bool Execute(const std::string& sql, const std::vector<std::string>& values, std::string& failure);

  std::string GetLastErrorString();
  // The stored connection string, password included: never log or show it.
  std::string GetConnectionString();
  std::shared_ptr<db::Connection> GetActiveConnection();

  // Records a caught failure: lastError := "Connection String = " + the connection
  // string without its password entries + "\n" + the report.
  void ReportComError(const db::ComError& error);

 private:
  bool Fail(const db::ComError& error);

  std::shared_ptr<db::Environment> environment;  // the process's ODBC set-up, held while this lives
  std::shared_ptr<db::Connection> connection;
  std::string connectionString;
  std::string lastError;
  std::string errorDescription;
  std::uint32_t lastErrorCode = 0;
  std::recursive_mutex accessMutex;
};
