/*
 * Tests the logging functions under a fixture that sets the time zone to UTC, resets the log and
 * replaces the wall clock with one that reads the atomic fakeNow, which each test can move. Until
 * InitLogIn runs, nothing reaches the disk. After it, each entry goes to a file per day under logs
 * in a temporary folder. ConsoleLog writes to stdout and to the file, while ConsolePrompt writes
 * only to stdout.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ptime.h"
#include "platform/temp_dir.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Atomic because the installed clock reads it from every logging thread in the concurrent test.
std::atomic<time_t> fakeNow{0};

// Log tests run in UTC with a clock they set; each starts with the log off.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // Setting TZ and then calling tzset makes local-time formatting match the expected strings on
    // any host.
    setenv("TZ", "UTC", 1);
    tzset();
    logging::ResetLogForTesting();
    fakeNow = 1709647509;  // 05-03-2024 14:05:09
    platform::SetWallClock([] { return std::chrono::system_clock::from_time_t(fakeNow.load()); });
  }
  void TearDown() override {
    platform::SetWallClock(nullptr);
    logging::ResetLogForTesting();
  }

  // File names use underscores, as in 05_03_2024, while entries use dashes.
  std::string LogFile(const std::string& day) const { return dir.Path() + "/logs/" + day + ".log"; }

  TempDir dir;
};

TEST_F(LogTest, NothingIsLoggedBeforeInitLog) {
  CaptureStdout();
  LogLine("early %d", 1);
  ConsoleLog("console only");
  EXPECT_EQ(GetCapturedStdout(), "console only\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/logs"));

  logging::InitLogIn(dir.Path());
  LogLine("now %d", 2);
  EXPECT_EQ(TempDir::Read(LogFile("05_03_2024")), "05-03-2024 14:05:09 - now 2\n");
}

TEST_F(LogTest, LinesEitherSideOfMidnightGoToTheirOwnDays) {
  logging::InitLogIn(dir.Path());
  fakeNow = 1735689599;  // 31-12-2024 23:59:59
  LogLine("last of the year");
  // One second later the date changes, so the next line opens a second file.
  fakeNow += 1;
  CaptureStdout();
  ConsoleLog("first of the next");
  GetCapturedStdout();
  EXPECT_EQ(TempDir::Read(LogFile("31_12_2024")), "31-12-2024 23:59:59 - last of the year\n");
  EXPECT_EQ(TempDir::Read(LogFile("01_01_2025")), "01-01-2025 00:00:00 - first of the next\n");
}

TEST_F(LogTest, LogLineCutsAfter1023CharactersConsoleLogKeepsAll) {
  logging::InitLogIn(dir.Path());
  const std::string message(2000, 'x');
  // With a 2000-character message, the LogLine entry keeps only the first 1023 characters, while
  // the ConsoleLog entry keeps all of them.
  LogLine("%s", message.c_str());
  CaptureStdout();
  ConsoleLog("%s", message.c_str());
  EXPECT_EQ(GetCapturedStdout(), message + "\n");
  const std::string prefix = "05-03-2024 14:05:09 - ";
  EXPECT_EQ(TempDir::Read(LogFile("05_03_2024")),
            prefix + message.substr(0, 1023) + "\n" + prefix + message + "\n");
}

TEST_F(LogTest, ConsoleTextsAndLineEnds) {
  logging::InitLogIn(dir.Path());
  CaptureStdout();
  ConsolePrompt("%s", "");
  ConsolePrompt("Regiestered with gk '%s'", "gk1");
  ConsoleLog("Error opening lua\n");
  // Each prompt prints its text followed by a newline and "cmd$> ", so the empty one gives just
  // "\ncmd$> ". ConsoleLog adds a newline even after the message's own.
  EXPECT_EQ(GetCapturedStdout(), "\ncmd$> Regiestered with gk 'gk1'\ncmd$> Error opening lua\n\n");
  // ConsolePrompt is never logged; a message's own line end stays in the entry.
  EXPECT_EQ(TempDir::Read(LogFile("05_03_2024")), "05-03-2024 14:05:09 - Error opening lua\n\n");
}

TEST_F(LogTest, UnwritableLogLosesLinesQuietly) {
  // A regular file named logs stands where the folder must be created.
  const std::string blocked = dir.Write("logs", "a file where the folder should be");
  logging::InitLogIn(dir.Path());
  CaptureStdout();
  LogLine("dropped");
  ConsoleLog("still on the console");
  EXPECT_EQ(GetCapturedStdout(), "still on the console\n");
  EXPECT_EQ(TempDir::Read(blocked), "a file where the folder should be");
}

TEST_F(LogTest, ConcurrentLinesAreWholeAndWrittenOnce) {
  logging::InitLogIn(dir.Path());
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // Long lines make a torn or interleaved write produce a line outside the expected set.
  const std::string padding(300, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) LogLine("thread %d line %d %s end", t, i, padding.c_str());
    });
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> seen;
  std::istringstream in(TempDir::Read(LogFile("05_03_2024")));
  std::string line;
  while (std::getline(in, line)) ++seen[line];
  // 8 × 200 = 1600 distinct lines, each seen exactly once below.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) {
      const std::string expected = "05-03-2024 14:05:09 - thread " + std::to_string(t) + " line " +
                                   std::to_string(i) + " " + padding + " end";
      EXPECT_EQ(seen[expected], 1) << expected;
    }
}

TEST(AppDirTest, IsTheFolderOfTheExecutable) {
  // canonical resolves links, so this compares real paths.
  EXPECT_EQ(AppDir(), std::filesystem::canonical(std::string(KELTO_BINARY_DIR) + "/tests/log").string());
}

}  // namespace
