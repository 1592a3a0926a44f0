/*
 * Scrapes the workstation's figures first, then appends the manager's own request, command and
 * memory samples, and sends both as one text body with status 200.
 */
#include "manager/handlers/metrics.h"

namespace orvane::handlers {

void MetricsHandler::Metrics(http::ResponseWriter& w, http::Request& r) {
  std::string body = collector.Scrape(r.context());
  metrics::Exposition own(metrics::ownFamilies());
  own.add(requests.samples(routes));
  own.add(metrics::commandSamples(exec.Counts()));
  own.add(metrics::memorySample(metrics::residentBytes()));
  body += own.text();
  w.header().set("Content-Type", metrics::kContentType);
  w.writeHeader(200);
  w.write(body);
}

}  // namespace orvane::handlers
