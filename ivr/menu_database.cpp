// The script's database: its own data source or the borrowed call detail
// database, the result of its last query, and field values by type word.
#include <langinfo.h>
#include <locale.h>

#include <cstdint>
#include <string>

#include "database/adodatabase.h"
#include "database/adorecordset.h"
#include "database/odbc_access.h"
#include "ivr/ivr_menu.h"
#include "log/log.h"

namespace {

constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";

// The decimal separator of the host's number settings (LC_ALL, LC_NUMERIC,
// LANG); "." when they name no installed locale.
const std::string& HostDecimalSeparator() {
  static const std::string separator = [] {
    locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) return std::string(".");
    std::string text = nl_langinfo_l(RADIXCHAR, locale);
    freelocale(locale);
    return text.empty() ? std::string(".") : text;
  }();
  return separator;
}

// A currency amount as the host's number settings write it: plain digits,
// a leading minus, the locale's decimal separator; no grouping, no symbol.
std::string LocaleCurrencyText(const COleCurrency& amount) {
  std::string text = amount.Format();
  const size_t point = text.find('.');
  if (point != std::string::npos) text.replace(point, 1, HostDecimalSeparator());
  return text;
}

}  // namespace

bool CIvrMenu::OpenDatabase(const std::string& dsn, const std::string& user, const std::string& password) {
  // The database held until now goes first: an own one is closed and deleted
  // (no connection is left behind), and the query result, which belongs to
  // the database it was run on, goes with it.
  CloseDatabase();
  ownDatabase = std::make_unique<CADODataBase>();
  database = ownDatabase.get();
  const std::string connectionString = db::DataSourceConnectionString(dsn, user, password);
  ConsoleLog("[%s]OpenDatabase dsn : %s, user : %s ", connection->GetCallToken().c_str(), dsn.c_str(), user.c_str());
  return database->Open(connectionString);
}

bool CIvrMenu::AttachDatabase() {
  CADODataBase* cdrDatabase = connection->GetCdrDatabase();
  if (cdrDatabase == nullptr) return false;
  if (database != cdrDatabase) {
    CloseDatabase();
    database = cdrDatabase;
  }
  return true;
}

bool CIvrMenu::CloseDatabase() {
  if (ownDatabase != nullptr) {
    if (ownDatabase->IsOpen()) ownDatabase->Close();
    ownDatabase.reset();
    database = nullptr;
  }
  if (recordset != nullptr) {
    if (recordset->IsOpen()) recordset->Close();
    recordset.reset();
  }
  return true;
}

bool CIvrMenu::Execute(const std::string& sql) {
  if (database == nullptr || !database->IsOpen()) return false;
  if (database->Execute(sql)) return true;
  LogLine("CTDatabase Execute failed : %s", database->GetLastErrorString().c_str());
  return false;
}

bool CIvrMenu::Query(const std::string& sql) {
  if (database == nullptr || !database->IsOpen()) return false;
  if (recordset != nullptr)
    recordset->Close();
  else
    recordset = std::make_unique<CADORecordset>(*database);
  if (recordset->Open(sql, 0)) return true;
  recordset.reset();
  return false;
}

long CIvrMenu::GetRecordCount() { return recordset != nullptr ? recordset->GetRecordCount() : 0; }

bool CIvrMenu::GetFieldValue(int index, std::string& value, const std::string& type) {
  if (recordset == nullptr) return false;
  const char* token = connection->GetCallToken().c_str();
  if (recordset->IsFieldNull(index)) {
    LogLine("[%s] GetFieldValue index %d, field is null", token, index);
    return false;
  }
  bool read = false;
  if (type == "double") {
    double number = 0.0;
    read = recordset->GetFieldValue(index, number);
    value = std::to_string(number);  // "%f"
  } else if (type == "long") {
    long number = 0;
    read = recordset->GetFieldValue(index, number);
    // The 32 bits of the value as an unsigned number, followed by the letter l.
    value = std::to_string(static_cast<std::uint32_t>(number)) + "l";
  } else if (type == "int") {
    int number = 0;
    read = recordset->GetFieldValue(index, number);
    value = std::to_string(number);
  } else if (type == "string") {
    std::string text;
    read = recordset->GetFieldValue(index, text, std::string());
    value = text;
  } else if (type == "date") {
    COleDateTime date;
    read = recordset->GetFieldValue(index, date);
    value = date.Format(kDateFormat);
  } else if (type == "currency") {
    COleCurrency amount;
    read = recordset->GetFieldValue(index, amount);
    value = LocaleCurrencyText(amount);
  } else if (type == "bool") {
    bool flag = false;
    read = recordset->GetFieldValue(index, flag);
    value = flag ? "true" : "false";
  } else {
    LogLine("[%s] GetFieldValue index %d, Invalid value type %s", token, index, type.c_str());
  }
  return read;
}
