/*
 * Converts one field Variant into the type a reader asks for. The real, long and int readers
 * accept every kind and fall back to 0; the long reader sends reals, dates, decimals and amounts
 * through Saturate and text through LeadingInteger, and the int reader defers to it except for
 * VT_I4 and VT_UI4. The text, date, bool and currency readers return false for kinds they refuse,
 * leaving out as it was, and turn empty or null into an empty or null value. DecimalToReal is
 * shared by the real, long and text paths.
 */
#include "database/variant_convert.h"

#include <cctype>
#include <cmath>
#include <limits>

#include "database/number_text.h"

namespace db {

namespace {

std::int32_t Saturate(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (value >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// The leading integer of a text (blanks, an optional sign, digits), limited to 32 bits.
std::int32_t LeadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  double value = 0;
  // Accumulation stops once the value reaches 1e10, already past the 32-bit range, so long digit
  // runs cannot grow without bound; "  -42abc" gives -42, and an empty or sign-only text gives 0.
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < 1e10; ++i)
    value = value * 10 + (text[i] - '0');
  return Saturate(negative ? -value : value);
}

}  // namespace

double DecimalToReal(const Decimal& decimal) {
  // The whole 96-bit mantissa counts: an amount of 50,000,000.00 must read as itself.
  const double mantissa = static_cast<double>(decimal.hi32) * 18446744073709551616.0 +
                          static_cast<double>(decimal.lo64);
  const double sign = decimal.sign == kDecimalNegative ? -1.0 : 1.0;
  // Example: mantissa 5000000000 with scale 2 gives 50000000.0; the result is only as exact as a
  // double.
  return sign * mantissa / std::pow(10.0, decimal.scale);
}

double VariantToReal(const Variant& value) {
  switch (value.kind) {
    case VT_I2:
    case VT_UI1:
    case VT_I4:
    case VT_INT: return static_cast<double>(value.integer);
    case VT_R4:
    case VT_R8: return value.real;
    case VT_DECIMAL: return DecimalToReal(value.decimal);
    default: return 0.0;  // empty, null, boolean, VT_UI4, date, text, amount and the rest
  }
}

std::int32_t VariantToLong(const Variant& value) {
  switch (value.kind) {
    case VT_EMPTY:
    case VT_NULL: return 0;
    case VT_I2:
    case VT_BOOL:
    case VT_UI1:
    case VT_I4:
    case VT_INT:
    // The stored integer is cut to its low 32 bits and read as signed, so a VT_UI4 of 4294967295
    // gives -1, and VT_BOOL true (-1) gives -1.
    case VT_UI4: return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.integer));
    case VT_R4:
    case VT_R8:
    case VT_DATE: return Saturate(value.real);
    case VT_DECIMAL: return Saturate(DecimalToReal(value.decimal));
    // Integer division drops the fraction of the amount toward zero before saturating: 123456
    // (12.3456) gives 12, -15000 gives -1.
    case VT_CY: return Saturate(static_cast<double>(value.integer / 10000));
    case VT_BSTR: return LeadingInteger(value.text);
    default: return 0;
  }
}

std::int32_t VariantToInt(const Variant& value) {
  switch (value.kind) {
    case VT_I4:
    // Only the low 16 bits survive, sign-extended: 65535 gives -1, 70000 gives 4464.
    case VT_UI4: return static_cast<std::int16_t>(static_cast<std::uint16_t>(value.integer));
    default: return VariantToLong(value);
  }
}

bool VariantToText(const Variant& value, const std::string& dateFormat, std::string& out) {
  switch (value.kind) {
    case VT_EMPTY:
    case VT_NULL: out.clear(); return true;
    case VT_I2:
    case VT_UI1:
    case VT_INT: out = IntToText(static_cast<std::int32_t>(value.integer)); return true;
    // Only -1 counts as true; any other stored value prints F.
    case VT_BOOL: out.assign(1, value.integer == -1 ? 'T' : 'F'); return true;
    case VT_I4: out = LongToText(static_cast<std::int32_t>(value.integer)); return true;
    case VT_UI4: out = ULongToText(static_cast<std::uint32_t>(value.integer)); return true;
    case VT_R4: out = FloatToText(static_cast<float>(value.real)); return true;
    case VT_R8: out = DoubleToText(value.real, 20); return true;
    // A decimal is printed through its double value, so digits beyond double precision are lost.
    case VT_DECIMAL: out = DoubleToText(DecimalToReal(value.decimal), 20); return true;
    case VT_DATE: out = COleDateTime(value.real).Format(dateFormat.empty() ? kDefaultDateFormat : dateFormat); return true;
    case VT_BSTR: out = value.text; return true;
    default: return false;  // VT_CY and kinds without a text form
  }
}

bool VariantToDate(const Variant& value, COleDateTime& out) {
  switch (value.kind) {
    case VT_EMPTY:
    case VT_NULL: out.SetStatus(COleDateTime::null); return true;
    case VT_DATE: out = COleDateTime(value.real); return true;
    default: return false;
  }
}

bool VariantToBool(const Variant& value, bool& out) {
  switch (value.kind) {
    case VT_EMPTY:
    case VT_NULL: out = false; return true;
    case VT_BOOL: out = value.integer == -1; return true;
    default: return false;
  }
}

bool VariantToCurrency(const Variant& value, COleCurrency& out) {
  switch (value.kind) {
    case VT_EMPTY:
    case VT_NULL: out = COleCurrency(0, COleCurrency::null); return true;
    case VT_CY: out = COleCurrency(value.integer); return true;
    default: return false;
  }
}

}  // namespace db
