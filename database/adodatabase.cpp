/*
 * Wraps one shared ODBC connection behind a recursive lock and turns each thrown ComError or
 * bad_alloc into a false result plus a stored report. The constructor acquires the environment
 * before it creates the connection from it, and the destructor releases them in the reverse order.
 * Each public operation takes accessMutex and then calls into the connection, which takes its own
 * lock. Fail routes every caught failure through ReportComError, which fills lastError and
 * lastErrorCode.
 */
#include "database/adodatabase.h"

#include <new>

CADODataBase::CADODataBase() {
  environment = db::Environment::Acquire();
  connection = db::Connection::Create(environment);
}

CADODataBase::~CADODataBase() {
  // Close takes accessMutex again, which the recursive mutex allows; the connection is reset
  // before the environment it was created from.
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  Close();
  connection.reset();
  connectionString.clear();
  lastError.clear();
  lastErrorCode = 0;
  environment.reset();
}

bool CADODataBase::Fail(const db::ComError& error) {
  ReportComError(error);
  return false;
}

bool CADODataBase::Open(const std::string& newConnectionString, const std::string& user, const std::string& password) {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  try {
    // IsOpen and Close lock accessMutex again inside this lock; a plain mutex would deadlock here.
    if (IsOpen()) Close();
    // An empty argument keeps the stored string, so Open("") reconnects with the previous one.
    if (!newConnectionString.empty()) connectionString = newConnectionString;
    if (!connection) throw db::ComError(db::kEPointer);
    // Connection::Open returns 1 when the driver gives SQL_NO_DATA, which becomes false here with
    // no report and lastError unchanged.
    return connection->Open(connectionString, user, password) == 0;
  } catch (const db::ComError& error) {
    return Fail(error);
  } catch (const std::bad_alloc&) {
    return Fail(db::OutOfMemoryError());
  }
}

bool CADODataBase::IsOpen() {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  try {
    // An absent connection counts as closed, not as a failure.
    return connection && connection->State() != 0;
  } catch (const db::ComError& error) {
    return Fail(error);
  }
}

bool CADODataBase::Close() {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  try {
    // Only an open connection is closed, because Connection::Close throws kObjectClosed for one
    // that is not open.
    if (IsOpen()) connection->Close();
    return true;
  } catch (const db::ComError& error) {
    return Fail(error);
  } catch (const std::bad_alloc&) {
    return Fail(db::OutOfMemoryError());
  }
}

bool CADODataBase::Execute(const std::string& sql) {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  try {
    if (!connection) throw db::ComError(db::kEPointer);
    connection->Execute(sql);
    return true;
  } catch (const db::ComError& error) {
    return Fail(error);
  } catch (const std::bad_alloc&) {
    return Fail(db::OutOfMemoryError());
  }
}

bool CADODataBase::Execute(const std::string& sql, const std::vector<std::string>& values) {
  // The caller gets no one-line text; lastError still holds the full report.
  std::string failure;
  return Execute(sql, values, failure);
}

bool CADODataBase::Execute(const std::string& sql, const std::vector<std::string>& values, std::string& failure) {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  // The caller's one-line text is built from this error before it is reported, so it describes
  // this call even when lastError is overwritten later; if building the text runs out of memory,
  // failure is left empty.
  const auto failWith = [&](const db::ComError& error) {
    try {
      failure = db::OneLineFailure(error);
    } catch (const std::bad_alloc&) {
      failure.clear();
    }
    return Fail(error);
  };
  try {
    if (!connection) throw db::ComError(db::kEPointer);
    connection->Execute(sql, values);
    return true;
  } catch (const db::ComError& error) {
    return failWith(error);
  } catch (const std::bad_alloc&) {
    return failWith(db::OutOfMemoryError());
  }
}

std::string CADODataBase::GetLastErrorString() {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  return lastError;
}

std::string CADODataBase::GetConnectionString() {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  return connectionString;
}

std::shared_ptr<db::Connection> CADODataBase::GetActiveConnection() {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  return connection;
}

void CADODataBase::ReportComError(const db::ComError& error) {
  std::lock_guard<std::recursive_mutex> lock(accessMutex);
  try {
    // If memory runs out anywhere in here, lastError is left empty while lastErrorCode still takes
    // the failure's code.
    const std::string report = db::FormatComErrorReport("CADODataBase Error", error);
    errorDescription = error.Description().value_or("");
    // For example, "DSN=x;Pwd=p;Uid=u" is recorded as "Connection String = DSN=x;Uid=u", followed
    // by a newline and the report.
    lastError = "Connection String = " + db::StripPasswordEntries(connectionString) + "\n" + report;
    lastErrorCode = error.Code();
  } catch (const std::bad_alloc&) {
    lastError.clear();
    lastErrorCode = error.Code();
  }
}
