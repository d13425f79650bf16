// The wrappers when the driver manager cannot give them a handle: every operation
// fails with 0x80004003 and nothing crashes. The test binary stands in for
// SQLAllocHandle so that chosen handle types cannot be allocated.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sql.h>

#include <atomic>

#include "database/adorecordset.h"

namespace {
// A value of -1 matches no ODBC handle type, so the stub below passes every allocation through
// unless a test has chosen a type to refuse.
std::atomic<int> refusedHandleType{-1};
}  // namespace

// Defined in the test binary, this SQLAllocHandle is found before the driver manager's own. The
// wrappers' allocations land here, and a refused type returns SQL_ERROR without writing the output
// handle.
extern "C" SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
  if (type == refusedHandleType) return SQL_ERROR;
  using Real = SQLRETURN (*)(SQLSMALLINT, SQLHANDLE, SQLHANDLE*);
  // RTLD_NEXT finds the next definition in lookup order, which is the driver manager's. Being
  // static, the lookup is done only on the first call.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SQLAllocHandle"));
  return real(type, input, output);
}

namespace {

constexpr const char* kAbsentReport =
    "\tCode = 80004003\n\tCode meaning = Invalid pointer\n\tSource = (null)\n\tDescription = (null)\n";

class AbsentHandleTest : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { refusedHandleType = GetParam(); }
  // Restoring -1 lets tests that run later in the same binary get real handles.
  void TearDown() override { refusedHandleType = -1; }
};

TEST_P(AbsentHandleTest, EveryOperationFailsWithAnAbsentHandleReport) {
  auto db = std::make_unique<CADODataBase>();
  EXPECT_FALSE(db->IsOpen());
  EXPECT_EQ(db->GetLastErrorString(), "") << "IsOpen on an absent connection reports nothing";
  EXPECT_TRUE(db->Close());

  EXPECT_FALSE(db->Open("DSN=kelto;Uid=kelto;Pwd=absent-secret;"));
  // Even with no handle, the report keeps the connection line, and the Pwd entry is already
  // stripped from it.
  EXPECT_EQ(db->GetLastErrorString(), std::string("Connection String = DSN=kelto;Uid=kelto;\nCADODataBase Error\n") +
                                          kAbsentReport);
  EXPECT_FALSE(db->Execute("DELETE FROM cdr"));
  EXPECT_FALSE(db->Execute("DELETE FROM cdr WHERE callToken = ?", {"x"}));
  EXPECT_NE(db->GetLastErrorString().find(kAbsentReport), std::string::npos);

  auto rs = std::make_unique<CADORecordset>(*db);
  EXPECT_FALSE(rs->IsOpen());
  EXPECT_TRUE(rs->Close());
  // Options 0, 2 and 3 each fail with the same whole report rather than reaching the driver.
  for (int option : {0, 2, 3}) {
    EXPECT_FALSE(rs->Open("SELECT 1", option));
    EXPECT_EQ(rs->GetLastErrorString(), std::string("Query = SELECT 1\nCADORecordset Error\n") + kAbsentReport);
  }
  EXPECT_EQ(rs->GetRecordCount(), 0);
  rs.reset();
  db.reset();  // destruction lets no failure out
}

INSTANTIATE_TEST_SUITE_P(RefusedHandles, AbsentHandleTest, testing::Values(SQL_HANDLE_ENV, SQL_HANDLE_DBC),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == SQL_HANDLE_ENV ? "Environment" : "Connection";
                         });

}  // namespace
