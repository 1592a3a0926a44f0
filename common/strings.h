// Text helpers shared by both programs: Unicode-aware trimming and word
// splitting, ASCII case folding, splitting at a separator, single-quote
// shell quoting and escaping for log lines. All of them work on bytes and never fail on invalid
// UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::text {

// True for the white space characters of Unicode: \t \n \v \f \r, space,
// U+0085, U+00A0 and the space separators (U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Splits at runs of Unicode white space, dropping empty words.
std::vector<std::string_view> fields(std::string_view s);

// Splits at every occurrence of sep (non-empty); n pieces for n-1 separators.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// Removes every leading and trailing occurrence of the byte c.
std::string_view trim(std::string_view s, char c);

std::string toLowerAscii(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);

// The value as one single-quoted shell word: each ' becomes '\''.
std::string shellQuote(std::string_view s);
// The value as it stands when every character is plain for the shell
// (letters, digits and _ @ % + = : , . / -), else as shellQuote gives it; ''
// when empty. Ordinary names read as they are ("docker stop grafana").
std::string shellWord(std::string_view s);

// The text with its control characters (below U+0020, and DEL) written as
// \n, \r, \t or \xHH, so that it stays on one line of a log.
std::string escapeControls(std::string_view s);

// How much of an outside value a log line or an error text carries.
inline constexpr std::size_t kExcerptBytes = 4096;

// The value as a log line or an error text quotes it: whole up to max bytes,
// else its first max bytes (cut before a split character) followed by
// "... (N octets)" with its whole size, so that no request can fill a disk
// or a screen through them.
std::string excerpt(std::string_view s, std::size_t max = kExcerptBytes);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and
// its length; an invalid or truncated sequence gives U+FFFD with length 1.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune decodeRune(std::string_view s);

}  // namespace orvane::text
