/*
 * Checks both directions of the JSON layer: values written to text, and text read back into values
 * or records. Sample stands for a record type, with toJson() and fromJson() as the hooks that
 * json::encode() and json::decode() work through. The reading tests also use json::parse() and
 * StreamParser, whose feed() is called until it reports a complete value, after which finish()
 * hands it over. Many texts are cut at each possible place, because a body can arrive in pieces
 * that split an escape, a character or a number.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace orvane {
namespace {

// The optional list and the plain one are there to show the difference between no list and an
// empty one.
struct Sample {
  std::string command;
  int exitCode = 0;
  std::optional<std::vector<std::string>> absent;
  std::vector<std::string> present;
};

// Members come out in the order of these calls, not sorted, so moving a line changes the text that
// is written.
void toJson(json::Writer& w, const Sample& s) {
  w.beginObject();
  json::member(w, "command", s.command);
  json::member(w, "exitCode", s.exitCode);
  json::member(w, "absent", s.absent);
  json::member(w, "present", s.present);
  w.endObject();
}

// Reads two members and leaves the lists untouched. The calls are chained, and a member of the
// wrong type shows up in the final status.
Status fromJson(const boost::json::value& v, Sample& s) {
  return json::ObjectReader(v).field("command", s.command).field("exitCode", s.exitCode).status();
}

TEST(JsonWrite, RecordsKeepMemberOrderAndListsTheirPresence) {
  Sample s{.command = "echo hi", .exitCode = 3, .absent = std::nullopt, .present = {}};
  // A list that is not there is written as null, an empty one as [].
  EXPECT_EQ(*json::encode(s), R"({"command":"echo hi","exitCode":3,"absent":null,"present":[]})");
}

// Sorting is by byte value: "B" (0x42) comes before "a" (0x61), and the accented letter, whose
// first byte is 0xC3, comes last. A boost object is sorted as well, whatever order its members
// were added in.
TEST(JsonWrite, TablesAreSortedByKeyBytes) {
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xC3\xA9", 4}};
  EXPECT_EQ(*json::encode(m), "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
  boost::json::object o{{"mode", "dummy"}, {"message", "x"}, {"available", true}};
  EXPECT_EQ(*json::encode(o), R"({"available":true,"message":"x","mode":"dummy"})");
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a<b", R"("a\u003cb")"},
      {"x>y&z", R"("x\u003ey\u0026z")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x08\x0c", 5), R"("\u0000\u0001\u001f\u0008\u000c")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80", "\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                      // truncated sequence
      {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},  // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\x7F", "\"\x7F\""},
  };
  for (const auto& c : cases) EXPECT_EQ(*json::encode(c.in), c.want) << c.in;
}

// Plain decimals are used from 0.000001 up to, but not including, 1e21, and exponents outside that
// range. Zeros pad the shortest digits that still read back the same, which is why
// 123456789012345678 ends in 80.
TEST(JsonWrite, NumbersUseTheShortestExactForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {12.5, "12.5"},
      {0, "0"},
      {100, "100"},
      {0.000001, "0.000001"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789012345678.0, "123456789012345680"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(*json::encode(c.in), c.want) << c.in;
  // JSON has no way to write NaN, so encoding fails instead of giving text that no parser would
  // take.
  EXPECT_FALSE(json::encode(std::nan("")).ok());
  // This is -(2^53 + 1), which a double cannot hold. It comes out exact, so integers are not
  // written by way of a double.
  EXPECT_EQ(*json::encode(std::int64_t{-9007199254740993}), "-9007199254740993");
}

TEST(JsonRead, ReadsOneValueAndIgnoresTheRest) {
  auto s = json::decode<Sample>(R"({"command":"ls"} trailing garbage)");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->command, "ls");
  EXPECT_TRUE(json::decode<Sample>("42 43").ok() == false);  // a number is not an object
}

TEST(JsonRead, MatchesNamesExactlyThenWithoutCase) {
  auto s = json::decode<Sample>(R"({"COMMAND":"a","ExitCode":2,"unknown":{"x":1}})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->command, "a");
  EXPECT_EQ(s->exitCode, 2);
  auto last = json::decode<Sample>(R"({"command":"a","Command":"b"})");
  EXPECT_EQ(last->command, "b");  // the later member wins
  // A null leaves the member as it was, here the empty default, and is not an error.
  auto nulls = json::decode<Sample>(R"({"command":null})");
  EXPECT_EQ(nulls->command, "");
}

// Text with no value in it gives "EOF", and a value that breaks off gives "unexpected EOF", so a
// caller can tell an empty body from a cut one. Values are not converted to fit: 1.5 is no int,
// and neither is "1".
TEST(JsonRead, Failures) {
  EXPECT_EQ(json::decode<Sample>("").error().message(), "EOF");
  EXPECT_EQ(json::decode<Sample>(" \n ").error().message(), "EOF");
  EXPECT_EQ(json::decode<Sample>(R"({"command":)").error().message(), "unexpected EOF");
  EXPECT_FALSE(json::decode<Sample>("{command}").ok());
  EXPECT_FALSE(json::decode<Sample>(R"({"command":5})").ok());
  EXPECT_FALSE(json::decode<Sample>(R"({"exitCode":1.5})").ok());
  EXPECT_FALSE(json::decode<Sample>(R"({"exitCode":"1"})").ok());
}

TEST(JsonRead, BrokenTextsReadAsReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair when escaped
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"(["\ud800"])", fffd},
      {R"(["a\ud800b"])", "a" + fffd + "b"},
      {R"(["\ud800\u0041"])", fffd + "A"},
      {R"(["\udc00\ud83d\ude00"])", fffd + grin},
      {R"(["\ud83d\ud83d\ude00"])", fffd + grin},
      {R"(["\ud83d\n"])", fffd + "\n"},
      {R"(["\ud83d\"x"])", fffd + "\"x"},
      {R"(["\ud83d"])", fffd},
      {R"(["\ud83d\ude00"])", grin},
      {R"(["\\ud800"])", "\\ud800"},  // an escaped backslash, then plain letters
      {"[\"a\xFF"
       "b\"]",
       "a" + fffd + "b"},
      {"[\"\xE2\x82\"]", fffd + fffd},             // a cut sequence: one per byte
      {"[\"\xED\xA0\x80\"]", fffd + fffd + fffd},  // an encoded surrogate
      {"[\"d\xC3\xA9j\xC3\xA0\"]", "d\xC3\xA9j\xC3\xA0"},
  };
  for (const auto& c : cases) {
    // Whole, and in two pieces cut at every place.
    for (std::size_t cut = 0; cut <= c.json.size(); ++cut) {
      json::StreamParser p;
      auto first = p.feed(std::string_view(c.json).substr(0, cut));
      ASSERT_TRUE(first.ok()) << c.json << " cut at " << cut << ": " << first.error().message();
      // True from feed() means that the value is already complete, as when the cut falls at the
      // very end. Otherwise the second piece must be fed before finish().
      if (!*first) {
        ASSERT_TRUE(p.feed(std::string_view(c.json).substr(cut)).ok());
      }
      auto v = p.finish();
      ASSERT_TRUE(v.ok()) << c.json << " cut at " << cut << ": " << v.error().message();
      EXPECT_EQ(std::string(v->as_array().at(0).as_string()), c.want)
          << c.json << " cut at " << cut;
    }
  }
  // Member names too.
  auto named = json::parse("{\"a\xFF\":1,\"\\udfff\":2}");
  ASSERT_TRUE(named.ok()) << named.error().message();
  // A raw bad byte and a lone escaped surrogate are both replaced in names, so the members are
  // found under the replaced text.
  EXPECT_EQ(named->as_object().at("a" + fffd), 1);
  EXPECT_EQ(named->as_object().at(fffd), 2);
  // A broken escape is still a syntax error.
  EXPECT_FALSE(json::parse(R"(["\ud83d\uzzzz"])").ok());
}

// What the writer writes reads back exactly, a number cut between two
// pieces of a body too (the library's own conversion is off by one unit in
// the last place for many of these).
TEST(JsonRead, NumbersReadBackExactly) {
  // The list includes the smallest double above zero, 5e-324, and the largest finite one, where a
  // small slip in conversion would show.
  for (double d : {2.7835161339028154e+179, 0.1, 1e-7, 5e-324, 1.7976931348623157e+308,
                   123456.789e-300, -0.3}) {
    const std::string text = json::formatNumber(d);
    auto v = json::parse(text);
    ASSERT_TRUE(v.ok()) << text;
    double read = 0;
    ASSERT_TRUE(json::read(*v, read).ok()) << text;
    EXPECT_EQ(read, d) << text;
    // A bare number could still go on in the next piece, but the closing bracket settles where it
    // ends. Cuts start at 1 and stop before the full size, so neither piece is empty.
    const std::string list = "[" + text + "]";
    for (std::size_t cut = 1; cut < list.size(); ++cut) {
      json::StreamParser p;
      ASSERT_TRUE(p.feed(list.substr(0, cut)).ok());
      ASSERT_TRUE(p.feed(list.substr(cut)).ok());
      auto pieces = p.finish();
      ASSERT_TRUE(pieces.ok()) << list << " cut at " << cut;
      EXPECT_EQ(pieces->as_array().at(0).as_double(), d) << list << " cut at " << cut;
    }
  }
}

// No double holds them: the reading fails rather than give an infinity,
// which nothing could write.
TEST(JsonRead, NumbersBeyondTheLargestDoubleFail) {
  // The largest double is about 1.798e308, so -1.8e308 is just out of range. The limit holds
  // inside lists and objects too.
  for (const char* text : {"[1e400]", "-1.8e308", R"({"x":1e999999})"}) {
    EXPECT_FALSE(json::parse(text).ok()) << text;
  }
  // Too small is not an error: the value is rounded to zero and stays a double.
  auto tiny = json::parse("1e-400");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->as_double(), 0);
}

TEST(JsonRead, StreamParserTakesPieces) {
  json::StreamParser p;
  // False means that more text is needed. The cut falls inside the member name, which must be
  // joined again across the two pieces.
  EXPECT_FALSE(*p.feed(R"({"comm)"));
  EXPECT_FALSE(*p.feed(R"(and":"x")"));
  // The closing brace completes the value, and the text after it in the same piece is ignored.
  EXPECT_TRUE(*p.feed("} and more"));
  auto v = p.finish();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("command").as_string(), "x");
}

}  // namespace
}  // namespace orvane
