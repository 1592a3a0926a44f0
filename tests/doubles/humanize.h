// Sizes and times in the words the model server's command line prints them
// ("4.1 GB", "2 weeks ago", "4 minutes from now"), and the RFC 3339 time
// stamps its API carries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::doubles {

using SysTime = std::chrono::system_clock::time_point;

// Decimal units: 999 B, 1 KB, 4.1 GB, 13 GB (one decimal below ten, unless whole).
std::string humanBytes(std::int64_t bytes);

// "Less than a second", "About a minute", "3 hours", "2 weeks", "5 months"...
std::string humanDuration(std::chrono::nanoseconds d);

// "2 weeks ago", "4 minutes from now", "Forever" (more than 20 years ahead);
// zeroValue when there is no time.
std::string humanTime(std::optional<SysTime> t, SysTime now, std::string_view zeroValue);

// "2024-05-01T10:00:00.123456789+02:00" or "...Z"; nothing when malformed.
std::optional<SysTime> parseTimestamp(std::string_view text);

// UTC with nanoseconds: "2024-05-01T08:00:00.123456789Z".
std::string formatTimestamp(SysTime t);

}  // namespace orvane::doubles
