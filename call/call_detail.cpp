// Call detail records: one row of the table cdr per call that runs the call
// script, keyed by the call identifier. Call data reach the database only as
// bound values.
#include "call/my_connection.h"
#include "call/my_endpoint.h"
#include "database/adodatabase.h"
#include "database/running_statements.h"
#include "log/log.h"
#include "platform/guid.h"
#include "platform/line_limit.h"
#include "platform/ptime.h"
#include "platform/text.h"

namespace {

std::string Now() { return PTime().AsString("yyyy-MM-dd hh:mm:ss"); }

const char* WriterName(CallDetailWriter writer) {
  switch (writer) {
    case CallDetailWriter::Accepted: return "DB_SetAcceptedCall";
    case CallDetailWriter::Connected: return "DB_SetConnectedCall";
    case CallDetailWriter::Disconnected: return "DB_SetDisconnectedCall";
  }
  return "";
}

}  // namespace

std::string NewUniqueId() { return platform::Guid::New().AsString(); }

bool MyH323Connection::WriteCallDetail(CallDetailWriter writer, const std::string& sql,
                                       const std::vector<std::string>& values) {
  // Under way from before its query line: an exit that follows the line
  // gives the statement its time to finish.
  const db::RunningStatement running;
  const std::string& token = GetCallToken();
  const char* name = WriterName(writer);
  LogLine("[%s] %s query '%s'", token.c_str(), name, sql.c_str());
  if (cdrDatabase == nullptr || !cdrDatabase->IsOpen()) {
    LogLine("[%s] Warning %s failed", token.c_str(), name);
    return false;
  }
  std::string failure;
  if (cdrDatabase->Execute(sql, values, failure)) return true;
  // A data source that opens but takes no row (a file without the table,
  // one that is no database) fails every call's statements: the line comes
  // at most once a second for each writer, with the count of those held back.
  // The call goes on, and the writer's result stays TRUE.
  unsigned heldBack = 0;
  if (myEndPoint->CallDetailFailureLines(writer).Admit(platform::LineLimit::Clock::now(), heldBack)) {
    // The driver's message may quote a value of the call.
    const std::string shown = platform::EscapeForLog(failure);
    if (heldBack == 0) {
      LogLine("[%s] Warning %s failed: %s", token.c_str(), name, shown.c_str());
    } else {
      LogLine("[%s] Warning %s failed: %s (%u more failed since the last such line)", token.c_str(), name,
              shown.c_str(), heldBack);
    }
  }
  return true;
}

bool MyH323Connection::DB_SetAcceptedCall() {
  if (!myEndPoint->GetOptions().writeCdr) return true;
  return WriteCallDetail(CallDetailWriter::Accepted,
                         "INSERT INTO cdr (acceptedTime, anumber, aaddress, callToken) VALUES (?, ?, ?, ?)",
                         {Now(), GetRemotePartyNumber(), GetRemotePartyAddress(), GetCallUUID()});
}

bool MyH323Connection::DB_SetConnectedCall() {
  if (!myEndPoint->GetOptions().writeCdr) return true;
  return WriteCallDetail(CallDetailWriter::Connected,
                         "UPDATE cdr SET connectedTime = ?, bnumber = ?, baddress = ? WHERE callToken = ?",
                         {Now(), GetRemotePartyNumber(), GetRemotePartyAddress(), GetCallUUID()});
}

bool MyH323Connection::DB_SetDisconnectedCall() {
  if (!myEndPoint->GetOptions().writeCdr) return true;
  return WriteCallDetail(CallDetailWriter::Disconnected, "UPDATE cdr SET disconnectedTime = ? WHERE callToken = ?",
                         {Now(), GetCallUUID()});
}
