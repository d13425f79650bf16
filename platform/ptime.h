// Local times and their text pictures, and time intervals.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

// A length of time in milliseconds.
class PTimeInterval {
 public:
  constexpr PTimeInterval(int64_t milliseconds = 0) : ms(milliseconds) {}
  constexpr int64_t GetMilliSeconds() const { return ms; }
  constexpr int64_t GetSeconds() const { return ms / 1000; }
  constexpr auto operator<=>(const PTimeInterval&) const = default;

 private:
  int64_t ms;
};

// A moment: seconds since 1970 and microseconds. Shown in the local zone.
//
// Picture letters of AsString (everything else is copied as it stands):
//   yyyy four-digit year      yy two-digit year
//   MM   two-digit month      M  month without padding
//   MMM  month name, short, from the locale    MMMM month name, full, from the locale
//   MMME month name, short, English
//   dd   two-digit day        d  day without padding
//   www  weekday, short, from the locale       wwww weekday, full, from the locale
//   wwwe weekday, short, English
//   hh   two-digit hour 00-23 h  hour without padding
//   mm   two-digit minute     m  minute without padding
//   ss   two-digit second     s  second without padding
//   z    zone offset as a sign and four digits, or "GMT" when the offset is 0
// Names "from the locale" follow the host's LC_ALL / LC_TIME / LANG settings.
class PTime {
 public:
  // The current time, from the wall clock (see platform::SetWallClock).
  PTime();
  explicit PTime(time_t seconds, long microseconds = 0);

  time_t GetTimeInSeconds() const { return seconds; }
  long GetMicrosecond() const { return microseconds; }

  // Fields of the local broken-down time.
  int GetYear() const;        // full year
  int GetMonth() const;       // 1-12
  int GetDay() const;         // 1-31
  int GetHour() const;        // 0-23
  int GetMinute() const;
  int GetSecond() const;
  int GetDayOfWeek() const;   // 0 Sunday - 6 Saturday

  std::string AsString(const std::string& picture) const;

  // Well-known pictures.
  static constexpr const char* RFC1123 = "wwwe, dd MMME yyyy hh:mm:ss z";

  PTimeInterval operator-(const PTime& other) const;
  auto operator<=>(const PTime& other) const = default;

 private:
  std::tm Local() const;

  time_t seconds;
  long microseconds;
};

namespace platform {

using WallClock = std::chrono::system_clock::time_point (*)();

// Replaces the clock that PTime() reads; nullptr restores the system clock.
// Meant for tests that need a given time of day.
void SetWallClock(WallClock clock);

}  // namespace platform
