// CADORecordset against SQLite and PostgreSQL: queries, options, record counts,
// null fields and the field readers.
#include <gtest/gtest.h>

#include "database/adorecordset.h"
#include "db_test_support.h"

namespace {

using dbtest::Backend;

// Fixture run once per backend: each test opens its own database and fills a fresh items table
// with three rows, k = 1, 2 and 3, where row 2 has a NULL name. The tests below depend on that
// count and on that NULL.
class RecordsetTest : public testing::TestWithParam<Backend> {
 protected:
  // An ASSERT failure here ends SetUp, and gtest then skips the test body, so no test runs against
  // a half-built table.
  void SetUp() override {
    db_ = std::make_unique<dbtest::OpenDatabase>(GetParam());
    ASSERT_TRUE(db_->Opened()) << db_->Get().GetLastErrorString();
    // The table name comes back from CreateTable and is kept in items_, so every query must use
    // items_ rather than the literal "items".
    items_ = db_->CreateTable("items", "(k INTEGER PRIMARY KEY, name VARCHAR(20))");
    for (const char* row : {"(1, 'one')", "(2, NULL)", "(3, 'three')"})
      ASSERT_TRUE(db().Execute("INSERT INTO " + items_ + " (k, name) VALUES " + row));
  }
  // Shorthand for the open connection that every recordset in these tests is built on.
  CADODataBase& db() { return db_->Get(); }

  std::unique_ptr<dbtest::OpenDatabase> db_;
  std::string items_;
};

// With no query ever stored, an empty Open has nothing to run. The report must begin with the
// empty "Query = " line, then the recordset error header and this code.
TEST_P(RecordsetTest, AnEmptyQueryOnANewRecordsetFailsWithAReport) {
  CADORecordset rs(db());
  EXPECT_FALSE(rs.Open("", 0));
  // rfind with position 0 can only match at the start, so comparing it with 0 is a prefix check.
  EXPECT_EQ(rs.GetLastErrorString().rfind("Query = \nCADORecordset Error\n\tCode = 80040e0c\n", 0), 0u)
      << rs.GetLastErrorString();
}

// The leading spaces, tab, CR and LF are stripped before the query is stored. A later empty Open
// runs the stored query again, so it sees the row inserted in between: 3 rows plus k = 4 gives 4.
TEST_P(RecordsetTest, AnEmptyQueryRunsTheStoredOneAgainWithoutLeadingWhiteSpace) {
  CADORecordset rs(db());
  const std::string query = "SELECT k FROM " + items_ + " ORDER BY k";
  ASSERT_TRUE(rs.Open(" \t\r\n  " + query, 0)) << rs.GetLastErrorString();
  EXPECT_EQ(rs.GetQuery(), query);
  ASSERT_TRUE(db().Execute("INSERT INTO " + items_ + " (k) VALUES (4)"));
  ASSERT_TRUE(rs.Open("", 0)) << rs.GetLastErrorString();
  EXPECT_EQ(rs.GetQuery(), query);
  EXPECT_EQ(rs.GetRecordCount(), 4);
  EXPECT_TRUE(rs.IsOpen());
}

// The failed Open on a missing table leaves a non-empty report first, so the loop can show that
// options 4, -1 and 99 neither clear that report nor replace it.
TEST_P(RecordsetTest, AnUnknownOptionGivesFalseAndKeepsTheLastReport) {
  CADORecordset rs(db());
  ASSERT_FALSE(rs.Open("SELECT * FROM " + dbtest::UniqueName("missing"), 0));
  const std::string report = rs.GetLastErrorString();
  ASSERT_NE(report, "");
  for (int option : {4, -1, 99}) {
    EXPECT_FALSE(rs.Open("SELECT k FROM " + items_, option));
    EXPECT_EQ(rs.GetLastErrorString(), report);
  }
}

// Options 0 and 1 take a statement and option 2 takes a bare table name. Each gives the row count
// of its result, 0 for an empty result. The same recordset is reopened case after case, and
// successes leave the report empty.
TEST_P(RecordsetTest, CountsRecordsOfStatementsAndTables) {
  struct Case {
    std::string sql;
    int option;
    std::int32_t count;
  };
  const Case cases[] = {
      {"SELECT k FROM " + items_, 0, 3},
      {"SELECT k FROM " + items_ + " WHERE k > 1", 1, 2},
      {"SELECT k FROM " + items_ + " WHERE k > 99", 0, 0},
      {items_, 2, 3},
  };
  CADORecordset rs(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(rs.Open(c.sql, c.option)) << rs.GetLastErrorString();
    EXPECT_TRUE(rs.IsOpen());
    EXPECT_EQ(rs.GetRecordCount(), c.count);
  }
  EXPECT_EQ(rs.GetLastErrorString(), "");
}

// Option 3 runs a set-returning function created with PostgreSQL syntax, so backends without
// procedures skip this test. Counting the result must not move off the first record: field 0 still
// reads k = 1, which ORDER BY k makes the first row. With no rows, the read fails.
TEST_P(RecordsetTest, AProcedureResultIsCountedByWalkingAndLeavesTheFirstRecordCurrent) {
  if (!GetParam().hasProcedures) GTEST_SKIP() << GetParam().name << " has no stored procedures";
  struct Case {
    std::string where;
    std::int32_t count;
  };
  for (const Case& c : {Case{"k > 0", 3}, Case{"k > 99", 0}}) {
    // Each case gets a fresh function name and drops the function at the end, so the two cases
    // never collide.
    const std::string procedure = dbtest::UniqueName("items_of");
    ASSERT_TRUE(db().Execute("CREATE FUNCTION " + procedure + "() RETURNS SETOF " + items_ + " AS 'SELECT * FROM " +
                             items_ + " WHERE " + c.where + " ORDER BY k' LANGUAGE sql"))
        << db().GetLastErrorString();
    CADORecordset rs(db());
    ASSERT_TRUE(rs.Open(procedure, 3)) << rs.GetLastErrorString();
    EXPECT_EQ(rs.GetRecordCount(), c.count);
    // -7 is a sentinel, so the test would show a read that claimed success without writing.
    long first = -7;
    if (c.count > 0) {
      EXPECT_TRUE(rs.GetFieldValue(0, first));
      EXPECT_EQ(first, 1);
    } else {
      EXPECT_FALSE(rs.GetFieldValue(0, first));
    }
    EXPECT_TRUE(db().Execute("DROP FUNCTION " + procedure + "()"));
  }
}

// Only the header and code line are checked, found anywhere in the report, because the report also
// holds the generated procedure name.
TEST_P(RecordsetTest, AProcedureThatDoesNotExistFails) {
  CADORecordset rs(db());
  EXPECT_FALSE(rs.Open(dbtest::UniqueName("no_such_procedure"), 3));
  EXPECT_NE(rs.GetLastErrorString().find("CADORecordset Error\n\tCode = 80004005\n"), std::string::npos)
      << rs.GetLastErrorString();
}

// Row k = 2 has a non-NULL k and a NULL name. Positions inside the row leave the report empty.
// Position 2 is past the two fields, so it answers false and writes a report with this code.
TEST_P(RecordsetTest, TellsNullFieldsAndReportsPositionsBeyondTheLastField) {
  CADORecordset rs(db());
  ASSERT_TRUE(rs.Open("SELECT k, name FROM " + items_ + " WHERE k = 2", 0));
  EXPECT_FALSE(rs.IsFieldNull(0));
  EXPECT_TRUE(rs.IsFieldNull(1));
  EXPECT_EQ(rs.GetLastErrorString(), "");
  EXPECT_FALSE(rs.IsFieldNull(2));
  EXPECT_NE(rs.GetLastErrorString().find("\tCode = 800a0cc1\n"), std::string::npos) << rs.GetLastErrorString();
}

// Close on a recordset that never opened returns true and writes no report. The same Close after a
// real Open also returns true and leaves the recordset not open.
TEST_P(RecordsetTest, CloseOnARecordsetThatIsNotOpenDoesNothing) {
  CADORecordset rs(db());
  EXPECT_FALSE(rs.IsOpen());
  EXPECT_TRUE(rs.Close());
  EXPECT_EQ(rs.GetLastErrorString(), "");
  ASSERT_TRUE(rs.Open("SELECT k FROM " + items_, 0));
  EXPECT_TRUE(rs.Close());
  EXPECT_FALSE(rs.IsOpen());
}

// After the connection is closed, the recordset reports that it is not open, and reopening it
// fails with this code.
TEST_P(RecordsetTest, ClosingTheDatabaseLeavesTheRecordsetNotOpen) {
  CADORecordset rs(db());
  ASSERT_TRUE(rs.Open("SELECT k FROM " + items_, 0));
  ASSERT_TRUE(db().Close());
  EXPECT_FALSE(rs.IsOpen());
  EXPECT_FALSE(rs.Open("SELECT k FROM " + items_, 0));
  EXPECT_NE(rs.GetLastErrorString().find("\tCode = 800a0e78\n"), std::string::npos) << rs.GetLastErrorString();
}

// --- Field readers ------------------------------------------------------------------

class FieldValueTest : public RecordsetTest {
 protected:
  // The ASSERT in the base SetUp only returns from the base method, so HasFailure stops this SetUp
  // from building on a failed database.
  void SetUp() override {
    RecordsetTest::SetUp();
    if (HasFailure()) return;
    const Backend& b = GetParam();
    // One row holds one column per kind of reader. The r and m columns are added only where the
    // backend names a real or money type, so kReal and kMoney exist only there.
    std::string columns = "(s SMALLINT, i INTEGER, b BOOLEAN, d NUMERIC(10,2), f " + std::string(b.doubleType) +
                          ", t TIMESTAMP, n VARCHAR(10), txt VARCHAR(10), big BIGINT";
    std::string values = "(-5, 70000, TRUE, -12.34, 1.5, '2006-09-06 14:03:05', NULL, 'hello', 5000000000";
    // The comma operator appends to columns and values together, so column and value stay paired.
    if (b.realType) columns += ", r " + std::string(b.realType), values += ", 0.1";
    if (b.moneyType) columns += ", m " + std::string(b.moneyType), values += ", -1234.56";
    values_ = db_->CreateTable("vals", columns + ")");
    ASSERT_TRUE(db().Execute("INSERT INTO " + values_ + " VALUES " + values + ")")) << db().GetLastErrorString();
    // The recordset reads SELECT *, so field positions follow the column order above.
    rs_ = std::make_unique<CADORecordset>(db());
    ASSERT_TRUE(rs_->Open("SELECT * FROM " + values_, 0)) << rs_->GetLastErrorString();
  }
  // Field positions in the order of the columns created in SetUp; kNull is the n column, which is
  // always NULL.
  enum Column { kSmall, kInt, kBool, kDecimal, kDouble, kTime, kNull, kText, kBig, kReal, kMoney };
  CADORecordset& rs() { return *rs_; }
  // The text starts as "unread", so a read that returns true without writing is visible. The
  // column number is printed if the read fails.
  std::string Text(int column, const std::string& format = {}) {
    std::string text = "unread";
    EXPECT_TRUE(rs().GetFieldValue(column, text, format)) << column;
    return text;
  }

  std::string values_;
  std::unique_ptr<CADORecordset> rs_;
};

// Expected conversions: 70000 read as int gives 4464, which is 70000 - 65536, so only the low 16
// bits are kept. 5e9 read as long clamps to 2147483647. TRUE reads as 0.0, as -1 and as "T".
// -12.34 and 1.5 truncate to -12 and 1.
TEST_P(FieldValueTest, NumbersReadAsEveryNumberTypeAndText) {
  struct Case {
    Column column;
    double real;
    long asLong;
    int asInt;
    std::string text;
  };
  const Case cases[] = {
      {kSmall, -5.0, -5, -5, "-5"},
      {kInt, 70000.0, 70000, 4464, "70000"},
      {kBool, 0.0, -1, -1, "T"},
      {kDecimal, -12.34, -12, -12, "-12.34"},
      {kDouble, 1.5, 1, 1, "1.5"},
      {kBig, 5e9, 2147483647, 2147483647, "5000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // Each output starts at -1, so a read that left it untouched would fail the comparison.
    double real = -1;
    long asLong = -1;
    int asInt = -1;
    EXPECT_TRUE(rs().GetFieldValue(c.column, real));
    EXPECT_DOUBLE_EQ(real, c.real);
    EXPECT_TRUE(rs().GetFieldValue(c.column, asLong));
    EXPECT_EQ(asLong, c.asLong);
    EXPECT_TRUE(rs().GetFieldValue(c.column, asInt));
    EXPECT_EQ(asInt, c.asInt);
    EXPECT_EQ(Text(c.column), c.text);
  }
  // The bool reader is checked only on the boolean column here. Other columns are refused, as a
  // later test shows.
  bool flag = false;
  EXPECT_TRUE(rs().GetFieldValue(kBool, flag));
  EXPECT_TRUE(flag);
  EXPECT_EQ(rs().GetLastErrorString(), "");
}

// The 4-byte column holds 0.1 as the nearest float. As text that value shows ten decimals,
// 0.1000000015, and as double it equals 0.1f widened, not 0.1.
TEST_P(FieldValueTest, AFourByteRealReadsWithItsOwnPrecision) {
  if (!GetParam().realType) GTEST_SKIP() << GetParam().name << " keeps every real in 8 bytes";
  EXPECT_EQ(Text(kReal), "0.1000000015");
  double real = 0;
  EXPECT_TRUE(rs().GetFieldValue(kReal, real));
  EXPECT_DOUBLE_EQ(real, static_cast<double>(0.1f));
}

// With no format the text is year-month-day and 24-hour time. A format string lays out the same
// instant in the given pattern.
TEST_P(FieldValueTest, DatesReadAsDateAndAsFormattedText) {
  EXPECT_EQ(Text(kTime), "2006-09-06 14:03:05");
  EXPECT_EQ(Text(kTime, "%d/%m/%Y %H.%M"), "06/09/2006 14.03");
  COleDateTime date;
  EXPECT_TRUE(rs().GetFieldValue(kTime, date));
  EXPECT_EQ(date.GetStatus(), COleDateTime::valid);
  EXPECT_EQ(date.Format("%Y-%m-%d %H:%M:%S"), "2006-09-06 14:03:05");
}

// Every reader answers true on NULL. Numbers become 0 and the flag becomes false. The date gets
// null status but keeps its 12.5 days. The currency gets null status with value 0. Text becomes
// empty.
TEST_P(FieldValueTest, ANullFieldGivesEveryReadersDefaultWithTrue) {
  double real = 9;
  long asLong = 9;
  int asInt = 9;
  bool flag = true;
  COleDateTime date(12.5);
  COleCurrency amount(90000);
  EXPECT_TRUE(rs().GetFieldValue(kNull, real));
  EXPECT_TRUE(rs().GetFieldValue(kNull, asLong));
  EXPECT_TRUE(rs().GetFieldValue(kNull, asInt));
  EXPECT_EQ(Text(kNull), "");
  EXPECT_TRUE(rs().GetFieldValue(kNull, date));
  EXPECT_TRUE(rs().GetFieldValue(kNull, flag));
  EXPECT_TRUE(rs().GetFieldValue(kNull, amount));
  EXPECT_EQ(real, 0.0);
  EXPECT_EQ(asLong, 0);
  EXPECT_EQ(asInt, 0);
  EXPECT_FALSE(flag);
  EXPECT_EQ(date.GetStatus(), COleDateTime::null);
  EXPECT_EQ(date.GetDays(), 12.5);
  EXPECT_EQ(amount.GetStatus(), COleCurrency::null);
  EXPECT_EQ(amount.GetTenThousandths(), 0);
  EXPECT_EQ(rs().GetLastErrorString(), "");
}

// Text as date, integer as bool, timestamp as currency, and money as text, date or bool are all
// refused. Each answers false, leaves its output exactly as it was, and writes no report.
TEST_P(FieldValueTest, RefusedKindsGiveFalseWithoutAReportAndKeepTheResult) {
  COleDateTime date(3.25);
  bool flag = true;
  COleCurrency amount(70000);
  EXPECT_FALSE(rs().GetFieldValue(kText, date));
  EXPECT_FALSE(rs().GetFieldValue(kInt, flag));
  EXPECT_FALSE(rs().GetFieldValue(kTime, amount));
  if (GetParam().moneyType) {
    std::string text = "kept";
    EXPECT_FALSE(rs().GetFieldValue(kMoney, text));
    EXPECT_FALSE(rs().GetFieldValue(kMoney, date));
    EXPECT_FALSE(rs().GetFieldValue(kMoney, flag));
    EXPECT_EQ(text, "kept");
  }
  EXPECT_EQ(date.GetDays(), 3.25);
  EXPECT_EQ(date.GetStatus(), COleDateTime::valid);
  EXPECT_TRUE(flag);
  EXPECT_EQ(amount.GetTenThousandths(), 70000);
  EXPECT_EQ(rs().GetLastErrorString(), "");
}

// -1234.56 is -12345600 ten-thousandths. The double reader gives 0.0 for a money field rather than
// the amount.
TEST_P(FieldValueTest, AMoneyFieldReadsAsCurrency) {
  if (!GetParam().moneyType) GTEST_SKIP() << GetParam().name << " has no money type";
  COleCurrency amount;
  EXPECT_TRUE(rs().GetFieldValue(kMoney, amount));
  EXPECT_EQ(amount.GetTenThousandths(), -12345600);
  EXPECT_EQ(amount.Format(), "-1234.56");
  double real = 5;
  EXPECT_TRUE(rs().GetFieldValue(kMoney, real));
  EXPECT_EQ(real, 0.0);

  // Beyond what ten-thousandths in 64 bits hold: the server's text instead.
  ASSERT_TRUE(rs().Open("SELECT '92233720368547758.07'::money", 0)) << rs().GetLastErrorString();
  // Currency starts at 1 ten-thousandth, so the test can show that the refused read leaves it
  // unchanged.
  COleCurrency kept(1);
  EXPECT_FALSE(rs().GetFieldValue(0, kept));
  EXPECT_EQ(kept.GetTenThousandths(), 1);
  EXPECT_EQ(Text(0), "$92,233,720,368,547,758.07");
}

// Three ways to miss: s = -5, so WHERE s > 0 yields no record; position 1 in a one-column result;
// and position -1. Both readers fail, keep their outputs, and write a report that starts with the
// query.
TEST_P(FieldValueTest, ReadingPastTheLastRecordOrFieldFailsWithAReport) {
  struct Case {
    std::string sql;
    int position;
    const char* codeLine;
  };
  const Case cases[] = {
      {"SELECT s FROM " + values_ + " WHERE s > 0", 0, "\tCode = 800a0bcd\n"},
      {"SELECT s FROM " + values_, 1, "\tCode = 800a0cc1\n"},
      {"SELECT s FROM " + values_, -1, "\tCode = 800a0cc1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql + " @" + std::to_string(c.position));
    ASSERT_TRUE(rs().Open(c.sql, 0)) << rs().GetLastErrorString();
    double real = 42;
    std::string text = "kept";
    EXPECT_FALSE(rs().GetFieldValue(c.position, real));
    EXPECT_FALSE(rs().GetFieldValue(c.position, text));
    EXPECT_EQ(real, 42);
    EXPECT_EQ(text, "kept");
    const std::string error = rs().GetLastErrorString();
    EXPECT_EQ(error.rfind("Query = " + c.sql + "\nCADORecordset Error\n", 0), 0u) << error;
    EXPECT_NE(error.find(c.codeLine), std::string::npos) << error;
  }
}

// Position 65536 reads field 0, and 65536 + kInt reads field 1, so only the low 16 bits of a
// position count.
TEST_P(FieldValueTest, PositionsWrapAtSixteenBits) {
  long field0 = 0;
  EXPECT_TRUE(rs().GetFieldValue(65536, field0));
  EXPECT_EQ(field0, -5);
  long field1 = 0;
  EXPECT_TRUE(rs().GetFieldValue(65536 + kInt, field1));
  EXPECT_EQ(field1, 70000);
}

// Both fixtures run every test once on SQLite and once on PostgreSQL, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, RecordsetTest, testing::Values(dbtest::kSqlite, dbtest::kPostgres),
                         dbtest::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, FieldValueTest, testing::Values(dbtest::kSqlite, dbtest::kPostgres),
                         dbtest::BackendName);

}  // namespace
