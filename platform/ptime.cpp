/*
 * Turns a stored moment into local broken-down time and into text by a letter picture, and
 * subtracts moments into millisecond intervals. The constructor reads the replaceable wall clock,
 * else the system clock. AsString scans the picture in runs of equal letters and takes every field
 * from a single localtime_r result, with locale names from one process-wide time locale.
 */
#include "platform/ptime.h"

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace {

std::atomic<platform::WallClock> wallClock{nullptr};

const char* const kEnglishMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kEnglishDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The host's time locale, made once; falls back to "C" when the configured
// locale is not installed.
locale_t HostTimeLocale() {
  // Made once on first use; "" takes the locale from the environment.
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

std::string LocaleName(const char* format, const std::tm& tm) {
  char buffer[128];
  // strftime_l returns 0 when the name does not fit, which yields an empty string.
  size_t n = strftime_l(buffer, sizeof buffer, format, &tm, HostTimeLocale());
  return std::string(buffer, n);
}

std::string Number(int value, int width) {
  char buffer[16];
  // Width 2 zero-pads, so 7 becomes "07"; width 1 adds no padding.
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

// The offset is in seconds east of UTC: -18000 gives 300 minutes, shown as "-0500".
std::string Zone(const std::tm& tm) {
  long offset = tm.tm_gmtoff;
  if (offset == 0) return "GMT";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  long minutes = offset / 60;
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  return buffer;
}

// Number of times character c repeats at position i of text.
size_t RunLength(const std::string& text, size_t i) {
  // At least 1 whenever i is inside text.
  size_t n = 0;
  while (i + n < text.size() && text[i + n] == text[i]) ++n;
  return n;
}

}  // namespace

PTime::PTime() {
  platform::WallClock clock = wallClock.load();
  auto now = clock != nullptr ? clock() : std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  seconds = static_cast<time_t>(us / 1000000);
  microseconds = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a moment before 1970 leaves negative microseconds. For
  // example, -1500000 us gives -1 s and -500000 us, which is corrected to -2 s and 500000 us.
  if (microseconds < 0) {
    microseconds += 1000000;
    --seconds;
  }
}

PTime::PTime(time_t s, long us) : seconds(s), microseconds(us) {}

std::tm PTime::Local() const {
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

int PTime::GetYear() const { return Local().tm_year + 1900; }
int PTime::GetMonth() const { return Local().tm_mon + 1; }
int PTime::GetDay() const { return Local().tm_mday; }
int PTime::GetHour() const { return Local().tm_hour; }
int PTime::GetMinute() const { return Local().tm_min; }
int PTime::GetSecond() const { return Local().tm_sec; }
int PTime::GetDayOfWeek() const { return Local().tm_wday; }

PTimeInterval PTime::operator-(const PTime& other) const {
  // The microsecond difference is truncated to milliseconds: 2 s 900 us minus 1 s 100 us gives
  // 1000 + 800/1000 = 1000 ms.
  return PTimeInterval((static_cast<int64_t>(seconds) - other.seconds) * 1000 +
                       (microseconds - other.microseconds) / 1000);
}

std::string PTime::AsString(const std::string& picture) const {
  const std::tm tm = Local();
  std::string out;
  size_t i = 0;
  while (i < picture.size()) {
    const char c = picture[i];
    // Each case consumes only as many letters as its field uses and leaves the rest of a run for
    // the next pass. So "yyy" gives a two-digit year then a literal "y", and "ddd" gives two
    // digits then one.
    const size_t run = RunLength(picture, i);
    switch (c) {
      case 'y':
        if (run >= 4) {
          out += Number(tm.tm_year + 1900, 4);
          i += 4;
        } else if (run >= 2) {
          out += Number((tm.tm_year + 1900) % 100, 2);
          i += 2;
        } else {
          out += c;
          ++i;
        }
        continue;
      case 'M':
        if (run >= 4) {
          out += LocaleName("%B", tm);
          i += 4;
        } else if (run == 3 && i + 3 < picture.size() && picture[i + 3] == 'E') {
          out += kEnglishMonths[tm.tm_mon];
          i += 4;
        } else if (run == 3) {
          out += LocaleName("%b", tm);
          i += 3;
        } else {
          out += Number(tm.tm_mon + 1, run == 2 ? 2 : 1);
          i += run;
        }
        continue;
      case 'w':
        if (run >= 4) {
          out += LocaleName("%A", tm);
          i += 4;
        } else if (run == 3 && i + 3 < picture.size() && picture[i + 3] == 'e') {
          out += kEnglishDays[tm.tm_wday];
          i += 4;
        } else if (run == 3) {
          out += LocaleName("%a", tm);
          i += 3;
        } else {
          // One or two w's are no field and are copied as they stand.
          out.append(run, c);
          i += run;
        }
        continue;
      case 'd':
      case 'h':
      case 'm':
      case 's': {
        const int value = c == 'd' ? tm.tm_mday : c == 'h' ? tm.tm_hour : c == 'm' ? tm.tm_min : tm.tm_sec;
        const size_t used = run >= 2 ? 2 : 1;
        out += Number(value, static_cast<int>(used));
        i += used;
        continue;
      }
      case 'z':
        out += Zone(tm);
        ++i;
        continue;
      default:
        out += c;
        ++i;
    }
  }
  return out;
}

namespace platform {

void SetWallClock(WallClock clock) { wallClock.store(clock); }

}  // namespace platform
