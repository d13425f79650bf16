#pragma once
// Shared pieces of the database tests: the two test data sources that the CTest
// fixture kelto_db sets up (scripts/test-databases.sh) and names that no other test
// process uses at the same time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "database/adodatabase.h"

namespace dbtest {

struct Backend {
  const char* name;
  const char* dsn;
  const char* user;
  const char* password;
  // Column types where the two databases differ.
  const char* realType;    // a 4-byte real, or nullptr when there is none
  const char* doubleType;  // an 8-byte real
  const char* moneyType;   // a money type, or nullptr when there is none
  bool hasProcedures;      // runs "{call name}"
};

inline const Backend kSqlite{"SQLite", "kelto_sqlite", "kelto", "kelto", nullptr, "DOUBLE", nullptr, false};
inline const Backend kPostgres{"PostgreSQL", "kelto_pg", "kelto", "kelto-test", "REAL", "DOUBLE PRECISION", "MONEY",
                               true};

inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

inline std::string BackendName(const testing::TestParamInfo<Backend>& info) { return info.param.name; }

// Makes the test data sources visible to unixODBC; call before opening any.
inline void UseTestDataSources() { setenv("ODBCINI", KELTO_BINARY_DIR "/testdb/odbc.ini", 1); }

inline std::string ConnectionString(const Backend& backend, const std::string& password) {
  return std::string("DSN=") + backend.dsn + ";Uid=" + backend.user + ";Pwd=" + password + ";";
}
inline std::string ConnectionString(const Backend& backend) { return ConnectionString(backend, backend.password); }

// A table name of this process: the stem, the process id and a counter.
inline std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

// A database opened on the backend, with tables dropped again at the end.
class OpenDatabase {
 public:
  explicit OpenDatabase(const Backend& backend) {
    UseTestDataSources();
    opened_ = database_.Open(ConnectionString(backend));
  }
  ~OpenDatabase() {
    for (const std::string& table : tables_) database_.Execute("DROP TABLE " + table);
  }
  bool Opened() const { return opened_; }
  CADODataBase& Get() { return database_; }
  // Creates a table from "(columns)" and returns its name.
  std::string CreateTable(const std::string& stem, const std::string& columns) {
    const std::string name = UniqueName(stem);
    EXPECT_TRUE(database_.Execute("CREATE TABLE " + name + " " + columns)) << database_.GetLastErrorString();
    tables_.push_back(name);
    return name;
  }

 private:
  CADODataBase database_;
  bool opened_ = false;
  std::vector<std::string> tables_;
};

}  // namespace dbtest
