// GET /api/bootstrap/status: the bootstrap's progress record as the
// dashboard's overlay polls it.
#pragma once

#include "common/http/message.h"
#include "manager/bootstrap/status.h"

namespace orvane::handlers {

class BootstrapHandler {
 public:
  explicit BootstrapHandler(const bootstrap::Manager& status) : status(status) {}

  // "application/json" without charset, status 200, the record and a line
  // feed; never fails.
  void HandleStatus(http::ResponseWriter& w, http::Request& r);

 private:
  const bootstrap::Manager& status;
};

}  // namespace orvane::handlers
