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

// Every value of a header that may be sent several times, as one list.
std::string joinedValues(const Headers& h, std::string_view name) {
  std::string out;
  h.forEach([&](std::string_view k, std::string_view v) {
    if (!text::equalFoldAscii(k, name)) return;
    if (!out.empty()) out.push_back(',');
    out.append(v);
  });
  return out;
}

// A quality value ("0", "0.5", "1.000") above zero; a malformed one counts
// as zero, so that a garbled preference never turns an encoding on.
bool positiveQuality(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  std::string_view frac = q.substr(1);
  if (!frac.empty()) {
    if (frac[0] != '.' || frac.size() > 4) return false;
    frac.remove_prefix(1);
    for (char c : frac) {
      if (c < '0' || c > '9') return false;
      if (q[0] == '1' && c != '0') return false;
    }
  }
  return q[0] == '1' || frac.find_first_not_of('0') != std::string_view::npos;
}

// Whether an Accept-Encoding list takes gzip: named (or as x-gzip) with a
// quality above zero, or, when not named, through "*" with one. No header
// (or an empty one) means the plain form.
bool acceptsGzip(std::string_view accept) {
  std::optional<bool> gzip, any;
  for (std::string_view item : text::split(accept, ",")) {
    const auto parts = text::split(item, ";");
    const std::string coding = text::toLowerAscii(trimBlanks(parts[0]));
    bool ok = true;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view param = trimBlanks(parts[i]);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        ok = positiveQuality(trimBlanks(param.substr(2)));
      }
    }
    if (coding == "gzip" || coding == "x-gzip") {
      gzip = gzip.value_or(false) || ok;
    } else if (coding == "*") {
      any = any.value_or(false) || ok;
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

// The first entity tag of a list ("W/\"x\"" or "\"x\""), and the rest after
// it; an empty tag when the list does not start with a well-formed one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimBlanks(s);
  const std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() < start + 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) {
  return !a.empty() && a == b && a[0] == '"';
}

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Whether a list of entity tags (If-Match, If-None-Match) names etag, "*"
// naming any; an element that does not read ends the list unmatched.
bool listMatches(std::string_view list, std::string_view etag, bool weak) {
  for (;;) {
    list = trimBlanks(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    const auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    if (weak ? weakMatch(tag, etag) : strongMatch(tag, etag)) return true;
    list = rest;
  }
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
  const EmbeddedFile* file = dir ? nullptr : root_.find(name);
  if (!dir && file == nullptr) {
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
    if (const EmbeddedFile* page = root_.find(index)) {
      serveContent(w, r, "index.html", *page);
    } else {
      listDirectory(w, name);
    }
    return;
  }
  serveContent(w, r, baseName(name), *file);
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
                              const EmbeddedFile& file) const {
  Headers& h = w.header();
  // The compressed form when the client takes it; either way the answer
  // depends on Accept-Encoding, which shared caches must know.
  const bool gzip = !file.gzip.empty() && acceptsGzip(joinedValues(r.headers, "Accept-Encoding"));
  const std::string_view data = gzip ? file.gzip : file.data;
  const std::string_view etag = gzip ? file.gzipEtag : file.etag;
  if (!file.gzip.empty()) h.add("Vary", "Accept-Encoding");
  if (!etag.empty()) {
    h.set("ETag", etag);
    // Kept, but asked about every time: a new version shows at once, an
    // unchanged file costs a 304.
    h.set("Cache-Control", "no-cache");
  }
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (r.headers.has("If-Match") && !listMatches(joinedValues(r.headers, "If-Match"), etag, false)) {
    w.writeHeader(412);
    return;
  }
  if (r.headers.has("If-None-Match") &&
      listMatches(joinedValues(r.headers, "If-None-Match"), etag, true)) {
    w.writeHeader(getOrHead ? 304 : 412);
    return;
  }

  const auto size = static_cast<std::int64_t>(data.size());
  std::string ctype;
  if (!h.has("Content-Type")) {
    const auto dot = name.rfind('.');
    ctype = dot == std::string_view::npos ? "" : std::string(typeByExtension(name.substr(dot)));
    if (ctype.empty()) ctype = std::string(detectContentType(file.data));
    h.set("Content-Type", ctype);
  } else {
    ctype = std::string(h.get("Content-Type"));
  }

  // Ranges count in the bytes of the form served. If-Range holds only for
  // this form's own entity tag (the files carry no date).
  std::string_view rangeHeader = r.headers.get("Range");
  if (!rangeHeader.empty() && r.headers.has("If-Range") && getOrHead &&
      !strongMatch(scanETag(r.headers.get("If-Range")).first, etag)) {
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
  if (gzip) h.set("Content-Encoding", "gzip");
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
