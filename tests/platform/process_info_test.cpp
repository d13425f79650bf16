/*
 * Tests process-level helpers: the identifier's text form, uniqueness and parsing from octets, the
 * program directory, where stored settings are placed depending on environment variables, debug
 * output routed to a file named by a variable, and an exclusive instance lock. EnvScope sets or
 * clears one variable for a scope and restores the earlier value when destroyed, so cases run in a
 * loop do not leak settings into each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/guid.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/temp_dir.h"

namespace {

// Sets an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name(name) {
    // Keeps the earlier value so the destructor can put it back; had tells an unset variable from
    // one set to an empty string.
    if (const char* old = std::getenv(name)) saved = old, had = true;
    // A null value removes the variable for the scope instead of setting it.
    if (value != nullptr) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvScope() {
    if (had) setenv(name, saved.c_str(), 1); else unsetenv(name);
  }

 private:
  // Only the pointer is kept, so the caller's name must outlive the scope; every caller here
  // passes a literal.
  const char* name;
  std::string saved;
  bool had = false;
};

TEST(GuidTest, TextFormAndUniqueness) {
  // Random identifier form: lower-case hex, the third group starting with 4 and the fourth with 8,
  // 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = platform::Guid::New().AsString();
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  // 2000 distinct strings in the set means no identifier repeated during the run.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_TRUE(platform::Guid().IsNull());
  platform::Guid::Bytes b{};
  // Byte i is i * 17, so the bytes run 00, 11, 22 up to ff, which gives the expected hex text in
  // order.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(platform::Guid(b).AsString(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(GuidTest, FromOctetsTakesSixteenOctetsOnly) {
  // An identifier as a message carries it; any other length is "none".
  std::vector<uint8_t> octets(17);
  for (size_t i = 0; i < octets.size(); ++i) octets[i] = static_cast<uint8_t>(i * 17);
  struct Case {
    const uint8_t* data;
    size_t length;
    bool taken;
  } cases[] = {
      {octets.data(), 16, true},
      {octets.data(), 15, false},
      {octets.data(), 17, false},
      {nullptr, 16, false},
  };
  for (const Case& c : cases) {
    // Only a non-null pointer with length exactly 16 is taken; anything else gives the null
    // identifier, printed as all zeros.
    platform::Guid id = platform::Guid::FromOctets(c.data, c.length);
    EXPECT_EQ(id.IsNull(), !c.taken) << c.length;
    EXPECT_EQ(id.AsString(), c.taken ? "00112233-4455-6677-8899-aabbccddeeff" : "00000000-0000-0000-0000-000000000000")
        << c.length;
  }
}

TEST(ProgramDirectoryTest, IsTheFolderOfTheExecutable) {
  EXPECT_EQ(platform::ProgramDirectory(),
            std::filesystem::canonical(std::string(KELTO_BINARY_DIR) + "/tests/platform").string());
}

TEST(StoredSettingsPathTest, FollowsTheEnvironment) {
  struct Case {
    const char* settings;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // The settings variable wins when it is non-empty; otherwise an absolute config-home path gives
  // that folder plus organisation and application name; otherwise HOME/.config is used. The last
  // case shows an empty settings value and a relative config-home both being passed over.
  for (const Case& c : {Case{"/etc/kelto.ini", "/x", "/h", "/etc/kelto.ini"},
                        Case{nullptr, "/x", "/h", "/x/Kelto/IVR Application.ini"},
                        Case{nullptr, nullptr, "/h", "/h/.config/Kelto/IVR Application.ini"},
                        Case{"", "relative", "/h", "/h/.config/Kelto/IVR Application.ini"}}) {
    // The three scopes are destroyed in reverse order at the end of each iteration, restoring the
    // environment before the next case.
    EnvScope settings("KELTO_SETTINGS", c.settings);
    EnvScope xdg("XDG_CONFIG_HOME", c.xdg);
    EnvScope home("HOME", c.home);
    EXPECT_EQ(platform::StoredSettingsPath("Kelto", "IVR Application"), c.expected);
  }
}

TEST(DebugOutputTest, GoesOnlyToTheNamedFile) {
  TempDir dir;
  {
    // With the variable unset the line is written nowhere; the file later holds only the two lines
    // written after it was set.
    EnvScope unset("KELTO_DEBUG_OUTPUT", nullptr);
    platform::DebugOutput("lost");
  }
  EnvScope set("KELTO_DEBUG_OUTPUT", dir.File("debug.txt").c_str());
  platform::DebugOutput("CIvrMenu destructor called");
  platform::DebugOutput("MyH323Connection want to shutdown");
  EXPECT_EQ(TempDir::Read(dir.File("debug.txt")), "CIvrMenu destructor called\nMyH323Connection want to shutdown\n");
}

TEST(InstanceLockTest, SecondHolderIsRefused) {
  TempDir dir;
  EnvScope lockDir("KELTO_LOCK_DIR", dir.Path().c_str());
  // The lock file is the lock name plus ".lock" inside the folder the variable names.
  EXPECT_EQ(platform::InstanceLockPath("TEST_MUTEX"), dir.File("TEST_MUTEX.lock"));
  EXPECT_TRUE(platform::AcquireInstanceLock("TEST_MUTEX"));
  EXPECT_FALSE(platform::AcquireInstanceLock("TEST_MUTEX"));  // a separate open file is another holder
  EXPECT_TRUE(platform::AcquireInstanceLock("OTHER_MUTEX"));
}

}  // namespace
