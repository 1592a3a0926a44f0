/*
 * Picks a media type for the start of a body by trying rules in a fixed order: HTML tags, an XML
 * declaration, byte signatures at offset 0, WebP, and last a scan for control bytes that tells
 * text from binary. The first match decides. No state is kept, and the result points at string
 * literals, so it outlives the data passed in.
 */
#include "common/http/sniff.h"

#include <array>

namespace orvane::http {

namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhite(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// An HTML tag opening (case-insensitive) after leading white space, followed
// by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && isWhite(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the one after the tag, read last: "<B" alone is refused, "<B>" passes.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    // Only the data is folded, so tags must be given in upper case.
    if (upper(data[k]) != tag[k]) return false;
  }
  // Keeps a short tag from matching a longer one: for "<B", the text "<body>" has 'o' here and
  // fails, so "<BODY" needs its own entry.
  return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

// Signatures with a zero byte carry their length: a view of a bare literal ends at the first zero,
// and the icon entries would become empty prefixes that match everything.
constexpr std::array<Exact, 22> kExact{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"ID3", "audio/mpeg"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01", "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
}};

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && isWhite(static_cast<unsigned char>(data[i]))) ++i;
    if (data.substr(i).starts_with("<?xml")) return "text/xml; charset=utf-8";
  }
  for (const Exact& e : kExact) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  // Bytes 4 to 7 are not compared. Testing for 14 bytes first keeps substr(8, 6) from throwing on
  // short data.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP")
    return "image/webp";

  for (char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab, LF, FF, CR and ESC (0x1B) pass as text, as do bytes from 0x7F up; empty data ends as
    // text too.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace orvane::http
