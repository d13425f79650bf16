#pragma once
// CADORecordset: the result of one query on the connection of a CADODataBase. It runs
// the query, counts the records, tells whether a field is null and reads fields by
// position as the type asked for. Every failure of the data access layer is caught,
// held as "Query = <query>\n<report>" in lastError and turned into a false result.
//
// A recordset belongs to one thread and takes no lock of its own; the connection it
// shares with its CADODataBase serialises the calls that reach the driver.
#include <cstdint>
#include <memory>
#include <string>

#include "database/adodatabase.h"
#include "database/odbc_access.h"
#include "database/oletypes.h"

class CADORecordset {
 public:
  // Takes the database's connection (`database` must exist).
  explicit CADORecordset(CADODataBase& database);
  virtual ~CADORecordset();
  CADORecordset(const CADORecordset&) = delete;
  CADORecordset& operator=(const CADORecordset&) = delete;

  // Options: 0 or 1 a statement; 2 a table name, read as "SELECT * FROM <name>" with
  // the name as given; 3 a stored procedure's name, run as "{call <name>}". Any other
  // option gives false without a report. An empty sql runs the stored query again.
  bool Open(const std::shared_ptr<db::Connection>& connection, const std::string& sql, int option);
  bool Open(const std::string& sql, int option);
  // The number of records; walks them when the result cannot tell (leaving the first
  // record current). 0 after a failure.
  std::int32_t GetRecordCount();
  bool IsFieldNull(int index);
  bool IsOpen();
  bool Close();
  bool CancelUpdate();
  std::string GetQuery();
  std::string GetLastErrorString();
  void ReportComError(const db::ComError& error);

  // Field readers: the field at a position of the current record (the position's
  // low 16 bits, signed, so 65536 reads field 0) as the result's type. A kind that
  // the reader refuses gives false without a report; a failure to read gives false
  // with one. Either way the result keeps its value. See variant_convert.h for the
  // conversions. The long reader's results lie in the 32-bit range.
  bool GetFieldValue(int index, double& value);
  bool GetFieldValue(int index, long& value);
  bool GetFieldValue(int index, int& value);
  bool GetFieldValue(int index, std::string& value, std::string dateFormat = {});
  bool GetFieldValue(int index, COleDateTime& value);
  bool GetFieldValue(int index, bool& value);
  bool GetFieldValue(int index, COleCurrency& value);

 private:
  // Fetches the field's value; false after a reported failure.
  bool Fetch(int index, db::Variant& value);
  bool Fail(const db::ComError& error);

  std::shared_ptr<db::Recordset> recordset;
  std::shared_ptr<db::Command> command;
  std::shared_ptr<db::Connection> connection;
  int pendingEdit = 0;
  std::string lastError;
  std::uint32_t lastErrorCode = 0;
  std::string query;
};
