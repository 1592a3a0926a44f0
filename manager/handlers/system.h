// The system screen's endpoints: the inventory and the live statistics.
#pragma once

#include "common/http/message.h"
#include "manager/system/info.h"

namespace orvane::handlers {

class SystemHandler {
 public:
  explicit SystemHandler(system::Service& system) : system_(system) {}

  // GET /api/system/info
  void GetInfo(http::ResponseWriter& w, http::Request& r);
  // GET /api/system/stats
  void GetStats(http::ResponseWriter& w, http::Request& r);

 private:
  system::Service& system_;
};

}  // namespace orvane::handlers
