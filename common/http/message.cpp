/*
 * Holds the request and header work that takes more than a line: fields stored as offsets into one
 * buffer, request targets split and percent-decoded, query and path values looked up, bodies
 * collected up to a limit. Request::make cuts the target while it is still escaped and decodes
 * only the path; queryValue decodes the query later, pair by pair, at each call. Both rely on
 * unescapePath, so a malformed escape fails the whole request in the path but only skips a pair in
 * the query. plainError and statusText serve the answer side.
 */
#include "common/http/message.h"

#include <optional>

#include "common/strings.h"

namespace orvane::http {

const Headers::Slot* Headers::find(std::string_view name) const {
  for (const Slot& s : slots_) {
    if (text::equalFoldAscii(nameOf(s), name)) return &s;
  }
  return nullptr;
}

// An absent field and a field with an empty value both give ""; has tells them apart. The view
// points into data_, so a later add or set may leave it dangling.
std::string_view Headers::get(std::string_view name) const {
  const Slot* s = find(name);
  return s == nullptr ? std::string_view() : valueOf(*s);
}

bool Headers::has(std::string_view name) const {
  return find(name) != nullptr;
}

// Drops every field of that name, in whatever case, and puts the new one last, so a replaced field
// loses its place in the order.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  if (data_.capacity() == 0) {
    data_.reserve(512);
    slots_.reserve(16);
  }
  // The slot goes in before the append, because data_.size() is the offset of the new name only
  // until then: "Host" and "a" added to 10 bytes give {10, 4, 1}.
  slots_.push_back({static_cast<std::uint32_t>(data_.size()),
                    static_cast<std::uint32_t>(name.size()),
                    static_cast<std::uint32_t>(value.size())});
  data_.append(name).append(value);
}

void Headers::del(std::string_view name) {
  // Only the slots go; the bytes stay in data_, so that the offsets of the other fields remain
  // right.
  std::erase_if(slots_, [&](const Slot& s) { return text::equalFoldAscii(nameOf(s), name); });
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// One pass, so what comes out is not decoded again: "%2541" becomes "%41". A "+" is left alone
// here.
Expected<std::string> unescapePath(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the "%": in "a%4", i is 1 and i + 2 reaches the size, 3, so it
    // fails.
    if (i + 2 >= s.size()) {
      return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    }
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0)
      return Error("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Expected<Request> Request::make(std::string method, std::string_view target) {
  Request r;
  r.method = std::move(method);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("://") + 3);
    const auto slash = target.find_first_of("/?");
    r.host = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  } else if (target != "*" && !target.starts_with("/")) {
    return Error("invalid request target");
  }
  // Cut before decoding, so that an escaped "?" stays in the path: "/a%3Fb?x=1" has the path
  // "/a?b" and the query "x=1".
  const auto q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  // Reached when a query follows the host of an absolute target directly.
  if (r.rawPath.empty()) r.rawPath.assign(1, '/');
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  auto decoded = unescapePath(r.rawPath);
  if (!decoded) return decoded.error();
  r.path = std::move(*decoded);
  return r;
}

namespace {

std::optional<std::string> unescapeQuery(std::string_view s) {
  // Blanks are put in before the escapes are decoded, so that "%2B" still yields a real plus:
  // "a+b%2Bc" becomes "a b+c".
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  auto out = unescapePath(plus);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

std::string Request::queryValue(std::string_view name) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    // q moves past the pair before any check, so each continue below goes on to the next pair.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A value that does not decode lets a later pair of the same name answer: "x=%zz&x=2" gives
    // "2".
    if (value) return std::move(*value);
  }
  return {};
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  // Overwriting keeps each name unique, which pathValue relies on when it returns the first match.
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::move(name), std::move(value));
}

Expected<std::size_t> Request::readBody(char* buf, std::size_t cap) {
  if (!body_) return std::size_t{0};
  return body_->read(buf, cap);
}

Expected<std::string> Request::readAllBody(std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = readBody(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // Checked before the append, so out never grows past limit; a body of exactly limit bytes is
    // accepted.
    if (out.size() + *n > limit) return Error(std::string(kBodyTooLarge));
    out.append(buf, *n);
  }
}

void plainError(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // A length set earlier for another body would not fit this message. All header changes come
  // before writeHeader, after which they are ignored.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace orvane::http
