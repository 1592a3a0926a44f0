/*
 * Picks the handler for a request by comparing the segments of its raw path with the registered
 * patterns, and redirects paths that are not in clean form. servesInline may run first and leave
 * the matched route in the request's routeHint; serveHTTP, ruleFor and routeIndex then reuse it
 * instead of matching again. The hint points into routes_, so routes must all be registered before
 * requests are served, and a request's method and raw path must not change between the two calls.
 * Matching works on the escaped path and decodes segment by segment, so an escaped slash does not
 * split a segment.
 */
#include "common/http/router.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

#include "common/strings.h"

namespace orvane::http {

namespace {

// Lexical cleaning of a rooted slash-separated path.
std::string cleanRooted(std::string_view p) {
  std::string out = "/";
  const std::size_t n = p.size();
  std::size_t r = 1;
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        // Cuts the last segment off, with its slash unless that is the root: "/a/b" becomes "/a",
        // and "/a" becomes "/". At the root ".." has no effect.
        std::size_t w = out.size() - 1;
        while (w > 1 && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  return out;
}

std::string unescapeOrKeep(std::string_view s) {
  // A malformed escape leaves the text as it came instead of failing.
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto decoded = unescapePath(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

// True when a literal segment equals the raw request segment once decoded.
bool segmentEquals(std::string_view literal, std::string_view raw) {
  // Literals are compared in decoded form, so the request segment "%61bc" matches the pattern
  // segment "abc".
  if (raw.find('%') == std::string_view::npos) return literal == raw;
  return unescapeOrKeep(raw) == literal;
}

}  // namespace

namespace {

// True when cleaning would not change p: rooted, no empty, "." or ".."
// segment (a final "/" is fine).
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;
  // Runs up to start == p.size() so that the empty piece after a final "/" is seen too; that is
  // the one empty segment allowed. "/a/" passes and "/a//b" does not.
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string escapePath(std::string_view p, bool keepEscapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : p) {
    // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos ||
                      (keepEscapes && c == '%');
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string cleanPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted.append(p);
    p = rooted;
  }
  std::string np = cleanRooted(p);
  // cleanRooted drops a final slash, which matters to matching, so it is put back: "/a//b/"
  // becomes "/a/b/".
  if (p.back() == '/' && np != "/") np.push_back('/');
  return np;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  Headers& h = w.header();
  // Read before the type is set below. A caller that chose its own Content-Type gets no HTML body,
  // as the link would not fit that type.
  const bool hadType = h.has("Content-Type");
  h.set("Location", url);
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!hadType && getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    w.write("<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n");
  }
}

void Router::handle(std::string_view pattern, Func f, bool inlineSafe, int rule) {
  // An empty InlineWhen stands for "not inline"; servesInline tests for it before calling.
  handle(pattern, std::move(f), inlineSafe ? InlineWhen([] { return true; }) : InlineWhen(), rule);
}

void Router::handle(std::string_view pattern, Func f, InlineWhen inlineWhen, int rule) {
  Route route;
  route.pattern = std::string(pattern);
  route.rule = rule;
  route.func = std::move(f);
  route.inlineWhen = std::move(inlineWhen);
  // An optional method comes before the first space: "GET /a/{id}" gives the method "GET", the
  // literal "a" and the wildcard "id". Without one the route takes any method.
  if (const auto sp = pattern.find(' '); sp != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, sp));
    pattern = text::trimSpace(pattern.substr(sp + 1));
  }
  if (pattern.empty() || pattern[0] != '/')
    throw std::invalid_argument("route pattern without a path");
  route.subtree = pattern.back() == '/';
  std::string_view rest = pattern.substr(1);
  // For "/" nothing is left to remove. That pattern becomes a subtree without segments, which
  // matches every path and loses to any route with segments.
  if (route.subtree) rest.remove_suffix(rest.empty() ? 0 : 1);
  if (!rest.empty()) {
    for (std::string_view seg : text::split(rest, "/")) {
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        route.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
        route.hasWildcards = true;
      } else {
        route.segments.push_back({std::string(seg), false});
      }
    }
  }
  routes_.push_back(std::move(route));
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   Request* bind) const {
  // Segments of the request path (which is clean and begins with "/").
  std::string_view rest = path.substr(1);
  // The final slash is noted and removed, so "/a" and "/a/" both have one segment and differ only
  // in trailing.
  const bool trailing = !rest.empty() && rest.back() == '/';
  if (trailing) rest.remove_suffix(1);
  // Routes are short: segments beyond the longest pattern only matter to
  // subtree patterns, which never read them.
  constexpr std::size_t kMaxSegs = 16;
  std::array<std::string_view, kMaxSegs> segArray;
  std::size_t segCount = 0;
  if (!rest.empty() || trailing) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = rest.find('/', start);
      if (segCount < kMaxSegs)
        segArray[segCount] = rest.substr(start, end == rest.npos ? rest.npos : end - start);
      // Counts past the array's end as well, so that total is the true number of segments even
      // when only the first 16 are kept.
      ++segCount;
      if (end == rest.npos) break;
      start = end + 1;
    }
  }
  const std::span<const std::string_view> segs(segArray.data(), std::min(segCount, kMaxSegs));
  const std::size_t total = segCount;

  const Route* best = nullptr;
  for (const Route& route : routes_) {
    // A GET route also answers HEAD; Response drops the body.
    if (!route.method.empty() && route.method != method &&
        !(route.method == "GET" && method == "HEAD"))
      continue;
    const std::size_t n = route.segments.size();
    // Together with the next check this keeps n within segs, so the loop below never reads past
    // it. A pattern of more than 16 segments therefore never matches.
    if (n > segs.size() && n <= total) continue;  // longer than any route we keep track of
    if (route.subtree ? total < n : (total != n || trailing)) continue;
    if (route.subtree && n > 0 && total == n && !trailing) continue;  // "/a/" does not take "/a"
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      const Segment& s = route.segments[i];
      // A wildcard takes exactly one segment, and not an empty one.
      ok = s.wildcard ? !segs[i].empty() : segmentEquals(s.text, segs[i]);
    }
    if (!ok) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // More specific: exact over subtree, then literal over wildcard at the
    // first differing segment, then longer subtree, then a method over none.
    auto moreSpecific = [](const Route& a, const Route& b) {
      if (a.subtree != b.subtree) return !a.subtree;
      const std::size_t m = std::min(a.segments.size(), b.segments.size());
      for (std::size_t i = 0; i < m; ++i) {
        if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
      }
      if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
      return !a.method.empty() && b.method.empty();
    };
    // Strictly more specific, so of two equal candidates the one registered first stays.
    // "/files/list" beats "/files/{name}", which beats "/files/".
    if (moreSpecific(route, *best)) best = &route;
  }
  // Values are bound only once the winner is known, so losing candidates leave nothing in the
  // request. "/a/x%2Fy" under "/a/{id}" binds "x/y".
  if (best != nullptr && bind != nullptr) {
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
      if (best->segments[i].wildcard)
        bind->setPathValue(best->segments[i].text, unescapeOrKeep(segs[i]));
    }
  }
  return best;
}

namespace {
// Its address is the note, not its value: it can be no route's address, so it records that
// matching was done and found nothing.
const char kNoRoute = 0;  // remembered when no route matched
}  // namespace

bool Router::servesInline(Request& r) const {
  if (!isClean(r.rawPath)) return true;  // a redirect
  const Route* route = match(r.method, r.rawPath, nullptr);
  r.routeHint = {this, route != nullptr ? static_cast<const void*>(route) : &kNoRoute};
  // A missing route counts as inline because the 404 answer neither blocks nor reads the body.
  // inlineWhen is asked anew for each request.
  return route == nullptr || (route->inlineWhen && route->inlineWhen());
}

const Router::Route* Router::routeOf(Request& r) const {
  // Null covers both a path due for a redirect and a path without a route, so callers such as
  // ruleFor cannot tell the two apart.
  if (r.method != "CONNECT" && !isClean(r.rawPath)) return nullptr;
  if (r.routeHint.first == this) {
    return r.routeHint.second != &kNoRoute ? static_cast<const Route*>(r.routeHint.second)
                                           : nullptr;
  }
  return match(r.method, r.rawPath, nullptr);
}

std::optional<int> Router::ruleFor(Request& r) const {
  const Route* route = routeOf(r);
  if (route == nullptr) return std::nullopt;
  return route->rule;
}

std::optional<std::size_t> Router::routeIndex(Request& r) const {
  const Route* route = routeOf(r);
  if (route == nullptr) return std::nullopt;
  // The position in registration order, which is also the order of routes().
  return static_cast<std::size_t>(route - routes_.data());
}

std::vector<Router::Entry> Router::routes() const {
  std::vector<Entry> out;
  out.reserve(routes_.size());
  for (const Route& route : routes_) out.push_back({route.pattern, route.rule});
  return out;
}

void Router::serveHTTP(ResponseWriter& w, Request& r) {
  if (r.method != "CONNECT" && !isClean(r.rawPath)) {
    // Escapes already in the raw path are kept, or "%20" would turn into "%2520". The query is
    // carried over unchanged.
    std::string url = escapePath(cleanPath(r.rawPath), /*keepEscapes=*/true);
    if (!r.rawQuery.empty()) url.append("?").append(r.rawQuery);
    redirect(w, r, url, 301);
    return;
  }
  const Route* route = nullptr;
  if (r.routeHint.first == this) {
    // Matched already when the server asked how to run it; wildcards still
    // need their values.
    if (r.routeHint.second != &kNoRoute) route = static_cast<const Route*>(r.routeHint.second);
    // servesInline matched without binding, so the match is repeated with the request to fill in
    // the values; routes without wildcards skip this.
    if (route != nullptr && route->hasWildcards) route = match(r.method, r.rawPath, &r);
  } else {
    route = match(r.method, r.rawPath, &r);
  }
  if (route == nullptr) {
    plainError(w, "404 page not found", 404);
    return;
  }
  route->func(w, r);
}

}  // namespace orvane::http
