/*
 * Keeps the manager's own figures: requests answered, commands run and resident memory. Requests
 * are counted under a mutex by route index, method label and status, which keeps the work per
 * request small; the route's path is looked up only when samples are asked for. Command counts and
 * memory hold no state here and are converted from what the caller passes or read from the kernel.
 */
#include "manager/metrics/requests.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

namespace orvane::metrics {

namespace {

constexpr Family kRequests{"orvane_http_requests_total", Type::Counter,
                           "Requests answered, by route pattern, method and status"};
constexpr Family kCommands{"orvane_commands_total", Type::Counter,
                           "Commands run or refused, by outcome"};
constexpr Family kResident{"orvane_process_resident_memory_bytes", Type::Gauge,
                           "Resident memory of the manager"};

// Larger than any route index, so it fails the bounds check in samples() and comes out as "none".
constexpr std::size_t kNoRoute = std::numeric_limits<std::size_t>::max();

}  // namespace

// Folds unknown methods into one label, so the number of series stays bounded whatever clients
// send. The match is case-sensitive: "get" becomes "other".
std::string_view methodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                               "DELETE", "OPTIONS", "PATCH"};
  for (std::string_view m : kMethods) {
    if (m == method) return m;  // the constant, which outlives the request
  }
  return "other";
}

void Requests::count(std::optional<std::size_t> route, std::string_view method, int status) {
  // The key stores a view of the method, which is why it must be methodLabel's constant and not
  // the request's own text.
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
        // "GET /health" becomes "/health"; a pattern without a space is taken whole.
        path = space == std::string::npos ? pattern : pattern.substr(space + 1);
      }
      // Added up, because several keys can end in one series, such as two routes with the same
      // path and method. Writing them separately would repeat the series.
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

// Exposition drops samples of undeclared families, so a family added to the samples below has to
// be listed here too.
std::vector<Family> ownFamilies() {
  return {kRequests, kCommands, kResident};
}

std::vector<Sample> commandSamples(const executor::CommandCounts& c) {
  auto sample = [](std::string_view outcome, std::uint64_t n) {
    return Sample{kCommands.name, {{"outcome", std::string(outcome)}}, static_cast<double>(n)};
  };
  // Outcomes at zero are included, so each series exists before its first event.
  return {sample("ok", c.ok), sample("failed", c.failed), sample("killed", c.killed),
          sample("not_started", c.notStarted), sample("rejected", c.rejected)};
}

std::vector<Sample> memorySample(std::optional<std::uint64_t> bytes) {
  // No sample when the size is unknown, rather than a zero that would read as a measurement.
  if (!bytes) return {};
  return {{kResident.name, {}, static_cast<double>(*bytes)}};
}

std::optional<std::uint64_t> residentBytes() {
  // Read at every scrape: plain system calls, no stream to set up.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "size resident shared ...", in pages.
  const char* end = buf + n;
  // For "5000 1200 300" this finds the space before 1200, and parsing stops at the next one. With
  // 4096-byte pages the result is 1200 * 4096 = 4915200 bytes.
  const char* space = std::find(static_cast<const char*>(buf), end, ' ');
  std::uint64_t resident = 0;
  if (space == end) return std::nullopt;
  const auto [stop, ec] = std::from_chars(space + 1, end, resident);
  if (ec != std::errc() || stop == space + 1) return std::nullopt;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace orvane::metrics
