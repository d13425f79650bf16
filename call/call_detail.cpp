// Call detail records: one row of the table cdr per call that runs the call
// script, keyed by the call identifier. Call data reach the database only as
// bound values.
#include "call/my_connection.h"
#include "call/my_endpoint.h"
#include "database/adodatabase.h"
#include "database/running_statements.h"
#include "log/log.h"
#include "platform/guid.h"
#include "platform/ptime.h"

namespace {

std::string Now() { return PTime().AsString("yyyy-MM-dd hh:mm:ss"); }

}  // namespace

std::string NewUniqueId() { return platform::Guid::New().AsString(); }

bool MyH323Connection::WriteCallDetail(const char* writer, const std::string& sql,
                                       const std::vector<std::string>& values) {
  // Under way from before its query line: an exit that follows the line
  // gives the statement its time to finish.
  const db::RunningStatement running;
  const std::string& token = GetCallToken();
  LogLine("[%s] %s query '%s'", token.c_str(), writer, sql.c_str());
  if (cdrDatabase == nullptr || !cdrDatabase->IsOpen()) {
    LogLine("[%s] Warning %s failed", token.c_str(), writer);
    return false;
  }
  cdrDatabase->Execute(sql, values);  // a statement the database rejects is kept in its error text
  return true;
}

bool MyH323Connection::DB_SetAcceptedCall() {
  if (!myEndPoint->GetOptions().writeCdr) return true;
  return WriteCallDetail("DB_SetAcceptedCall",
                         "INSERT INTO cdr (acceptedTime, anumber, aaddress, callToken) VALUES (?, ?, ?, ?)",
                         {Now(), GetRemotePartyNumber(), GetRemotePartyAddress(), GetCallUUID()});
}

bool MyH323Connection::DB_SetConnectedCall() {
  if (!myEndPoint->GetOptions().writeCdr) return true;
  return WriteCallDetail("DB_SetConnectedCall",
                         "UPDATE cdr SET connectedTime = ?, bnumber = ?, baddress = ? WHERE callToken = ?",
                         {Now(), GetRemotePartyNumber(), GetRemotePartyAddress(), GetCallUUID()});
}

bool MyH323Connection::DB_SetDisconnectedCall() {
  if (!myEndPoint->GetOptions().writeCdr) return true;
  return WriteCallDetail("DB_SetDisconnectedCall", "UPDATE cdr SET disconnectedTime = ? WHERE callToken = ?",
                         {Now(), GetCallUUID()});
}
