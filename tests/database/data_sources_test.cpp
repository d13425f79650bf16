// The program's embedded data source: scripts/setup-odbc.sh lays it out in a program
// directory, the server finds it through db::UseProgramDataSources, and running the
// script again keeps the data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "database/adorecordset.h"
#include "database/data_sources.h"
#include "database/odbc_access.h"
#include "platform/temp_dir.h"

namespace {

class ProgramDataSourceTest : public testing::Test {
 protected:
  int RunSetup() {
    const std::string command = std::string(KELTO_SOURCE_DIR "/scripts/setup-odbc.sh ") + prog_.Path() + " >/dev/null";
    return std::system(command.c_str());
  }
  std::string Ini() const { return TempDir::Read(prog_.File("odbc.ini")); }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TempDir prog_;
};

TEST_F(ProgramDataSourceTest, TheServerOpensItsDataSourceAndASecondSetUpKeepsTheData) {
  ASSERT_EQ(RunSetup(), 0);
  unsetenv("ODBCINI");
  EXPECT_EQ(db::UseProgramDataSources(prog_.Path()), prog_.File("odbc.ini"));

  {
    CADODataBase db;
    ASSERT_TRUE(db.Open("DSN=kelto;Uid=kelto;Pwd=kelto;")) << db.GetLastErrorString();
    ASSERT_TRUE(db.Execute("INSERT INTO cdr (callToken, acceptedTime, anumber, aaddress) VALUES (?, ?, ?, ?)",
                           {"0f1e2d3c-0000-1111-2222-333344445555", "2006-09-06 14:03:05", "1001", "ip$127.0.0.1:1720"}))
        << db.GetLastErrorString();
  }
  // An administrator's own data source in the same file stays as well.
  std::ofstream(prog_.File("odbc.ini"), std::ios::app) << "\n[other]\nDriver = SQLite3\nDatabase = /nonexistent\n";
  ASSERT_EQ(RunSetup(), 0);
  EXPECT_EQ(Count(Ini(), "[kelto]"), 1);
  EXPECT_EQ(Count(Ini(), "[other]"), 1);

  CADODataBase db;
  ASSERT_TRUE(db.Open("DSN=kelto;Uid=kelto;Pwd=kelto;")) << db.GetLastErrorString();
  CADORecordset rs(db);
  ASSERT_TRUE(rs.Open("SELECT acceptedTime, anumber FROM cdr", 0)) << rs.GetLastErrorString();
  ASSERT_EQ(rs.GetRecordCount(), 1);
  std::string accepted;
  EXPECT_TRUE(rs.GetFieldValue(0, accepted));
  EXPECT_EQ(accepted, "2006-09-06 14:03:05");
  ASSERT_TRUE(rs.Open("SELECT name, balance FROM accounts WHERE number = '1002'", 0)) << rs.GetLastErrorString();
  std::string balance;
  EXPECT_TRUE(rs.GetFieldValue(1, balance));
  EXPECT_EQ(balance, "-12.34");
}

TEST(ProgramDataSources, AnOdbciniFromTheEnvironmentIsKept) {
  setenv("ODBCINI", "/etc/kelto-test-odbc.ini", 1);
  EXPECT_EQ(db::UseProgramDataSources("/opt/kelto"), "/etc/kelto-test-odbc.ini");
  EXPECT_STREQ(std::getenv("ODBCINI"), "/etc/kelto-test-odbc.ini");
  unsetenv("ODBCINI");
  EXPECT_EQ(db::UseProgramDataSources("/opt/kelto/"), "/opt/kelto/odbc.ini");
  EXPECT_STREQ(std::getenv("ODBCINI"), "/opt/kelto/odbc.ini");
}

// The connection string of a data source: values that hold a separator are
// braced so that none of them can end its entry or add one.
TEST(DataSourceConnectionString, ValuesCannotAddEntries) {
  struct Case {
    const char* dsn;
    const char* user;
    const char* password;
    const char* expected;
  } cases[] = {
      {"kelto", "kelto", "secret", "DSN=kelto;Uid=kelto;Pwd=secret;"},
      {"kelto", "", "", "DSN=kelto;Uid=;Pwd=;"},
      {"kelto", "ivr", "a;Driver=evil", "DSN=kelto;Uid=ivr;Pwd={a;Driver=evil};"},
      {"kel}to", "i{v}r", "p", "DSN={kel}}to};Uid={i{v}}r};Pwd=p;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(db::DataSourceConnectionString(c.dsn, c.user, c.password), c.expected);
  }
}

}  // namespace
