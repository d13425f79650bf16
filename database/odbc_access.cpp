/*
 * Builds the data layer on the ODBC API from a process-wide Environment, one Connection per
 * database, Statement handles that live for one call, in-memory Recordsets and a Command that runs
 * procedures. A Recordset is filled in one pass when it opens: Read describes the columns, picks a
 * Fetch plan for each and reads every row into Variants, so later navigation and field reads never
 * reach the driver. Driver calls run under the connection's recursive mutex_, which
 * Recordset::Open and Command::Execute also take. Each failure becomes a ComError, and driver
 * diagnostics lose the connection's passwords before they are thrown.
 */
#include "database/odbc_access.h"

#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <new>

#include "database/oletypes.h"
#include "database/running_statements.h"
#include "platform/text.h"

namespace db {

namespace {

constexpr const char* kClosedText = "Operation is not allowed when the object is closed.";
constexpr const char* kNoCurrentRecordText =
    "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a current record.";
// The number of diagnostic records read for one failure; any further records are dropped.
constexpr int kMaxDiagnostics = 8;

// An empty statement is refused before it reaches the driver.
void RequireStatementText(const std::string& text, const char* source) {
  if (text.empty()) throw ComError(kNoCommandText, source, "Command text was not set for the command object.");
}

// SQL_SUCCESS_WITH_INFO counts as success, so driver warnings are not raised.
bool Succeeded(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// A diagnostic message on one line: line ends and the blanks around them become one
// blank, trailing ones go.
std::string OneLine(const std::string& text) {
  // "a  \r\n  b\n" becomes "a b": blanks before a break are dropped, blanks after it are skipped,
  // one blank joins the parts, and the final break leaves nothing.
  std::string out;
  bool pendingBreak = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      pendingBreak = true;
      while (!out.empty() && out.back() == ' ') out.pop_back();
      continue;
    }
    if (pendingBreak) {
      if (c == ' ' || c == '\t') continue;
      pendingBreak = false;
      if (!out.empty()) out += ' ';
    }
    out += c;
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// How one column's values are read and which kind they become.
enum class Fetch { SmallInt, UnsignedSmallInt, Integer, UnsignedInteger, TinyInt, Bit, Real, Double, BigInt,
                   Numeric, Money, Date, Time, Timestamp, Text, Binary };

Fetch FetchFor(SQLSMALLINT sqlType, bool isUnsigned, const std::string& typeName) {
  // The type name is tested first, so a money or smallmoney column reads as Money whatever SQL
  // type the driver reports for it.
  if (platform::EqualsNoCase(typeName, "money") || platform::EqualsNoCase(typeName, "smallmoney")) return Fetch::Money;
  switch (sqlType) {
    case SQL_SMALLINT: return isUnsigned ? Fetch::UnsignedSmallInt : Fetch::SmallInt;
    case SQL_INTEGER: return isUnsigned ? Fetch::UnsignedInteger : Fetch::Integer;
    // Tiny integers are not split by sign here; ReadField sorts each value by its range instead.
    case SQL_TINYINT: return Fetch::TinyInt;
    case SQL_BIT: return Fetch::Bit;
    case SQL_REAL: return Fetch::Real;
    case SQL_FLOAT:
    case SQL_DOUBLE: return Fetch::Double;
    case SQL_BIGINT: return Fetch::BigInt;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return Fetch::Numeric;
    case SQL_TYPE_DATE:
    case SQL_DATE: return Fetch::Date;
    case SQL_TYPE_TIME:
    case SQL_TIME: return Fetch::Time;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return Fetch::Timestamp;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return Fetch::Binary;
    default: return Fetch::Text;  // character types, GUIDs, intervals and the rest as text
  }
}

// A money text as the server writes it ("-$1,234.56", "($5.00)", "1234.5600") in
// ten-thousandths; false when it holds no digit or the amount does not fit.
bool ParseMoney(const std::string& text, std::int64_t& out) {
  // The last '.' splits the whole part from the fraction, and any '-' or '(' anywhere makes the
  // amount negative; signs, '$' and ',' are skipped as non-digits.
  const std::size_t point = text.rfind('.');
  const bool negative = text.find_first_of("-(") != std::string::npos;
  unsigned __int128 amount = 0;  // in ten-thousandths
  int fractionDigits = 0;
  bool anyDigit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!std::isdigit(static_cast<unsigned char>(c))) continue;
    anyDigit = true;
    const bool inFraction = point != std::string::npos && i > point;
    // Fraction digits past the fourth are dropped, not rounded: "1.23456" reads as 12345.
    if (inFraction && fractionDigits == 4) continue;
    fractionDigits += inFraction;
    amount = amount * 10 + static_cast<unsigned>(c - '0');
    // The bound of 2^64 stops a long run of digits from growing the 128-bit amount without limit;
    // the real range check comes after scaling.
    if (amount > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (!anyDigit) return false;
  // "-$1,234.56" collects 123456 with two fraction digits, which scales to 12345600 and is stored
  // as -12345600.
  for (; fractionDigits < 4; ++fractionDigits) amount *= 10;
  // A negative amount may reach 2^63, one beyond INT64_MAX, which is INT64_MIN; the negation is
  // done in unsigned arithmetic so that this case is defined.
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (amount > limit) return false;
  out = negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(amount)) : static_cast<std::int64_t>(amount);
  return true;
}

}  // namespace

std::string ConnectionStringValue(const std::string& value) {
  // A value without ';', '{' or '}' passes unchanged; any other is braced with each '}' doubled,
  // so "a;b" becomes "{a;b}" and "x}y" becomes "{x}}y}".
  if (value.find_first_of(";{}") == std::string::npos) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

std::string DataSourceConnectionString(const std::string& dsn, const std::string& user, const std::string& password) {
  // Each part goes through ConnectionStringValue, so a password holding ';' cannot end its entry
  // early.
  return "DSN=" + ConnectionStringValue(dsn) + ";Uid=" + ConnectionStringValue(user) +
         ";Pwd=" + ConnectionStringValue(password) + ";";
}

// ---------------------------------------------------------------------------------------
// A statement handle on a connection, freed with its results on every path.
// It counts as a running statement for its whole life.
class Statement {
 public:
  // A failed allocation throws from RaiseDiagnostics, so no Statement is left with a null handle;
  // callers hold the connection's mutex for the Statement's whole life.
  explicit Statement(Connection& connection) : connection_(connection) {
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection.handle_, &handle_)))
      connection.RaiseDiagnostics(SQL_HANDLE_DBC, connection.handle_, "SQLAllocHandle");
  }
  // The handle is freed, with any pending results, whichever way the caller leaves.
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, handle_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  SQLHSTMT Handle() const { return handle_; }
  // Runs the statement text at once.
  void ExecuteDirect(const std::string& text) {
    Check(SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())), SQL_NTS), "SQLExecDirect");
  }
  // Raises the statement's diagnostics unless the call succeeded. SQL_NO_DATA (a
  // statement that touched no row) counts as success.
  void Check(SQLRETURN r, const char* function) {
    // Statement diagnostics go through the connection so that its passwords are scrubbed from
    // them.
    if (!Succeeded(r) && r != SQL_NO_DATA) connection_.RaiseDiagnostics(SQL_HANDLE_STMT, handle_, function);
  }

  // Reads a fixed-size value; false for the database null.
  template <class T>
  bool Get(SQLUSMALLINT column, SQLSMALLINT cType, T& value) {
    // The driver writes straight into `value`, sized by sizeof, so T must match the C type asked
    // for.
    SQLLEN indicator = 0;
    Check(SQLGetData(handle_, column, cType, &value, sizeof value, &indicator), "SQLGetData");
    return indicator != SQL_NULL_DATA;
  }

  // Reads a character value of any length; false for the database null.
  bool GetText(SQLUSMALLINT column, std::string& out) {
    char buffer[4096];
    out.clear();
    for (;;) {
      SQLLEN indicator = 0;
      // Each call returns the next part of the value: a value of 10000 characters comes as two
      // full parts of 4095 (the last byte holds the terminator) and then a part with indicator
      // 1810, 10000 in all.
      const SQLRETURN r = SQLGetData(handle_, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
      if (r == SQL_NO_DATA) return true;  // the previous part was the last
      Check(r, "SQLGetData");
      if (indicator == SQL_NULL_DATA) return false;
      // SQL_NO_TOTAL means the driver cannot tell the length, so the part is taken as full.
      if (r == SQL_SUCCESS_WITH_INFO &&
          (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof buffer))) {
        out.append(buffer, sizeof buffer - 1);  // a full part; more follows
        continue;
      }
      out.append(buffer, static_cast<std::size_t>(indicator));
      return true;
    }
  }

 private:
  RunningStatement running_;
  Connection& connection_;
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

namespace {

Variant Null() { return Variant::Of(VT_NULL, 0); }

Variant FromDateTime(const COleDateTime& value) {
  // A date that no calendar holds (such as a zero date) reads as null.
  return value.GetStatus() == COleDateTime::valid ? Variant::OfReal(VT_DATE, value.GetDays()) : Null();
}

// Reads the current row's value of one column.
Variant ReadField(Statement& statement, SQLUSMALLINT column, Fetch fetch) {
  switch (fetch) {
    case Fetch::SmallInt: {
      SQLSMALLINT v = 0;
      return statement.Get(column, SQL_C_SSHORT, v) ? Variant::Of(VT_I2, v) : Null();
    }
    // An unsigned 16-bit value fits a signed 32-bit integer, so it is read as one and stored as
    // VT_I4.
    case Fetch::UnsignedSmallInt:
    case Fetch::Integer: {
      SQLINTEGER v = 0;
      return statement.Get(column, SQL_C_SLONG, v) ? Variant::Of(VT_I4, v) : Null();
    }
    case Fetch::UnsignedInteger: {
      SQLUINTEGER v = 0;
      return statement.Get(column, SQL_C_ULONG, v) ? Variant::Of(VT_UI4, v) : Null();
    }
    case Fetch::TinyInt: {
      // One byte, unsigned; a driver's signed tiny integer that does not fit stays a short.
      SQLSMALLINT v = 0;
      if (!statement.Get(column, SQL_C_SSHORT, v)) return Null();
      // A value from 0 to 255 becomes VT_UI1, while -1 or 300 stays VT_I2.
      return Variant::Of(v >= 0 && v <= 255 ? VT_UI1 : VT_I2, v);
    }
    case Fetch::Bit: {
      SQLCHAR v = 0;
      // True is stored as -1 and false as 0 in the VT_BOOL variant.
      return statement.Get(column, SQL_C_BIT, v) ? Variant::Of(VT_BOOL, v ? -1 : 0) : Null();
    }
    case Fetch::Real: {
      SQLREAL v = 0;
      return statement.Get(column, SQL_C_FLOAT, v) ? Variant::OfReal(VT_R4, v) : Null();
    }
    case Fetch::Double: {
      SQLDOUBLE v = 0;
      return statement.Get(column, SQL_C_DOUBLE, v) ? Variant::OfReal(VT_R8, v) : Null();
    }
    case Fetch::BigInt: {
      // A double: exact up to 2^53, and the readers give the value rather than the low
      // 32 bits that a decimal would give them.
      SQLBIGINT v = 0;
      return statement.Get(column, SQL_C_SBIGINT, v) ? Variant::OfReal(VT_R8, static_cast<double>(v)) : Null();
    }
    case Fetch::Numeric: {
      std::string text;
      if (!statement.GetText(column, text)) return Null();
      Decimal decimal;
      // An exact decimal is tried first; otherwise from_chars must consume the whole text to give
      // a double, and any text it cannot read to the end is kept as text.
      if (ParseDecimal(text, decimal)) return Variant::OfDecimal(decimal);
      // Beyond 96 bits, or not a number in plain notation (NaN, exponent): a double.
      double value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc() && end == text.data() + text.size()) return Variant::OfReal(VT_R8, value);
      return Variant::OfText(text);
    }
    case Fetch::Money: {
      std::string text;
      if (!statement.GetText(column, text)) return Null();
      std::int64_t amount = 0;
      // A money text that ParseMoney refuses stays text rather than failing the read.
      return ParseMoney(text, amount) ? Variant::Of(VT_CY, amount) : Variant::OfText(text);
    }
    case Fetch::Date: {
      SQL_DATE_STRUCT v{};
      if (!statement.Get(column, SQL_C_TYPE_DATE, v)) return Null();
      // A date reads as midnight of its day.
      return FromDateTime(COleDateTime::FromCivil(v.year, v.month, v.day, 0, 0, 0));
    }
    case Fetch::Time: {
      SQL_TIME_STRUCT v{};
      if (!statement.Get(column, SQL_C_TYPE_TIME, v)) return Null();
      // A time of day is placed on 1899-12-30, the day the date variant counts from, so only the
      // time part remains.
      return FromDateTime(COleDateTime::FromCivil(1899, 12, 30, v.hour, v.minute, v.second));
    }
    case Fetch::Timestamp: {
      SQL_TIMESTAMP_STRUCT v{};
      if (!statement.Get(column, SQL_C_TYPE_TIMESTAMP, v)) return Null();
      // The timestamp's fraction of a second is passed to FromCivil along with the other parts.
      return FromDateTime(COleDateTime::FromCivil(v.year, v.month, v.day, v.hour, v.minute, v.second, v.fraction));
    }
    case Fetch::Binary: {
      // Only whether it is null matters: no reader gives bytes.
      unsigned char first = 0;
      SQLLEN indicator = 0;
      // A one-byte buffer is enough, because the indicator tells null from not null, and Check
      // counts the truncation warning of a longer value as success.
      statement.Check(SQLGetData(statement.Handle(), column, SQL_C_BINARY, &first, sizeof first, &indicator),
                      "SQLGetData");
      // A non-null binary value becomes the byte-array kind with value 0; no bytes are kept.
      return indicator == SQL_NULL_DATA ? Null() : Variant::Of(VT_ARRAY | VT_UI1, 0);
    }
    case Fetch::Text:
      break;
  }
  std::string text;
  // Character types and every type not listed above end here as text.
  return statement.GetText(column, text) ? Variant::OfText(std::move(text)) : Null();
}

}  // namespace

// ---------------------------------------------------------------------------------------
std::shared_ptr<Environment> Environment::Acquire() {
  static std::mutex mutex;
  // The environment is held weakly, so all callers share one while any holder lives, and a new one
  // is made after the last holder releases it.
  static std::weak_ptr<Environment> current;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto existing = current.lock()) return existing;
  SQLHENV handle = SQL_NULL_HENV;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) return nullptr;
  // ODBC 3 behaviour is declared on the environment before any connection is allocated on it.
  if (!Succeeded(SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    SQLFreeHandle(SQL_HANDLE_ENV, handle);
    return nullptr;
  }
  // The nothrow new lets an allocation failure free the handle and return null instead of leaking
  // it.
  std::shared_ptr<Environment> environment(new (std::nothrow) Environment(handle));
  if (!environment) {
    SQLFreeHandle(SQL_HANDLE_ENV, handle);
    return nullptr;
  }
  // Only a fully set-up environment is published for sharing.
  current = environment;
  return environment;
}

Environment::~Environment() { SQLFreeHandle(SQL_HANDLE_ENV, handle_); }

// ---------------------------------------------------------------------------------------
std::shared_ptr<Connection> Connection::Create(const std::shared_ptr<Environment>& environment) {
  // Each failure here returns null without a report, and CADODataBase then keeps an empty
  // connection.
  if (!environment) return nullptr;
  SQLHDBC handle = SQL_NULL_HDBC;
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, environment->Handle(), &handle))) return nullptr;
  std::shared_ptr<Connection> connection(new (std::nothrow) Connection(environment, handle));
  // If the object cannot be made, the handle is freed and null is returned.
  if (!connection) SQLFreeHandle(SQL_HANDLE_DBC, handle);
  return connection;
}

Connection::~Connection() {
  // Only an open connection is disconnected before its handle is freed.
  if (open_) SQLDisconnect(handle_);
  SQLFreeHandle(SQL_HANDLE_DBC, handle_);
}

long Connection::Open(const std::string& connectionString, const std::string& user, const std::string& password) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Each Open replaces the secrets with the string's password values plus the given password; an
  // empty password does no harm, because MaskSecret ignores empty secrets.
  secrets_ = PasswordValues(connectionString);
  secrets_.push_back(password);

  std::string full = connectionString;
  if (!user.empty() || !password.empty()) {
    // "DSN=x" with user "u" and password "p" becomes "DSN=x;UID=u;PWD=p;".
    if (!full.empty() && full.back() != ';') full += ';';
    if (!user.empty()) full += "UID=" + ConnectionStringValue(user) + ";";
    if (!password.empty()) full += "PWD=" + ConnectionStringValue(password) + ";";
  }
  // A data source that is down or does not answer fails within these limits.
  SQLSetConnectAttr(handle_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
  SQLSetConnectAttr(handle_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);

  // With SQL_DRIVER_NOPROMPT no dialog is shown, and missing details make the connect fail.
  const SQLRETURN r =
      SQLDriverConnect(handle_, nullptr, reinterpret_cast<SQLCHAR*>(full.data()), static_cast<SQLSMALLINT>(full.size()),
                       nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  // SQL_NO_DATA returns 1 without raising, and callers treat any non-zero result as not opened.
  if (r == SQL_NO_DATA) return 1;
  if (!Succeeded(r)) RaiseDiagnostics(SQL_HANDLE_DBC, handle_, "SQLDriverConnect");
  // open_ is set only after a successful connect, so a failed Open leaves the connection closed.
  open_ = true;
  return 0;
}

long Connection::State() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return open_ ? 1 : 0;
}

void Connection::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Closing a closed connection throws kObjectClosed.
  RequireOpen("ODBC.Connection");
  if (!Succeeded(SQLDisconnect(handle_))) RaiseDiagnostics(SQL_HANDLE_DBC, handle_, "SQLDisconnect");
  // If the disconnect fails, the diagnostics are thrown and open_ stays true.
  open_ = false;
}

void Connection::Execute(const std::string& sql) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RequireOpen("ODBC.Connection");
  // Both checks run before any statement handle is allocated.
  RequireStatementText(sql, "ODBC.Connection");
  Statement statement(*this);
  statement.ExecuteDirect(sql);
}

void Connection::Execute(const std::string& sql, const std::vector<std::string>& values) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RequireOpen("ODBC.Connection");
  RequireStatementText(sql, "ODBC.Connection");
  Statement statement(*this);
  const SQLHSTMT h = statement.Handle();
  statement.Check(SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS), "SQLPrepare");
  SQLSMALLINT markers = 0;
  // When SQLNumParams itself fails, the count is not checked and binding goes ahead.
  if (Succeeded(SQLNumParams(h, &markers)) && static_cast<std::size_t>(markers) != values.size())
    throw ComError(kParameterCount, "ODBC.Connection",
                   "The statement has " + std::to_string(markers) + " parameter markers but " +
                       std::to_string(values.size()) + " values were given.");
  // The driver reads the lengths at SQLExecute, so they live in a vector sized once before
  // binding; growing it inside the loop would move lengths already bound.
  std::vector<SQLLEN> lengths(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    lengths[i] = static_cast<SQLLEN>(values[i].size());
    // Each value is bound as text to VARCHAR; an empty value still declares column size 1, with
    // length 0.
    statement.Check(SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                     std::max<SQLULEN>(values[i].size(), 1), 0,
                                     const_cast<char*>(values[i].data()), lengths[i], &lengths[i]),
                    "SQLBindParameter");
  }
  statement.Check(SQLExecute(h), "SQLExecute");
}

void Connection::RequireOpen(const char* source) {
  if (!open_) throw ComError(kObjectClosed, source, kClosedText);
}

std::string Connection::Scrub(const std::string& text) const {
  // Password entries are stripped first, and then every remembered secret is masked wherever it
  // appears, such as inside a driver message that quotes the connection string.
  std::string out = StripPasswordEntries(text);
  for (const std::string& secret : secrets_) out = MaskSecret(out, secret);
  return out;
}

void Connection::RaiseDiagnostics(SQLSMALLINT handleType, SQLHANDLE handle, const char* function) {
  std::string meaning, description;
  // At most kMaxDiagnostics records are read, stopping at the first one that SQLGetDiagRec does
  // not return.
  for (SQLSMALLINT record = 1; record <= kMaxDiagnostics; ++record) {
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLCHAR message[SQL_MAX_MESSAGE_LENGTH] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetDiagRec(handleType, handle, record, state, &native, message, sizeof message, &length))) break;
    if (record == 1)
      meaning = "SQLSTATE " + std::string(reinterpret_cast<char*>(state)) + ", native error " + std::to_string(native);
    if (!description.empty()) description += "; ";
    description += OneLine(reinterpret_cast<char*>(message));
  }
  // With no record at all, a fixed meaning and a description naming the failed function are used.
  if (meaning.empty()) {
    meaning = "no diagnostic";
    description = std::string(function) + " failed without a diagnostic record.";
  }
  // Both texts are scrubbed before they leave the connection; this function always throws.
  throw ComError(kEFail, std::string(function), Scrub(description), Scrub(meaning));
}

// ---------------------------------------------------------------------------------------
void Recordset::Open(const std::string& statementText, const std::shared_ptr<Connection>& connection) {
  // A missing connection fails before the current result is closed.
  if (!connection) throw ComError(kEPointer);
  // Closing first means any failure below leaves the recordset closed and empty.
  Close();
  RequireStatementText(statementText, "ODBC.Recordset");
  // The lock covers the open check, the statement and the whole read, so no other call uses the
  // connection in between.
  std::lock_guard<std::recursive_mutex> lock(connection->mutex_);
  connection->RequireOpen("ODBC.Recordset");
  Statement statement(*connection);
  statement.ExecuteDirect(statementText);
  Read(statement);
  // Rows read by Recordset::Open can be counted; Command::Execute marks its result forward-only
  // instead.
  forwardOnly_ = false;
}

void Recordset::Read(Statement& statement) {
  const SQLHSTMT h = statement.Handle();
  // The first result that has columns (a procedure may give row counts before it).
  SQLSMALLINT columns = 0;
  for (;;) {
    statement.Check(SQLNumResultCols(h, &columns), "SQLNumResultCols");
    if (columns > 0) break;
    const SQLRETURN more = SQLMoreResults(h);
    if (more == SQL_NO_DATA) return;  // no records at all: the recordset stays closed
    statement.Check(more, "SQLMoreResults");
  }

  std::vector<Fetch> plan;
  for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(columns); ++c) {
    SQLSMALLINT sqlType = 0, digits = 0, nullable = 0, nameLength = 0;
    SQLULEN size = 0;
    SQLCHAR name[256];
    statement.Check(SQLDescribeCol(h, c, name, sizeof name, &nameLength, &sqlType, &size, &digits, &nullable),
                    "SQLDescribeCol");
    SQLLEN isUnsigned = SQL_FALSE;
    // The unsigned and type-name attributes are optional: if a call fails, the defaults (not
    // unsigned, empty name) pick the plan.
    SQLColAttribute(h, c, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &isUnsigned);
    SQLCHAR typeName[128] = {};
    SQLSMALLINT typeNameLength = 0;
    SQLColAttribute(h, c, SQL_DESC_TYPE_NAME, typeName, sizeof typeName, &typeNameLength, nullptr);
    plan.push_back(FetchFor(sqlType, isUnsigned == SQL_TRUE, reinterpret_cast<char*>(typeName)));
  }

  std::vector<std::vector<Variant>> rows;
  for (;;) {
    const SQLRETURN r = SQLFetch(h);
    if (r == SQL_NO_DATA) break;
    statement.Check(r, "SQLFetch");
    std::vector<Variant> row;
    row.reserve(plan.size());
    // ODBC numbers columns from 1, and plan[c - 1] holds column c.
    for (SQLUSMALLINT c = 1; c <= plan.size(); ++c) row.push_back(ReadField(statement, c, plan[c - 1]));
    rows.push_back(std::move(row));
  }
  // Members change only after every row is read, so a failure in the fetch loop leaves the
  // recordset as Close left it.
  rows_ = std::move(rows);
  columnCount_ = plan.size();
  // The first record becomes current; with no rows, current_ 0 already equals the size, so IsEOF
  // is true.
  current_ = 0;
  open_ = true;
}

long Recordset::RecordCount() const {
  RequireOpen();
  // -1 makes the wrapper count by walking, even though the rows are in memory.
  return forwardOnly_ ? -1 : static_cast<long>(rows_.size());
}

bool Recordset::IsEOF() const {
  RequireOpen();
  return current_ >= rows_.size();
}

void Recordset::MoveFirst() {
  RequireOpen();
  current_ = 0;
}

void Recordset::MoveNext() {
  RequireOpen();
  // MoveNext may step onto EOF once, and any further step throws kNoCurrentRecord.
  if (current_ >= rows_.size()) throw ComError(kNoCurrentRecord, "ODBC.Recordset", kNoCurrentRecordText);
  ++current_;
}

Variant Recordset::FieldValue(std::int16_t position) const {
  RequireOpen();
  // Positions are zero-based, so with 3 columns only 0 to 2 are valid.
  if (position < 0 || static_cast<std::size_t>(position) >= columnCount_)
    throw ComError(kItemNotFound, "ODBC.Recordset",
                   "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  if (current_ >= rows_.size()) throw ComError(kNoCurrentRecord, "ODBC.Recordset", kNoCurrentRecordText);
  // A copy of the stored variant is returned.
  return rows_[current_][static_cast<std::size_t>(position)];
}

void Recordset::CancelUpdate() {
  RequireOpen();  // a read-only result has no changes to cancel
}

void Recordset::Close() {
  open_ = false;
  forwardOnly_ = false;
  columnCount_ = 0;
  current_ = 0;
  rows_.clear();
  // shrink_to_fit asks the vector to release its capacity as well as its contents.
  rows_.shrink_to_fit();
}

void Recordset::RequireOpen() const {
  if (!open_) throw ComError(kObjectClosed, "ODBC.Recordset", kClosedText);
}

// ---------------------------------------------------------------------------------------
std::shared_ptr<Recordset> Command::Execute() {
  // A command with no connection fails before its text is checked.
  if (!connection_)
    throw ComError(kNoConnection, "ODBC.Command",
                   "The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
  RequireStatementText(text_, "ODBC.Command");
  auto result = std::make_shared<Recordset>();
  // Text "update_totals" runs as "{call update_totals}", the ODBC escape for a procedure call.
  const std::string call = "{call " + text_ + "}";
  std::lock_guard<std::recursive_mutex> lock(connection_->mutex_);
  connection_->RequireOpen("ODBC.Command");
  Statement statement(*connection_);
  statement.ExecuteDirect(call);
  result->Read(statement);
  // forwardOnly_ makes RecordCount give -1, so CADORecordset::GetRecordCount counts by walking the
  // rows.
  result->forwardOnly_ = true;
  return result;
}

}  // namespace db
