/*
 * Pins the text helpers, the duration parser and printer, and the verb formatter to literal
 * results. The larger tests run a table through one loop and stream the input into the failure
 * message, so a broken row names itself and the later rows still run. The tests share no state, so
 * a new case is just a new row.
 */
#include <gtest/gtest.h>

#include "common/duration.h"
#include "common/format.h"
#include "common/strings.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Text, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ls -la \t\n", "ls -la"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},      // U+00A0 and U+3000
      {"\xC2\x85x\xE2\x80\xA8", "x"},      // U+0085 and U+2028
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not a space
      {"\xFF x \xFE", "\xFF x \xFE"},      // invalid bytes stay
      {"\v\f\r", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << c.in;
}

TEST(Text, FieldsSplitsAtRunsOfWhiteSpace) {
  const auto f = text::fields(" Mem:  119Gi\t 12Gi\xC2\xA0x ");
  // Stops the test on a wrong count, because indexing past the end of a shorter result would be
  // undefined.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "Mem:");
  EXPECT_EQ(f[1], "119Gi");
  EXPECT_EQ(f[2], "12Gi");
  EXPECT_EQ(f[3], "x");
  EXPECT_TRUE(text::fields(" \t ").empty());
}

TEST(Text, ShellQuoteMakesOneWord) {
  EXPECT_EQ(text::shellQuote("abc"), "'abc'");
  // A single-quoted shell word has no escape, so the inner quote closes the word, adds \' and
  // opens it again.
  EXPECT_EQ(text::shellQuote("it's; rm -rf /"), "'it'\\''s; rm -rf /'");
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(text::shellQuote(""), "''");
}

TEST(Text, ExcerptBoundsAValue) {
  // Some literals are split because a hex escape would otherwise swallow a following letter such
  // as f or c.
  struct Case {
    std::string in;
    // Counts octets of kept text, not the suffix. With 5, the cut in abcd plus e-acute would fall
    // between its two octets, so only 4 are kept.
    std::size_t max;
    std::string want;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef... (7 octets)"},
      {"abcd\xC3\xA9"
       "f",
       5, "abcd... (7 octets)"},  // not inside e-acute
      {"ab\xF0\x9F\x98\x80"
       "cd",
       5, "ab... (8 octets)"},                            // nor inside an emoji
      {"\xFF\xFF\xFF\xFF", 2, "\xFF\xFF... (4 octets)"},  // invalid bytes are cut anywhere
  };
  for (const auto& c : cases) EXPECT_EQ(text::excerpt(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(text::excerpt(std::string(5000, 'x')), std::string(4096, 'x') + "... (5000 octets)");
}

TEST(Duration, ParsesTheEnvironmentGrammar) {
  struct Case {
    std::string in;
    // Empty means refused, which differs from a valid zero: "0" needs no unit, but "45" does.
    std::optional<Duration> want;
  } cases[] = {
      {"90s", 90s},
      {"1m30s", 90s},
      {"2.5m", 150s},
      {".5s", 500ms},
      {"-5s", -5s},
      {"+5s", 5s},
      {"0", 0s},
      {"-0", 0s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"3\xC2\xB5s", 3us},
      {"1.000000001s", 1000000001ns},
      {"45", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"5 s", std::nullopt},
      {"5x", std::nullopt},
      {"1d", std::nullopt},
      {"9999999999999h", std::nullopt},
      {"--5s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
}

// Below one minute a single unit carries the fraction; from there on the smaller units are printed
// even when zero, as in 1h0m0s. The minimum has its own row because its positive counterpart does
// not fit the type.
TEST(Duration, PrintsTheCompactForm) {
  struct Case {
    Duration in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {850ns, "850ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {3676ns, "3.676\xC2\xB5s"},
      {12500us, "12.5ms"},
      {2345678ns, "2.345678ms"},
      {2003ms, "2.003s"},
      {90500ms, "1m30.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {2h + 3min + 4s + 5ns, "2h3m4.000000005s"},
      {-1500ms, "-1.5s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

TEST(Format, FillsVerbsInOrder) {
  EXPECT_EQ(format("%s %s %d %v", "GET", std::string("/x"), 200, 12500us), "GET /x 200 12.5ms");
  EXPECT_EQ(format("100%% of %s", "x"), "100% of x");
  // A verb without an argument leaves a visible marker in the text.
  EXPECT_EQ(format("a %s b %s", "x"), "a x b %!s(MISSING)");
  EXPECT_EQ(format("%v", Error("cause")), "cause");
}

}  // namespace
}  // namespace orvane
