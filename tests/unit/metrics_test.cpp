// The figures of GET /metrics: the text format, the readers of the
// collectors' records, the cache that keeps a slow source from holding a
// scrape, and the count of requests by route.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <map>

#include "common/http/router.h"
#include "manager/handlers/middleware.h"
#include "manager/metrics/collector.h"
#include "manager/metrics/exposition.h"
#include "manager/metrics/requests.h"
#include "manager/metrics/sources.h"
#include "tests/support/recorder.h"

namespace orvane::metrics {
namespace {

// family{labels} -> value, labels written as k=v joined by ",".
std::map<std::string, double> byName(const std::vector<Sample>& samples) {
  std::map<std::string, double> out;
  for (const auto& s : samples) {
    std::string key(s.family);
    for (std::size_t i = 0; i < s.labels.size(); ++i)
      key += (i == 0 ? "{" : ",") + s.labels[i].first + "=" + s.labels[i].second;
    if (!s.labels.empty()) key += "}";
    out[key] = s.value;
  }
  return out;
}

TEST(MetricsText, FamiliesInOrderWithEscapedLabelsAndExactNumbers) {
  const Family a{"orvane_a", Type::Gauge, "First"};
  const Family b{"orvane_b_total", Type::Counter, "Second"};
  Exposition e({a, b});
  e.add({"orvane_b_total", {{"route", "/api/apps/{name}"}}, 3});
  e.add({"orvane_a", {{"name", "quote\" back\\ line\n bad\xff"}}, 0.1});
  e.add({"orvane_a", {}, 12345678901234.0});
  e.add({"orvane_unknown", {}, 1});
  EXPECT_EQ(e.text(),
            "# HELP orvane_a First\n# TYPE orvane_a gauge\n"
            "orvane_a{name=\"quote\\\" back\\\\ line\\n bad\xEF\xBF\xBD\"} 0.1\n"
            "orvane_a 12345678901234\n"
            "# HELP orvane_b_total Second\n# TYPE orvane_b_total counter\n"
            "orvane_b_total{route=\"/api/apps/{name}\"} 3\n");
  EXPECT_EQ(Exposition({a}).text(), "# HELP orvane_a First\n# TYPE orvane_a gauge\n");
  struct Case {
    double v;
    std::string text;
  } cases[] = {{0, "0"},           {-2, "-2"},        {1.5e-7, "1.5e-07"},
               {18.52, "18.52"},   {1e300, "1e+300"}, {std::nan(""), "NaN"},
               {-INFINITY, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.text) << c.v;
}

TEST(MetricsSources, LiveFiguresInBaseUnits) {
  system::LiveStats s;
  s.cpuPercent = "3.2";
  s.loadAvg = "0.52 0.61 0.70";
  s.temperature = "52.3 C";
  s.gpuPercent = "12";
  s.gpuTemp = "45 C";
  s.gpuPower = "[N/A] W";  // a power the GPU cannot report is left out
  s.gpuClock = "2405 MHz";
  const auto got = byName(liveSamples(s));
  const std::map<std::string, double> want = {{"orvane_cpu_usage_ratio", 0.032},
                                              {"orvane_load1", 0.52},
                                              {"orvane_load5", 0.61},
                                              {"orvane_load15", 0.70},
                                              {"orvane_temperature_celsius", 52.3},
                                              {"orvane_gpu_utilization_ratio", 0.12},
                                              {"orvane_gpu_temperature_celsius", 45},
                                              {"orvane_gpu_clock_hertz", 2405e6}};
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_DOUBLE_EQ(got.at(k), v) << k;
  EXPECT_TRUE(liveSamples(system::LiveStats{}).empty());
}

TEST(MetricsSources, MemoryDisksGPUModelsAndContainers) {
  const auto memory = byName(memorySamples(
      "               total        used        free      shared  buff/cache   available\n"
      "Mem:     33331372032  4785963008 20000000000   123456789  8000000000 28000000000\n"
      "Echange:   2147479552           0  2147479552\n"));
  EXPECT_EQ(memory, (std::map<std::string, double>{{"orvane_memory_total_bytes", 33331372032},
                                                   {"orvane_memory_used_bytes", 4785963008},
                                                   {"orvane_memory_available_bytes", 28000000000},
                                                   {"orvane_swap_total_bytes", 2147479552},
                                                   {"orvane_swap_used_bytes", 0}}));

  const auto disks = byName(diskSamples({{"/dev/nvme0n1p2", "1000", "400", "600", "40%", "/"},
                                         {"/dev/nvme0n1p2", "1000", "400", "600", "40%", "/"},
                                         {"/dev/sda1", "2048", "x", "1024", "1%", "/data"}}));
  EXPECT_EQ(disks, (std::map<std::string, double>{
                       {"orvane_disk_size_bytes{device=/dev/nvme0n1p2,mountpoint=/}", 1000},
                       {"orvane_disk_used_bytes{device=/dev/nvme0n1p2,mountpoint=/}", 400},
                       {"orvane_disk_available_bytes{device=/dev/nvme0n1p2,mountpoint=/}", 600},
                       {"orvane_disk_size_bytes{device=/dev/sda1,mountpoint=/data}", 2048},
                       {"orvane_disk_available_bytes{device=/dev/sda1,mountpoint=/data}", 1024}}));

  ollama::OllamaSystemInfo unified;
  unified.GpuName = "NVIDIA GB10";
  unified.GpuMemUsed = unified.GpuMemTotal = "Unified";
  EXPECT_EQ(byName(gpuSamples(unified)),
            (std::map<std::string, double>{{"orvane_gpu_info{name=NVIDIA GB10}", 1},
                                           {"orvane_gpu_memory_unified", 1}}));
  ollama::OllamaSystemInfo own = unified;
  own.GpuMemUsed = "1234 MiB";
  own.GpuMemTotal = "8192 MiB";
  EXPECT_EQ(byName(gpuSamples(own)),
            (std::map<std::string, double>{{"orvane_gpu_info{name=NVIDIA GB10}", 1},
                                           {"orvane_gpu_memory_unified", 0},
                                           {"orvane_gpu_memory_used_bytes", 1234.0 * 1048576},
                                           {"orvane_gpu_memory_total_bytes", 8192.0 * 1048576}}));
  EXPECT_TRUE(gpuSamples(std::nullopt).empty());

  const auto models = byName(modelSamples(
      std::vector<ollama::LoadedModel>{{"mistral:7b", 5000, 4000, ""}, {"phi3", 100, 0, ""}}));
  EXPECT_EQ(models, (std::map<std::string, double>{
                        {"orvane_model_server_up", 1},
                        {"orvane_model_loaded_size_bytes{model=mistral:7b}", 5000},
                        {"orvane_model_loaded_memory_bytes{model=mistral:7b,placement=gpu}", 4000},
                        {"orvane_model_loaded_memory_bytes{model=mistral:7b,placement=cpu}", 1000},
                        {"orvane_model_loaded_size_bytes{model=phi3}", 100},
                        {"orvane_model_loaded_memory_bytes{model=phi3,placement=gpu}", 0},
                        {"orvane_model_loaded_memory_bytes{model=phi3,placement=cpu}", 100}}));
  EXPECT_EQ(byName(modelSamples(std::nullopt)),
            (std::map<std::string, double>{{"orvane_model_server_up", 0}}));

  system::ContainerStats web;
  web.Name = "web";
  web.CPU = 150.5;
  web.MemUsage = "1.5GiB";
  web.MemLimit = "--";
  EXPECT_EQ(byName(containerSamples({web})),
            (std::map<std::string, double>{
                {"orvane_container_cpu_usage_ratio{name=web}", 1.505},
                {"orvane_container_memory_usage_bytes{name=web}", 1.5 * 1073741824}}));
}

TEST(MetricsSources, ByteSizesAsTheEnginePrintsThem) {
  struct Case {
    std::string text;
    std::optional<double> bytes;
  } cases[] = {{"0B", 0},
               {"512KiB", 524288},
               {"1.2GiB", 1288490189},
               {"119.7GiB", 128526896333},
               {"12.5MB", 12500000},
               {"3kB", 3000},
               {"7", 7},
               {"--", std::nullopt},
               {"", std::nullopt},
               {"1.2XB", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseByteSize(c.text), c.bytes) << c.text;
}

// A source whose collection waits for the test's word.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> collections{0};
  Source source(std::string name) {
    return {name,
            {{"orvane_gate", Type::Gauge, "A gate"}},
            std::chrono::seconds(30),
            [this](const Context&) {
              const int n = ++collections;
              opened.wait();
              return std::vector<Sample>{{"orvane_gate", {}, static_cast<double>(n)}};
            }};
  }
};

TEST(MetricsCollector, ASlowSourceIsServedStaleWhileItsCollectionGoesOn) {
  Gate gate;
  std::atomic<int> quick{0};
  Collector c({gate.source("slow"),
               {"quick",
                {{"orvane_quick", Type::Gauge, "Quick"}},
                std::chrono::seconds(30),
                [&](const Context&) {
                  return std::vector<Sample>{{"orvane_quick", {}, double(++quick)}};
                }}},
              {.fresh = std::chrono::hours(1),
               .renew = std::chrono::hours(1),
               .wait = std::chrono::milliseconds(50)});
  // The slow source's collection is under way and blocked: the scrape
  // answers with what it has.
  const std::string first = c.Scrape(Context());
  EXPECT_EQ(first.find("\norvane_gate "), std::string::npos) << first;
  EXPECT_NE(first.find("# TYPE orvane_gate gauge\n"), std::string::npos) << first;
  EXPECT_NE(first.find("orvane_quick 1\n"), std::string::npos) << first;
  // Scrapes meanwhile join that collection instead of starting another.
  c.Scrape(Context());
  EXPECT_EQ(gate.collections, 1);
  gate.open.set_value();
  for (int i = 0; i < 200 && c.Scrape(Context()).find("orvane_gate 1\n") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string later = c.Scrape(Context());
  EXPECT_NE(later.find("orvane_gate 1\n"), std::string::npos) << later;
  EXPECT_NE(later.find("orvane_metrics_source_age_seconds{source=\"slow\"}"), std::string::npos);
  // Fresh figures are taken as they are: still one collection of each.
  EXPECT_EQ(gate.collections, 1);
  EXPECT_EQ(quick, 1);
  EXPECT_TRUE(c.FreshFor(std::chrono::minutes(59)));
  EXPECT_FALSE(c.FreshFor(std::chrono::hours(1)));
}

// Past the renewal age a scrape takes the figures it has and starts the
// next collection; it waits for none.
TEST(MetricsCollector, OldFiguresAreRenewedInTheBackground) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> collections{0};
  Collector c({{"s",
                {{"orvane_gate", Type::Gauge, "A gate"}},
                std::chrono::seconds(30),
                [&](const Context&) {
                  const int n = ++collections;
                  if (n > 1) opened.wait();
                  return std::vector<Sample>{{"orvane_gate", {}, static_cast<double>(n)}};
                }}},
              {.fresh = std::chrono::hours(1),
               .renew = std::chrono::nanoseconds(0),
               .wait = std::chrono::seconds(30)});
  EXPECT_NE(c.Scrape(Context()).find("orvane_gate 1\n"), std::string::npos);
  // The second collection is blocked, the scrape answers all the same.
  EXPECT_NE(c.Scrape(Context()).find("orvane_gate 1\n"), std::string::npos);
  for (int i = 0; i < 200 && collections < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(collections, 2);
  EXPECT_TRUE(c.FreshFor(std::chrono::seconds(1)));
  open.set_value();
  std::string later;
  for (int i = 0; i < 200 && later.find("orvane_gate 2\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    later = c.Scrape(Context());
  }
  EXPECT_NE(later.find("orvane_gate 2\n"), std::string::npos) << later;
}

TEST(MetricsCollector, StaleFiguresAreCollectedAgainAndAwaited) {
  Gate gate;
  gate.open.set_value();
  Collector c({gate.source("s")},
              {.fresh = std::chrono::nanoseconds(0), .wait = std::chrono::seconds(30)});
  EXPECT_FALSE(c.FreshFor(std::chrono::nanoseconds(0)));  // nothing collected yet
  EXPECT_NE(c.Scrape(Context()).find("orvane_gate 1\n"), std::string::npos);
  EXPECT_NE(c.Scrape(Context()).find("orvane_gate 2\n"), std::string::npos);
  EXPECT_FALSE(c.FreshFor(std::chrono::nanoseconds(0)));
}

TEST(MetricsRequests, CountedByRoutePatternMethodAndStatus) {
  http::Router table;
  auto ok = [](http::ResponseWriter& w, http::Request&) { w.writeHeader(200); };
  table.handle("GET /api/apps/{name}", ok);
  table.handle("DELETE /api/apps/{name}",
               [](http::ResponseWriter& w, http::Request&) { w.writeHeader(500); });
  table.handle("/", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(404); });
  Requests requests;
  handlers::countingMiddleware counting(table, table, requests);
  for (const char* target : {"/api/apps/a", "/api/apps/b%20c", "/nothing", "//api/apps/a"})
    testing::record(counting, "GET", target);
  testing::record(counting, "DELETE", "/api/apps/a");
  testing::record(counting, "BREW", "/api/apps/a");
  std::vector<std::string> patterns;
  for (const auto& e : table.routes()) patterns.push_back(e.pattern);
  EXPECT_EQ(byName(requests.samples(patterns)),
            (std::map<std::string, double>{
                {"orvane_http_requests_total{method=GET,route=/api/apps/{name},status=200}", 2},
                {"orvane_http_requests_total{method=DELETE,route=/api/apps/{name},status=500}", 1},
                {"orvane_http_requests_total{method=GET,route=/,status=404}", 1},
                {"orvane_http_requests_total{method=other,route=/,status=404}", 1},
                {"orvane_http_requests_total{method=GET,route=none,status=301}", 1}}));
}

}  // namespace
}  // namespace orvane::metrics
