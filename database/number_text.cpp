/*
 * Turns numbers into the text that the recordset's text reader gives. DoubleToText first writes
 * the value in scientific form, takes its significant digits and exponent from that text, and then
 * lays them out in plain or exponent notation.
 */
#include "database/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace db {

std::string IntToText(std::int32_t value) { return std::to_string(value); }
std::string LongToText(std::int32_t value) { return std::to_string(value); }
std::string ULongToText(std::uint32_t value) { return std::to_string(value); }

std::string DoubleToText(double value, int digits) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  if (value == 0.0) return "0";
  // A digit count below one is treated as one.
  digits = std::max(digits, 1);

  // "d.ddddde+XX": the significant digits and the decimal exponent. From 17 digits on,
  // a double has no more to tell: the shortest digits that read back as the same
  // value stand for it, without the binary noise of the last places.
  char buffer[64];
  std::string scientific;
  if (digits >= 17) {
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    scientific.assign(buffer, result.ptr);
  } else {
    // "%.*e" with digits - 1 places after the point gives exactly `digits` significant digits,
    // rounded by the C library.
    std::snprintf(buffer, sizeof buffer, "%.*e", digits - 1, value);
    scientific = buffer;
  }
  const bool negative = scientific[0] == '-';
  const std::size_t ePos = scientific.find('e');
  std::string significant;
  for (std::size_t i = negative ? 1 : 0; i < ePos; ++i)
    if (scientific[i] != '.') significant += scientific[i];
  while (significant.size() > 1 && significant.back() == '0') significant.pop_back();
  const int exponent = std::atoi(scientific.c_str() + ePos + 1);

  std::string text;
  if (negative) text += '-';
  // 2.5e-05 has exponent -5 and takes exponent notation; with 10 digits, 1.5e+21 has exponent 21,
  // which is at least 10, so it does too.
  if (exponent < -4 || exponent >= digits) {
    text += significant[0];
    if (significant.size() > 1) text.append(".").append(significant, 1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return text.append(e);
  }
  // For 0.001 the exponent is -3, which gives "0." plus two zeros plus "1".
  if (exponent < 0) return text.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(significant);
  const std::size_t wholeDigits = static_cast<std::size_t>(exponent) + 1;
  // 70000 has significant "7" and exponent 4, so it needs five whole digits and four zeros are
  // padded.
  if (significant.size() <= wholeDigits) return text.append(significant).append(wholeDigits - significant.size(), '0');
  // 12.34 has significant "1234" and exponent 1, so its two whole digits give "12", then ".", then
  // "34".
  return text.append(significant, 0, wholeDigits).append(".").append(significant, wholeDigits);
}

std::string FloatToText(float value) { return DoubleToText(static_cast<double>(value), 10); }

}  // namespace db
