/*
 * Holds the error type that the data layer throws and the text helpers around it. These give
 * standard meanings for codes, build the multi-line report and one-line summary that the wrappers
 * store, and scan connection strings so that passwords stay out of both. ForEachPasswordEntry is
 * the one scanner behind StripPasswordEntries and PasswordValues, so the two agree on where an
 * entry starts and ends. MaskSecret then hides the found values wherever they appear in free text.
 */
#include "database/com_error.h"

#include <cctype>
#include <cstdio>

namespace db {

ComError::ComError(std::uint32_t code, std::optional<std::string> source, std::optional<std::string> description,
                   std::optional<std::string> meaning)
    : code_(code), source_(std::move(source)), description_(std::move(description)), meaning_(std::move(meaning)) {}

std::string ComError::Meaning() const {
  std::string text = meaning_ ? *meaning_ : ComErrorMeaning(code_);
  // Only a text longer than one character loses its final "\n" and a "\r" before it: "abc\r\n"
  // becomes "abc", while a lone "\n" is kept.
  if (text.size() > 1 && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

const ComError& OutOfMemoryError() {
  // Built on the first call, with no strings, and shared by every later call.
  static const ComError error(kEOutOfMemory);
  return error;
}

std::string ComErrorMeaning(std::uint32_t code) {
  switch (code) {
    case kEPointer: return "Invalid pointer";
    case kEFail: return "Unspecified error";
    case kEOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    default: break;
  }
  char text[64];
  // The range leaves out its base, so 0x80040200 itself prints as unknown, while 0x80040E0C prints
  // as "IDispatch error #3084".
  if (code >= 0x80040200u && code <= 0x8004FFFFu && code != 0x80040200u)
    std::snprintf(text, sizeof text, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
  else
    std::snprintf(text, sizeof text, "Unknown error 0x%0lX", static_cast<unsigned long>(code));
  return text;
}

std::string FormatComErrorReport(const std::string& title, const ComError& error) {
  char code[16];
  // Eight lowercase hex digits, zero-padded: kEPointer prints as "80004003".
  std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(error.Code()));
  std::string report = title;
  report.append("\n\tCode = ").append(code);
  report.append("\n\tCode meaning = ").append(error.Meaning());
  report.append("\n\tSource = ").append(error.Source().value_or("(null)"));
  report.append("\n\tDescription = ").append(error.Description().value_or("(null)")).append("\n");
  return report;
}

std::string OneLineFailure(const ComError& error) {
  const std::string meaning = error.Meaning();
  // An empty description counts as none.
  if (!error.Description() || error.Description()->empty()) return meaning;
  return *error.Description() + " (" + meaning + ")";
}

namespace {

bool IsKeywordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Length of a password keyword ("pwd" or "password", any case, optional blanks, '=')
// starting at `pos`, or 0.
std::size_t PasswordKeywordAt(const std::string& text, std::size_t pos) {
  // A keyword must start at a word boundary, so "XPwd=" is not taken as a password keyword, while
  // "DSN=x;pwd =y" is matched, blanks included.
  if (pos > 0 && IsKeywordChar(text[pos - 1])) return 0;
  for (const char* keyword : {"password", "pwd"}) {
    std::size_t i = pos;
    const char* k = keyword;
    while (*k && i < text.size() && std::tolower(static_cast<unsigned char>(text[i])) == *k) ++i, ++k;
    if (*k) continue;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '=') return i + 1 - pos;
  }
  return 0;
}

// One password entry: the entry [begin, end) and its value [valueBegin, valueEnd).
struct PasswordEntry {
  std::size_t begin, valueBegin, valueEnd, end;
};

// Calls `found` for every password entry of the text, in order.
template <class Found>
void ForEachPasswordEntry(const std::string& text, Found found) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t keyword = PasswordKeywordAt(text, i);
    if (keyword == 0) {
      ++i;
      continue;
    }
    // valueBegin starts right after the '=' and then skips blanks; valueEnd and end are filled
    // once the value's extent is known.
    PasswordEntry entry{i, i + keyword, 0, 0};
    while (entry.valueBegin < text.size() && text[entry.valueBegin] == ' ') ++entry.valueBegin;
    std::size_t scan = entry.valueBegin;
    // Only a brace at the very start of the value makes it braced; "{a}}b;c}" ends after its last
    // brace, and the ";" inside stays part of the value.
    if (scan < text.size() && text[scan] == '{') {
      // Braced value: up to the closing brace ("}}" stands for one brace inside).
      for (++scan; scan < text.size(); ++scan) {
        if (text[scan] != '}') continue;
        if (scan + 1 < text.size() && text[scan + 1] == '}') {
          ++scan;
          continue;
        }
        ++scan;
        break;
      }
    }
    // After a braced value the search starts past its closing brace; an unclosed brace runs the
    // scan to the end, so the entry takes the rest of the text.
    const std::size_t semicolon = text.find(';', scan);
    entry.valueEnd = semicolon == std::string::npos ? text.size() : semicolon;
    entry.end = semicolon == std::string::npos ? text.size() : semicolon + 1;
    found(entry);
    // Scanning resumes after the entry, so a keyword inside a removed value is not matched again.
    i = entry.end;
  }
}

}  // namespace

std::string StripPasswordEntries(const std::string& text) {
  std::string out;
  std::size_t kept = 0;
  ForEachPasswordEntry(text, [&](const PasswordEntry& entry) {
    // "DSN=x;Pwd=s;Uid=u" keeps "DSN=x;" and "Uid=u", giving "DSN=x;Uid=u"; a final "Pwd=s" with
    // no semicolon is removed to the end of the text.
    out.append(text, kept, entry.begin - kept);
    kept = entry.end;
  });
  return out.append(text, kept);
}

std::vector<std::string> PasswordValues(const std::string& text) {
  std::vector<std::string> values;
  ForEachPasswordEntry(text, [&](const PasswordEntry& entry) {
    std::string value = text.substr(entry.valueBegin, entry.valueEnd - entry.valueBegin);
    values.push_back(value);
    // A braced value also reaches the driver without its braces.
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}') values.push_back(value.substr(1, value.size() - 2));
  });
  return values;
}

std::string MaskSecret(const std::string& text, const std::string& secret) {
  if (secret.empty()) return text;
  std::string out;
  std::size_t from = 0;
  // Masking "ab" in "xabyab" gives "x***y***"; the search resumes after each match, so matches
  // never overlap.
  for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size())
    out.append(text, from, at - from).append("***");
  return out.append(text, from);
}

}  // namespace db
