#pragma once
// The data access layer under CADODataBase and CADORecordset, on unixODBC: a
// connection, a recordset and a stored-procedure command with the operations the
// wrappers use. Every failure is raised as db::ComError (see com_error.h for the
// codes); nothing here logs.
//
// A recordset holds its whole result in memory, read when it opens (a static,
// client-side cursor): moving and reading fields never go back to the driver.
#include <sql.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "database/com_error.h"
#include "database/variant.h"

namespace db {

// Seconds that opening a data source may take before it fails.
constexpr long kLoginTimeoutSeconds = 5;

// A value for a connection string entry: as it is, or, when it holds a
// semicolon or a brace, as "{value}" with any closing brace doubled, so that it
// cannot end its entry or add one (not every driver takes braces, so plain
// values stay plain).
std::string ConnectionStringValue(const std::string& value);

// The connection string "DSN=%s;Uid=%s;Pwd=%s;" of a data source, a user and a
// password, each value made safe by ConnectionStringValue.
std::string DataSourceConnectionString(const std::string& dsn, const std::string& user, const std::string& password);

class Statement;

// The process's ODBC environment, shared by all connections. Acquire gives the one
// that exists or sets up a new one; null when the driver manager refuses.
class Environment {
 public:
  static std::shared_ptr<Environment> Acquire();
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;
  SQLHENV Handle() const { return handle_; }

 private:
  explicit Environment(SQLHENV handle) : handle_(handle) {}
  SQLHENV handle_;
};

// One ODBC connection. Calls from several threads are serialised by its own lock,
// which the recordsets and commands on it take as well.
class Connection {
 public:
  // Null when the handle cannot be allocated.
  static std::shared_ptr<Connection> Create(const std::shared_ptr<Environment>& environment);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects through SQLDriverConnect with the string, plus "UID=user;" and
  // "PWD=password;" when those are given. 0 when connected; 1 when the driver
  // manager declined without a failure (nothing connected).
  long Open(const std::string& connectionString, const std::string& user, const std::string& password);
  long State();  // 1 open, 0 closed
  void Close();
  // Runs a statement that returns no records.
  void Execute(const std::string& sql);
  // The same with the values bound, in order, to the statement's markers as text.
  void Execute(const std::string& sql, const std::vector<std::string>& values);

 private:
  friend class Recordset;
  friend class Command;
  friend class Statement;
  Connection(std::shared_ptr<Environment> environment, SQLHDBC handle)
      : environment_(std::move(environment)), handle_(handle) {}

  void RequireOpen(const char* source);
  // Raises the diagnostics of a failed call, without any password of this connection.
  [[noreturn]] void RaiseDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* function);
  std::string Scrub(const std::string& text) const;

  std::recursive_mutex mutex_;
  std::shared_ptr<Environment> environment_;
  SQLHDBC handle_;
  bool open_ = false;
  std::vector<std::string> secrets_;  // passwords of the last open, kept out of every diagnostic
};

// The result of one query, held whole.
class Recordset {
 public:
  // Runs the statement on the connection and reads its result. A statement that
  // gives no result set leaves the recordset closed.
  void Open(const std::string& statement, const std::shared_ptr<Connection>& connection);
  long State() const { return open_ ? 1 : 0; }
  // Number of records; -1 for a result that is read forward only (a procedure's).
  long RecordCount() const;
  bool IsEOF() const;  // past the last record (also for an empty result)
  void MoveFirst();
  void MoveNext();
  // The value of the field at a position of the current record.
  Variant FieldValue(std::int16_t position) const;
  void CancelUpdate();
  void Close();

 private:
  friend class Command;
  // Reads the statement's first result that has columns.
  void Read(Statement& statement);
  void RequireOpen() const;

  bool open_ = false;
  bool forwardOnly_ = false;
  std::size_t columnCount_ = 0;
  std::vector<std::vector<Variant>> rows_;
  std::size_t current_ = 0;
};

// Runs a stored procedure through the ODBC call escape "{call name}".
class Command {
 public:
  void SetActiveConnection(std::shared_ptr<Connection> connection) { connection_ = std::move(connection); }
  void SetCommandText(std::string text) { text_ = std::move(text); }
  // The procedure's result, read forward only; closed when it gives none.
  std::shared_ptr<Recordset> Execute();

 private:
  std::shared_ptr<Connection> connection_;
  std::string text_;
};

}  // namespace db
