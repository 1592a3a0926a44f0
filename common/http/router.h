// Method-and-path routing.
//
// A pattern is "METHOD /path" or "/path" (any method). Each "{name}" segment
// matches exactly one non-empty path segment, whose decoded value the handler
// reads with Request::pathValue. A pattern ending in "/" matches every path
// below it. The most specific matching pattern wins: an exact path beats a
// subtree, a literal segment beats a wildcard, a method beats none. GET
// patterns also answer HEAD. A path that is not in clean form ("//", "/./",
// "/../") is redirected (301) to its clean form, query kept.
//
// Each route also carries a rule, a small number the router keeps and hands
// back without reading it: the program's layers above decide what it means
// (the manager's access rule of the route).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"

namespace orvane::http {

class Router final : public Handler {
 public:
  using Func = std::function<void(ResponseWriter&, Request&)>;
  // Asked for each request the route matches: whether, at this moment, the
  // handler would neither block nor read the body.
  using InlineWhen = std::function<bool()>;

  // inlineSafe: the handler neither blocks nor reads the body (see Handler).
  void handle(std::string_view pattern, Func f, bool inlineSafe = false, int rule = 0);
  // A handler that blocks only at times (one that mostly answers from what
  // it keeps): served inline whenever inlineWhen says so.
  void handle(std::string_view pattern, Func f, InlineWhen inlineWhen, int rule);

  void serveHTTP(ResponseWriter& w, Request& r) override;
  bool servesInline(Request& r) const override;

  // The rule of the route that serves r (the one servesInline matched, when
  // it did); nothing when r is redirected or no route matches.
  std::optional<int> ruleFor(Request& r) const;
  // The position in routes() of the route that serves r, as for ruleFor.
  std::optional<std::size_t> routeIndex(Request& r) const;

  struct Entry {
    std::string pattern;  // as given to handle
    int rule;
  };
  // Every route, in the order they were added.
  std::vector<Entry> routes() const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard;
  };
  struct Route {
    std::string pattern;
    int rule;
    std::string method;  // empty: any method
    std::vector<Segment> segments;
    bool subtree;
    bool hasWildcards = false;
    Func func;
    InlineWhen inlineWhen;  // empty: never inline
  };

  const Route* match(std::string_view method, std::string_view cleanRawPath, Request* bind) const;
  const Route* routeOf(Request& r) const;
  std::vector<Route> routes_;
};

// The clean form of a URL path: one "/" between segments, "." and ".."
// resolved, a leading "/", and the trailing "/" of the input kept.
std::string cleanPath(std::string_view p);

// Answers 301 to url (an absolute path, possibly with a query) with the short
// HTML body of GET answers.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// Percent-escapes what a URL path cannot carry as is. keepEscapes: p is
// already escaped, so "%" stays.
std::string escapePath(std::string_view p, bool keepEscapes);

// Escapes & < > " ' for HTML.
std::string htmlEscape(std::string_view s);

}  // namespace orvane::http
