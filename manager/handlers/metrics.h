// GET /metrics: the workstation's figures (kept 2 s, see metrics::Collector)
// and the manager's own (its requests, its commands, its memory) in the
// Prometheus text format.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/http/message.h"
#include "manager/executor/executor.h"
#include "manager/metrics/collector.h"
#include "manager/metrics/requests.h"

namespace orvane::handlers {

class MetricsHandler {
 public:
  MetricsHandler(metrics::Collector& collector, const metrics::Requests& requests,
                 const executor::Executor& exec)
      : collector(collector), requests(requests), exec(exec) {}

  // The route table's patterns, once it is complete.
  void setRoutes(std::vector<std::string> patterns) { routes = std::move(patterns); }

  void Metrics(http::ResponseWriter& w, http::Request& r);  // GET /metrics
  // Whether a scrape now would answer at once from kept figures, so that the
  // server may run it on its I/O thread like /health. The margin covers the
  // moment between this question and the scrape.
  bool AnswersAtOnce() const { return collector.FreshFor(std::chrono::seconds(1)); }

 private:
  metrics::Collector& collector;
  const metrics::Requests& requests;
  const executor::Executor& exec;
  std::vector<std::string> routes;
};

}  // namespace orvane::handlers
