// CIvrMenu::WaitDigit on a real menu and digit buffer: terminators, the
// maximum, the timeout, digits that arrive together or in later steps, and
// the stop of the menu. (Barge-in needs a playing call: menu_call_test.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "menu_fixture.h"
#include "support/process_stats.h"

namespace ivrtest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::HasSubstr;

struct DigitCase {
  const char* name;
  const char* before;                          // in the buffer when the wait begins
  std::vector<std::pair<int, const char*>> later;  // ms after the previous input, user-input string
  int timeout;
  int maxDigits;
  const char* terminators;
  bool outcome;
  const char* result;
  const char* left;  // what stays in the buffer
};

TEST(WaitDigit, EndsOnATerminatorTheMaximumOrTheTimeout) {
  const DigitCase cases[] = {
      {"digits up to the maximum", "", {{0, "1"}, {30, "2"}, {30, "3"}}, 5000, 3, "#", true, "123", ""},
      {"a terminator ends the wait", "", {{0, "1"}, {30, "2"}, {30, "#"}}, 5000, 3, "#", true, "12", ""},
      {"a terminator first", "#", {}, 5000, 3, "#", true, "", ""},
      {"any terminator of the set", "12*3", {}, 5000, 9, "#*", true, "12", ""},
      {"what follows a terminator in one step is lost", "12#34", {}, 5000, 5, "#", true, "12", ""},
      {"beyond the maximum stays in the buffer", "1234", {}, 5000, 2, "#", true, "12", "34"},
      {"a later step takes up to the maximum again", "12", {{40, "3456"}}, 5000, 4, "#", true, "123456", ""},
      {"the timeout keeps what came", "12", {}, 200, 5, "#", false, "12", ""},
      {"timeout 0 makes one step", "1", {}, 0, 3, "#", false, "1", ""},
      {"a negative timeout makes one step", "", {}, -5, 3, "#", false, "", ""},
      {"maximum 0 takes nothing", "5", {}, 5000, 0, "#", true, "", "5"},
      {"no terminators", "1#2", {}, 100, 5, "", false, "1#2", ""},
  };
  for (const DigitCase& c : cases) {
    SCOPED_TRACE(c.name);
    MenuFixture fixture;
    if (*c.before != '\0') fixture.call().OnUserInputString(c.before);
    std::thread feeder([&] {
      for (const auto& [after, text] : c.later) {
        std::this_thread::sleep_for(milliseconds(after));
        fixture.call().OnUserInputString(text);
      }
    });
    std::string result = "untouched";
    const auto start = Clock::now();
    const bool outcome = fixture.menu().WaitDigit(c.timeout, c.maxDigits, c.terminators, result);
    const auto waited = Clock::now() - start;
    feeder.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(result, c.result);
    std::string left;
    fixture.call().TakeDigits(100, left);
    EXPECT_EQ(left, c.left);
    if (!c.outcome && c.timeout > 0) {
      EXPECT_GE(waited, milliseconds(c.timeout));
      EXPECT_LT(waited, milliseconds(c.timeout + 1000));
    }
    EXPECT_THAT(fixture.Log(), HasSubstr("[" + fixture.Token() + "] Digit found '" + c.result + "'\n"));
  }
}

TEST(WaitDigit, AStopEndsTheWaitWithTheDigitsSoFar) {
  MenuFixture fixture;
  fixture.call().OnUserInputString("7");
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    fixture.menu().Stop();
  });
  std::string result;
  const auto start = Clock::now();
  EXPECT_FALSE(fixture.menu().WaitDigit(60000, 5, "#", result));
  const auto waited = Clock::now() - start;
  stopper.join();
  EXPECT_EQ(result, "7");
  EXPECT_LT(waited, milliseconds(1000));
  EXPECT_THAT(fixture.Log(), HasSubstr("[" + fixture.Token() + "] Digit found '7'\n"));
}

// A server holds a waiting menu thread per call: the digit wait sleeps until
// input arrives, its time is up or the menu stops, and Sleep until its time
// is up or the menu stops, instead of waking every 10 ms (80 and 100 times
// here).
TEST(WaitDigit, TheWaitsWakeOnlyForInputTheirTimeAndTheStop) {
  MenuFixture fixture;
  std::thread feeder([&] {
    for (const char* digit : {"1", "2", "3"}) {
      std::this_thread::sleep_for(milliseconds(100));
      fixture.call().OnUserInputString(digit);
    }
  });
  std::string result;
  long before = kelto::test::ThreadVoluntarySwitches();
  EXPECT_FALSE(fixture.menu().WaitDigit(800, 5, "#", result));
  long woken = kelto::test::ThreadVoluntarySwitches() - before;
  feeder.join();
  EXPECT_EQ(result, "123");
  EXPECT_LE(woken, 20) << "a digit wait of 800 ms with three inputs woke " << woken << " times";

  before = kelto::test::ThreadVoluntarySwitches();
  fixture.menu().Sleep(1000);
  woken = kelto::test::ThreadVoluntarySwitches() - before;
  EXPECT_LE(woken, 10) << "a sleep of a second woke " << woken << " times";

  // The stop ends both at once.
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(100));
    fixture.menu().Stop();
  });
  const auto start = Clock::now();
  fixture.menu().Sleep(60000);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  stopper.join();
  EXPECT_FALSE(fixture.menu().WaitDigit(60000, 5, "#", result));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(WaitDigit, OnAStoppedMenuItLeavesTheResultAndLogsNothing) {
  MenuFixture fixture;
  fixture.call().OnUserInputString("12");
  fixture.menu().Stop();
  std::string result = "as it was";
  EXPECT_FALSE(fixture.menu().WaitDigit(5000, 2, "#", result));
  EXPECT_EQ(result, "as it was");
  EXPECT_THAT(fixture.Log(), testing::Not(HasSubstr("Digit found")));
}

TEST(WaitDigit, APromptEmptiesTheBufferFirst) {
  MenuFixture fixture;
  fixture.call().OnUserInputString("99");
  fixture.menu().PlayFile(std::string(KELTO_SOURCE_DIR) + "/dist/script/prompts/beep.wav", false);
  fixture.call().OnUserInputString("1");
  std::string result;
  EXPECT_TRUE(fixture.menu().WaitDigit(1000, 1, "#", result));
  EXPECT_EQ(result, "1");
}

}  // namespace
}  // namespace ivrtest
