// The container endpoints: the engine's list of containers and the current
// usage of the running ones, read directly from the engine's client within
// 10 seconds. They never answer an error: whatever cannot be read is left
// out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/message.h"
#include "common/json.h"
#include "manager/executor/executor.h"
#include "manager/system/containers.h"

namespace orvane::handlers {

struct ContainerInfo {
  std::string Name, Image, Status, State, Ports, Created;
};

using system::ContainerStats;

void toJson(json::Writer& w, const ContainerInfo& c);

// One container per "|"-separated line of six fields (the last keeps any
// further "|"); other lines are skipped.
std::vector<ContainerInfo> parseContainerList(std::string_view output);
using system::parseContainerStats;
using system::parsePercent;

class ContainersHandler {
 public:
  explicit ContainersHandler(executor::Executor& exec) : exec(exec) {}

  void List(http::ResponseWriter& w, http::Request& r);   // GET /api/containers
  void Stats(http::ResponseWriter& w, http::Request& r);  // GET /api/containers/stats

 private:
  executor::Executor& exec;
};

}  // namespace orvane::handlers
