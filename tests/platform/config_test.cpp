/*
 * Tests PConfig's reading of an ini file and its value rules. ValueAsBoolean and ValueAsInteger
 * are checked on single strings; a written file checks section and key lookup without regard to
 * case, the default section given to the constructor, comments, trimming, bare and repeated keys;
 * a missing file gives every default.
 */
#include "platform/config.h"

#include <gtest/gtest.h>

#include "platform/temp_dir.h"

namespace {

TEST(PConfigTest, BooleanValueRules) {
  struct Case {
    const char* value;
    bool expected;
  };
  // True when the trimmed value starts with t or y in either case or with a nonzero integer; "on",
  // "abc" and "0x1", whose leading integer is 0, are false.
  for (const Case c : {Case{"true", true}, Case{"T", true}, Case{"  yes ", true}, Case{"y", true},
                       Case{"Yikes", true}, Case{"1", true}, Case{"-3", true}, Case{"12abc", true},
                       Case{"false", false}, Case{"0", false}, Case{"no", false}, Case{"", false},
                       Case{"on", false}, Case{"abc", false}, Case{"0x1", false}}) {
    EXPECT_EQ(PConfig::ValueAsBoolean(c.value), c.expected) << '"' << c.value << '"';
  }
}

TEST(PConfigTest, IntegerValueRules) {
  struct Case {
    const char* value;
    long expected;
  };
  // Leading whitespace is skipped and the leading integer taken, with 0 when there is none.
  for (const Case c : {Case{"1720", 1720}, Case{"0", 0}, Case{"abc", 0}, Case{"", 0}, Case{"12abc", 12},
                       Case{"-5", -5}, Case{" 42", 42}, Case{"70000", 70000}}) {
    EXPECT_EQ(PConfig::ValueAsInteger(c.value), c.expected) << '"' << c.value << '"';
  }
}

TEST(PConfigTest, ReadsSectionsAndKeysWithoutRegardToCase) {
  TempDir dir;
  // Lines with CRLF endings, lines starting with ';' or '#', spaces around '=' and inside
  // brackets, and a key with no '=' all occur here.
  const std::string file = dir.Write("config.ini",
                                     "port = 1111\r\n"  // before any section: the default section
                                     "; comment\n"
                                     "# another\n"
                                     "[H323]\n"
                                     "UserName = corvenalta two \n"
                                     "FastStart=no\n"
                                     "empty=\n"
                                     "bare\n"
                                     "[ Gatekeeper ]\n"
                                     "gkaddress=10.0.0.1\n"
                                     "gkaddress=gk.example.net\n"
                                     "password=a;b#c=d\n");
  // "h323" is the default section: it holds "port" from before any header and matches [H323], so
  // lookups without a section find UserName.
  const PConfig config(file, "h323");
  EXPECT_EQ(config.GetInteger("port", 0), 1111);
  EXPECT_EQ(config.GetString("h323", "username", "x"), "corvenalta two");
  EXPECT_EQ(config.GetString("USERNAME", "x"), "corvenalta two");
  EXPECT_FALSE(config.GetBoolean("faststart", true));
  EXPECT_EQ(config.GetString("empty", "x"), "");
  EXPECT_TRUE(config.HasKey("bare"));
  // An empty value that is present reads as false, not as the default true.
  EXPECT_FALSE(config.GetBoolean("empty", true));
  EXPECT_EQ(config.GetString("gatekeeper", "GKADDRESS", ""), "gk.example.net");  // last one counts
  // ';', '#' and '=' inside a value are kept as part of it.
  EXPECT_EQ(config.GetString("gatekeeper", "password", ""), "a;b#c=d");
  EXPECT_EQ(config.GetInteger("rtpmaxport", 5000), 5000);
  EXPECT_EQ(config.GetString("nosuch", "key", "dflt"), "dflt");
}

TEST(PConfigTest, MissingFileGivesDefaults) {
  TempDir dir;
  // Every lookup on a missing file returns the caller's default.
  const PConfig config(dir.File("absent.ini"), "h323");
  EXPECT_FALSE(config.HasKey("port"));
  EXPECT_EQ(config.GetInteger("port", 1740), 1740);
  EXPECT_TRUE(config.GetBoolean("faststart", true));
}

}  // namespace
