/*
 * Checks EscapeForLog over a table of inputs: printable ASCII and well-formed UTF-8 pass
 * unchanged, while each byte that could break a log line or act on a terminal is written as a
 * backslash, x and two lower-case hex digits. The cases cover control characters, DEL, NUL, the
 * backslash itself, and malformed UTF-8: stray continuation bytes, truncated, overlong and
 * surrogate sequences, code points beyond U+10FFFF, and C1 controls in their two-byte form.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::EscapeForLog;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

TEST(EscapeForLogTest, EscapesWhatCouldBreakALineOrReachATerminal) {
  using namespace std::string_literals;
  // Every byte of a rejected sequence is escaped, but a byte that starts a new valid character is
  // not swallowed with it: for a truncated lead before a whole character only the lead is escaped.
  // A backslash is doubled, so escaped text cannot be mistaken for an escape.
  const std::vector<EscapeCase> cases = {
      {"plain text", "Alice 1234 [ip$10.0.0.1:1720] #*", "Alice 1234 [ip$10.0.0.1:1720] #*"},
      {"empty", "", ""},
      {"line feed", "a\nb", "a\\x0ab"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"a forged log line", "x\n01-01-2026 00:00:00 - [y] Connection established",
       "x\\x0a01-01-2026 00:00:00 - [y] Connection established"},
      {"ESC sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"tab", "a\tb", "a\\x09b"},
      {"backslash, so that an escape reads back", "a\\x0a", "a\\\\x0a"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"continuation bytes after a whole character", "\xc3\xa9\xbf\xbf", "\xc3\xa9\\xbf\\xbf"},
      {"truncated at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"truncated before a plain character", "\xe2\x82z", "\\xe2\\x82z"},
      {"truncated before a whole character", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
      {"overlong two bytes", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"bytes that never start UTF-8", "\xf5\xff", "\\xf5\\xff"},
      {"C1 control (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"C1 control (NEL)", "a\xc2\x85" "b", "a\\xc2\\x85b"},
      {"first character after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
      {"valid two bytes", "Jos\xc3\xa9", "Jos\xc3\xa9"},
      {"valid three bytes", "\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"valid four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE names the case in any failure message.
    EXPECT_EQ(EscapeForLog(c.text), c.shown);
  }
}

}  // namespace
