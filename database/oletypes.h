#pragma once
// The date-and-time and currency values that the recordset's field readers give:
// a count of days since 30 December 1899 (the fraction being the time of day) and a
// count of ten-thousandths, each with a status.
#include <cstdint>
#include <string>

class COleDateTime {
 public:
  enum DateTimeStatus { valid = 0, invalid = 1, null = 2 };

  COleDateTime() = default;  // 30 December 1899 00:00:00, valid
  explicit COleDateTime(double days, DateTimeStatus status = valid) : m_dt(days), m_status(status) {}

  // The value of a calendar date and time of day (nanoseconds within the second).
  static COleDateTime FromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                unsigned second, std::uint32_t nanoseconds = 0);

  double GetDays() const { return m_dt; }
  DateTimeStatus GetStatus() const { return m_status; }
  void SetStatus(DateTimeStatus status) { m_status = status; }

  // strftime-style formatting, to the nearest second. Empty for a value that is not
  // valid or lies outside the years 100 to 9999.
  std::string Format(const std::string& pattern) const;

 private:
  double m_dt = 0.0;
  DateTimeStatus m_status = valid;
};

class COleCurrency {
 public:
  enum CurrencyStatus { valid = 0, invalid = 1, null = 2 };

  COleCurrency() = default;  // 0, valid
  explicit COleCurrency(std::int64_t tenThousandths, CurrencyStatus status = valid)
      : m_cur(tenThousandths), m_status(status) {}

  std::int64_t GetTenThousandths() const { return m_cur; }
  CurrencyStatus GetStatus() const { return m_status; }

  // The amount in plain decimal notation with up to four decimals and no trailing
  // zeros ("-1234.5", "0"); empty for a value that is not valid.
  std::string Format() const;

 private:
  std::int64_t m_cur = 0;
  CurrencyStatus m_status = valid;
};
