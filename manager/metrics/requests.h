// The manager's own figures for GET /metrics, read at each scrape: the
// requests it answered by route and status, the commands it ran by how they
// ended, and its resident memory. Requests are counted by the route's
// pattern ("/api/apps/{name}"), never by the path asked, so the number of
// series stays that of the route table whatever clients send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "manager/executor/executor.h"
#include "manager/metrics/exposition.h"

namespace orvane::metrics {

class Requests {
 public:
  // route: the index of the route that served the request in the table's
  // list, none for a redirect of an unclean path.
  void count(std::optional<std::size_t> route, std::string_view method, int status);

  // routes: the table's patterns ("GET /api/apps", "/"), in its order.
  std::vector<Sample> samples(const std::vector<std::string>& routes) const;

 private:
  // route (SIZE_MAX for none), method, status.
  using Key = std::tuple<std::size_t, std::string_view, int>;
  mutable std::mutex mu_;
  std::map<Key, std::uint64_t> counts_;
};

// The methods a label may name; any other is "other".
std::string_view methodLabel(std::string_view method);

// The families of the manager's own figures, and their samples.
std::vector<Family> ownFamilies();
std::vector<Sample> commandSamples(const executor::CommandCounts& counts);
std::vector<Sample> memorySample(std::optional<std::uint64_t> residentBytes);

// This process's resident memory, from /proc/self/statm.
std::optional<std::uint64_t> residentBytes();

}  // namespace orvane::metrics
