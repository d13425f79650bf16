#pragma once
// The value of one field as the data access layer hands it over: a kind and the
// value of that kind, after the OLE Automation VARIANT that the wrappers were
// designed around.
#include <cstdint>
#include <string>

namespace db {

// Value kinds (the VARIANT type codes).
enum VarKind : std::uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_DECIMAL = 14,
  VT_UI1 = 17,
  VT_UI4 = 19,
  VT_INT = 22,
  VT_ARRAY = 0x2000,
};

// A fixed-point decimal: sign * mantissa / 10^scale with a 96-bit unsigned mantissa
// (hi32 holds its upper 32 bits, lo64 the lower 64).
struct Decimal {
  std::uint8_t scale = 0;
  std::uint8_t sign = 0;  // 0x80 negative, 0 positive
  std::uint32_t hi32 = 0;
  std::uint64_t lo64 = 0;
};
constexpr std::uint8_t kDecimalNegative = 0x80;
constexpr std::uint8_t kDecimalMaxScale = 28;

// Parses a decimal number in plain notation ("-12.34", "+7", ".5"). Digits past
// what 96 bits and scale 28 hold are rounded off the fraction; false when the text
// is no such number or its whole part does not fit.
bool ParseDecimal(const std::string& text, Decimal& out);

struct Variant {
  std::uint16_t kind = VT_EMPTY;
  // VT_I2, VT_I4, VT_INT, VT_UI1, VT_UI4; VT_BOOL as -1 (true) or 0; VT_CY in 1/10000.
  std::int64_t integer = 0;
  // VT_R4 (the float's value), VT_R8; VT_DATE as days since 1899-12-30, the
  // fraction being the time of day.
  double real = 0.0;
  Decimal decimal;   // VT_DECIMAL
  std::string text;  // VT_BSTR, UTF-8

  static Variant Of(std::uint16_t kind, std::int64_t integer) {
    Variant v;
    v.kind = kind;
    v.integer = integer;
    return v;
  }
  static Variant OfReal(std::uint16_t kind, double real) {
    Variant v;
    v.kind = kind;
    v.real = real;
    return v;
  }
  static Variant OfText(std::string text) {
    Variant v;
    v.kind = VT_BSTR;
    v.text = std::move(text);
    return v;
  }
  static Variant OfDecimal(const Decimal& d) {
    Variant v;
    v.kind = VT_DECIMAL;
    v.decimal = d;
    return v;
  }
};

}  // namespace db
