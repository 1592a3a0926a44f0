#include "manager/handlers/system.h"

#include "manager/handlers/respond.h"

namespace orvane::handlers {

void SystemHandler::GetInfo(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, system_.GatherInfo(r.context()));
}

void SystemHandler::GetStats(http::ResponseWriter& w, http::Request& r) {
  writeJSON(w, 200, system_.GetLiveStats(r.context()));
}

}  // namespace orvane::handlers
