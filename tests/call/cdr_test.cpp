// Call detail rows written by real calls into both test databases: the
// accepted-call record when the transmit direction opens, a bridge leg's
// connected-call record into its caller's row, the disconnect time when the
// call is cleared; nothing with records off; warnings when the database is
// down.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "call_fixture.h"
#include "database/adorecordset.h"
#include "database/db_test_support.h"
#include "ivr/ivr_menu.h"

namespace {

using calltest::Caller;
using calltest::ServerEndPoint;
using calltest::TestConnection;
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

  // A call from the caller with that calling number, answered; the server's
  // side, found and unlocked (the call stays until it is cleared).
  std::string Answer(ServerEndPoint& server, Caller& caller, const std::string& number, size_t calls) {
    caller.Call(server.address, number);
    const auto tokens = server.WaitForEstablished(calls);
    return tokens.size() == calls ? tokens.back() : std::string();
  }
};

TEST_P(CdrTest, IncomingCallAndBridgeLegFillOneRow) {
  ServerEndPoint server(RecordsOn(GetParam()));
  ASSERT_TRUE(server->OpenDatabase());
  Caller caller;
  const std::string callerSide = Answer(server, caller, "55'1", 1);
  ASSERT_FALSE(callerSide.empty());

  TestConnection* c = server.Find(callerSide);
  ASSERT_NE(c, nullptr);
  const std::string uuid = c->GetCallUUID();
  const std::string address = c->GetRemotePartyAddress();
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  c->SetRoomId(callerSide);  // the calling side of a bridge: its own token
  c->SetBridgeMode();        // so that no menu starts on it
  c->Unlock();

  // A leg carries its caller's identifier and room; its transmit direction
  // writes the connected-call record into the caller's row. Here the caller's
  // row is made by its accepted-call record first.
  c = server.Find(callerSide);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->DB_SetAcceptedCall());
  c->Unlock();
  Row row = ReadRow(*server->GetCdrDatabase(), uuid);
  ASSERT_TRUE(row.found);
  EXPECT_TRUE(IsTime(row.accepted)) << row.accepted;
  EXPECT_EQ(row.anumber, "55'1");
  EXPECT_EQ(row.aaddress, address);
  EXPECT_EQ(row.connected, "");
  EXPECT_EQ(row.disconnected, "");

  const std::string leg = Answer(server, caller, "o'brien", 2);
  ASSERT_FALSE(leg.empty());
  TestConnection* l = server.Find(leg);
  ASSERT_NE(l, nullptr);
  const std::string legAddress = l->GetRemotePartyAddress();
  l->SetCallUUID(uuid);
  l->SetRoomId(callerSide);
  l->SetBridgeMode();
  EXPECT_TRUE(l->OpenDirection(true));
  l->Unlock();
  row = ReadRow(*server->GetCdrDatabase(), uuid);
  EXPECT_TRUE(IsTime(row.connected)) << row.connected;
  EXPECT_EQ(row.bnumber, "o'brien");
  EXPECT_EQ(row.baddress, legAddress);

  // Each side's clearing writes the disconnect time into the one row.
  server->ClearCall(leg);
  ASSERT_TRUE(server.WaitGone(leg));
  row = ReadRow(*server->GetCdrDatabase(), uuid);
  EXPECT_TRUE(IsTime(row.disconnected)) << row.disconnected;
  server->ClearCall(callerSide);
  ASSERT_TRUE(server.WaitGone(callerSide));
  row = ReadRow(*server->GetCdrDatabase(), uuid);
  EXPECT_GE(row.disconnected, row.accepted);

  const std::string log = server.Log();
  EXPECT_NE(log.find("[" + callerSide + "] DB_SetAcceptedCall query 'INSERT INTO cdr (acceptedTime, anumber, "
                     "aaddress, callToken) VALUES (?, ?, ?, ?)'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[" + leg + "] DB_SetConnectedCall query '"), std::string::npos);
  EXPECT_NE(log.find("[" + leg + "] DB_SetDisconnectedCall query '"), std::string::npos);
  EXPECT_FALSE(std::regex_search(log, std::regex("query '[^\n]*o'brien"))) << "values are never part of a statement";
  server->GetCdrDatabase()->Execute("DELETE FROM cdr WHERE callToken = ?", {uuid});
}

TEST_P(CdrTest, TransmitDirectionOfACallWritesItsAcceptedRecord) {
  ServerEndPoint server(RecordsOn(GetParam()));
  ASSERT_TRUE(server->OpenDatabase());
  Caller caller;
  const std::string token = Answer(server, caller, "1001", 1);
  ASSERT_FALSE(token.empty());
  TestConnection* c = server.Find(token);
  ASSERT_NE(c, nullptr);
  const std::string uuid = c->GetCallUUID();
  EXPECT_TRUE(c->OpenDirection(true));  // the menu starts; without a script it clears the call
  c->Unlock();
  ASSERT_TRUE(server.WaitGone(token));
  const Row row = ReadRow(*server->GetCdrDatabase(), uuid);
  ASSERT_TRUE(row.found);
  EXPECT_EQ(row.anumber, "1001");
  EXPECT_TRUE(IsTime(row.accepted));
  EXPECT_TRUE(IsTime(row.disconnected));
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
    const auto tokens = server.WaitForEstablished(1);
    ASSERT_EQ(tokens.size(), 1u);
    TestConnection* connection = server.Find(tokens[0]);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->DB_SetAcceptedCall(), c.writeCdr ? false : true);
    EXPECT_TRUE(connection->OpenDirection(true));
    EXPECT_NE(connection->GetMenu()->GetPlayChannel(), nullptr) << "the call goes on";
    connection->Unlock();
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

}  // namespace
