#pragma once
// Failures of the data access layer, carried as 32-bit COM-style error codes so that
// the wrappers' reports keep their established form.
//
// Code mapping of this ODBC-based layer:
//   0x80004003  a call through an absent handle (an environment, connection, recordset
//               or command that could not be created); no source or description
//   0x80004005  the driver or the driver manager reported a failure; the meaning is
//               the first diagnostic's SQLSTATE and native code, the description the
//               diagnostics' message texts
//   0x8007000E  memory ran out
//   0x80040E0C  an empty statement
//   0x80040E10  a bound statement whose markers and values differ in number
//   0x800A0BCD  no current record (before the first or after the last)
//   0x800A0CC1  a field position beyond the last field
//   0x800A0E78  the connection or recordset is closed
//   0x800A0E7D  no connection was given to run on
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace db {

constexpr std::uint32_t kEPointer = 0x80004003;
constexpr std::uint32_t kEFail = 0x80004005;
constexpr std::uint32_t kEOutOfMemory = 0x8007000E;
constexpr std::uint32_t kNoCommandText = 0x80040E0C;
constexpr std::uint32_t kParameterCount = 0x80040E10;
constexpr std::uint32_t kNoCurrentRecord = 0x800A0BCD;
constexpr std::uint32_t kItemNotFound = 0x800A0CC1;
constexpr std::uint32_t kObjectClosed = 0x800A0E78;
constexpr std::uint32_t kNoConnection = 0x800A0E7D;

class ComError : public std::exception {
 public:
  explicit ComError(std::uint32_t code, std::optional<std::string> source = std::nullopt,
                    std::optional<std::string> description = std::nullopt,
                    std::optional<std::string> meaning = std::nullopt);

  std::uint32_t Code() const { return code_; }
  const std::optional<std::string>& Source() const { return source_; }
  const std::optional<std::string>& Description() const { return description_; }
  // The meaning given with the failure (a driver's diagnostic), else the standard text
  // of the code; a final line end removed.
  std::string Meaning() const;
  const char* what() const noexcept override { return "data access failure"; }

 private:
  std::uint32_t code_;
  std::optional<std::string> source_;
  std::optional<std::string> description_;
  std::optional<std::string> meaning_;
};

// The failure of memory running out; made once, so that reporting it needs no memory.
const ComError& OutOfMemoryError();

// The standard text of a code: the known texts, else "IDispatch error #n" for codes
// from 0x80040201 to 0x8004FFFF, else "Unknown error 0x%0lX".
std::string ComErrorMeaning(std::uint32_t code);

// "<title>\n\tCode = %08lx\n\tCode meaning = %s\n\tSource = %s\n\tDescription = %s\n";
// an absent source or description prints as "(null)".
std::string FormatComErrorReport(const std::string& title, const ComError& error);

// The failure for a log line: its description (for a driver's failure, the
// diagnostics' messages, already on one line) followed by its meaning in
// parentheses; the meaning alone when there is no description. Like the
// report, it never holds a password (the layer scrubs what the driver says).
std::string OneLineFailure(const ComError& error);

// Removes every Pwd (or Password) entry, in any case, from the keyword up to and
// including the next semicolon, or to the end when none follows; a braced value
// ("Pwd={a;b};") is removed whole.
std::string StripPasswordEntries(const std::string& text);

// The values of the Pwd (or Password) entries of a connection string.
std::vector<std::string> PasswordValues(const std::string& text);

// Replaces every occurrence of a non-empty secret with "***".
std::string MaskSecret(const std::string& text, const std::string& secret);

}  // namespace db
