/*
 * Text helpers whose white space side rests on decodeRune: trimSpace and fields read one sequence
 * at a time and ask isSpace about it, so a malformed byte counts as text. The functions that
 * return string_view point into the caller's bytes, which must outlive the result; those that
 * return std::string build a new one. No state is kept between calls.
 */
#include "common/strings.h"

#include <algorithm>

namespace orvane::text {

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Rune decodeRune(std::string_view s) {
  constexpr Rune kInvalid{0xFFFD, 1};
  // Size 0 marks the end of input, while an invalid byte has size 1 so that a scanning caller
  // still advances. A genuine U+FFFD has size 3, which tells it from an error.
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t c, min;
  // C0 and C1 could only start overlong forms of ASCII, and 80 to BF are continuation bytes, so
  // these all end as invalid.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (s.size() < n) return kInvalid;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the last code point: E0 80 80 decodes to 0,
  // below the 0x800 that three bytes must reach.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalid;
  return {c, n};
}

namespace {

// Length of the white space character that ends s (0 if none).
std::size_t trailingSpaceLen(std::string_view s) {
  // Needs a non-empty s, or the subtraction wraps. The loop then steps back over at most three
  // continuation bytes to a possible lead byte.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Rune r = decodeRune(s.substr(start));
  const bool valid = !(r.value == 0xFFFD && r.size == 1);
  // The sequence must reach exactly to the end of s: for 20 80 the space decodes with size 1 but
  // two bytes remain, so nothing is trimmed.
  return valid && r.size == s.size() - start && isSpace(r.value) ? r.size : 0;
}

std::size_t leadingSpaceLen(std::string_view s) {
  const Rune r = decodeRune(s);
  if (r.value == 0xFFFD && r.size == 1) return 0;
  return isSpace(r.value) ? r.size : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = leadingSpaceLen(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = trailingSpaceLen(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise start is the offset of the current word's first
  // byte.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const Rune r = decodeRune(s.substr(i));
    const bool space = !(r.value == 0xFFFD && r.size == 1) && isSpace(r.value);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t pos;
  // An empty sep would match at 0 without shortening s, and the loop would never end.
  while ((pos = s.find(sep)) != std::string_view::npos) {
    out.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  // The rest is added even when empty, so "a,," split at "," gives "a", "" and "".
  out.push_back(s);
  return out;
}

std::string_view trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string shellQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  for (char c : s) {
    if (c == '\'') {
      // A backslash is literal inside single quotes, so the quote is closed, an escaped ' added,
      // and the quote reopened.
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shellWord(std::string_view s) {
  constexpr std::string_view kPlainPunctuation = "_@%+=:,./-";
  const auto plain = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPlainPunctuation.find(c) != std::string_view::npos;
  };
  // all_of is true for an empty range, hence the separate test that sends an empty value to
  // shellQuote.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  return shellQuote(s);
}

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass unchanged instead of comparing as negative.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string excerpt(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // With max 4, "abc" followed by the bytes C3 A9 is cut back from 4 to 3, giving "abc... (5
  // octets)". The suffix comes on top of max.
  std::size_t cut = max;
  // Back to the first byte of a character (at most three continuation bytes).
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i)
    --cut;
  std::string out(s.substr(0, cut));
  out.append("... (").append(std::to_string(s.size())).append(" octets)");
  return out;
}

}  // namespace orvane::text
