// GET /api/services/status: which of the workstation's known web services
// answer, for the dashboard's quick links.
#pragma once

#include "common/http/message.h"

namespace orvane::handlers {

class ServicesHandler {
 public:
  void Status(http::ResponseWriter& w, http::Request& r);
};

}  // namespace orvane::handlers
