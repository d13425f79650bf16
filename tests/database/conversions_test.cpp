// Field value conversions, number texts, dates, amounts and error report texts,
// without a database.
#include <gtest/gtest.h>

#include <limits>

#include "database/com_error.h"
#include "database/number_text.h"
#include "database/oletypes.h"
#include "database/variant_convert.h"

namespace {

using namespace db;

// The expected texts show the shortest text that reads back as the same double, cut to at most
// `digits` significant digits. It switches to exponent form as printf's %g does: 0.0001 stays
// plain, but 0.00001 becomes 1e-05, and 1234.5 at 3 digits becomes 1.23e+03.
TEST(NumberText, DoubleToTextKeepsTheRuntimeForm) {
  struct Case {
    double value;
    int digits;
    const char* text;
  };
  // double(0.1f) reads back only from 0.10000000149011612, so at 10 digits it prints 0.1000000015.
  // 123456789012345678 is not a double; the nearest one is 123456789012345680, which is printed
  // exactly.
  const Case cases[] = {
      {static_cast<double>(0.1f), 10, "0.1000000015"},
      {1.5, 20, "1.5"},
      {2.5, 20, "2.5"},
      {-12.34, 20, "-12.34"},
      {70000, 20, "70000"},
      {0, 20, "0"},
      {0.1, 20, "0.1"},
      {0.1, 16, "0.1"},
      {1.0 / 3, 20, "0.3333333333333333"},
      {1.0 / 3, 5, "0.33333"},
      {0.0001, 20, "0.0001"},
      {0.00001, 20, "1e-05"},
      {1e21, 20, "1e+21"},
      {-1.25e-7, 20, "-1.25e-07"},
      {123456789012345678.0, 20, "123456789012345680"},
      {1234.5, 3, "1.23e+03"},
  };
  for (const Case& c : cases) EXPECT_EQ(DoubleToText(c.value, c.digits), c.text) << c.value;
  EXPECT_EQ(FloatToText(0.1f), "0.1000000015");
  EXPECT_EQ(IntToText(-5), "-5");
  EXPECT_EQ(LongToText(std::numeric_limits<std::int32_t>::min()), "-2147483648");
  EXPECT_EQ(ULongToText(4294967295u), "4294967295");
}

// A decimal is a 96-bit mantissa split into hi32 and lo64, plus a sign and a scale that counts the
// digits after the point. For example, -12.34 becomes mantissa 1234 at scale 2. 2^96-1 is the
// largest mantissa, so one more fails. Exponents, a second point, a lone sign and empty text are
// refused.
TEST(Decimal, ParsesPlainNumbersIntoNinetySixBits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint8_t scale, sign;
    std::uint32_t hi32;
    std::uint64_t lo64;
  };
  // The scale is capped at 28. A value whose only nonzero digit lies past that place is rounded
  // into the last place and becomes 1 at scale 28.
  const Case cases[] = {
      {"-12.34", true, 2, kDecimalNegative, 0, 1234},
      {"+7", true, 0, 0, 0, 7},
      {".5", true, 1, 0, 0, 5},
      {"79228162514264337593543950335", true, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
      {"79228162514264337593543950336", false, 0, 0, 0, 0},
      // 29 nines do not fit: the last is rounded off, carrying into 10 at scale 27.
      {"9.9999999999999999999999999999", true, 27, 0, 0x204FCE5Eu, 0x3E25026110000000ull},
      {"0.00000000000000000000000000005", true, 28, 0, 0, 1},
      {"", false, 0, 0, 0, 0},
      {"-", false, 0, 0, 0, 0},
      {"NaN", false, 0, 0, 0, 0},
      {"1e5", false, 0, 0, 0, 0},
      {"1.2.3", false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal d;
    ASSERT_EQ(ParseDecimal(c.text, d), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.scale, c.scale);
    EXPECT_EQ(d.sign, c.sign);
    EXPECT_EQ(d.hi32, c.hi32);
    EXPECT_EQ(d.lo64, c.lo64);
  }
}

// Each case has a mantissa wider than 32 bits, so the check fails if DecimalToReal drops the upper
// bits. For example, 50000000.00 has mantissa 5000000000, which is above 2^32 = 4294967296.
TEST(Decimal, TheWholeMantissaEntersTheValue) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"4294967301", 4294967301.0},          // above 32 bits
      {"50000000.00", 50000000.0},           // an amount whose mantissa needs 33 bits
      {"-4294967.295", -4294967.295},
      {"79228162514264337593543950335", 79228162514264337593543950335.0},  // 2^96 - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decimal d;
    ASSERT_TRUE(ParseDecimal(c.text, d));
    EXPECT_DOUBLE_EQ(DecimalToReal(d), c.value);
  }
}

// One row per kind: what the real, long and int readers give and the text (nullptr
// when the text reader refuses the kind).
TEST(VariantConversion, EachKindConvertsByItsOwnRules) {
  Decimal minus1234;
  ASSERT_TRUE(ParseDecimal("-12.34", minus1234));
  struct Case {
    const char* name;
    Variant value;
    double real;
    std::int32_t asLong, asInt;
    const char* text;
  };
  // The int reader keeps only the low 16 bits. 70000 - 65536 gives 4464, and -70000 gives -4464.
  // UI4 4294967295 read as a signed 32-bit value is -1. R8 values are truncated toward zero (-1.5
  // gives -1), and 1e300 is clamped to 2147483647. CY counts ten-thousandths, so 123456 gives 12.
  // The long and int readers give the DATE's whole days, and the text reader skips leading spaces
  // and stops at the first non-digit (" -42abc" gives -42). BOOL, UI4, DATE, BSTR and CY give 0.0
  // as a real.
  const Case cases[] = {
      {"empty", Variant{}, 0.0, 0, 0, ""},
      {"null", Variant::Of(VT_NULL, 0), 0.0, 0, 0, ""},
      {"I2", Variant::Of(VT_I2, -5), -5.0, -5, -5, "-5"},
      {"BOOL true", Variant::Of(VT_BOOL, -1), 0.0, -1, -1, "T"},
      {"BOOL false", Variant::Of(VT_BOOL, 0), 0.0, 0, 0, "F"},
      {"UI1", Variant::Of(VT_UI1, 200), 200.0, 200, 200, "200"},
      {"I4", Variant::Of(VT_I4, 70000), 70000.0, 70000, 4464, "70000"},
      {"I4 negative", Variant::Of(VT_I4, -70000), -70000.0, -70000, -4464, "-70000"},
      {"INT", Variant::Of(VT_INT, 70000), 70000.0, 70000, 70000, "70000"},
      {"UI4", Variant::Of(VT_UI4, 4294967295u), 0.0, -1, -1, "4294967295"},
      {"R4", Variant::OfReal(VT_R4, 0.1f), static_cast<double>(0.1f), 0, 0, "0.1000000015"},
      {"R8", Variant::OfReal(VT_R8, -1.5), -1.5, -1, -1, "-1.5"},
      {"R8 huge", Variant::OfReal(VT_R8, 1e300), 1e300, 2147483647, 2147483647, "1e+300"},
      {"DECIMAL", Variant::OfDecimal(minus1234), -12.34, -12, -12, "-12.34"},
      {"DATE", Variant::OfReal(VT_DATE, 38966.585474537), 0.0, 38966, 38966, "2006-09-06 14:03:05"},
      {"BSTR", Variant::OfText(" -42abc"), 0.0, -42, -42, " -42abc"},
      {"CY", Variant::Of(VT_CY, 123456), 0.0, 12, 12, nullptr},
      {"binary", Variant::Of(VT_ARRAY | VT_UI1, 0), 0.0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(VariantToReal(c.value), c.real);
    EXPECT_EQ(VariantToLong(c.value), c.asLong);
    EXPECT_EQ(VariantToInt(c.value), c.asInt);
    // The sentinel shows that a refused kind leaves the output text untouched.
    std::string text = "unchanged";
    EXPECT_EQ(VariantToText(c.value, "", text), c.text != nullptr);
    EXPECT_EQ(text, c.text ? c.text : "unchanged");
  }
}

// Each typed reader accepts only its own variant kind. For any other kind it returns false and
// leaves the output as it was, which is why the sentinels 2.5, true and 7 must survive.
TEST(VariantConversion, DateBoolAndCurrencyAcceptOnlyTheirKind) {
  const Variant others[] = {Variant::Of(VT_I4, 1), Variant::OfText("2006-09-06"), Variant::OfReal(VT_R8, 1.0)};
  for (const Variant& v : others) {
    COleDateTime date(2.5);
    bool flag = true;
    COleCurrency amount(7);
    EXPECT_FALSE(VariantToDate(v, date));
    EXPECT_FALSE(VariantToBool(v, flag));
    EXPECT_FALSE(VariantToCurrency(v, amount));
    EXPECT_EQ(date.GetDays(), 2.5);
    EXPECT_TRUE(flag);
    EXPECT_EQ(amount.GetTenThousandths(), 7);
  }
  bool flag = true;
  // A VT_BOOL of 1 is accepted but reads as false, since only -1 counts as true.
  EXPECT_TRUE(VariantToBool(Variant::Of(VT_BOOL, 1), flag));
  EXPECT_FALSE(flag) << "only -1 is true";
  COleCurrency amount;
  EXPECT_TRUE(VariantToCurrency(Variant::Of(VT_CY, -5), amount));
  EXPECT_EQ(amount.GetTenThousandths(), -5);
  EXPECT_EQ(amount.GetStatus(), COleCurrency::valid);
}

TEST(OleDateTime, ConvertsCalendarTimesBothWays) {
  struct Case {
    int year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanoseconds;
    const char* text;
  };
  // Day 0 is 1899-12-30. Fractions of a second are rounded to the nearest second, so 23:59:59.6 on
  // 2024-02-29 carries into 2024-03-01, while .499 rounds down.
  const Case cases[] = {
      {2006, 9, 6, 14, 3, 5, 0, "2006-09-06 14:03:05"},
      {1899, 12, 30, 0, 0, 0, 0, "1899-12-30 00:00:00"},
      {1899, 12, 29, 6, 0, 0, 0, "1899-12-29 06:00:00"},
      {1800, 2, 28, 9, 5, 0, 0, "1800-02-28 09:05:00"},
      {2024, 2, 29, 23, 59, 59, 600000000, "2024-03-01 00:00:00"},
      {9999, 12, 31, 8, 0, 0, 499000000, "9999-12-31 08:00:00"},
  };
  for (const Case& c : cases) {
    const COleDateTime t = COleDateTime::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanoseconds);
    EXPECT_EQ(t.Format("%Y-%m-%d %H:%M:%S"), c.text);
  }
  // A negative date keeps its time of day as a positive fraction. One day before day 0 at 06:00 is
  // therefore -1 - 0.25 = -1.25.
  EXPECT_EQ(COleDateTime::FromCivil(1899, 12, 29, 6, 0, 0).GetDays(), -1.25);
  EXPECT_EQ(COleDateTime().Format("%Y-%m-%d %H:%M:%S"), "1899-12-30 00:00:00");
  // Day of year 249 is 243 days for January to August plus 6.
  EXPECT_EQ(COleDateTime::FromCivil(2006, 9, 6, 0, 0, 0).Format("%A %j"), "Wednesday 249");
  // A zero month and day give an invalid date. Both a null status and a date before the year 100
  // format as an empty string.
  EXPECT_EQ(COleDateTime::FromCivil(0, 0, 0, 0, 0, 0).GetStatus(), COleDateTime::invalid);
  EXPECT_EQ(COleDateTime(1.0, COleDateTime::null).Format("%Y"), "");
  EXPECT_EQ(COleDateTime(-700000.0).Format("%Y"), "") << "before the year 100";
}

TEST(OleCurrency, FormatsPlainAmounts) {
  struct Case {
    std::int64_t value;
    const char* text;
  };
  // Values count ten-thousandths, and trailing zeros of the fraction are dropped. So 5 gives
  // 0.0005, -12345600 gives -1234.56 and 10000 gives 1. The int64 minimum must format without
  // overflowing when it is negated.
  const Case cases[] = {{0, "0"},
                        {5, "0.0005"},
                        {-12345600, "-1234.56"},
                        {10000, "1"},
                        {std::numeric_limits<std::int64_t>::min(), "-922337203685477.5808"}};
  for (const Case& c : cases) EXPECT_EQ(COleCurrency(c.value).Format(), c.text);
  EXPECT_EQ(COleCurrency(5, COleCurrency::null).Format(), "");
}

TEST(ErrorText, PasswordEntriesAreRemovedInAnyCaseAndForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Pwd and Password keys are matched in any case and with spaces around the key. A braced value
  // may hold semicolons and doubled closing braces. Only keys are matched, so DSN=NewPwd=1 and
  // free text that mentions a password stay whole.
  const Case cases[] = {
      {"DSN=kelto;Uid=kelto;Pwd=kelto;", "DSN=kelto;Uid=kelto;"},
      {"DSN=a;PWD=secret", "DSN=a;"},
      {"pWd = secret;DSN=a;", "DSN=a;"},
      {"DSN=a;Pwd={se;cr}}et};Uid=b;", "DSN=a;Uid=b;"},
      {"Password=x;DSN=a", "DSN=a"},
      {"DSN=NewPwd=1;password authentication failed", "DSN=NewPwd=1;password authentication failed"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StripPasswordEntries(c.in), c.out) << c.in;
  // A braced value is returned both with and without its braces, so either form can later be
  // masked.
  EXPECT_EQ(PasswordValues("DSN=a;Pwd=one;PASSWORD={t;wo};"), (std::vector<std::string>{"one", "{t;wo}", "t;wo"}));
  EXPECT_EQ(MaskSecret("user kelto-pw said kelto-pw", "kelto-pw"), "user *** said ***");
  // An empty secret masks nothing.
  EXPECT_EQ(MaskSecret("unchanged", ""), "unchanged");
}

TEST(ErrorText, CodesHaveTheirMeaningsAndReportsTheirForm) {
  EXPECT_EQ(ComErrorMeaning(kEPointer), "Invalid pointer");
  EXPECT_EQ(ComErrorMeaning(kEFail), "Unspecified error");
  // Codes with no known meaning are shown as uppercase hex, while the Code line of a report uses
  // lowercase.
  EXPECT_EQ(ComErrorMeaning(kNoCommandText), "IDispatch error #3084");
  EXPECT_EQ(ComErrorMeaning(0x80040200u), "Unknown error 0x80040200");
  EXPECT_EQ(ComErrorMeaning(kObjectClosed), "Unknown error 0x800A0E78");
  // Driver text, when present, becomes the meaning with its trailing CR LF trimmed.
  EXPECT_EQ(ComError(kEFail, "src", "desc", "driver says\r\n").Meaning(), "driver says");

  EXPECT_EQ(FormatComErrorReport("CADODataBase Error", ComError(kEPointer)),
            "CADODataBase Error\n\tCode = 80004003\n\tCode meaning = Invalid pointer\n\tSource = (null)\n"
            "\tDescription = (null)\n");
  EXPECT_EQ(FormatComErrorReport("CADORecordset Error", ComError(kObjectClosed, "ODBC.Recordset", "closed")),
            "CADORecordset Error\n\tCode = 800a0e78\n\tCode meaning = Unknown error 0x800A0E78\n"
            "\tSource = ODBC.Recordset\n\tDescription = closed\n");
}

}  // namespace
