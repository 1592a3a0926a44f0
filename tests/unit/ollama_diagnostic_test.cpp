// The model-server diagnostic in process: its text conversions, and the
// collectors against the model-server double and fake tools (the
// executor's search path starts with their folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "manager/ollama/diagnostic.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_server_double.h"

namespace orvane::ollama {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::LogCapture;
using testing::ModelServerDouble;

TEST(OllamaDiagnostic, FormatBytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1'048'575, "1048575 B"},
      {1'048'576, "1 MB"},
      {2'621'440, "2 MB"},  // 2.5 MiB: halves round to even
      {1'073'741'823, "1024 MB"},
      {1'073'741'824, "1.0 GB"},
      {4'113'301'824, "3.8 GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(formatBytes(n), text) << n;
}

TEST(OllamaDiagnostic, ProcessorSplit) {
  struct Case {
    std::int64_t size, vram;
    const char* text;
  };
  for (const Case& c : {Case{5'137'025'024, 0, "CPU"}, Case{100, 100, "GPU"}, Case{100, 150, "GPU"},
                        Case{0, 0, "CPU"}, Case{5'137'025'024, 4'161'000'000, "81% GPU / 19% CPU"},
                        Case{3, 1, "33% GPU / 67% CPU"},
                        // Sizes whose hundredfold no 64-bit integer holds.
                        Case{200'000'000'000'000'000, 100'000'000'000'000'000, "50% GPU / 50% CPU"},
                        Case{INT64_MAX, INT64_MAX / 2, "49% GPU / 51% CPU"}}) {
    EXPECT_EQ(processorSplit(c.size, c.vram), c.text) << c.size << " " << c.vram;
  }
}

TEST(OllamaDiagnostic, MemoryAndGPULines) {
  OllamaSystemInfo s;
  parseFree(R"(               total        used        free      shared  buff/cache   available
Mem:           119Gi        10Gi       100Gi       1.0Mi       9.8Gi       109Gi
Swap:           15Gi          0B        15Gi
)",
            s);
  EXPECT_EQ(s.MemTotal + "|" + s.MemUsed + "|" + s.MemAvailable, "119Gi|10Gi|109Gi");
  EXPECT_EQ(s.SwapTotal + "|" + s.SwapUsed, "15Gi|0B");
  // An older free without the available column: the free one stands in.
  parseFree("Mem: 7.7G 1.2G 5.1G\n", s);
  EXPECT_EQ(s.MemAvailable, "5.1G");

  parseGPU("NVIDIA GB10, 45, 12, [N/A], [N/A]\n", s);
  EXPECT_EQ(
      s.GpuName + "|" + s.GpuTemp + "|" + s.GpuUtil + "|" + s.GpuMemUsed + "|" + s.GpuMemTotal,
      "NVIDIA GB10|45 C|12 %|Unified|Unified");
  OllamaSystemInfo discrete;
  parseGPU("NVIDIA RTX 4090, 61, 97, 1234, 24564", discrete);
  EXPECT_EQ(discrete.GpuMemUsed + "|" + discrete.GpuMemTotal, "1234 MiB|24564 MiB");
  OllamaSystemInfo partial;
  parseGPU("NVIDIA A2, 50", partial);
  EXPECT_EQ(partial.GpuTemp + "|" + partial.GpuUtil + "|" + partial.GpuMemUsed, "50 C||");
}

TEST(OllamaDiagnostic, EmptyListsAreNull) {
  OllamaDiagnostic d;
  d.Timestamp = "2025-06-15 12:00:00";
  EXPECT_EQ(json::encode(d).value(),
            R"({"timestamp":"2025-06-15 12:00:00","container":{"cpu":"","memory":"","memLimit":"",)"
            R"("netIO":"","blockIO":"","pids":""},"loadedModels":null,"models":null,"system":)"
            R"({"memTotal":"","memUsed":"","memAvailable":"","swapTotal":"","swapUsed":"",)"
            R"("gpuName":"","gpuTemp":"","gpuUtil":"","gpuMemUsed":"","gpuMemTotal":""}})");
}

class DiagnosticsTest : public ::testing::Test {
 protected:
  std::unique_ptr<executor::Executor> makeExecutor() {
    return executor::New(
        validator, 30s, logs.path() + "/audit.log",
        {"PATH=" + tools.path() + ":/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
  }
  bool exists(const std::string& name) const {
    return std::filesystem::exists(tools.path() + "/" + name);
  }

  FakeTools tools;
  testing::TempDir logs;
  LogCapture capture;
  security::Validator validator = *security::NewValidator();
};

TEST_F(DiagnosticsTest, EveryPartFromItsSource) {
  ModelServerDouble server(R"({
    "models": [{"name": "mistral:7b", "size": 4113301824, "modified_at": "2025-06-01T10:00:00Z"},
               {"name": "tiny:1b", "size": 1048575, "modified_at": "2025-06-02T10:00:00Z"}],
    "loaded": [{"name": "mistral:7b", "size": 5137025024, "size_vram": 4161000000,
                "expires_at": "2025-06-15T12:05:00Z"},
               {"name": "tiny:1b", "size": 2000000, "size_vram": 0, "expires_at": "x"}]})");
  tools.script(
      "docker",
      R"(echo '{"CPUPerc":"12.50%","MemUsage":"1.2GiB / 119.7GiB","NetIO":"1kB / 2kB","BlockIO":"0B / 0B","PIDs":"17"}')");
  tools.link("nvidia-smi", ORVANE_DOUBLE_BIN);
  auto exec = makeExecutor();
  Diagnostics diagnostics(*exec, server.url());
  const OllamaDiagnostic d = diagnostics.Collect(Context());

  EXPECT_EQ(json::encode(d.Container).value(),
            R"({"cpu":"12.50%","memory":"1.2GiB","memLimit":"119.7GiB","netIO":"1kB / 2kB",)"
            R"("blockIO":"0B / 0B","pids":"17"})");
  EXPECT_EQ(json::encode(d.LoadedModels).value(),
            R"([{"name":"mistral:7b","size":"4.8 GB","processor":"81% GPU / 19% CPU",)"
            R"("until":"2025-06-15T12:05:00Z"},{"name":"tiny:1b","size":"2 MB","processor":"CPU",)"
            R"("until":"x"}])");
  EXPECT_EQ(json::encode(d.Models).value(),
            R"([{"name":"mistral:7b","size":"3.8 GB","modified":"2025-06-01T10:00:00Z"},)"
            R"({"name":"tiny:1b","size":"1048575 B","modified":"2025-06-02T10:00:00Z"}])");
  EXPECT_FALSE(d.System.MemTotal.empty());  // the real free
  EXPECT_EQ(d.System.GpuName + "|" + d.System.GpuMemUsed, "NVIDIA GB10|Unified");
  EXPECT_EQ(d.Timestamp.size(), std::string("2025-06-15 12:00:00").size());
}

TEST_F(DiagnosticsTest, StoppedServerLeavesItsListsEmpty) {
  tools.script("docker", R"([ "$1" = stats ] && echo '{"CPUPerc":"0.00%","MemUsage":"odd"}')");
  tools.script("nvidia-smi", "exit 9");
  auto exec = makeExecutor();
  Diagnostics diagnostics(*exec, "http://127.0.0.1:" + std::to_string(testing::freePort()));
  const OllamaDiagnostic d = diagnostics.Collect(Context());
  EXPECT_TRUE(d.LoadedModels.empty());
  EXPECT_TRUE(d.Models.empty());
  EXPECT_EQ(d.Container.Memory + "|" + d.Container.MemLimit + "|" + d.Container.PIDs, "odd||");
  EXPECT_FALSE(d.System.MemTotal.empty());
  EXPECT_EQ(d.System.GpuName, "");
}

// The collectors run side by side, the system part's two commands as well:
// all five are seen under way at one moment (commands that take a while,
// requests the double holds). Cancelling the caller then ends everything at
// once: the commands would otherwise end well within the snapshot's deadline
// with an answer for each part.
TEST_F(DiagnosticsTest, PartsRunSideBySide) {
  ModelServerDouble server(R"({"overrides": [
    {"route": "GET /api/ps", "status": 200, "body": {"models": []}, "delay_ms": 60000},
    {"route": "GET /api/tags", "status": 200, "body": {"models": []}, "delay_ms": 60000}]})");
  const std::pair<const char*, const char*> late[] = {
      {"docker", R"(echo '{"CPUPerc":"late"}')"},
      {"free", "echo 'Mem: late 1 2 3'"},
      {"nvidia-smi", "echo 'late, 1, 2, 3, 4'"},
  };
  for (const auto& [tool, answer] : late) {
    tools.script(
        tool, std::string(": > \"$(dirname \"$0\")/") + tool + ".started\"\nsleep 15\n" + answer);
  }
  auto exec = makeExecutor();
  Diagnostics diagnostics(*exec, server.url(), 120s);
  CancelSource caller;
  auto done = std::async(std::launch::async, [&] { return diagnostics.Collect(caller.context()); });

  auto pending = [&](const std::string& path) {
    for (const auto& r : server.requests()) {
      if (r.at("path") == path.c_str() && r.at("outcome") == "pending") return true;
    }
    return false;
  };
  bool together = false;
  for (int i = 0; i < 1000 && !together; ++i) {
    together = exists("docker.started") && exists("free.started") && exists("nvidia-smi.started") &&
               pending("/api/ps") && pending("/api/tags");
    if (!together) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(together) << testing::readFile(logs.path() + "/audit.log");
  caller.cancel();
  const OllamaDiagnostic d = done.get();
  EXPECT_TRUE(d.Models.empty());
  EXPECT_EQ(d.Container.CPU, "");
  EXPECT_EQ(d.System.MemTotal, "");
  EXPECT_EQ(d.System.GpuName, "");
}

// A part that hangs does not hold the snapshot past its deadline: it is
// stopped there and leaves its part empty.
TEST_F(DiagnosticsTest, DeadlineStopsAHungPart) {
  ModelServerDouble server;
  tools.script("docker", R"(sleep 30; echo '{"CPUPerc":"late"}')");
  auto exec = makeExecutor();
  Diagnostics diagnostics(*exec, server.url(), 2s);
  const OllamaDiagnostic d = diagnostics.Collect(Context());
  EXPECT_EQ(d.Container.CPU, "");
  ASSERT_EQ(d.Models.size(), 1u);
  EXPECT_EQ(d.Models[0].Name, "mistral:7b");
}

}  // namespace
}  // namespace orvane::ollama
