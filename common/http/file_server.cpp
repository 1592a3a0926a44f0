#include "common/http/file_server.h"

#include <charconv>
#include <optional>
#include <random>
#include <vector>

#include "common/http/router.h"
#include "common/http/sniff.h"
#include "common/strings.h"

namespace orvane::http {

namespace {

struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  std::string contentRange(std::int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// Optional blanks and tabs around the parts of a Range header.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

enum class RangeError { none, invalid, noOverlap };

RangeError parseRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeError::invalid;
  bool noOverlap = false;
  for (std::string_view part : text::split(header.substr(kPrefix.size()), ",")) {
    part = trimBlanks(part);
    if (part.empty()) continue;
    const auto dash = part.find('-');
    if (dash == std::string_view::npos) return RangeError::invalid;
    const std::string_view first = trimBlanks(part.substr(0, dash));
    const std::string_view last = trimBlanks(part.substr(dash + 1));
    ByteRange r{};
    if (first.empty()) {
      // A suffix: the last N bytes.
      if (last.empty() || last[0] == '-') return RangeError::invalid;
      auto n = parseInt(last);
      if (!n || *n < 0) return RangeError::invalid;
      if (*n == 0) {  // the last zero bytes: nothing to send
        noOverlap = true;
        continue;
      }
      const std::int64_t take = std::min(*n, size);
      r.start = size - take;
      r.length = take;
    } else {
      auto s = parseInt(first);
      if (!s || *s < 0) return RangeError::invalid;
      if (*s >= size) {
        noOverlap = true;
        continue;
      }
      r.start = *s;
      if (last.empty()) {
        r.length = size - r.start;
      } else {
        auto e = parseInt(last);
        if (!e || r.start > *e) return RangeError::invalid;
        const std::int64_t end = std::min(*e, size - 1);
        r.length = end - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (noOverlap && out.empty()) return RangeError::noOverlap;
  return RangeError::none;
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    const auto v = rd() & 0xFF;
    b.push_back(kHex[v >> 4]);
    b.push_back(kHex[v & 15]);
  }
  return b;
}

// The last element of a path ("/a/b/" gives "b").
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  if (const auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p.empty() ? "." : p;
}

void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) location.append("?").append(r.rawQuery);
  w.header().set("Location", location);
  w.writeHeader(301);
}

// A URL path reference for a listed name: characters that would end the path
// are escaped, and "./" guards a name that reads like a scheme.
std::string nameReference(std::string_view name) {
  std::string out = escapePath(name, /*keepEscapes=*/false);
  const auto colon = out.find(':');
  if (colon != std::string::npos && out.find('/') > colon) out.insert(0, "./");
  return out;
}

}  // namespace

std::string_view typeByExtension(std::string_view ext) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const std::string lower = text::toLowerAscii(ext);
  for (const auto& [e, t] : kTypes) {
    if (e == lower) return t;
  }
  return {};
}

void FileServer::serve(ResponseWriter& w, const Request& r) const {
  const std::string upath = r.path.starts_with("/") ? r.path : "/" + r.path;
  if (upath.ends_with("/index.html")) {
    localRedirect(w, r, "./");
    return;
  }
  // The router cleans the path as sent; once decoded, it may still hold dot
  // segments ("/%2e/css", "/a%2F..%2Fcss"). Cleaned from the root, ".."
  // never climbs above the tree. The name inside the tree drops the
  // leading and trailing slashes.
  const std::string cleaned = cleanPath(upath);
  std::string_view name = cleaned;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);

  const bool dir = root_.isDir(name);
  const auto data = dir ? std::nullopt : root_.read(name);
  if (!dir && !data) {
    plainError(w, "404 page not found", 404);
    return;
  }
  if (dir && upath.back() != '/') {
    localRedirect(w, r, std::string(baseName(upath)) + "/");
    return;
  }
  if (!dir && upath.back() == '/') {
    localRedirect(w, r, "../" + std::string(baseName(upath)));
    return;
  }
  if (dir) {
    const std::string index = name.empty() ? "index.html" : std::string(name) + "/index.html";
    if (auto page = root_.read(index)) {
      serveContent(w, r, "index.html", *page);
    } else {
      listDirectory(w, name);
    }
    return;
  }
  serveContent(w, r, baseName(name), *data);
}

void FileServer::listDirectory(ResponseWriter& w, std::string_view dir) const {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& e : root_.list(dir)) {
    const std::string name = e.dir ? e.name + "/" : e.name;
    body.append("<a href=\"").append(nameReference(name)).append("\">");
    body.append(htmlEscape(name)).append("</a>\n");
  }
  body.append("</pre>\n");
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(body);
}

void FileServer::serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                              std::string_view data) const {
  Headers& h = w.header();
  const auto size = static_cast<std::int64_t>(data.size());
  std::string ctype;
  if (!h.has("Content-Type")) {
    const auto dot = name.rfind('.');
    ctype = dot == std::string_view::npos ? "" : std::string(typeByExtension(name.substr(dot)));
    if (ctype.empty()) ctype = std::string(detectContentType(data));
    h.set("Content-Type", ctype);
  } else {
    ctype = std::string(h.get("Content-Type"));
  }

  // Without a validator, an If-Range condition never holds: whole file.
  std::string_view rangeHeader = r.headers.get("Range");
  if (!rangeHeader.empty() && r.headers.has("If-Range") &&
      (r.method == "GET" || r.method == "HEAD")) {
    rangeHeader = {};
  }
  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    switch (parseRanges(rangeHeader, size, ranges)) {
      case RangeError::none:
        break;
      case RangeError::noOverlap:
        if (size == 0) {
          ranges.clear();
          break;
        }
        h.set("Content-Range", "bytes */" + std::to_string(size));
        plainError(w, "invalid range: failed to overlap", 416);
        return;
      case RangeError::invalid:
        plainError(w, "invalid range", 416);
        return;
    }
  }
  std::int64_t total = 0;
  for (const auto& rg : ranges) total += rg.length;
  if (total > size) ranges.clear();  // more than the file itself: ignore the ranges

  h.set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  if (ranges.size() == 1) {
    const ByteRange& rg = ranges[0];
    h.set("Content-Range", rg.contentRange(size));
    h.set("Content-Length", std::to_string(rg.length));
    w.writeHeader(206);
    if (!head)
      w.writeStatic(
          data.substr(static_cast<std::size_t>(rg.start), static_cast<std::size_t>(rg.length)));
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    std::string body;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) body.append("\r\n");
      body.append("--").append(boundary).append("\r\n");
      body.append("Content-Range: ").append(ranges[i].contentRange(size)).append("\r\n");
      body.append("Content-Type: ").append(ctype).append("\r\n\r\n");
      body.append(data.substr(static_cast<std::size_t>(ranges[i].start),
                              static_cast<std::size_t>(ranges[i].length)));
    }
    body.append("\r\n--").append(boundary).append("--\r\n");
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    h.set("Content-Length", std::to_string(body.size()));
    w.writeHeader(206);
    if (!head) w.write(body);
    return;
  }
  h.set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  if (!head) w.writeStatic(data);
}

}  // namespace orvane::http
