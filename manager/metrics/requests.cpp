#include "manager/metrics/requests.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <limits>

namespace orvane::metrics {

namespace {

constexpr Family kRequests{"orvane_http_requests_total", Type::Counter,
                           "Requests answered, by route pattern, method and status"};
constexpr Family kCommands{"orvane_commands_total", Type::Counter,
                           "Commands run or refused, by outcome"};
constexpr Family kResident{"orvane_process_resident_memory_bytes", Type::Gauge,
                           "Resident memory of the manager"};

constexpr std::size_t kNoRoute = std::numeric_limits<std::size_t>::max();

}  // namespace

std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                               "DELETE", "OPTIONS", "PATCH"};
  for (std::string_view m : kMethods) {
    if (m == method) return m;  // the constant, which outlives the request
  }
  return "other";
}

void Requests::count(std::optional<std::size_t> route, std::string_view method, int status) {
  const Key key{route.value_or(kNoRoute), methodLabel(method), status};
  std::lock_guard lock(mu_);
  ++counts_[key];
}

std::vector<Sample> Requests::samples(const std::vector<std::string>& routes) const {
  // By path, method and status: two routes of one path differ by method.
  std::map<std::tuple<std::string, std::string_view, int>, std::uint64_t> series;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, n] : counts_) {
      const auto& [route, method, status] = key;
      std::string path = "none";
      if (route < routes.size()) {
        const std::string& pattern = routes[route];
        const auto space = pattern.find(' ');
        path = space == std::string::npos ? pattern : pattern.substr(space + 1);
      }
      series[{std::move(path), method, status}] += n;
    }
  }
  std::vector<Sample> out;
  out.reserve(series.size());
  for (const auto& [key, n] : series) {
    const auto& [path, method, status] = key;
    out.push_back(
        {kRequests.name,
         {{"method", std::string(method)}, {"route", path}, {"status", std::to_string(status)}},
         static_cast<double>(n)});
  }
  return out;
}

std::vector<Family> ownFamilies() {
  return {kRequests, kCommands, kResident};
}

std::vector<Sample> commandSamples(const executor::CommandCounts& c) {
  auto sample = [](std::string_view outcome, std::uint64_t n) {
    return Sample{kCommands.name, {{"outcome", std::string(outcome)}}, static_cast<double>(n)};
  };
  return {sample("ok", c.ok), sample("failed", c.failed), sample("killed", c.killed),
          sample("not_started", c.notStarted), sample("rejected", c.rejected)};
}

std::vector<Sample> memorySample(std::optional<std::uint64_t> bytes) {
  if (!bytes) return {};
  return {{kResident.name, {}, static_cast<double>(*bytes)}};
}

std::optional<std::uint64_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace orvane::metrics
