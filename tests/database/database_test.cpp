// CADODataBase against SQLite and PostgreSQL: opening, failure reports, statements
// with bound values and concurrent failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "database/adorecordset.h"
#include "db_test_support.h"

namespace {

using dbtest::Backend;
using Clock = std::chrono::steady_clock;

// Both strings are lowercased copies, so the check below finds a "pwd" key in any case.
bool ContainsNoCase(std::string text, std::string part) {
  for (auto* s : {&text, &part})
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(part) != std::string::npos;
}

// A report in the wrapper's form: the connection line, then one whole report.
void ExpectWholeReport(const std::string& lastError) {
  // regex_match needs the whole string to fit, so a second report, trailing text or a missing line
  // all fail. Being static, the pattern is compiled only once.
  static const std::regex form(
      "Connection String = [^\n]*\nCADODataBase Error\n\tCode = [0-9a-f]{8}\n\tCode meaning = [^\n]*\n"
      "\tSource = [^\n]*\n\tDescription = [^\n]*\n");
  EXPECT_TRUE(std::regex_match(lastError, form)) << lastError;
}

class DatabaseTest : public testing::TestWithParam<Backend> {
 protected:
  // ODBCINI must point at the test data sources before any open, since unixODBC looks DSNs up
  // through it.
  void SetUp() override { dbtest::UseTestDataSources(); }
};

TEST_P(DatabaseTest, OpensClosesAndReopensTheStoredDataSource) {
  CADODataBase db;
  const std::string cs = dbtest::ConnectionString(GetParam());
  ASSERT_TRUE(db.Open(cs)) << db.GetLastErrorString();
  EXPECT_TRUE(db.IsOpen());
  EXPECT_TRUE(db.Close());
  EXPECT_FALSE(db.IsOpen());
  EXPECT_TRUE(db.Close()) << "closing a closed wrapper does nothing";

  // An empty connection string reopens with the string stored by the last open; the line after
  // this one checks it is unchanged.
  ASSERT_TRUE(db.Open("")) << db.GetLastErrorString();
  EXPECT_TRUE(db.IsOpen());
  EXPECT_EQ(db.GetConnectionString(), cs);
  ASSERT_TRUE(db.Open(cs)) << "opening an open wrapper closes it first";
  EXPECT_TRUE(db.Execute("SELECT 1"));
  // User and password given apart from the connection string.
  ASSERT_TRUE(db.Open(std::string("DSN=") + GetParam().dsn, GetParam().user, GetParam().password))
      << db.GetLastErrorString();
  // After only successful opens, no report is left behind.
  EXPECT_EQ(db.GetLastErrorString(), "");
}

TEST_P(DatabaseTest, FailingOpensReportWithoutThePassword) {
  const Backend& b = GetParam();
  struct Case {
    std::string connectionString, expectedStart, secret;
  };
  const Case cases[] = {
      {"DSN=kelto_no_such_dsn;Uid=someone;Pwd=Top-Secret-1;", "Connection String = DSN=kelto_no_such_dsn;Uid=someone;\n",
       "Top-Secret-1"},
      {"DSN=kelto_no_such_dsn;UID=someone;PWD={Top;Secret-2};", "Connection String = DSN=kelto_no_such_dsn;UID=someone;\n",
       "Secret-2"},
      {dbtest::ConnectionString(b, "Wrong-Secret-3"),
       std::string("Connection String = DSN=") + b.dsn + ";Uid=" + b.user + ";\n", "Wrong-Secret-3"},
  };
  for (const Case& c : cases) {
    // SQLite takes any password; only PostgreSQL refuses the wrong one.
    if (c.secret == "Wrong-Secret-3" && std::string(b.name) == "SQLite") continue;
    SCOPED_TRACE(c.connectionString);
    CADODataBase db;
    const auto start = Clock::now();
    EXPECT_FALSE(db.Open(c.connectionString));
    // The 3 extra seconds leave slack for the driver over the login timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(db::kLoginTimeoutSeconds + 3));
    EXPECT_FALSE(db.IsOpen());
    const std::string error = db.GetLastErrorString();
    // rfind with position 0 succeeds only at the start, so this checks that the report starts with
    // the expected text.
    EXPECT_EQ(error.rfind(c.expectedStart, 0), 0u) << error;
    ExpectWholeReport(error);
    EXPECT_FALSE(ContainsNoCase(error, "pwd")) << error;
    EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    // Failures coming from ODBC are reported as 80004005, with the SQLSTATE as the meaning.
    EXPECT_NE(error.find("\tCode = 80004005\n\tCode meaning = SQLSTATE "), std::string::npos) << error;
  }
}

// A new wrapper has no stored connection string, so an empty one cannot fall back to it and the
// open fails with an empty connection line.
TEST(DatabaseOpen, AnEmptyConnectionStringOnANewWrapperFailsWithAReport) {
  dbtest::UseTestDataSources();
  CADODataBase db;
  EXPECT_FALSE(db.Open(""));
  EXPECT_EQ(db.GetLastErrorString().rfind("Connection String = \nCADODataBase Error\n\tCode = 80004005\n", 0), 0u)
      << db.GetLastErrorString();
}

TEST(DatabaseOpen, AServerThatNeverAnswersFailsWithinTheLoginTimeout) {
  // A listening socket that nobody accepts from: the client connects and waits.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The zeroed address has port 0, so bind picks a free port and getsockname reads back which one
  // it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes handshakes up to the backlog even though accept is never called. The
  // client therefore connects and then waits for a server reply that never comes, so only the
  // login timeout can end the open.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  CADODataBase db;
  const auto start = Clock::now();
  EXPECT_FALSE(db.Open("Driver=PostgreSQL ANSI;Servername=127.0.0.1;Port=" + std::to_string(ntohs(address.sin_port)) +
                       ";Database=kelto;Uid=kelto;Pwd=never-shown;"));
  const auto elapsed = Clock::now() - start;
  // The listener is closed only after the elapsed time is taken, so closing it cannot be what ends
  // the wait.
  close(listener);
  EXPECT_LT(elapsed, std::chrono::seconds(db::kLoginTimeoutSeconds + 3));
  EXPECT_EQ(db.GetLastErrorString().find("never-shown"), std::string::npos);
  ExpectWholeReport(db.GetLastErrorString());
}

TEST(DatabaseExecute, ANeverOpenedWrapperFailsWithAReport) {
  CADODataBase db;
  // Execute on a wrapper that was never opened reports 800a0e78 with an empty connection line,
  // both with and without bound values.
  EXPECT_FALSE(db.Execute("CREATE TABLE never_created (a INTEGER)"));
  EXPECT_FALSE(db.Execute("INSERT INTO never_created VALUES (?)", {"1"}));
  const std::string error = db.GetLastErrorString();
  EXPECT_EQ(error.rfind("Connection String = \nCADODataBase Error\n\tCode = 800a0e78\n", 0), 0u) << error;
  ExpectWholeReport(error);
}

TEST_P(DatabaseTest, BoundValuesAreStoredUnchanged) {
  dbtest::OpenDatabase db(GetParam());
  ASSERT_TRUE(db.Opened()) << db.Get().GetLastErrorString();
  const std::string table = db.CreateTable("bound", "(k VARCHAR(32) PRIMARY KEY, v VARCHAR(200))");
  // The values cover quote and comment text that would break a statement built by joining strings,
  // non-ASCII text, an empty string and a lone "?". Because they are bound, each must read back
  // byte for byte.
  const std::string values[] = {
      "O'Brien\"; DROP TABLE " + table + "; --",
      "Zoë — ünïcode ☎",
      "",
      "?",
  };
  for (std::size_t i = 0; i < std::size(values); ++i)
    ASSERT_TRUE(db.Get().Execute("INSERT INTO " + table + " (k, v) VALUES (?, ?)", {std::to_string(i), values[i]}))
        << db.Get().GetLastErrorString();

  CADORecordset rs(db.Get());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // The key is the index as digits, so it can be joined into the SELECT as a literal.
    ASSERT_TRUE(rs.Open("SELECT v FROM " + table + " WHERE k = '" + std::to_string(i) + "'", 0))
        << rs.GetLastErrorString();
    ASSERT_EQ(rs.GetRecordCount(), 1);
    std::string stored = "unread";
    EXPECT_TRUE(rs.GetFieldValue(0, stored));
    EXPECT_EQ(stored, values[i]);
  }
}

TEST_P(DatabaseTest, CallDetailRowsTakeTheirTimesAsBoundText) {
  dbtest::OpenDatabase db(GetParam());
  ASSERT_TRUE(db.Opened()) << db.Get().GetLastErrorString();
  const std::string token = dbtest::UniqueName("call");
  ASSERT_TRUE(db.Get().Execute("INSERT INTO cdr (acceptedTime, anumber, aaddress, callToken) VALUES (?, ?, ?, ?)",
                               {"2006-09-06 09:03:05", "O'Neil", "ip$127.0.0.1:1720", token}))
      << db.Get().GetLastErrorString();
  ASSERT_TRUE(db.Get().Execute("UPDATE cdr SET disconnectedTime = ? WHERE callToken = ?", {"2006-09-06 21:00:00", token}))
      << db.Get().GetLastErrorString();
  // An UPDATE that matches no row still counts as success.
  EXPECT_TRUE(db.Get().Execute("UPDATE cdr SET disconnectedTime = ? WHERE callToken = ?",
                               {"2006-09-06 21:00:00", dbtest::UniqueName("no_such_call")}))
      << "an update that matches no row is no failure";

  CADORecordset rs(db.Get());
  ASSERT_TRUE(rs.Open("SELECT acceptedTime, anumber, disconnectedTime, connectedTime FROM cdr WHERE callToken = '" +
                          token + "'",
                      0))
      << rs.GetLastErrorString();
  std::string accepted, number, disconnected;
  EXPECT_TRUE(rs.GetFieldValue(0, accepted));
  EXPECT_TRUE(rs.GetFieldValue(1, number));
  EXPECT_TRUE(rs.GetFieldValue(2, disconnected));
  // connectedTime was never set, so it must read as null.
  EXPECT_TRUE(rs.IsFieldNull(3));
  EXPECT_EQ(accepted, "2006-09-06 09:03:05");
  EXPECT_EQ(number, "O'Neil");
  EXPECT_EQ(disconnected, "2006-09-06 21:00:00");
  EXPECT_TRUE(db.Get().Execute("DELETE FROM cdr WHERE callToken = ?", {token}));
}

TEST_P(DatabaseTest, FailingStatementsReportAndALaterSuccessKeepsTheReport) {
  dbtest::OpenDatabase db(GetParam());
  ASSERT_TRUE(db.Opened()) << db.Get().GetLastErrorString();
  const std::string table = db.CreateTable("fails", "(a INTEGER)");
  struct Case {
    std::string sql;
    std::vector<std::string> values;
    const char* codeLine;
  };
  // A syntax error gives an ODBC SQLSTATE. Two values for one placeholder give 80040e10, and empty
  // SQL gives 80040e0c.
  const Case cases[] = {
      {"SELEKT nonsense", {}, "\tCode = 80004005\n\tCode meaning = SQLSTATE "},
      {"INSERT INTO " + table + " (a) VALUES (?)", {"1", "2"}, "\tCode = 80040e10\n\tCode meaning = IDispatch error #3088\n"},
      {"", {}, "\tCode = 80040e0c\n\tCode meaning = IDispatch error #3084\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_FALSE(c.values.empty() ? db.Get().Execute(c.sql) : db.Get().Execute(c.sql, c.values));
    const std::string error = db.Get().GetLastErrorString();
    // The connection line keeps the Uid entry but never the Pwd entry.
    EXPECT_EQ(error.rfind("Connection String = DSN=" + std::string(GetParam().dsn) + ";Uid=kelto;\n", 0), 0u) << error;
    EXPECT_NE(error.find(c.codeLine), std::string::npos) << error;
    ExpectWholeReport(error);
    // A later successful statement leaves the last report in place instead of clearing it.
    EXPECT_TRUE(db.Get().Execute("INSERT INTO " + table + " (a) VALUES (1)"));
    EXPECT_EQ(db.Get().GetLastErrorString(), error);
  }
}

TEST_P(DatabaseTest, TwoThreadsFailingAtOnceLeaveOneWholeReport) {
  dbtest::OpenDatabase db(GetParam());
  ASSERT_TRUE(db.Opened()) << db.Get().GetLastErrorString();
  const std::string statements[2] = {"SELECT * FROM " + dbtest::UniqueName("missing_a"),
                                     "SELECT * FROM " + dbtest::UniqueName("missing_b") + " WHERE x = 1"};
  std::string reports[2];
  // Each statement's report is first recorded alone, so the threads' results can be compared with
  // these two known texts.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(db.Get().Execute(statements[i]));
    reports[i] = db.Get().GetLastErrorString();
  }
  // The two reports must differ, otherwise a mix of them could not be told apart.
  ASSERT_NE(reports[0], reports[1]);

  std::atomic<bool> mixed{false};
  std::atomic<int> running{2};
  std::vector<std::thread> threads;
  // Two threads fail 100 times each while a third keeps reading the report. Any text that is
  // neither known report means a read saw a partly written or mixed report.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < 100; ++n) db.Get().Execute(statements[i]);
      --running;
    });
  threads.emplace_back([&] {
    // The reader stops once both writers have counted `running` down to zero.
    while (running > 0) {
      const std::string seen = db.Get().GetLastErrorString();
      if (seen != reports[0] && seen != reports[1]) mixed = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(mixed);
  const std::string last = db.Get().GetLastErrorString();
  EXPECT_TRUE(last == reports[0] || last == reports[1]) << last;
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest, testing::Values(dbtest::kSqlite, dbtest::kPostgres),
                         dbtest::BackendName);

}  // namespace
