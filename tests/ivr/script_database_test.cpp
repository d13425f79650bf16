// The script's database on SQLite and PostgreSQL: its own data source or the
// borrowed call detail database, statements, queries, record counts, field
// values by type word, the messages, and no connection left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "database/adorecordset.h"
#include "database/db_test_support.h"
#include "menu_fixture.h"

namespace ivrtest {
namespace {

using calltest::WaitFor;
using dbtest::Backend;
using testing::HasSubstr;
using testing::Not;

// The password that SQLite ignores: anything, so that it can be told apart
// from every other text (and a semicolon in it must not split the entry).
constexpr const char* kSqlitePassword = "Sq1;te-secret";

// SQLite, recognised by address or by backend name, gets the fixed password, and any other backend
// gets its own configured one. Either way, the checks that search the log and the console look for
// a text the test actually sent.
std::string PasswordFor(const Backend& backend) {
  return &backend == &dbtest::kSqlite || std::string(backend.name) == "SQLite" ? kSqlitePassword : backend.password;
}

// The text with each placeholder replaced by its value.
std::string Filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Replaces each occurrence of each name, name by name in list order. The search resumes after
  // the inserted value, so a value containing its own name is not expanded again.
  for (const auto& [name, value] : values) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  }
  return text;
}

// The decimal separator that the host's number settings give.
std::string DecimalSeparator() {
  // Uses the numeric settings of the environment's locale, named by the empty text, and assumes
  // "." when the locale cannot be created. The separator is copied into a string before freeing
  // the locale, since nl_langinfo_l returns text tied to it.
  locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return ".";
  std::string separator = nl_langinfo_l(RADIXCHAR, locale);
  freelocale(locale);
  return separator;
}

// Parameterised over the backends. admin is a separate connection that creates the tables and rows
// which the menu's own database then reads.
class ScriptDatabaseTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    dbtest::UseTestDataSources();
    admin = std::make_unique<dbtest::OpenDatabase>(GetParam());
    // A backend that cannot be opened stops the test and shows its error text.
    ASSERT_TRUE(admin->Opened()) << admin->Get().GetLastErrorString();
  }
  std::string Password() const { return PasswordFor(GetParam()); }
  bool Open(MenuFixture& fixture) {
    return fixture.menu().OpenDatabase(GetParam().dsn, GetParam().user, Password());
  }
  // Options that make the server open its call detail database at construction. They carry the
  // backend's configured password, not PasswordFor.
  IvrOptions CallDetailOptions() const {
    IvrOptions options;
    options.dsn = GetParam().dsn;
    options.dbUsername = GetParam().user;
    options.dbPassword = GetParam().password;
    return options;
  }

  std::unique_ptr<dbtest::OpenDatabase> admin;
};

// Builds one row with a column for each type word. The boolean is written as true or 1 depending
// on whether the backend has a money type, and the money column is added only for such backends.
TEST_P(ScriptDatabaseTest, EveryTypeWordReadsItsColumn) {
  std::string columns = "(f " + std::string(GetParam().doubleType) +
                        ", l INTEGER, m INTEGER, i SMALLINT, s VARCHAR(20), t TIMESTAMP, b BOOLEAN, n VARCHAR(5)";
  std::string values = "(2.5, 42, -1, -7, 'text', '2024-02-29 13:45:10', " +
                       std::string(GetParam().moneyType != nullptr ? "true" : "1") + ", NULL";
  if (GetParam().moneyType != nullptr) {
    columns += ", c " + std::string(GetParam().moneyType);
    values += ", -1234.56";
  }
  const std::string table = admin->CreateTable("typed", columns + ")");
  ASSERT_TRUE(admin->Get().Execute("INSERT INTO " + table + " VALUES " + values + ")"));

  MenuFixture fixture;
  ASSERT_TRUE(Open(fixture));
  ASSERT_TRUE(fixture.menu().Query("SELECT * FROM " + table));
  EXPECT_EQ(fixture.menu().GetRecordCount(), 1);
  // Each case gives the column, the type word, whether GetFieldValue reports success, and the text
  // it leaves behind. A long gets an "l" suffix, and -1 read as long comes back as 4294967295,
  // which is 2^32 - 1. Failed reads still write the type's starting value: a text read as a date
  // shows 1899-12-30, and an unknown type word leaves the text empty.
  const struct {
    int index;
    const char* type;
    bool read;
    std::string value;
  } cases[] = {
      {0, "double", true, "2.500000"},
      {1, "long", true, "42l"},
      {2, "long", true, "4294967295l"},  // -1: its 32 bits unsigned
      {3, "int", true, "-7"},
      {4, "string", true, "text"},
      {5, "date", true, "2024-02-29 13:45:10"},
      {5, "string", true, "2024-02-29 13:45:10"},
      {6, "bool", true, "true"},
      {1, "string", true, "42"},
      {4, "date", false, "1899-12-30 00:00:00"},  // a text is no date: the starting value
      {4, "currency", false, "0"},
      {4, "Double", false, ""},  // type words are exact
      {4, "STRING", false, ""},
      {7, "string", false, ""},  // null
      {7, "nonsense", false, ""},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(fixture.menu().GetFieldValue(c.index, value, c.type), c.read) << c.index << " " << c.type;
    EXPECT_EQ(value, c.value) << c.index << " " << c.type;
  }
  if (GetParam().moneyType != nullptr) {
    std::string value;
    EXPECT_TRUE(fixture.menu().GetFieldValue(8, value, "currency"));
    // The currency text uses the host locale's decimal separator, so -1234.56 reads as "-1234,56"
    // under a locale with a comma separator.
    EXPECT_EQ(value, "-1234" + DecimalSeparator() + "56");
  }
  const std::string log = fixture.Log();
  const std::string token = "[" + fixture.Token() + "] ";
  // Log lines carry the call token in brackets. Unknown type words and null fields each log a line
  // of their own.
  EXPECT_THAT(log, HasSubstr(token + "GetFieldValue index 4, Invalid value type Double\n"));
  EXPECT_THAT(log, HasSubstr(token + "GetFieldValue index 4, Invalid value type STRING\n"));
  EXPECT_THAT(log, HasSubstr(token + "GetFieldValue index 7, field is null\n"));
  // A null field is reported as null, whatever the type word.
  EXPECT_THAT(log, Not(HasSubstr("index 7, Invalid value type")));
}

// With no rows, every type word reports failure and leaves the same starting value a failed read
// gives.
TEST_P(ScriptDatabaseTest, AQueryWithoutRecordsGivesTheStartingValues) {
  MenuFixture fixture;
  ASSERT_TRUE(Open(fixture));
  ASSERT_TRUE(fixture.menu().Query("SELECT number, balance FROM accounts WHERE 1 = 0"));
  EXPECT_EQ(fixture.menu().GetRecordCount(), 0);
  const std::pair<const char*, const char*> words[] = {
      {"double", "0.000000"}, {"long", "0l"}, {"int", "0"}, {"string", ""},
      {"date", "1899-12-30 00:00:00"}, {"currency", "0"}, {"bool", "false"}};
  for (const auto& [type, text] : words) {
    std::string value;
    EXPECT_FALSE(fixture.menu().GetFieldValue(0, value, type)) << type;
    EXPECT_EQ(value, text) << type;
  }
}

TEST_P(ScriptDatabaseTest, StatementsRunAndAFailureIsLoggedWithoutThePassword) {
  const std::string table = admin->CreateTable("notes", "(k INTEGER, note VARCHAR(20))");
  MenuFixture fixture;
  // Only Open is captured, so the console text holds just its line, which names the data source
  // and user but not the password.
  testing::internal::CaptureStdout();
  const bool opened = Open(fixture);
  const std::string console = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(opened);
  EXPECT_EQ(console, "[" + fixture.Token() + "]OpenDatabase dsn : " + GetParam().dsn + ", user : " +
                         GetParam().user + " \n");

  EXPECT_TRUE(fixture.menu().Execute("INSERT INTO " + table + " VALUES (1, 'one')"));
  EXPECT_TRUE(fixture.menu().Query("SELECT note FROM " + table));
  std::string note;
  EXPECT_TRUE(fixture.menu().GetFieldValue(0, note, "string"));
  EXPECT_EQ(note, "one");

  const std::string missing = dbtest::UniqueName("missing");
  // The log line for the failed statement starts with the connection string and contains the
  // statement, which is found by the missing table's unique name.
  EXPECT_FALSE(fixture.menu().Execute("INSERT INTO " + missing + " VALUES (1)"));
  const std::string log = fixture.Log();
  const size_t failed = log.find(" - CTDatabase Execute failed : Connection String = DSN=" + std::string(GetParam().dsn));
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_THAT(log.substr(failed), HasSubstr(missing));
  // A failed query writes nothing and leaves no result.
  EXPECT_FALSE(fixture.menu().Query("SELECT * FROM " + missing));
  EXPECT_EQ(fixture.menu().GetRecordCount(), 0);
  // Neither the log nor the console may contain the password. For SQLite this is the distinctive
  // kSqlitePassword, so a leak cannot match by chance.
  EXPECT_THAT(fixture.Log(), Not(HasSubstr(Password())));
  EXPECT_THAT(console, Not(HasSubstr(Password())));
}

// The server opens the call detail database from the options, and AttachDatabase lets the menu run
// its statements on that same connection.
TEST_P(ScriptDatabaseTest, TheCallDetailDatabaseIsBorrowedAndStaysOpenForTheServer) {
  MenuFixture fixture(CallDetailOptions());
  CADODataBase* cdr = fixture.server->GetCdrDatabase();
  ASSERT_NE(cdr, nullptr);
  ASSERT_TRUE(cdr->IsOpen());
  const std::string table = admin->CreateTable("borrowed", "(k INTEGER)");

  ASSERT_TRUE(fixture.menu().AttachDatabase());
  EXPECT_TRUE(fixture.menu().Execute("INSERT INTO " + table + " VALUES (7)"));
  EXPECT_TRUE(fixture.menu().Query("SELECT k FROM " + table));
  // Closing leaves the borrowed database open and the script's.
  EXPECT_TRUE(fixture.menu().CloseDatabase());
  EXPECT_TRUE(cdr->IsOpen());
  // CloseDatabase drops the query result even though the connection stays open.
  EXPECT_EQ(fixture.menu().GetRecordCount(), 0);
  EXPECT_TRUE(fixture.menu().Execute("INSERT INTO " + table + " VALUES (8)"));
  // An own database replaces it for the script only.
  ASSERT_TRUE(Open(fixture));
  EXPECT_TRUE(fixture.menu().Query("SELECT k FROM " + table));
  // Rows 7 and 8 were both written before the switch, so the menu's own database sees two rows,
  // and the server's connection still accepts an insert afterwards.
  EXPECT_EQ(fixture.menu().GetRecordCount(), 2);
  EXPECT_TRUE(cdr->IsOpen());
  EXPECT_TRUE(cdr->Execute("INSERT INTO " + table + " VALUES (9)"));
}

// Through the script class: two objects share the menu's database and result;
// Close any number of times.
TEST_P(ScriptDatabaseTest, ObjectsOfOneScriptShareTheDatabaseAndItsResult) {
  const std::string table = admin->CreateTable("shared", "(k INTEGER, name VARCHAR(10))");
  ASSERT_TRUE(admin->Get().Execute("INSERT INTO " + table + " VALUES (1, 'one')"));
  ASSERT_TRUE(admin->Get().Execute("INSERT INTO " + table + " VALUES (2, 'two')"));
  MenuFixture fixture;
  // Filled puts the data source, user, password and table into the script. show prints every
  // result of a call on one console line, nils included, through CTRoad's Printf. b reads the
  // result of a's query and keeps querying after a is collected, so the database belongs to the
  // menu rather than to either object. The field index "x" gives the same value as 0.
  const ScriptOutput output = fixture.Run(Filled(R"(
    local r, a, b = CTRoad(), CTDatabase(), CTDatabase()
    local function show(...)
      local t = {}
      for i = 1, select('#', ...) do t[i] = tostring((select(i, ...))) end
      r:Printf(table.concat(t, " "))
    end
    show(b:GetRecordCount(), a:Close(), a:Close())
    show(a:Open("$DSN", "$USER", "$PASSWORD"))
    show(a:Query("SELECT name FROM $TABLE ORDER BY k"))
    show(b:GetRecordCount(), b:GetRecordField(0, "string"), b:GetRecordField("x", "string"))
    show(b:Execute("DELETE FROM $TABLE WHERE k = 1"))
    a = nil
    collectgarbage()
    show(b:Query("SELECT name FROM $TABLE"), b:GetRecordCount())
    show(b:Close(), b:Close(), b:GetRecordCount(), b:Query("SELECT 1"))
  )", {{"$DSN", GetParam().dsn}, {"$USER", GetParam().user}, {"$PASSWORD", Password()}, {"$TABLE", table}}));
  EXPECT_EQ(output.err, "");
  // Closing before any Open gives true twice. After the final Close the count is 0 and a query
  // gives false. The Open line is the menu's own console message, captured together with the
  // script's output.
  EXPECT_EQ(output.out, "0 true true\n"
                        "[" + fixture.Token() + "]OpenDatabase dsn : " + GetParam().dsn + ", user : " +
                        GetParam().user + " \n"
                        "true\n"
                        "true\n"
                        "2 one one\n"
                        "true\n"
                        "true 1\n"
                        "true true 0 false\n");
}

// Each parameterised test runs once on SQLite and once on PostgreSQL, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, ScriptDatabaseTest, testing::Values(dbtest::kSqlite, dbtest::kPostgres),
                         dbtest::BackendName);

// When the data source cannot be opened, statements and queries fail without logging an Execute
// failure, and CloseDatabase still gives true.
TEST(ScriptDatabase, ADataSourceThatDoesNotExistOpensNothing) {
  dbtest::UseTestDataSources();
  MenuFixture fixture;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fixture.menu().OpenDatabase("kelto_no_such_source", "someone", "pw-not-shown"));
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, "[" + fixture.Token() + "]OpenDatabase dsn : kelto_no_such_source, user : someone \n");
  EXPECT_FALSE(fixture.menu().Execute("DELETE FROM cdr"));
  EXPECT_FALSE(fixture.menu().Query("SELECT 1"));
  EXPECT_EQ(fixture.menu().GetRecordCount(), 0);
  EXPECT_TRUE(fixture.menu().CloseDatabase());
  const std::string log = fixture.Log();
  EXPECT_THAT(log, Not(HasSubstr("Execute failed")));
  EXPECT_THAT(log, Not(HasSubstr("pw-not-shown")));
}

// ---------------------------------------------------------------------------
// No connection is left open on the PostgreSQL server: the connections of this
// process are its TCP sockets to the server's port, and pg_stat_activity shows
// a backend for each.

int PostgresPort() {
  // The port comes from the line starting with "KELTO_PG_PORT=", 14 characters, in the test
  // database's env file. The result is 0 when the line is absent, which fails SetUp.
  std::ifstream env(KELTO_BINARY_DIR "/testdb/env");
  std::string line;
  while (std::getline(env, line))
    if (line.rfind("KELTO_PG_PORT=", 0) == 0) return std::stoi(line.substr(14));
  return 0;
}

// The local ports of this process's connections to the port.
std::set<int> OwnConnectionsTo(int port) {
  std::set<std::string> inodes;
  // Socket descriptors link to "socket:[inode]", and the inode is the text between the brackets.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  // Rows of /proc/self/net/tcp hold addresses as hex ip:port. A socket counts only when it is
  // established (state 01), belongs to this process and is connected to the port. Its local port
  // is what gets kept.
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state != "01" || inodes.count(inode) == 0) continue;
    if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
    ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

class PostgresConnectionTest : public testing::Test {
 protected:
  // monitor is already open at this point, so its connection is recorded with the others in
  // before, and NewConnections then sees only what the menu opens.
  void SetUp() override {
    dbtest::UseTestDataSources();
    port = PostgresPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(monitor.Opened()) << monitor.Get().GetLastErrorString();
    before = OwnConnectionsTo(port);
  }
  // This process's connections opened since the test began.
  std::set<int> NewConnections() {
    std::set<int> ports;
    for (int p : OwnConnectionsTo(port))
      if (before.count(p) == 0) ports.insert(p);
    return ports;
  }
  // The server's backends for these client ports.
  int Backends(const std::set<int>& ports) {
    std::string list;
    for (int p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    CADORecordset rs(monitor.Get());
    EXPECT_TRUE(rs.Open("SELECT pid FROM pg_stat_activity WHERE client_port IN (" + list + ")", 0))
        << rs.GetLastErrorString();
    return rs.GetRecordCount();
  }
  bool OpenOwn(MenuFixture& fixture) {
    return fixture.menu().OpenDatabase(dbtest::kPostgres.dsn, dbtest::kPostgres.user, dbtest::kPostgres.password);
  }

  int port = 0;
  dbtest::OpenDatabase monitor{dbtest::kPostgres};
  std::set<int> before;
};

// Opening a second own database closes the first. The first client port leaves the process at
// once, while its backend is waited for, because the server may take a moment to end it.
TEST_F(PostgresConnectionTest, AReplacedOwnDatabaseIsClosedAtOnce) {
  MenuFixture fixture;
  ASSERT_TRUE(OpenOwn(fixture));
  ASSERT_TRUE(fixture.menu().Query("SELECT 1"));
  const std::set<int> first = NewConnections();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Backends(first), 1);

  ASSERT_TRUE(OpenOwn(fixture));
  const std::set<int> now = NewConnections();
  EXPECT_EQ(now.size(), 1u);
  EXPECT_EQ(now.count(*first.begin()), 0u);
  EXPECT_TRUE(WaitFor([&] { return Backends(first) == 0; }));
  // The result of the replaced database went with it.
  EXPECT_EQ(fixture.menu().GetRecordCount(), 0);
}

// The script opens a database and ends without closing it. The connection stays with the menu
// until the fixture is destroyed, and the call's connection with it.
TEST_F(PostgresConnectionTest, AScriptThatEndsWithoutClosingLeavesNoConnectionOnceTheCallIsGone) {
  auto fixture = std::make_unique<MenuFixture>();
  const ScriptOutput output = fixture->Run(Filled(R"(
    local d = CTDatabase()
    d:Open("$DSN", "$USER", "$PASSWORD")
    d:Query("SELECT 1")
  )", {{"$DSN", dbtest::kPostgres.dsn}, {"$USER", dbtest::kPostgres.user},
        {"$PASSWORD", dbtest::kPostgres.password}}));
  EXPECT_EQ(output.err, "");
  // The database is the call's: it outlives the script and its objects.
  const std::set<int> open = NewConnections();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(Backends(open), 1);
  EXPECT_EQ(fixture->menu().GetRecordCount(), 1);

  fixture.reset();  // the connection goes, and with it the menu
  EXPECT_TRUE(NewConnections().empty());
  // The socket goes as soon as the fixture is reset, but the server ends the backend in its own
  // time, so the test waits for it.
  EXPECT_TRUE(WaitFor([&] { return Backends(open) == 0; }));
}

}  // namespace
}  // namespace ivrtest
