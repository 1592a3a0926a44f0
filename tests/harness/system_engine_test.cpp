// The inventory and the live statistics when the GPU tool lives only in the
// model server's container.
#include <filesystem>
#include <fstream>

#include "tests/harness/engine_fixture.h"
#include "tests/support/fake_tools.h"

namespace orvane::testing {
namespace {

using SystemOnEngine = EngineTest;

// Throws when the body is no JSON object, with the body in the message, so a caller can index the
// result at once; the HTTP status is not looked at. In the tests below, operator[] adds a null for
// an absent member, and a null compares unequal even to an empty string.
boost::json::object getJson(const ManagerProcess& m, const std::string& path) {
  auto r = request(m.port(), "GET", path);
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) throw std::runtime_error("not JSON: " + r.body);
  return v->as_object();
}

TEST_F(SystemOnEngine, GpuMembersFromTheModelServerContainer) {
  ASSERT_EQ(docker("run -d --name ollama ollama/ollama").exitCode, 0);
  TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // docker cp reads it.
  std::ofstream(dir.path() + "/nvidia-smi.json")
      << R"({"gpus":[{"name":"NVIDIA GB10","memory.total":"[N/A]","driver_version":"580.95.05",)"
      << R"("utilization.gpu":"12","utilization.memory":"[N/A]","temperature.gpu":"45","power.draw":"18.52",)"
      << R"("clocks.gr":"2405","pstate":"P0"}]})";
  ASSERT_EQ(
      docker("cp " + dir.path() + "/nvidia-smi.json ollama:/usr/bin/nvidia-smi.json").exitCode, 0);
  // No display device on the host side either.
  FakeTools tools;
  // An lspci that succeeds and prints nothing, which is why pciAddr is expected empty below.
  tools.script("lspci", "exit 0");
  ManagerOptions options = managerOptions();
  options.binary = ORVANE_MANAGER_BIN;
  options.shadow = {{"/usr/local/sbin", tools.path()}};
  ManagerProcess m(options);

  auto gpu = getJson(m, "/api/system/info")["gpu"];
  // Compared as encoded text, so the order of the members counts too. The "[N/A]" of memory.total
  // must come out as the unified memory wording.
  EXPECT_EQ(
      json::encode(gpu).value(),
      R"j({"driver":"580.95.05","memoryTotal":"Unified (partagee avec RAM)","model":"NVIDIA GB10","pciAddr":""})j");
  auto stats = getJson(m, "/api/system/stats");
  // The two percentages pass through as the tool gave them, "[N/A]" included, while temperature,
  // power and clock gain their unit: "45" becomes "45 C".
  EXPECT_EQ(stats["gpuPercent"], "12");
  EXPECT_EQ(stats["gpuMemPercent"], "[N/A]");
  EXPECT_EQ(stats["gpuTemp"], "45 C");
  EXPECT_EQ(stats["gpuPower"], "18.52 W");
  EXPECT_EQ(stats["gpuClock"], "2405 MHz");
  EXPECT_EQ(stats["gpuPState"], "P0");
}

TEST_F(SystemOnEngine, NoModelServerContainerNoGpu) {
  ManagerOptions options = managerOptions();
  options.binary = ORVANE_MANAGER_BIN;
  ManagerProcess m(options);
  auto stats = getJson(m, "/api/system/stats");
  for (const char* member :
       {"gpuPercent", "gpuMemPercent", "gpuTemp", "gpuPower", "gpuClock", "gpuPState"}) {
    // The member must be there as an empty string; a missing one would read as null and fail.
    EXPECT_EQ(stats[member], "") << member;
  }
  EXPECT_EQ(getJson(m, "/api/system/info")["gpu"].at("model"), "");
}

}  // namespace
}  // namespace orvane::testing
