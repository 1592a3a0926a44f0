/*
 * Turns sizes, durations and moments into short English phrases, and converts time stamps to and
 * from text. humanTime decides whether a moment lies before or after now and leaves the wording to
 * humanDuration. parseTimestamp reads fixed columns through digits, gets a day number from
 * daysFromCivil and takes off the zone offset, while formatTimestamp goes the other way with the
 * calendar types of <chrono>.
 */
#include "tests/doubles/humanize.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvane::doubles {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. Traced for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly n digits at pos.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data() + pos, s.data() + pos + n, v);
  if (ec != std::errc() || end != s.data() + pos + n) return std::nullopt;
  return v;
}

std::string plural(long n, std::string_view unit) {
  return std::to_string(n) + " " + std::string(unit) + "s";
}

}  // namespace

std::string humanBytes(std::int64_t bytes) {
  static constexpr struct {
    double size;
    const char* unit;
  } kUnits[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "KB"}};
  for (const auto& u : kUnits) {
    if (static_cast<double>(bytes) < u.size) continue;
    const double value = static_cast<double>(bytes) / u.size;
    char buf[32];
    // From ten up the value is cut, not rounded: 13.9e9 bytes give "13 GB".
    if (value >= 10 || value == std::trunc(value)) {
      std::snprintf(buf, sizeof buf, "%d %s", static_cast<int>(value), u.unit);
    } else {
      std::snprintf(buf, sizeof buf, "%.1f %s", value, u.unit);
    }
    return buf;
  }
  return std::to_string(bytes) + " B";
}

std::string humanDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const long seconds = duration_cast<std::chrono::seconds>(d).count();
  if (seconds < 1) return "Less than a second";
  if (seconds == 1) return "1 second";
  if (seconds < 60) return plural(seconds, "second");
  const long minutes = seconds / 60;
  if (minutes == 1) return "About a minute";
  if (minutes < 60) return plural(minutes, "minute");
  const double exactHours = duration<double, std::ratio<3600>>(d).count();
  // Rounded, unlike the minutes: 89 minutes are 1.48 hours, "About an hour", but 90 minutes are "2
  // hours".
  const long hours = std::lround(exactHours);
  if (hours == 1) return "About an hour";
  if (hours < 48) return plural(hours, "hour");
  // Days, weeks and months each take over at two of the unit, which avoids "1 week": 335 hours are
  // "13 days", 336 are "2 weeks".
  if (hours < 24 * 7 * 2) return plural(hours / 24, "day");
  if (hours < 24 * 30 * 2) return plural(hours / 24 / 7, "week");
  if (hours < 24 * 365 * 2) return plural(hours / 24 / 30, "month");
  return plural(static_cast<long>(exactHours / 24 / 365), "year");
}

std::string humanTime(std::optional<SysTime> t, SysTime now, std::string_view zeroValue) {
  if (!t) return std::string(zeroValue);
  const auto delta = now - *t;
  if (delta < -std::chrono::hours(24 * 365 * 20)) return "Forever";
  if (delta < delta.zero()) return humanDuration(-delta) + " from now";
  return humanDuration(delta) + " ago";
}

std::optional<SysTime> parseTimestamp(std::string_view s) {
  const auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The six reads are tested first: once second is present the text has at least 19 characters, so
  // the fixed indexes are in range.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::int64_t scale = 100'000'000;
    // ".5" adds 5 * 100'000'000. After nine digits scale is 0, so further digits are passed over
    // without effect.
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) {
      nanos += (s[pos] - '0') * scale;
    }
  }
  std::int64_t offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':') return std::nullopt;
    // Subtracted below to reach UTC: 10:00 at +02:00 loses 7200 seconds and becomes 08:00.
    offsetSeconds = (s[pos] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days =
      daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Nanosecond time points only reach about 2262: later stamps (a model kept
  // loaded for ever expires in 2318) are brought back within range.
  constexpr std::int64_t kLimit = 9'000'000'000;
  // Clamped while still in seconds, before the conversion to nanoseconds could overflow: 9e18 is
  // below the 64-bit limit of about 9.22e18.
  const std::int64_t secs = std::clamp<std::int64_t>(
      days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds, -kLimit, kLimit);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

std::string formatTimestamp(SysTime t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is 23:59:59 on 1969-12-31.
  const auto dp = floor<days>(t);
  const year_month_day ymd(dp);
  const hh_mm_ss<nanoseconds> time(duration_cast<nanoseconds>(t - dp));
  char buf[64];
  std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%09ldZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
      static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
  return buf;
}

}  // namespace orvane::doubles
