/*
 * Turns a text of decimal digits into English number words and plays them as prompts.
 * NumberToWords walks the characters left to right in groups of three, adding unit, teen, tens,
 * "hundred" and scale words with AppendWord, which joins word texts with single blanks.
 * PlayNumberWords splits such a text at blanks, finds each word's file in kPrompts through
 * NumberPromptFile, and passes folder plus file to the caller's play callback in order.
 * SpeakNumber supplies the sounds folder and logs first.
 */
#include "ivr/number_words.h"

#include <array>
#include <utility>

#include "log/log.h"

namespace ivr {
namespace {

// Indexed by the digit; empty where a digit has no word of that kind.
constexpr const char* kUnitWords[10] = {"",     "one", "two",   "three", "four",
                                        "five", "six", "seven", "eight", "nine"};
constexpr const char* kTeenWords[10] = {"ten",      "eleven",  "twelve",    "thirteen",
                                        "fourteen", "fiveteen", "sixteen",  "seventeen",
                                        "eighteen", "nineteen"};
constexpr const char* kTensWords[10] = {"",      "",      "twenty",  "thirty", "fourty",
                                        "fivety", "sixty", "seventy", "eighty", "ninety"};
// Indexed by the number of complete groups of three to the right.
constexpr const char* kScaleWords[5] = {"", "thousand", "million", "billion", "trillion"};

// Its word texts must match those NumberToWords produces; "hundred and" is split by
// PlayNumberWords into "hundred" and "and", so each has a row of its own.
constexpr std::array<std::pair<std::string_view, const char*>, 34> kPrompts{{
    {"zero", "0.wav"},          {"one", "1.wav"},          {"two", "2.wav"},
    {"three", "3.wav"},         {"four", "4.wav"},         {"five", "5.wav"},
    {"six", "6.wav"},           {"seven", "7.wav"},        {"eight", "8.wav"},
    {"nine", "9.wav"},          {"ten", "10.wav"},         {"eleven", "11.wav"},
    {"twelve", "12.wav"},       {"thirteen", "13.wav"},    {"fourteen", "14.wav"},
    {"fiveteen", "15.wav"},     {"sixteen", "16.wav"},     {"seventeen", "17.wav"},
    {"eighteen", "18.wav"},     {"nineteen", "19.wav"},    {"twenty", "20.wav"},
    {"thirty", "30.wav"},       {"fourty", "40.wav"},      {"fivety", "50.wav"},
    {"sixty", "60.wav"},        {"seventy", "70.wav"},     {"eighty", "80.wav"},
    {"ninety", "90.wav"},       {"hundred", "hundred.wav"}, {"and", "n.wav"},
    {"thousand", "thousand.wav"}, {"million", "million.wav"}, {"billion", "billion.wav"},
    {"trillion", "trillion.wav"},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends a non-empty word to text, after one blank unless text is empty.
void AppendWord(std::string& text, const char* word) {
  if (word == nullptr || *word == '\0')
    return;
  if (!text.empty())
    text += ' ';
  text += word;
}

}  // namespace

std::string JoinWords(const char* first, const char* second, const char* third) {
  std::string result;
  AppendWord(result, first);
  AppendWord(result, second);
  AppendWord(result, third);
  return result;
}

std::string NumberToWords(std::string number) {
  std::string words;
  if (number.empty())
    return words;
  // Left-pads with zeros to a multiple of three, so every group is complete and a hundreds place
  // is always followed by two more characters: "45" becomes "045", "1000" becomes "001000".
  number.insert(0, (3 - number.size() % 3) % 3, '0');
  const size_t n = number.size();

  bool allZero = false;  // the group's characters so far are all 0
  bool teen = false;     // the tens place was 1; its word is given already
  // The second character stays '\0', so the first forms a one-character C string; AppendWord
  // copies it before the next character overwrites it.
  char character[2] = {'\0', '\0'};  // a character that stands as its own word

  for (size_t i = 0; i < n; ++i) {
    const char c = number[i];
    const size_t right = n - 1 - i;
    const size_t group = right / 3;
    if (c != '0')
      allZero = false;

    const char* unit = "";
    const char* hundred = "";
    const char* scale = "";
    bool scaled = false;
    switch (right % 3) {
      case 2:  // hundreds
        if (c == '0') {
          allZero = true;
        } else {
          character[0] = c;
          unit = character;
          // For "120045" the leading 1 is followed by "20", so it gives "one hundred and".
          hundred = (number[i + 1] == '0' && number[i + 2] == '0') ? "hundred" : "hundred and";
        }
        break;
      case 1:  // tens
        // A teen takes its word from the next character, and the units step then adds only the
        // scale word: "012" gives "twelve".
        if (c == '1') {
          if (IsDigit(number[i + 1]))
            unit = kTeenWords[number[i + 1] - '0'];
          teen = true;
        } else if (c >= '2' && c <= '9') {
          unit = kTensWords[c - '0'];
        }
        break;
      default:  // units
        if (teen) {
          teen = false;
          scaled = true;
        } else if (!allZero) {
          if (c != '0') {
            character[0] = c;
            unit = character;
          }
          scaled = true;
        }
        break;
    }
    // Groups beyond the trillions, that is, texts of more than fifteen characters, get no scale
    // word.
    if (scaled && group >= 1 && group <= 4)
      scale = kScaleWords[group];
    if (unit == character && IsDigit(c))
      unit = kUnitWords[c - '0'];

    AppendWord(words, unit);
    AppendWord(words, hundred);
    AppendWord(words, scale);
  }
  return words;
}

const char* NumberPromptFile(std::string_view word) {
  for (const auto& [text, file] : kPrompts)
    if (text == word)
      return file;
  return nullptr;
}

void PlayNumberWords(std::string_view words, std::string_view folder, const PlayAndWait& play) {
  std::string path(folder);
  size_t start = 0;
  for (;;) {
    const size_t blank = words.find(' ', start);
    const std::string_view word =
        words.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    if (const char* file = NumberPromptFile(word)) {
      // Cuts off the previous file name, so that path is again just the folder.
      path.resize(folder.size());
      path += file;
      play(path);
    }
    // A trailing blank ends the loop here. A doubled blank gives an empty word, which has no
    // prompt.
    if (blank == std::string_view::npos || blank + 1 == words.size())
      return;
    start = blank + 1;
  }
}

void SpeakNumber(const std::string& words, const std::string& callToken, const PlayAndWait& play) {
  // The trailing slash lets prompt file names be appended directly.
  const std::string folder = AppDir() + "/sounds/";
  LogLine("[%s] Playing number %s", callToken.c_str(), words.c_str());
  PlayNumberWords(words, folder, play);
}

}  // namespace ivr
