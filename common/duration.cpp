#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace orvane {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

// Longest names first so that "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // µ (micro sign)
    {"\xCE\xBCs", 1000},  // μ (Greek small mu)
    {"ms", 1000000},
    {"s", 1000000000ULL},
    {"m", 60ULL * 1000000000ULL},
    {"h", 3600ULL * 1000000000ULL},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::nullopt;

  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    if (overflow) return std::nullopt;
    const bool hadWhole = i > 0;
    s.remove_prefix(i);

    // Fraction: keep as many digits as fit, as a value over a power of ten.
    std::uint64_t frac = 0, scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool full = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (full) continue;
        if (frac > (kMax - 9) / 10 || scale > kMax / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
        scale *= 10;
      }
      hadFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!hadWhole && !hadFrac) return std::nullopt;

    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return std::nullopt;  // a number without a unit
    const std::string_view name = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& c : kUnits) {
      if (c.name == name) unit = &c;
    }
    if (unit == nullptr) return std::nullopt;
    s.remove_prefix(u);

    if (whole > kMax / unit->ns) return std::nullopt;
    std::uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // frac/scale of a unit, truncated to whole nanoseconds.
      const long double part = static_cast<long double>(frac) * static_cast<long double>(unit->ns) /
                               static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(part);
      if (v > kMax) return std::nullopt;
    }
    total += v;
    if (total > kMax) return std::nullopt;
  }
  const auto n = static_cast<std::int64_t>(total);
  return Duration(neg ? -n : n);
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point)
// removed, into the end of buf; returns the new start and v / 10^prec.
std::size_t formatFrac(char* buf, std::size_t w, std::uint64_t v, int prec, std::uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

std::size_t formatInt(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  char buf[40];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  std::uint64_t u =
      n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  const bool neg = n < 0;

  if (u < 1000000000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      w -= 2;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFrac(buf, w, u, prec, &u);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFrac(buf, w, u, 9, &u);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace orvane
