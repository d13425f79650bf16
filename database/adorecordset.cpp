/*
 * Runs one query on a connection borrowed from a CADODataBase and reads the current record's
 * fields through typed converters. Open chooses how the text is run from its option and keeps the
 * result in recordset; for option 3 the command's own result replaces it. GetRecordCount and the
 * GetFieldValue readers then work on that result. Each failure passes through Fail and
 * ReportComError into lastError. No lock is taken here; the calls that reach the driver lock the
 * shared connection.
 */
#include "database/adorecordset.h"

#include <cctype>
#include <new>

#include "database/variant_convert.h"

CADORecordset::CADORecordset(CADODataBase& database) {
  try {
    recordset = std::make_shared<db::Recordset>();
    command = std::make_shared<db::Command>();
  } catch (const std::bad_alloc&) {
    // An object that could not be created stays empty; its use fails later.
  }
  // The connection is shared with the database, so this recordset keeps it alive even after the
  // database object is gone.
  connection = database.GetActiveConnection();
}

CADORecordset::~CADORecordset() {
  // Close runs before the members are reset, because IsOpen needs recordset and connection to tell
  // whether anything is open.
  Close();
  recordset.reset();
  command.reset();
  query.clear();
  lastError.clear();
  lastErrorCode = 0;
  pendingEdit = 0;
  connection.reset();
}

bool CADORecordset::Fail(const db::ComError& error) {
  ReportComError(error);
  return false;
}

bool CADORecordset::Open(const std::shared_ptr<db::Connection>& givenConnection, const std::string& sql, int option) {
  try {
    // A failed Close (its CancelUpdate or the result's close throwing) ends Open with false, with
    // the report already stored.
    if (!Close()) return false;
    if (!sql.empty()) query = sql;
    // A connection taken at construction wins over the one passed in, yet the query still runs on
    // the passed one.
    if (!connection) connection = givenConnection;
    // Leading blanks are removed from the stored query, so "  SELECT 1" is kept and reported as
    // "SELECT 1".
    std::size_t start = 0;
    while (start < query.size() && std::isspace(static_cast<unsigned char>(query[start]))) ++start;
    query.erase(0, start);

    switch (option) {
      case 0:
      case 1:
        if (!recordset) throw db::ComError(db::kEPointer);
        recordset->Open(query, givenConnection);
        break;
      case 2:
        if (!recordset) throw db::ComError(db::kEPointer);
        // A table name "Orders" runs as "SELECT * FROM Orders"; an empty name passes the empty
        // text on, which Recordset::Open refuses with kNoCommandText.
        recordset->Open(query.empty() ? query : "SELECT * FROM " + query, givenConnection);
        break;
      case 3:
        if (!command || !connection) throw db::ComError(db::kEPointer);
        command->SetActiveConnection(givenConnection);
        command->SetCommandText(query);
        // The command hands back a new result object, which replaces the one made at construction.
        recordset = command->Execute();
        break;
      default:
        return false;
    }
    return recordset != nullptr;
  } catch (const db::ComError& error) {
    return Fail(error);
  } catch (const std::bad_alloc&) {
    return Fail(db::OutOfMemoryError());
  }
}

bool CADORecordset::Open(const std::string& sql, int option) { return Open(connection, sql, option); }

std::int32_t CADORecordset::GetRecordCount() {
  try {
    if (!recordset) throw db::ComError(db::kEPointer);
    // RecordCount gives -1 for a procedure's result (see Command::Execute); any other count is
    // returned as it is.
    const long known = recordset->RecordCount();
    if (known != -1) return static_cast<std::int32_t>(known);
    std::int32_t count = 0;
    // With three records, MoveNext steps until IsEOF while count goes 1, 2, 3, and then MoveFirst
    // makes record one current again; with no records the cursor is left where it was.
    if (!recordset->IsEOF()) recordset->MoveFirst();
    while (!recordset->IsEOF()) {
      ++count;
      recordset->MoveNext();
    }
    if (count > 0) recordset->MoveFirst();
    return count;
  } catch (const db::ComError& error) {
    // A count cannot be false, so a failure is reported and the result is 0.
    ReportComError(error);
    return 0;
  }
}

bool CADORecordset::IsFieldNull(int index) {
  db::Variant value;
  // A failed fetch also gives false, so false alone does not tell a non-null field from a failure;
  // lastError tells them apart.
  return Fetch(index, value) && value.kind == db::VT_NULL;
}

bool CADORecordset::IsOpen() {
  try {
    if (!recordset || !connection) return false;
    // Both the shared connection and the result must be open; a closed connection makes every
    // recordset on it count as closed.
    return connection->State() != 0 && recordset->State() != 0;
  } catch (const db::ComError& error) {
    return Fail(error);
  }
}

bool CADORecordset::Close() {
  try {
    if (IsOpen()) {
      // Pending changes are dropped before the result is closed.
      if (pendingEdit != 0) CancelUpdate();
      recordset->Close();
    }
    return true;
  } catch (const db::ComError& error) {
    return Fail(error);
  }
}

bool CADORecordset::CancelUpdate() {
  try {
    if (!recordset) throw db::ComError(db::kEPointer);
    // Recordset::CancelUpdate only checks that the result is open, so this fails on a closed
    // result and otherwise just clears pendingEdit.
    recordset->CancelUpdate();
    pendingEdit = 0;
    return true;
  } catch (const db::ComError& error) {
    return Fail(error);
  }
}

std::string CADORecordset::GetQuery() { return query; }

std::string CADORecordset::GetLastErrorString() { return lastError; }

void CADORecordset::ReportComError(const db::ComError& error) {
  try {
    // For query "SELECT 1" this gives "Query = SELECT 1", a newline, "CADORecordset Error" and
    // then the tab-indented lines of FormatComErrorReport.
    lastError = "Query = " + query + "\n" + db::FormatComErrorReport("CADORecordset Error", error);
  } catch (const std::bad_alloc&) {
    lastError.clear();
  }
  lastErrorCode = error.Code();
}

bool CADORecordset::Fetch(int index, db::Variant& value) {
  try {
    if (!recordset) throw db::ComError(db::kEPointer);
    // The cast keeps the low 16 bits as a signed value: 65535 becomes -1 and 32768 becomes -32768,
    // and FieldValue refuses both with kItemNotFound.
    value = recordset->FieldValue(static_cast<std::int16_t>(static_cast<std::uint16_t>(index)));
    return true;
  } catch (const db::ComError& error) {
    return Fail(error);
  } catch (const std::bad_alloc&) {
    return Fail(db::OutOfMemoryError());
  }
}

bool CADORecordset::GetFieldValue(int index, double& value) {
  db::Variant field;
  if (!Fetch(index, field)) return false;
  value = db::VariantToReal(field);
  return true;
}

bool CADORecordset::GetFieldValue(int index, long& value) {
  db::Variant field;
  if (!Fetch(index, field)) return false;
  value = db::VariantToLong(field);
  return true;
}

bool CADORecordset::GetFieldValue(int index, int& value) {
  db::Variant field;
  if (!Fetch(index, field)) return false;
  value = db::VariantToInt(field);
  return true;
}

bool CADORecordset::GetFieldValue(int index, std::string& value, std::string dateFormat) {
  db::Variant field;
  if (!Fetch(index, field)) return false;
  try {
    // The conversion decides the result; only a memory failure inside it is reported here.
    return db::VariantToText(field, dateFormat, value);
  } catch (const std::bad_alloc&) {
    return Fail(db::OutOfMemoryError());
  }
}

bool CADORecordset::GetFieldValue(int index, COleDateTime& value) {
  db::Variant field;
  return Fetch(index, field) && db::VariantToDate(field, value);
}

bool CADORecordset::GetFieldValue(int index, bool& value) {
  db::Variant field;
  return Fetch(index, field) && db::VariantToBool(field, value);
}

bool CADORecordset::GetFieldValue(int index, COleCurrency& value) {
  db::Variant field;
  return Fetch(index, field) && db::VariantToCurrency(field, value);
}
