// The wall clock of sign-in: sessions and tokens outlive a restart, so their
// times are calendar times, kept as whole seconds since the epoch and shown
// as UTC texts ("2026-01-15T10:42:07Z"). Tests pass a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane::auth {

using WallClock = std::chrono::system_clock;
using WallTime = std::chrono::time_point<WallClock, std::chrono::seconds>;
using WallNow = std::function<WallTime()>;

// The system's clock, to the second.
WallTime wallNow();

std::int64_t toSeconds(WallTime t);
WallTime fromSeconds(std::int64_t s);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string utcText(WallTime t);

}  // namespace orvane::auth
