/*
 * Checks PTime's formatting with picture strings in several time zones, its local-time fields, a
 * replaceable wall clock, and subtraction giving an interval in milliseconds. ZoneScope sets TZ
 * and calls tzset so the C library rereads the zone, and its destructor restores or removes the
 * earlier TZ and rereads it again.
 */
#include "platform/ptime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Runs a test in a given time zone, restoring the previous one after it.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved = old, hadZone = true;
    setenv("TZ", zone, 1);
    // Without tzset the library may go on using the zone it read before.
    tzset();
  }
  ~ZoneScope() {
    if (hadZone) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved;
  bool hadZone = false;
};

constexpr time_t kAfternoon = 1709647509;  // Tue 2024-03-05 14:05:09 UTC
constexpr time_t kLastSecondOf2024 = 1735689599;  // Tue 2024-12-31 23:59:59 UTC

struct PictureCase {
  const char* zone;
  time_t when;
  const char* picture;
  const char* expected;
};

TEST(PTimeTest, Pictures) {
  setenv("LC_ALL", "C", 1);  // names from the locale: English in the C locale
  // POSIX zone strings count hours west as positive: "EST5" is five hours behind, so 14:05 UTC
  // prints 09:05 -0500, and "IST-5:30" is five and a half hours ahead, giving 19:35 +0530. Single
  // letters print without leading zeros and yy gives two digits, as in 5/3/24 14:5:9.
  const PictureCase cases[] = {
      {"UTC", kAfternoon, "dd-MM-yyyy hh:mm:ss", "05-03-2024 14:05:09"},
      {"UTC", kAfternoon, "dd_MM_yyyy", "05_03_2024"},
      {"UTC", kAfternoon, "yyyy-MM-dd hh:mm:ss", "2024-03-05 14:05:09"},
      {"UTC", kAfternoon, PTime::RFC1123, "Tue, 05 Mar 2024 14:05:09 GMT"},
      {"EST5", kAfternoon, PTime::RFC1123, "Tue, 05 Mar 2024 09:05:09 -0500"},
      {"IST-5:30", kAfternoon, PTime::RFC1123, "Tue, 05 Mar 2024 19:35:09 +0530"},
      {"UTC", kAfternoon, "MMMM wwww", "March Tuesday"},
      {"UTC", kAfternoon, "d/M/yy h:m:s", "5/3/24 14:5:9"},
      // The local day decides the date: one second before 2025 in UTC is
      // already 2025 one hour east.
      {"UTC", kLastSecondOf2024, "dd_MM_yyyy", "31_12_2024"},
      {"CET-1", kLastSecondOf2024, "dd_MM_yyyy hh:mm:ss", "01_01_2025 00:59:59"},
  };
  for (const PictureCase& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(PTime(c.when).AsString(c.picture), c.expected) << c.zone << " " << c.picture;
  }
}

TEST(PTimeTest, FieldsAreLocalAndAgreeWithPictures) {
  ZoneScope zone("CET-1");
  // The second argument is the microsecond part; in this zone the instant is already 1 January
  // 2025, a Wednesday, reported as 3 with Sunday counted as 0.
  const PTime t(kLastSecondOf2024, 250);
  EXPECT_EQ(t.GetYear(), 2025);
  EXPECT_EQ(t.GetMonth(), 1);
  EXPECT_EQ(t.GetDay(), 1);
  EXPECT_EQ(t.GetHour(), 0);
  EXPECT_EQ(t.GetMinute(), 59);
  EXPECT_EQ(t.GetSecond(), 59);
  EXPECT_EQ(t.GetDayOfWeek(), 3);
  EXPECT_EQ(t.GetMicrosecond(), 250);
}

TEST(PTimeTest, WallClockCanBeReplaced) {
  // The default constructor reads the replacement clock; passing nullptr afterwards restores the
  // real clock, so the later PTime reads the present, well after 2024.
  platform::SetWallClock([] { return std::chrono::system_clock::from_time_t(kAfternoon) + std::chrono::microseconds(7); });
  const PTime fixed;
  platform::SetWallClock(nullptr);
  EXPECT_EQ(fixed.GetTimeInSeconds(), kAfternoon);
  EXPECT_EQ(fixed.GetMicrosecond(), 7);
  EXPECT_GT(PTime().GetTimeInSeconds(), kAfternoon);
}

TEST(PTimeTest, DifferenceIsAnInterval) {
  // 100.5 s minus 98.75 s is 1.75 s, so 1750 ms; the reversed order gives a negative interval.
  EXPECT_EQ((PTime(100, 500000) - PTime(98, 750000)).GetMilliSeconds(), 1750);
  EXPECT_EQ((PTime(98, 0) - PTime(100, 0)).GetMilliSeconds(), -2000);
}

}  // namespace
