// The current usage of the running containers, as the engine's client
// reports it ("docker stats --no-stream"), read within 10 seconds: what the
// containers screen shows and what the metrics export. Nothing is reported
// as an error: an engine that cannot be read gives no list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "manager/executor/executor.h"

namespace orvane::system {

struct ContainerStats {
  std::string Name;
  double CPU = 0;
  std::string MemUsage, MemLimit;
  double MemPerc = 0;
  std::string NetIO, BlockIO, PIDs;
};

void toJson(json::Writer& w, const ContainerStats& s);

// One entry per line that is a JSON object; other lines are skipped.
std::vector<ContainerStats> parseContainerStats(std::string_view output);
// "12.50%" gives 12.5; anything unreadable (empty, "--") gives 0.
double parsePercent(std::string_view text);

// The engine's figures, or nothing when its client failed.
std::optional<std::vector<ContainerStats>> ReadContainerStats(executor::Executor& exec,
                                                              const Context& ctx);

}  // namespace orvane::system
