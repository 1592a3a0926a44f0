// GET /metrics over real sockets, read by the reference parser (Debian's
// python3-prometheus-client): every family with the doubles (GPU tool,
// model server, a container engine's client, thermal zones), requests by
// route pattern, commands by outcome; and a source that hangs does not hold
// the scrape.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "common/json.h"
#include "common/strings.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

// The reference parser's reading: one JSON line per family,
// {"name", "type", "samples": [[name, {labels}, value], ...]}.
constexpr const char* kParse = R"py(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1], encoding="utf-8").read()):
    print(json.dumps({"name": f.name, "type": f.type,
                      "samples": [[s.name, s.labels, s.value] for s in f.samples]}))
)py";

struct Family {
  std::string type;
  std::vector<std::tuple<std::string, std::map<std::string, std::string>, double>> samples;
};

// Parses an exposition with the reference parser; a text it refuses fails the test.
std::map<std::string, Family> parse(const std::string& text) {
  TempDir dir;
  std::ofstream(dir.path() + "/metrics.txt") << text;
  std::ofstream(dir.path() + "/parse.py") << kParse;
  // Debian's interpreter, where its package installs the parser.
  const std::string command = "/usr/bin/python3 " + text::shellQuote(dir.path() + "/parse.py") +
                              " " + text::shellQuote(dir.path() + "/metrics.txt") + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  const int status = ::pclose(p.release());
  EXPECT_EQ(status, 0) << out << "\n" << text;
  std::map<std::string, Family> families;
  for (std::string_view line : text::split(text::trimSpace(out), "\n")) {
    auto v = json::parse(line);
    if (!v) {
      ADD_FAILURE() << line;
      continue;
    }
    Family& f = families[std::string(v->at("name").as_string())];
    f.type = std::string(v->at("type").as_string());
    for (const auto& s : v->at("samples").as_array()) {
      std::map<std::string, std::string> labels;
      for (const auto& [k, l] : s.at(1).as_object())
        labels[std::string(k)] = std::string(l.as_string());
      f.samples.emplace_back(std::string(s.at(0).as_string()), labels, s.at(2).to_number<double>());
    }
  }
  return families;
}

// The value of the sample of family with exactly these labels, or -1.
double value(const std::map<std::string, Family>& families, const std::string& family,
             const std::map<std::string, std::string>& labels = {}) {
  if (!families.contains(family)) return -1;
  for (const auto& [name, l, v] : families.at(family).samples) {
    if (l == labels) return v;
  }
  return -1;
}

constexpr const char* kStatsLine =
    R"({"Name":"web","CPUPerc":"12.50%","MemUsage":"1.2GiB / 119.7GiB","MemPerc":"1.00%",)"
    R"("NetIO":"1kB / 2kB","BlockIO":"0B / 0B","PIDs":"3"})";

TEST(MetricsBlackBox, EveryFamilyReadByTheReferenceParser) {
  FakeTools tools;
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  tools.file("nvidia-smi.json", R"({"gpus": [{"memory.used": 1234, "memory.total": 8192}]})");
  tools.script("docker",
               std::string("[ \"$1\" = stats ] || exit 1\nprintf '%s\\n' '") + kStatsLine + "'");
  TempDir zones;
  std::filesystem::create_directory(zones.path() + "/thermal_zone0");
  std::ofstream(zones.path() + "/thermal_zone0/temp") << "52300\n";
  ModelServerDouble model(
      R"({"loaded": [{"name": "mistral:7b", "size": 5137025024, "size_vram": 4137025024}]})");
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_BIN,
       .env = {{"ORVANE_OLLAMA_URL", model.url()}},
       .shadow = {{"/usr/local/sbin", tools.path()}, {"/sys/class/thermal", zones.path()}}});

  // Two names of one route, a redirect, a refused command.
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/nosuch-a").status, 404);
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/nosuch%20b").status, 404);
  EXPECT_EQ(request(m.port(), "GET", "//health").status, 301);
  EXPECT_EQ(request(m.port(), "POST", "/api/chat/execute", {"Content-Type: application/json"},
                    R"({"command":"rm -rf /"})")
                .status,
            403);

  const auto r = request(m.port(), "GET", "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto families = parse(r.body);

  const std::map<std::string, std::string> expected = {
      {"orvane_cpu_usage_ratio", "gauge"},
      {"orvane_load1", "gauge"},
      {"orvane_load5", "gauge"},
      {"orvane_load15", "gauge"},
      {"orvane_temperature_celsius", "gauge"},
      {"orvane_gpu_utilization_ratio", "gauge"},
      {"orvane_gpu_temperature_celsius", "gauge"},
      {"orvane_gpu_power_watts", "gauge"},
      {"orvane_gpu_clock_hertz", "gauge"},
      {"orvane_memory_total_bytes", "gauge"},
      {"orvane_memory_used_bytes", "gauge"},
      {"orvane_memory_available_bytes", "gauge"},
      {"orvane_swap_total_bytes", "gauge"},
      {"orvane_swap_used_bytes", "gauge"},
      {"orvane_disk_size_bytes", "gauge"},
      {"orvane_disk_used_bytes", "gauge"},
      {"orvane_disk_available_bytes", "gauge"},
      {"orvane_gpu_info", "gauge"},
      {"orvane_gpu_memory_unified", "gauge"},
      {"orvane_gpu_memory_used_bytes", "gauge"},
      {"orvane_gpu_memory_total_bytes", "gauge"},
      {"orvane_model_server_up", "gauge"},
      {"orvane_model_loaded_size_bytes", "gauge"},
      {"orvane_model_loaded_memory_bytes", "gauge"},
      {"orvane_container_cpu_usage_ratio", "gauge"},
      {"orvane_container_memory_usage_bytes", "gauge"},
      {"orvane_container_memory_limit_bytes", "gauge"},
      {"orvane_http_requests", "counter"},  // the parser drops a counter's "_total"
      {"orvane_commands", "counter"},
      {"orvane_process_resident_memory_bytes", "gauge"},
      {"orvane_metrics_source_age_seconds", "gauge"},
  };
  for (const auto& [name, type] : expected) {
    ASSERT_TRUE(families.contains(name)) << name << "\n" << r.body;
    EXPECT_EQ(families.at(name).type, type) << name;
    EXPECT_FALSE(families.at(name).samples.empty()) << name << "\n" << r.body;
  }
  EXPECT_EQ(families.size(), expected.size()) << r.body;

  // Figures as the doubles gave them, in base units.
  EXPECT_EQ(value(families, "orvane_temperature_celsius"), 52.3);
  EXPECT_EQ(value(families, "orvane_gpu_clock_hertz"), 2405e6);
  EXPECT_EQ(value(families, "orvane_gpu_memory_unified"), 0);
  EXPECT_EQ(value(families, "orvane_gpu_memory_total_bytes"), 8192.0 * 1048576);
  EXPECT_EQ(value(families, "orvane_model_server_up"), 1);
  EXPECT_EQ(value(families, "orvane_model_loaded_memory_bytes",
                  {{"model", "mistral:7b"}, {"placement", "cpu"}}),
            1e9);
  EXPECT_EQ(value(families, "orvane_container_memory_usage_bytes", {{"name", "web"}}), 1288490189);
  EXPECT_EQ(value(families, "orvane_container_cpu_usage_ratio", {{"name", "web"}}), 0.125);
  EXPECT_GT(value(families, "orvane_process_resident_memory_bytes"), 1 << 20);
  // Requests by route pattern, whatever the path asked.
  EXPECT_EQ(value(families, "orvane_http_requests",
                  {{"method", "GET"}, {"route", "/api/apps/{name}"}, {"status", "404"}}),
            2);
  EXPECT_EQ(value(families, "orvane_http_requests",
                  {{"method", "GET"}, {"route", "none"}, {"status", "301"}}),
            1);
  for (const auto& [name, labels, v] : families.at("orvane_http_requests").samples) {
    EXPECT_EQ(labels.at("route").find("nosuch"), std::string::npos) << labels.at("route");
  }
  EXPECT_EQ(value(families, "orvane_commands", {{"outcome", "rejected"}}), 1);
  EXPECT_GT(value(families, "orvane_commands", {{"outcome", "ok"}}), 0);
}

TEST(MetricsBlackBox, AHangingSourceDoesNotHoldTheScrape) {
  // The engine's client hangs on "stats" until the test releases it.
  FakeTools tools;
  tools.script("docker", std::string(R"([ "$1" = stats ] || exit 1
d=$(dirname "$0")
echo started >> "$d/calls"
while [ ! -e "$d/release" ]; do sleep 0.05; done
printf '%s\n' ')") + kStatsLine +
                             "'");
  // Released whatever happens, so that no fake outlives the test.
  struct Release {
    std::string path;
    ~Release() { std::ofstream(path).close(); }
  } release{tools.path() + "/release"};
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .shadow = {{"/usr/local/sbin", tools.path()}}});

  for (int scrape = 0; scrape < 2; ++scrape) {
    const auto r = request(m.port(), "GET", "/metrics");
    ASSERT_EQ(r.status, 200) << r.body;
    // Answered while the collection still hangs: no figures of the
    // containers yet, the others there.
    EXPECT_EQ(r.body.find("orvane_container_cpu_usage_ratio{"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("orvane_memory_total_bytes "), std::string::npos) << r.body;
  }
  // The second scrape joined the collection under way.
  EXPECT_EQ(tools.read("calls"), "started\n");

  std::ofstream(release.path).close();
  ASSERT_TRUE(m.waitForLog("docker stats --no-stream")) << m.log();
  const auto r = request(m.port(), "GET", "/metrics");
  EXPECT_NE(r.body.find("orvane_container_cpu_usage_ratio{name=\"web\"} 0.125\n"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace orvane::testing
