// The JSON reader (request bodies, the model server's answers, the engine's
// statistics) and the writer, on any text:
// - a text read whole and the same text read in pieces (as a request body
//   arrives) give the same value or both fail;
// - a value read, written and read again stays equal, and writing it again
//   gives the same text;
// - any bytes written as a string read back as themselves, each byte that is
//   not part of valid UTF-8 as U+FFFD;
// - a finite number written reads back exactly.
#include "common/json.h"

#include <cmath>
#include <cstring>

#include "common/strings.h"
#include "tests/fuzz/support.h"

using namespace orvane;

namespace {

// The text as UTF-8: each byte that does not begin a valid sequence is U+FFFD.
std::string asUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune r = text::decodeRune(s.substr(i));
    if (r.value == 0xFFFD && r.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// The text with each number -0 as 0: a negative zero is written "-0" and
// reads back as the integer 0, the same number.
std::string withoutNegativeZeros(std::string_view text) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString && c == '\\') {  // an escape: the next byte is part of it
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (c == '"') inString = !inString;
    const bool negativeZero = !inString && c == '-' && text.substr(i + 1, 1) == "0" &&
                              (i + 2 == text.size() ||
                               std::string_view(",]}").find(text[i + 2]) != std::string_view::npos);
    if (!negativeZero) out.push_back(c);
  }
  return out;
}

void readInPieces(std::string_view text, const Expected<boost::json::value>& whole) {
  fuzz::Choices choices(text);
  json::StreamParser parser;
  std::string_view rest = text;
  Expected<boost::json::value> pieces = Error("");
  for (;;) {
    const std::string_view piece = rest.substr(0, choices.upTo(16));
    rest.remove_prefix(piece.size());
    auto fed = parser.feed(piece);
    if (!fed) {
      pieces = fed.error();
      break;
    }
    if (*fed || rest.empty()) {
      pieces = parser.finish();
      break;
    }
  }
  if (pieces.ok() != whole.ok()) {
    fuzz::fail("a text read in pieces reads as when read whole",
               whole.ok() ? pieces.error().message() : whole.error().message());
  }
  if (whole.ok()) {
    fuzz::check(*pieces == *whole, "a text read in pieces gives the value read whole");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto value = json::parse(input);
  readInPieces(input, value);
  if (value) {
    json::Writer w;
    json::write(w, *value);
    fuzz::check(!w.failed(), "a value read can be written");
    const boost::json::value again = fuzz::checkReadsBack(w.str(), w.str());
    json::Writer w2;
    json::write(w2, again);
    fuzz::check(w2.str() == withoutNegativeZeros(w.str()),
                "writing a value read back gives the same text", w.str());
  }

  // Any bytes as a string.
  json::Writer s;
  s.string(input);
  const auto text = json::parse(s.str());
  fuzz::check(text.ok() && text->is_string(), "a written string reads back as a string", s.str());
  fuzz::check(std::string_view(text->get_string()) == asUtf8(input),
              "a written string reads back as its UTF-8 text", s.str());
  for (char c : s.str()) {
    fuzz::check(c != '<' && c != '>' && c != '&' && c != '\n' && c != '\r',
                "written strings hold no < > & or line end", s.str());
  }

  // The first eight bytes as a number.
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    if (std::isfinite(d)) {
      const std::string n = json::formatNumber(d);
      const auto back = json::parse(n);
      double read = 0;
      fuzz::check(back.ok() && json::read(*back, read).ok(), "a written number reads back", n);
      fuzz::check(read == d, "a written number reads back exactly", n);
    }
  }
  return 0;
}
