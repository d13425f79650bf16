// Call detail rows written by real calls into both test databases: the
// accepted-call record when the transmit direction opens, a bridge leg's
// connected-call record into its caller's row, the disconnect time when the
// call is cleared; nothing with records off; warnings when the database is
// down.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "call_fixture.h"
#include "server_fixture.h"
#include "database/adorecordset.h"
#include "database/db_test_support.h"
#include "ivr/ivr_menu.h"

namespace {

using calltest::Caller;
using calltest::ServerEndPoint;
using calltest::TestConnection;
using calltest::ServerProcess;
using calltest::SqliteRow;
using calltest::WaitFor;

IvrOptions RecordsOn(const dbtest::Backend& backend) {
  IvrOptions options;
  options.writeCdr = true;
  options.dsn = backend.dsn;
  options.dbUsername = backend.user;
  options.dbPassword = backend.password;
  return options;
}

struct Row {
  bool found = false;
  std::string accepted, anumber, aaddress, connected, bnumber, baddress, disconnected;
};

Row ReadRow(CADODataBase& database, const std::string& uuid) {
  Row row;
  CADORecordset rs(database);
  // The identifier is ours (hexadecimal digits and hyphens), not caller data.
  if (!rs.Open("SELECT acceptedTime, anumber, aaddress, connectedTime, bnumber, baddress, disconnectedTime "
               "FROM cdr WHERE callToken = '" + uuid + "'",
               0) ||
      rs.GetRecordCount() != 1) {
    return row;
  }
  row.found = true;
  std::string* fields[] = {&row.accepted, &row.anumber, &row.aaddress, &row.connected,
                           &row.bnumber,  &row.baddress, &row.disconnected};
  for (int i = 0; i < 7; ++i) {
    if (!rs.IsFieldNull(i)) rs.GetFieldValue(i, *fields[i], "%Y-%m-%d %H:%M:%S");
  }
  return row;
}

bool IsTime(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
}

class CdrTest : public ::testing::TestWithParam<dbtest::Backend> {
 protected:
  void SetUp() override { dbtest::UseTestDataSources(); }
};

Row WaitForRow(CADODataBase& database, const std::string& uuid, const std::function<bool(const Row&)>& done) {
  Row row;
  WaitFor([&] {
    row = ReadRow(database, uuid);
    return row.found && done(row);
  });
  return row;
}

TEST_P(CdrTest, ACallAndItsBridgeLegFillOneRow) {
  ServerEndPoint server(RecordsOn(GetParam()));
  ASSERT_TRUE(server->OpenDatabase());
  CADODataBase& database = *server->GetCdrDatabase();

  // The caller's transmit direction opens: its accepted-call record.
  Caller caller;
  caller.Call(server.address, "55'1");
  const auto open = server.WaitForMedia(1);
  ASSERT_EQ(open.size(), 1u);
  const std::string callerSide = open[0];
  TestConnection* c = server.Find(callerSide);
  ASSERT_NE(c, nullptr);
  const std::string uuid = c->GetCallUUID();
  const std::string address = c->GetRemotePartyAddress();
  c->Unlock();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  Row row = WaitForRow(database, uuid, [](const Row&) { return true; });
  ASSERT_TRUE(row.found);
  EXPECT_TRUE(IsTime(row.accepted)) << row.accepted;
  EXPECT_EQ(row.anumber, "55'1");
  EXPECT_EQ(row.aaddress, address);
  EXPECT_EQ(row.connected, "");
  EXPECT_EQ(row.disconnected, "");

  // A bridge leg, set up as the bridging menu does while it holds the new
  // call: its caller's identifier and room. Its transmit direction writes the
  // connected-call record into the caller's row.
  Caller callee("callee");
  const std::string calleeAddress = callee.Listen();
  std::string leg;
  auto* l = static_cast<TestConnection*>(server->MakeCallLocked("o'brien@" + calleeAddress, leg));
  ASSERT_NE(l, nullptr);
  l->SetCallUUID(uuid);
  l->SetRoomId(callerSide);
  l->SetBridgeMode();
  l->SetCallingPartyNumber("55'1");
  l->Unlock();
  row = WaitForRow(database, uuid, [](const Row& r) { return !r.connected.empty(); });
  EXPECT_TRUE(IsTime(row.connected)) << row.connected;
  EXPECT_EQ(row.bnumber, "o'brien");
  EXPECT_EQ(row.baddress, calleeAddress);
  EXPECT_NE(server.Log().find("SetCallingPartyNumber 55'1"), std::string::npos);
  EXPECT_NE(server.Log().find("AddMember create new room " + callerSide), std::string::npos)
      << "a leg joins its room as its SETUP goes";

  // Each side's clearing writes the disconnect time into the one row; the
  // leg's destruction clears the other member of its room, if there is one.
  server->ClearCall(leg);
  ASSERT_TRUE(server.WaitGone(leg));
  row = ReadRow(database, uuid);
  EXPECT_TRUE(IsTime(row.disconnected)) << row.disconnected;
  server->ClearCall(callerSide);
  ASSERT_TRUE(server.WaitGone(callerSide));
  row = ReadRow(database, uuid);
  EXPECT_GE(row.disconnected, row.accepted);

  const std::string log = server.Log();
  EXPECT_NE(log.find("[" + callerSide + "] DB_SetAcceptedCall query 'INSERT INTO cdr (acceptedTime, anumber, "
                     "aaddress, callToken) VALUES (?, ?, ?, ?)'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[" + leg + "] DB_SetConnectedCall query 'UPDATE cdr SET connectedTime = ?, bnumber = ?, "
                     "baddress = ? WHERE callToken = ?'"),
            std::string::npos);
  EXPECT_NE(log.find("[" + leg + "] DB_SetDisconnectedCall query 'UPDATE cdr SET disconnectedTime = ? WHERE "
                     "callToken = ?'"),
            std::string::npos);
  EXPECT_EQ(log.find("[" + leg + "] DB_SetAcceptedCall"), std::string::npos) << "a leg writes no row of its own";
  EXPECT_FALSE(std::regex_search(log, std::regex("query '[^\\n]*o'brien"))) << "values are never part of a statement";
  database.Execute("DELETE FROM cdr WHERE callToken = ?", {uuid});
}

TEST_P(CdrTest, AnOrdinaryOutgoingCallWritesItsOwnRowWithTheCalledParty) {
  ServerEndPoint server(RecordsOn(GetParam()));
  ASSERT_TRUE(server->OpenDatabase());
  Caller callee("callee");
  const std::string calleeAddress = callee.Listen();
  std::string token;
  H323Connection* c = server->MakeCall("2002@" + calleeAddress, token);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(server.WaitForMedia(1).size(), 1u);
  TestConnection* mine = server.Find(token);
  ASSERT_NE(mine, nullptr);
  const std::string uuid = mine->GetCallUUID();
  mine->Unlock();
  const Row row = WaitForRow(*server->GetCdrDatabase(), uuid, [](const Row&) { return true; });
  EXPECT_EQ(row.anumber, "2002");
  EXPECT_EQ(row.aaddress, calleeAddress);
  server->ClearCall(token);
  ASSERT_TRUE(server.WaitGone(token));
  EXPECT_TRUE(IsTime(ReadRow(*server->GetCdrDatabase(), uuid).disconnected));
  server->GetCdrDatabase()->Execute("DELETE FROM cdr WHERE callToken = ?", {uuid});
}

INSTANTIATE_TEST_SUITE_P(Backends, CdrTest, ::testing::Values(dbtest::kSqlite, dbtest::kPostgres),
                         dbtest::BackendName);

TEST(CdrSwitchTest, RecordsOffWriteNothingAndADatabaseDownOnlyWarns) {
  dbtest::UseTestDataSources();
  struct Case {
    const char* name;
    bool writeCdr;
    const char* dsn;
    bool opened;
  };
  for (const Case& c : {Case{"records off", false, "kelto_sqlite", true},
                        Case{"database down", true, "no_such_source", false}}) {
    SCOPED_TRACE(c.name);
    IvrOptions options = RecordsOn(dbtest::kSqlite);
    options.writeCdr = c.writeCdr;
    options.dsn = c.dsn;
    ServerEndPoint server(options);
    EXPECT_EQ(server->OpenDatabase(), c.opened);
    Caller caller;
    caller.Call(server.address);
    const auto tokens = server.WaitForMedia(1);
    ASSERT_EQ(tokens.size(), 1u);
    TestConnection* connection = server.Find(tokens[0]);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->DB_SetAcceptedCall(), !c.writeCdr);
    EXPECT_NE(connection->Menu()->GetPlayChannel(), nullptr) << "the call goes on";
    connection->Unlock();
    server->ClearCall(tokens[0]);
    ASSERT_TRUE(server.WaitGone(tokens[0]));
    const std::string log = server.Log();
    const std::string prefix = "[" + tokens[0] + "] ";
    if (c.writeCdr) {
      for (const char* writer : {"DB_SetAcceptedCall", "DB_SetDisconnectedCall"}) {
        EXPECT_NE(log.find(prefix + writer + " query '"), std::string::npos) << writer;
        EXPECT_NE(log.find(prefix + "Warning " + writer + " failed"), std::string::npos) << writer;
      }
    } else {
      EXPECT_EQ(log.find("query '"), std::string::npos) << log;
    }
  }
}

// A data source that opens but takes no row: a file that the driver creates
// empty (no table cdr), or one that is no database. Each failed statement is
// logged with the driver's error, at most once a second for each writer; the
// next line counts the failures held back meanwhile. The calls go on, and the
// password never shows.
TEST(CdrFailureTest, FailedStatementsAreLoggedWithTheDriversErrorAtMostOnceASecond) {
  struct Case {
    const char* name;
    const char* content;  // of the database file; nullptr: none
    const char* error;    // in the driver's message
  };
  const std::string password = "pw-" + std::to_string(getpid());
  for (const Case& c : {Case{"missing file", nullptr, "no such table: cdr"},
                        Case{"junk file", "this is no database, only text.\n", "file is not a database"}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    const std::string file = server.Prog() + "/data/cdr.db";
    std::filesystem::create_directories(server.Prog() + "/data");
    if (c.content != nullptr) {
      std::ofstream junk(file);
      for (int i = 0; i < 100; ++i) junk << c.content;
    }
    std::ofstream(server.Prog() + "/odbc.ini") << "[cdr]\nDriver = SQLite3\nDatabase = " << file << "\n";
    server.WriteConfig("[main]\nwritecdr=yes\n[database]\ndsn=cdr\nusername=kelto\npassword=" + password +
                       "\n[h323]\nport=" + std::to_string(server.port) + "\n");
    server.Start({});
    ASSERT_TRUE(server.Expect("Kelto IVR is running.")) << server.Output();
    EXPECT_EQ(server.Output().find("Failed to open database"), std::string::npos) << server.Output();

    // One call: the failure of each of its writers on a line of its own.
    auto caller = server.Call({"--codec", "pcmu", "--duration", "0.3"});
    EXPECT_EQ(caller->WaitForExit(ServerProcess::kTimeoutMs), 0) << caller->Stdout();
    ASSERT_TRUE(server.WaitForLog("] Warning DB_SetDisconnectedCall failed: ")) << server.Log();
    for (const char* writer : {"DB_SetAcceptedCall", "DB_SetDisconnectedCall"}) {
      const std::regex line(
          std::string(R"(\n\d\d-\d\d-\d{4} \d\d:\d\d:\d\d - \[ip\$127\.0\.0\.1:\d+/\d+\] Warning )") + writer +
          " failed: [^\n]*" + c.error + "[^\n]*\\(SQLSTATE [0-9A-Z]{5}, native error \\d+\\)\n");
      EXPECT_TRUE(std::regex_search(server.Log(), line)) << writer << "\n" << server.Log();
    }

    // A burst of calls: every statement fails, a line a second at most for
    // each writer. Once a second has passed, one more call's line counts the
    // failures held back: every failure is either on a line or counted.
    const auto start = std::chrono::steady_clock::now();
    constexpr int kBurst = 30;
    auto burst = server.Call({"--codec", "pcmu", "--duration", "0.1", "--calls", std::to_string(kBurst), "--rate",
                              "100", "--concurrent", "10"});
    EXPECT_EQ(burst->WaitForExit(3 * ServerProcess::kTimeoutMs), 0) << burst->Stdout();
    const auto disconnects = [&] {
      const std::string log = server.Log();
      size_t n = 0;
      for (size_t at = log.find("] DB_SetDisconnectedCall query"); at != std::string::npos;
           at = log.find("] DB_SetDisconnectedCall query", at + 1))
        ++n;
      return n;
    };
    ASSERT_TRUE(WaitFor([&] { return disconnects() == 1 + kBurst; }, ServerProcess::kTimeoutMs)) << server.Log();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The pace is one line a second: this waits it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto last = server.Call({"--codec", "pcmu", "--duration", "0.1"});
    EXPECT_EQ(last->WaitForExit(ServerProcess::kTimeoutMs), 0) << last->Stdout();

    // The failure lines of a writer and the failures they count as held back.
    const auto tally = [&](const std::string& writer) {
      const std::string log = server.Log();
      const std::regex line("\\] Warning " + writer +
                            " failed: [^\n]*?(?: \\((\\d+) more failed since the last such line\\))?\n");
      std::pair<unsigned, unsigned> linesAndHeld{0, 0};
      for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        ++linesAndHeld.first;
        if ((*it)[1].matched) linesAndHeld.second += static_cast<unsigned>(std::stoul((*it)[1]));
      }
      return linesAndHeld;
    };
    for (const char* writer : {"DB_SetAcceptedCall", "DB_SetDisconnectedCall"}) {
      SCOPED_TRACE(writer);
      std::pair<unsigned, unsigned> t;
      EXPECT_TRUE(WaitFor([&] { t = tally(writer); return t.first + t.second == 2 + kBurst; },
                          ServerProcess::kTimeoutMs))
          << t.first << " lines, " << t.second << " held back\n" << server.Log();
      // The first call's line, one a second during the burst, the last call's.
      EXPECT_LE(t.first, 3 + static_cast<unsigned>(std::ceil(seconds))) << server.Log();
    }
    server.Exit();
    const std::string log = server.Log();
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(server.Output().find(password), std::string::npos);
  }
}

// The server as a process writes the row of a kelto-call call: into the
// embedded SQLite data source of its program directory, or into the
// PostgreSQL test database.
TEST(CdrServerTest, TheServerWritesARowForEachCall) {
  for (bool embedded : {true, false}) {
    SCOPED_TRACE(embedded ? "embedded SQLite" : "PostgreSQL");
    ServerProcess server;
    std::string database = "[database]\ndsn=kelto\nusername=kelto\npassword=kelto\n";
    if (embedded) {
      server.SetUpDataSource();
    } else {
      server.SetDataSources(KELTO_BINARY_DIR "/testdb/odbc.ini");
      database = std::string("[database]\ndsn=") + dbtest::kPostgres.dsn + "\nusername=" + dbtest::kPostgres.user +
                 "\npassword=" + dbtest::kPostgres.password + "\n";
    }
    server.WriteConfig("[main]\npriority=high\nwritecdr=yes\n" + database + "[h323]\nport=" +
                       std::to_string(server.port) + "\n");
    server.Start({});
    ASSERT_TRUE(server.Expect("\n\ncmd$> Kelto IVR is running.")) << server.Output();
    EXPECT_EQ(server.Output().find("Failed to open database"), std::string::npos) << server.Output();

    const std::string number = "9" + std::to_string(getpid()) + (embedded ? "1" : "2");  // this call's alone
    auto caller = server.Call({"--codec", "pcmu", "--user", number, "--duration", "0.5"});
    EXPECT_EQ(caller->WaitForExit(ServerProcess::kTimeoutMs), 0) << caller->Stdout();

    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    const std::regex complete(number + R"(\|127\.0\.0\.1:\d+\|)" + time + "\\|" + time +
                              R"(\|\|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\n)");
    const std::string sql = "SELECT anumber, aaddress, acceptedTime, disconnectedTime, connectedTime, callToken "
                            "FROM cdr WHERE anumber = '" + number + "'";
    dbtest::OpenDatabase pg(dbtest::kPostgres);
    const auto readRow = [&] {
      if (embedded) return SqliteRow(server.Prog() + "/data/kelto.db", sql);
      std::string row;
      CADORecordset rs(pg.Get());
      if (!rs.Open(sql, 0) || rs.GetRecordCount() != 1) return row;
      for (int i = 0; i < 6; ++i) {
        std::string field;
        if (!rs.IsFieldNull(i)) rs.GetFieldValue(i, field, "%Y-%m-%d %H:%M:%S");
        row += field + (i < 5 ? "|" : "\n");
      }
      return row;
    };
    if (!embedded) {
      ASSERT_TRUE(pg.Opened()) << pg.Get().GetLastErrorString();
    }
    // The row is complete once its disconnect time is in (the query line is
    // logged before the statement runs): only then exit.
    std::string row;
    EXPECT_TRUE(WaitFor([&] { return std::regex_match(row = readRow(), complete); }, ServerProcess::kTimeoutMs))
        << row;
    server.Exit();
    row = readRow();
    if (!embedded) pg.Get().Execute("DELETE FROM cdr WHERE anumber = ?", {number});
    EXPECT_TRUE(std::regex_match(row, complete)) << row;
  }
}

// An exit (console or SIGTERM) while a call's disconnect update is under way:
// the update waits for another writer that holds the embedded database, so
// it is still running when the exit comes. The exit gives it its time, and
// the row is complete; an update that cannot finish in that time does not
// keep the process.
TEST(CdrServerTest, AnExitLetsTheDetailRecordUnderWayFinish) {
  struct Case {
    const char* name;
    bool bySignal;
    bool writerLetsGo;  // the other writer ends its transaction right after the exit
  };
  for (const Case& c : {Case{"console exit", false, true}, Case{"SIGTERM", true, true},
                        Case{"the update cannot finish in time", false, false}}) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.SetUpDataSource();
    server.WriteConfig("[main]\nwritecdr=yes\n[database]\ndsn=kelto\nusername=kelto\npassword=kelto\n[h323]\nport=" +
                       std::to_string(server.port) + "\n");
    server.Start({});
    ASSERT_TRUE(server.Expect("Kelto IVR is running.")) << server.Output();

    const std::string number = "8" + std::to_string(getpid());
    const std::string file = server.Prog() + "/data/kelto.db";
    const std::string sql = "SELECT acceptedTime, disconnectedTime FROM cdr WHERE anumber = '" + number + "'";
    auto caller = server.Call({"--codec", "pcmu", "--user", number, "--duration", "60"});
    ASSERT_TRUE(WaitFor([&] { return !SqliteRow(file, sql).empty(); }, ServerProcess::kTimeoutMs));
    ASSERT_TRUE(server.WaitForLog("] Connection established"));

    Subprocess writer("/usr/bin/sqlite3", {file}, {});
    writer.WriteInput("BEGIN IMMEDIATE;\nSELECT 'held';\n");
    ASSERT_TRUE(writer.WaitForOutput("held", ServerProcess::kTimeoutMs)) << writer.Stderr();
    server.Send("hangup");
    ASSERT_TRUE(server.Expect("Call hangup \n")) << server.Rest();
    ASSERT_TRUE(server.WaitForLog("] DB_SetDisconnectedCall query")) << server.Log();

    if (c.bySignal) {
      server.Process().Signal(SIGTERM);
    } else {
      server.Send("exit");
      server.Send("y");
    }
    ASSERT_TRUE(server.Expect("Shutting down\n")) << server.Rest();
    if (c.writerLetsGo) writer.WriteInput("COMMIT;\n");
    EXPECT_EQ(server.Process().WaitForExit(ServerProcess::kTimeoutMs), 0);
    if (!c.writerLetsGo) writer.WriteInput("COMMIT;\n");
    writer.CloseInput();
    EXPECT_EQ(writer.WaitForExit(ServerProcess::kTimeoutMs), 0) << writer.Stderr();

    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";
    const std::string row = SqliteRow(file, sql);
    const std::string giveUp = "Shutting down with a database statement still running after 2000 ms";
    if (c.writerLetsGo) {
      EXPECT_TRUE(std::regex_match(row, std::regex(time + "\\|" + time + "\n"))) << row;
      EXPECT_EQ(server.Log().find(giveUp), std::string::npos);
    } else {
      EXPECT_TRUE(std::regex_match(row, std::regex(time + "\\|\n"))) << row;
      EXPECT_NE(server.Log().find(giveUp), std::string::npos) << server.Log();
    }
  }
}

}  // namespace
