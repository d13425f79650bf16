// Whole numbers as English words, and the number prompts that speak them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ivr {

// The words of a text of decimal digits, read in groups of three from the
// right with the scale words thousand to trillion, joined by single blanks:
// "120045" gives "one hundred and twenty thousand fourty five". Zeros alone
// give no words. A character that is not a digit stands as a word of its own
// in a hundreds or units place and gives nothing in a tens place. The word
// texts are those of the number prompt table ("fiveteen", "fourty", "fivety").
std::string NumberToWords(std::string number);

// The non-empty words among the three, in order, joined by one blank. A null
// text counts as empty; nothing is trimmed.
std::string JoinWords(const char* first, const char* second, const char* third);

// The prompt file name of a number word ("one" -> "1.wav", "and" -> "n.wav"),
// compared case-sensitively; null for a word without a prompt.
const char* NumberPromptFile(std::string_view word);

// Plays the prompt of a number prompt file, given by its full path, and
// returns when it has ended.
using PlayAndWait = std::function<void(const std::string& path)>;

// Splits words at single blanks and, for each word with a prompt, calls play
// with folder followed by the prompt's file name, one word after the other.
// Words without a prompt (empty ones included) are passed over.
void PlayNumberWords(std::string_view words, std::string_view folder, const PlayAndWait& play);

// Speaks a words text of NumberToWords for the call callToken: logs
// "[token] Playing number words", then plays the number prompts from the
// "sounds" folder of the program directory, each after the previous one ended.
void SpeakNumber(const std::string& words, const std::string& callToken, const PlayAndWait& play);

}  // namespace ivr
