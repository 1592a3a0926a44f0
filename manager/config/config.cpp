/*
 * Turns environment variables into typed settings, giving a default where a value cannot be used
 * instead of reporting an error. Load calls one getter per field, and each getter reads through
 * env, which makes an unset variable and an empty one look the same. Nothing is cached here.
 */
#include "manager/config/config.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/strings.h"

namespace orvane::config {

namespace {

std::string_view env(std::string_view name) {
  // Copied into a string because getenv needs a terminating NUL, which a view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

std::string getEnvStr(std::string_view name, std::string_view fallback) {
  const std::string_view v = env(name);
  return std::string(v.empty() ? fallback : v);
}

std::int64_t getEnvInt(std::string_view name, std::int64_t fallback) {
  std::string_view v = env(name);
  if (v.empty()) return fallback;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] == '+' || v[0] == '-') return fallback;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  // Trailing characters count as a failure: "8100x" stops at the x and gives the fallback.
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // A minus sign allows one more: 9223372036854775808 is refused, while -9223372036854775808
  // passes and is returned as INT64_MIN directly, because its magnitude does not fit the signed
  // type that would be negated.
  if (magnitude > kMax + (neg ? 1 : 0)) return fallback;
  if (neg) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

Duration getEnvDuration(std::string_view name, Duration fallback) {
  const std::string_view v = env(name);
  if (v.empty()) return fallback;
  return parseDuration(v).value_or(fallback);
}

Config Load() {
  return Config{
      .Port = getEnvInt("ORVANE_PORT", 8100),
      .OllamaURL = getEnvStr("ORVANE_OLLAMA_URL", "http://localhost:11434"),
      .OllamaModel = getEnvStr("ORVANE_OLLAMA_MODEL", "mistral:7b"),
      .CommandTimeout = getEnvDuration("ORVANE_CMD_TIMEOUT", std::chrono::minutes(5)),
      .LogPath = getEnvStr("ORVANE_LOG_PATH", "/var/log/orvane-manager/audit.log"),
      // Anything but "off" keeps sign-in: a mistyped value must not open the API.
      .Auth = text::equalFoldAscii(getEnvStr("ORVANE_AUTH", "system"), "off") ? AuthMode::Off
                                                                              : AuthMode::System,
  };
}

}  // namespace orvane::config
