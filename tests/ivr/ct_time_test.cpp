#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/ptime.h"
#include "script_fixture.h"

namespace ivrtest {
namespace {

using namespace std::chrono;

// The wall clock the objects read; a probe's Tick moves it on by 2 s.
system_clock::time_point now;
system_clock::time_point Now() { return now; }

class CTTimeTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // Central European time with its summer rule, English names.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    setenv("LC_ALL", "C", 1);
    tzset();
    platform::SetWallClock(&Now);
  }
  void TearDown() override {
    platform::SetWallClock(nullptr);
    unsetenv("TZ");
    tzset();
    ScriptTest::TearDown();
  }
};

TEST_F(CTTimeTest, MethodsGiveTheLocalCreationMoment) {
  const struct {
    int64_t utcSeconds;
    int microseconds;
    const char* atCreation;  // all ten methods, joined by "|"
    const char* twoSecondsLater;
  } cases[] = {
      {1704495599, 999999,  // just before local midnight in winter
       "2024-01-05 23:59:59|2024|1|5|23|59|59|January|Friday|999999",
       "2024-01-06 00:00:01|2024|1|6|0|0|1|January|Saturday|999999"},
      {1719837296, 5,  // summer time: two hours ahead of UTC
       "2024-07-01 14:34:56|2024|7|1|14|34|56|July|Monday|5",
       "2024-07-01 14:34:58|2024|7|1|14|34|58|July|Monday|5"},
      {1735685999, 0,
       "2024-12-31 23:59:59|2024|12|31|23|59|59|December|Tuesday|0",
       "2025-01-01 00:00:01|2025|1|1|0|0|1|January|Wednesday|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atCreation);
    now = system_clock::time_point(seconds(c.utcSeconds) + microseconds(c.microseconds));
    FakeMenu menu;
    menu.tick = [] { now += seconds(2); };
    const RunResult r = Run(menu, R"(
      local function all(o)
        return table.concat({o:GetTimeString(), o:GetYear(), o:GetMonth(), o:GetDay(),
          o:GetHour(), o:GetMinute(), o:GetSecond(), o:GetMonthName(), o:GetDayName(),
          o:GetMicrosecond()}, "|")
      end
      local t = CTTime()
      Note(all(t))
      Probe():Tick()
      Note(all(t))
      Note(t:GetYear(1, 2) == t:GetYear() and t.GetSecond(t, "x") == t:GetSecond())
      Note(all(CTTime()))
    )");
    EXPECT_EQ(r.errors, "");
    EXPECT_THAT(menu.notes,
                testing::ElementsAre(c.atCreation, c.atCreation, "true", c.twoSecondsLater));
  }
}

}  // namespace
}  // namespace ivrtest
