/*
 * Turns plain decimal text into a Decimal: digits build a 128-bit mantissa capped at 96 bits,
 * fraction digits raise the scale up to kDecimalMaxScale, and later fraction digits only decide
 * rounding.
 */
#include "database/variant.h"

#include <cctype>

namespace db {

bool ParseDecimal(const std::string& text, Decimal& out) {
  using u128 = unsigned __int128;
  const u128 max96 = (u128(1) << 96) - 1;
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';

  u128 mantissa = 0;
  unsigned scale = 0;
  bool anyDigit = false, inFraction = false, full = false, roundUp = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !inFraction) {
      inFraction = true;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    anyDigit = true;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (full) continue;
    // fits means mantissa * 10 + digit stays within 96 bits; a whole-part digit that does not fit
    // fails the parse.
    const bool fits = mantissa <= (max96 - digit) / 10;
    if (!inFraction) {
      if (!fits) return false;
      mantissa = mantissa * 10 + digit;
    } else if (fits && scale < kDecimalMaxScale) {
      mantissa = mantissa * 10 + digit;
      ++scale;
    } else {
      // The first digit that does not fit decides the rounding of the rest.
      full = true;
      roundUp = digit >= 5;
    }
  }
  if (!anyDigit) return false;
  // A mantissa already at max96 is left as it is rather than rounded past 96 bits.
  if (roundUp && mantissa < max96) ++mantissa;

  out.scale = static_cast<std::uint8_t>(scale);
  out.sign = negative ? kDecimalNegative : 0;
  out.hi32 = static_cast<std::uint32_t>(mantissa >> 64);
  out.lo64 = static_cast<std::uint64_t>(mantissa);
  return true;
}

}  // namespace db
