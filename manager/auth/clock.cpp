/*
 * Reads the system clock and converts whole-second times to and from epoch counts and UTC text.
 */
#include "manager/auth/clock.h"

#include <ctime>

namespace orvane::auth {

WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::seconds>(WallClock::now());
}

std::int64_t toSeconds(WallTime t) {
  return t.time_since_epoch().count();
}

WallTime fromSeconds(std::int64_t s) {
  return WallTime(std::chrono::seconds(s));
}

std::string utcText(WallTime t) {
  const std::time_t secs = static_cast<std::time_t>(toSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  // strftime returns the length written, so the string takes just those characters of buf.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

}  // namespace orvane::auth
