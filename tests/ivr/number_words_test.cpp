/*
 * Tests the number-speaking path. NumberToWords turns a digit text into words, PlayNumberWords
 * maps each blank-separated word through NumberPromptFile to a prompt path handed to a callback,
 * JoinWords glues parts, and SpeakNumber logs the words and plays them from the program's sounds
 * folder. The expected values pin the present behaviour: the spellings "fiveteen", "fourty" and
 * "fivety", groups left of the trillions spoken without a scale word, and characters that are not
 * digits passing into the words. FilesPlayed chains the two steps, so each case checks both the
 * words and the prompts they select.
 */
#include "ivr/number_words.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/temp_dir.h"

namespace {

using ivr::JoinWords;
using ivr::NumberPromptFile;
using ivr::NumberToWords;
using ivr::PlayNumberWords;

// Collects the paths PlayNumberWords would play under the fixed folder "/prog/sounds/". It checks
// that each path starts with that folder and keeps only what follows its 13 characters, so cases
// compare bare names such as "hundred.wav".
std::vector<std::string> FilesPlayed(const std::string& words) {
  std::vector<std::string> played;
  PlayNumberWords(words, "/prog/sounds/", [&](const std::string& path) {
    EXPECT_EQ(path.rfind("/prog/sounds/", 0), 0u) << path;
    played.push_back(path.substr(13));
  });
  return played;
}

// One conversion case: the input text, the exact words expected, and the prompt files those words
// select, in order.
struct NumberCase {
  const char* text;
  const char* words;
  std::vector<std::string> files;
};

TEST(NumberToWords, SpeaksEveryExample) {
  // Zero and leading zeros give no words at all. "and" appears only inside a hundreds group, so
  // "101" plays "n.wav" before the unit while "1001" has none. Tens and units are separate words:
  // 31 plays "30.wav" and then "1.wav".
  const NumberCase cases[] = {
      {"", "", {}},
      {"0", "", {}},
      {"000", "", {}},
      {"7", "seven", {"7.wav"}},
      {"007", "seven", {"7.wav"}},
      {"0001", "one", {"1.wav"}},
      {"10", "ten", {"10.wav"}},
      {"15", "fiveteen", {"15.wav"}},
      {"19", "nineteen", {"19.wav"}},
      {"20", "twenty", {"20.wav"}},
      {"30", "thirty", {"30.wav"}},
      {"31", "thirty one", {"30.wav", "1.wav"}},
      {"40", "fourty", {"40.wav"}},
      {"100", "one hundred", {"1.wav", "hundred.wav"}},
      {"101", "one hundred and one", {"1.wav", "hundred.wav", "n.wav", "1.wav"}},
      {"110", "one hundred and ten", {"1.wav", "hundred.wav", "n.wav", "10.wav"}},
      {"130", "one hundred and thirty", {"1.wav", "hundred.wav", "n.wav", "30.wav"}},
      {"999", "nine hundred and ninety nine", {"9.wav", "hundred.wav", "n.wav", "90.wav", "9.wav"}},
      {"1000", "one thousand", {"1.wav", "thousand.wav"}},
      {"1001", "one thousand one", {"1.wav", "thousand.wav", "1.wav"}},
      {"1010", "one thousand ten", {"1.wav", "thousand.wav", "10.wav"}},
      {"10000", "ten thousand", {"10.wav", "thousand.wav"}},
      {"30000", "thirty thousand", {"30.wav", "thousand.wav"}},
      {"100000", "one hundred thousand", {"1.wav", "hundred.wav", "thousand.wav"}},
      {"1000000", "one million", {"1.wav", "million.wav"}},
      {"1000001", "one million one", {"1.wav", "million.wav", "1.wav"}},
      {"120045", "one hundred and twenty thousand fourty five",
       {"1.wav", "hundred.wav", "n.wav", "20.wav", "thousand.wav", "40.wav", "5.wav"}},
      {"1000000000", "one billion", {"1.wav", "billion.wav"}},
      {"1000000000000", "one trillion", {"1.wav", "trillion.wav"}},
      {"1000000000000000", "one", {"1.wav"}},
      // Groups left of the trillions get no scale word and run into the next.
      {"1234567890123456",
       "one two hundred and thirty four trillion five hundred and sixty seven billion eight "
       "hundred and ninety million one hundred and twenty three thousand four hundred and fivety "
       "six",
       {"1.wav",  "2.wav",        "hundred.wav", "n.wav",  "30.wav",       "4.wav",
        "trillion.wav", "5.wav",  "hundred.wav", "n.wav",  "60.wav",       "7.wav",
        "billion.wav",  "8.wav",  "hundred.wav", "n.wav",  "90.wav",       "million.wav",
        "1.wav",  "hundred.wav",  "n.wav",       "20.wav", "3.wav",        "thousand.wav",
        "4.wav",  "hundred.wav",  "n.wav",       "50.wav", "6.wav"}},
      // Characters that are not digits.
      {"12.50", "twelve thousand . hundred and fivety",
       {"12.wav", "thousand.wav", "hundred.wav", "n.wav", "50.wav"}},
      {"-5", "five", {"5.wav"}},
      {"x00", "x hundred", {"hundred.wav"}},
      {"1x", "", {}},
      {"x", "x", {}},
      {"2x0", "two hundred and", {"2.wav", "hundred.wav", "n.wav"}},
  };
  // Each case runs both steps, and SCOPED_TRACE names the input so a failure shows which text
  // broke.
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    const std::string words = NumberToWords(c.text);
    EXPECT_EQ(words, c.words);
    EXPECT_EQ(FilesPlayed(words), c.files);
  }
}

TEST(NumberToWords, ConvertsLongTexts) {
  // A hundred groups of nines: every group is spoken, nothing is cut.
  const std::string text(300, '9');
  const std::string words = NumberToWords(text);
  // 300 nines form 100 groups of three, and each group yields the phrase once, so exactly 100
  // matches show that no group was dropped or cut short.
  size_t groups = 0;
  for (size_t pos = 0; (pos = words.find("nine hundred and ninety nine", pos)) != std::string::npos;
       ++pos)
    ++groups;
  EXPECT_EQ(groups, 100u);
  // Three hundred zeros still give the empty text, as a single zero does.
  EXPECT_EQ(NumberToWords(std::string(300, '0')), "");
}

// Null parts count as empty, just as empty texts do. Only non-empty parts are joined, one blank
// between each, and nothing is trimmed, so " " and "x" give two blanks before x.
TEST(JoinWords, JoinsTheNonEmptyWordsWithOneBlank) {
  struct {
    const char* first;
    const char* second;
    const char* third;
    const char* joined;
  } const cases[] = {
      {"one", "hundred and", "thousand", "one hundred and thousand"},
      {"", "hundred", "", "hundred"},
      {"seven", "", "million", "seven million"},
      {"", "", "", ""},
      {nullptr, "two", nullptr, "two"},
      {" ", "", "x", "  x"},  // nothing is trimmed
  };
  for (const auto& c : cases)
    EXPECT_EQ(JoinWords(c.first, c.second, c.third), c.joined);
}

// Words with no prompt, including other letter cases, are passed over without a file. Runs of
// blanks and blanks at either end yield no empty word.
TEST(PlayNumberWords, SplitsAtSingleBlanks) {
  const struct {
    const char* words;
    std::vector<std::string> files;
  } cases[] = {
      {"one hundred and five", {"1.wav", "hundred.wav", "n.wav", "5.wav"}},
      {"", {}},
      {"one  two", {"1.wav", "2.wav"}},  // the empty word between is passed over
      {" one", {"1.wav"}},
      {"one ", {"1.wav"}},
      {"zero", {"0.wav"}},
      {"Five ONE One", {}},  // case-sensitive
      {"seven x eleven", {"7.wav", "11.wav"}},
      {"hundred and", {"hundred.wav", "n.wav"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FilesPlayed(c.words), c.files) << "words \"" << c.words << "\"";
}

// Lookups are exact: the usual spellings "fifteen" and "forty", capitals, digits, the empty text
// and a two-word text all give nullptr.
TEST(NumberPromptFile, KnowsExactlyTheThirtyFourWords) {
  EXPECT_STREQ(NumberPromptFile("fiveteen"), "15.wav");
  EXPECT_STREQ(NumberPromptFile("and"), "n.wav");
  for (const char* word : {"fifteen", "forty", "fifty", "hundred and", "One", "", "0", "a"})
    EXPECT_EQ(NumberPromptFile(word), nullptr) << word;
}

// SpeakNumber logs the words it was given, also when there are none, and
// plays the prompts of the program directory's "sounds" folder.
TEST(SpeakNumber, LogsTheWordsAndPlaysFromTheSoundsFolder) {
  const TempDir dir;
  // The log is started in the temporary folder so that its files can be read back once
  // ResetLogForTesting has closed it.
  logging::InitLogIn(dir.Path());

  std::vector<std::string> played;
  const auto play = [&](const std::string& path) { played.push_back(path); };
  ivr::SpeakNumber("one hundred and five", "tok-1", play);
  ivr::SpeakNumber("", "tok-2", play);
  logging::ResetLogForTesting();

  // SpeakNumber builds its paths from AppDir rather than a fixed folder. The empty call plays
  // nothing, so only the first call's four files appear.
  const std::string sounds = AppDir() + "/sounds/";
  EXPECT_EQ(played, (std::vector<std::string>{sounds + "1.wav", sounds + "hundred.wav",
                                              sounds + "n.wav", sounds + "5.wav"}));
  std::string log;
  // Every file in the log folder is read and joined, so the check does not depend on a file name.
  // Each line holds a timestamp, the call token in brackets and the words, even when the words are
  // empty.
  for (const auto& file : std::filesystem::directory_iterator(dir.File("logs"))) log += TempDir::Read(file.path());
  EXPECT_THAT(log, testing::MatchesRegex(
                       "[0-9: -]+ - \\[tok-1\\] Playing number one hundred and five\n"
                       "[0-9: -]+ - \\[tok-2\\] Playing number \n"));
}

}  // namespace
