// Durations in the text forms the system reads and prints: the environment's
// grammar ("90s", "1m30s", "2.5m", "-5s", a bare "0") and the compact form of
// log and audit lines ("850µs", "12.5ms", "1m30.5s").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

using Duration = std::chrono::nanoseconds;

// A sequence of decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, ms, s, m, h), the whole with an optional sign. Empty text, a
// number without a unit or an overflow gives no value.
std::optional<Duration> parseDuration(std::string_view text);

// "0s"; below one second the smallest fitting unit with up to nine
// significant fractional digits (850ns, 1.5µs, 12.5ms); from one second on
// hours, minutes and seconds (2.003s, 1m30.5s, 1h0m0s).
std::string formatDuration(Duration d);

}  // namespace orvane
