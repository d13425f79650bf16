#pragma once
// Number-to-text forms of the recordset's text reader.
#include <cstdint>
#include <string>

namespace db {

std::string IntToText(std::int32_t value);     // decimal digits, '-' first when negative
std::string LongToText(std::int32_t value);    // the same, for the long member
std::string ULongToText(std::uint32_t value);  // decimal digits

// The C runtime's "_gcvt" form: `digits` significant digits, trailing zeros of the
// fraction dropped, plain notation while the decimal exponent lies from -4 to
// digits - 1, else exponent notation ("1.5e+21", "2.5e-05"). From 17 digits on, the
// fewest digits that read back as the same double stand for it (0.1 gives "0.1").
// 1.5 gives "1.5", -12.34 with 20 digits "-12.34", 70000.0 "70000".
std::string DoubleToText(double value, int digits);

// The float widened to double, with 10 digits: 0.1f gives "0.1000000015".
std::string FloatToText(float value);

}  // namespace db
