// Small text helpers shared by the platform layer and the layers above it.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::string Trim(const std::string& text);       // without leading and trailing blanks
std::string Lowercase(const std::string& text);  // ASCII letters only
bool EqualsNoCase(const std::string& a, const std::string& b);

// Text from outside (a peer's display name, aliases, numbers and digits, a
// gatekeeper's identifiers) as it may stand in a log line or on the console:
// every byte below 0x20, 0x7F, the C1 controls U+0080 to U+009F and each
// byte of an invalid UTF-8 sequence (a stray continuation byte, a truncated
// or overlong sequence, a surrogate, a code point above U+10FFFF) becomes
// "\xhh" with two lower-case hexadecimal digits, and a backslash becomes
// "\\", so the text reads back unambiguously. Every other character, valid
// multi-byte UTF-8 included, passes unchanged. A text can then neither end
// its log line, make up another one, nor send control sequences to a
// terminal.
std::string EscapeForLog(std::string_view text);

}  // namespace platform
