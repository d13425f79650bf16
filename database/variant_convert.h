#pragma once
// How the recordset's field readers turn a field value into the type asked for.
// A reader that refuses a kind returns false and leaves its result as it was.
#include <cstdint>
#include <string>

#include "database/oletypes.h"
#include "database/variant.h"

namespace db {

// The text reader's date format when none is given.
inline constexpr const char* kDefaultDateFormat = "%Y-%m-%d %H:%M:%S";

// sign * mantissa / 10^scale, in double precision, with the whole 96-bit mantissa.
double DecimalToReal(const Decimal& decimal);

// Never refuse. Integers give their value; a boolean gives 0.0 (real) or -1/0;
// VT_I4 and VT_UI4 give only their low 16 bits, sign-extended, to the int reader.
// For kinds that hold no integer, the long and int readers give the value truncated
// toward zero and limited to 32 bits (a date its day count, an amount its whole
// units, a text its leading integer).
double VariantToReal(const Variant& value);
std::int32_t VariantToLong(const Variant& value);
std::int32_t VariantToInt(const Variant& value);

// Refuses VT_CY and kinds without a text form; a date is formatted with the format,
// or with kDefaultDateFormat when it is empty.
bool VariantToText(const Variant& value, const std::string& dateFormat, std::string& out);
// Accepts VT_DATE; empty and null give the null status, the day count kept.
bool VariantToDate(const Variant& value, COleDateTime& out);
// Accepts VT_BOOL (true only for -1); empty and null give false.
bool VariantToBool(const Variant& value, bool& out);
// Accepts VT_CY; empty and null give 0 with the null status.
bool VariantToCurrency(const Variant& value, COleCurrency& out);

}  // namespace db
