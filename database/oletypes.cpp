/*
 * Converts calendar dates to and from COleDateTime's day count and formats COleCurrency amounts as
 * decimal text. FromCivil and COleDateTime::Format both count days from the same epoch through
 * std::chrono, with the time of day as a fraction of kSecondsPerDay. Format rebuilds a std::tm
 * from the day count and hands it to strftime.
 */
#include "database/oletypes.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

constexpr double kSecondsPerDay = 86400.0;

std::chrono::sys_days Epoch() {
  using namespace std::chrono;
  return sys_days{year{1899} / December / 30};
}

}  // namespace

COleDateTime COleDateTime::FromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                     unsigned second, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // An impossible date such as 31 February, or an out-of-range time, gives an invalid value rather
  // than throwing.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return COleDateTime(0.0, invalid);
  const double dayNumber = static_cast<double>((sys_days{date} - Epoch()).count());
  const double time = (hour * 3600.0 + minute * 60.0 + second + nanoseconds / 1e9) / kSecondsPerDay;
  // Before the epoch the whole part counts days back and the fraction still runs forward:
  // -1.25 is 29 December 1899 06:00.
  return COleDateTime(dayNumber < 0 ? dayNumber - time : dayNumber + time);
}

std::string COleDateTime::Format(const std::string& pattern) const {
  using namespace std::chrono;
  if (m_status != valid || !std::isfinite(m_dt)) return {};
  double whole = std::trunc(m_dt);
  // The sign is dropped because the fraction runs forward even before the epoch: -1.25 gives 21600
  // seconds (06:00).
  long seconds = std::lround(std::fabs(m_dt - whole) * kSecondsPerDay);
  // Huge day counts are rejected before the cast to long; the year check below sets the exact
  // bounds.
  if (std::fabs(whole) > 3000000.0) return {};
  long dayNumber = static_cast<long>(whole);
  // Rounding to the nearest second can reach 86400: 23:59:59.6 becomes midnight of the next day.
  if (seconds >= 86400) {
    seconds -= 86400;
    ++dayNumber;
  }
  const sys_days date = Epoch() + days{dayNumber};
  const year_month_day ymd{date};
  const int y = static_cast<int>(ymd.year());
  if (y < 100 || y > 9999) return {};

  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(seconds / 3600);
  tm.tm_min = static_cast<int>(seconds / 60 % 60);
  tm.tm_sec = static_cast<int>(seconds % 60);
  // strftime's %a and %j read these fields, and nothing here normalises the struct.
  tm.tm_wday = static_cast<int>(weekday{date}.c_encoding());
  tm.tm_yday = static_cast<int>((date - sys_days{ymd.year() / January / 1}).count());
  tm.tm_isdst = 0;

  // strftime gives 0 both for "did not fit" and for an empty result; grow a few times.
  for (std::size_t size = 128; size <= 16384; size *= 4) {
    std::vector<char> buffer(size);
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &tm);
    if (n > 0) return std::string(buffer.data(), n);
  }
  return {};
}

std::string COleCurrency::Format() const {
  if (m_status != valid) return {};
  const bool negative = m_cur < 0;
  // Unsigned arithmetic keeps the most negative amount whole.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(m_cur) : static_cast<std::uint64_t>(m_cur);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  // Adding 10000 and dropping the leading 1 pads the fraction to four digits: 50 becomes "0050".
  std::string fraction = std::to_string(magnitude % 10000 + 10000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) text += "." + fraction;
  return text;
}
