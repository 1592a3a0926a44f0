// GET /api/system/info and /api/system/stats from the real program: on this
// machine's own tools, and on fake tools shadowing the system's in the
// manager's own mount namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/json.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// A wrong status or type is noted and the test goes on, but an answer that is not an object
// throws, since callers index it at once. The object is returned by value, so their [] may add
// members freely.
boost::json::object getJson(const ManagerProcess& m, const std::string& path) {
  auto r = request(m.port(), "GET", path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  auto v = json::parse(r.body);
  if (!v || !v->is_object()) throw std::runtime_error("not a JSON object: " + r.body);
  return v->as_object();
}

// Figures arrive as JSON strings, percentages included. A missing member reads as null and throws
// here, so it cannot pass for an empty string.
std::string str(const boost::json::value& v) {
  return std::string(v.as_string());
}

TEST(SystemBlackBox, HostToolsGiveSaneValues) {
  // No GPU anywhere: an lspci that finds nothing hides the host's devices.
  FakeTools tools;
  tools.script("lspci", "exit 0");
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .shadow = {{"/usr/local/sbin", tools.path()}}});
  auto info = getJson(m, "/api/system/info");
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(str(info["hostname"]), host);
  EXPECT_FALSE(str(info["os"].at("kernel")).empty());
  EXPECT_FALSE(str(info["os"].at("arch")).empty());
  EXPECT_FALSE(str(info["cpu"].at("cores")).empty());
  EXPECT_FALSE(str(info["memory"].at("total")).empty());
  EXPECT_NE(str(info["uptime"]), "N/A");
  ASSERT_TRUE(info["disks"].is_array());
  EXPECT_FALSE(info["disks"].as_array().empty());
  ASSERT_TRUE(info["network"].is_array());
  // The loopback interface has the same name and address on any usual Linux machine, so it can be
  // compared exactly, unlike the others.
  bool loopback = false;
  for (const auto& n : info["network"].as_array()) {
    if (n.at("name") == "lo") {
      loopback = true;
      EXPECT_EQ(n.at("ipv4"), "127.0.0.1/8");
      EXPECT_EQ(n.at("type"), "loopback");
    }
  }
  EXPECT_TRUE(loopback);
  for (const char* member : {"model", "memoryTotal", "driver", "pciAddr"}) {
    EXPECT_EQ(str(info["gpu"].at(member)), "") << member;
  }

  auto stats = getJson(m, "/api/system/stats");
  EXPECT_FALSE(str(stats["memPercent"]).empty());
  const std::string load = str(stats["loadAvg"]);
  // Two spaces mean three averages, as in "0.10 0.20 0.30".
  EXPECT_EQ(std::count(load.begin(), load.end(), ' '), 2) << load;
  // A figure that could not be found is still present, as an empty string.
  for (const char* member : {"diskPercent", "processes", "gpuPercent", "gpuMemPercent", "gpuTemp",
                             "gpuPower", "gpuClock", "gpuPState"}) {
    EXPECT_EQ(str(stats[member]), "") << member;
  }
}

TEST(SystemBlackBox, ProcessorFiguresWhateverTheToolsLayout) {
  FakeTools tools;
  // The fakes print a file that lies beside them, so one running manager can be given new output
  // before each request.
  tools.script("top", R"(cat "$(dirname "$0")/top.txt")");
  tools.script("lscpu", R"(cat "$(dirname "$0")/lscpu.txt")");
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .shadow = {{"/usr/local/sbin", tools.path()}}});
  struct TopCase {
    std::string line, want;
  } tops[] = {
      // At 100 % the figure touches its label.
      {"%Cpu(s):100.0 us,  0.0 sy,  0.0 ni,  0.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st", "100.0"},
      {"%Cpu(s):  3.2 us,  1.0 sy,  0.0 ni, 95.5 id,  0.2 wa,  0.0 hi,  0.1 si,  0.0 st", "3.2"},
      {"%Cpu(s): 12.5 us,  0.0 sy,  0.0 ni,100.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st", "12.5"},
      {"Cpu(s):  7.1%us,  1.0%sy,  0.0%ni, 91.9%id,  0.0%wa", "7.1"},  // older top
      {"", ""},
  };
  for (const auto& c : tops) {
    // The processor line comes third, as in real output. Each request must run top again, or the
    // figure of the previous case would come back.
    tools.file("top.txt", "top - 10:00:00 up 1 day\nTasks: 1 total\n" + c.line + "\n");
    EXPECT_EQ(str(getJson(m, "/api/system/stats")["cpuPercent"]), c.want) << c.line;
  }
  // The label differs with the layout and language of lscpu, but the answer always begins with
  // "L3: ". A listing with only an L2 cache gives an empty string.
  struct CacheCase {
    std::string lines, want;
  } caches[] = {
      {"L3 cache:                32 MiB (1 instance)\n", "L3: 32 MiB (1 instance)"},
      {"Caches (sum of all):\n  L1d:   1.3 MiB (20 instances)\n  L3:    24 MiB (2 instances)\n",
       "L3: 24 MiB (2 instances)"},
      {"Cache L3 :               4 MiB (1 instance)\n", "L3: 4 MiB (1 instance)"},
      {"L2 cache:                1 MiB (1 instance)\n", ""},
  };
  for (const auto& c : caches) {
    tools.file("lscpu.txt", "CPU(s):    20\nModel name:    Cortex-X925\n" + c.lines);
    EXPECT_EQ(str(getJson(m, "/api/system/info")["cpu"].at("cache")), c.want) << c.lines;
  }
}

TEST(SystemBlackBox, ThermalZonesGiveTheHottest) {
  TempDir zones;
  // Zones report thousandths of a degree: 52300 becomes "52.3 C" and wins over 45000.
  for (auto [zone, milli] : {std::pair{"thermal_zone0", "45000"}, {"thermal_zone1", "52300"}}) {
    std::filesystem::create_directory(zones.path() + "/" + zone);
    std::ofstream(zones.path() + "/" + zone + "/temp") << milli << "\n";
  }
  // The prepared folder covers the machine's own zones, so its real temperatures cannot change the
  // result.
  ManagerProcess m(
      {.binary = ORVANE_MANAGER_BIN, .shadow = {{"/sys/class/thermal", zones.path()}}});
  EXPECT_EQ(str(getJson(m, "/api/system/stats")["temperature"]), "52.3 C");
}

TEST(SystemBlackBox, GatherersRunSideBySide) {
  // Each tool notes its start, waits, and notes its end; side by side, every
  // start comes before the first end.
  FakeTools tools;
  for (const char* name : {"lscpu", "free", "uptime", "df"}) {
    tools.script(name,
                 R"(d=$(dirname "$0"); echo start >> "$d/trace"; sleep 1; echo end >> "$d/trace")");
  }
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .shadow = {{"/usr/local/sbin", tools.path()}}});
  auto info = getJson(m, "/api/system/info");
  // The fakes print nothing, which gives an empty uptime and an empty list of disks, not an error.
  EXPECT_EQ(str(info["uptime"]), "");
  EXPECT_TRUE(info["disks"].as_array().empty());
  const std::string trace = tools.read("trace");
  // Four lines of 6 bytes and four of 4 make 40, so each of the four tools ran once and finished.
  EXPECT_EQ(trace.size(), std::string("start\n").size() * 4 + std::string("end\n").size() * 4)
      << trace;
  // Run one after the other, two tools would write start, end, start, end: the last start at
  // offset 10 would come after the first end at 6.
  EXPECT_LT(trace.rfind("start"), trace.find("end")) << trace;
}

TEST(SystemBlackBox, ClientLeavingKillsTheGatherers) {
  FakeTools tools;
  tools.script("lscpu", "sleep 37.3");
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .shadow = {{"/usr/local/sbin", tools.path()}}});
  {
    Connection c(m.port());
    c.send("GET /api/system/info HTTP/1.1\r\nHost: x\r\n\r\n");
    // This line shows that gathering has begun. The short wait after it gives lscpu time to start,
    // so that there is something to kill when the block's end closes the connection.
    ASSERT_TRUE(m.waitForLog("] OK | uname -r |"));
    std::this_thread::sleep_for(200ms);
  }
  // The tool would sleep for 37.3 seconds, so an end within 3 means it was killed.
  EXPECT_TRUE(m.waitForLog("] FAIL(-1) | lscpu | duration=", 3s)) << m.log();
  EXPECT_TRUE(m.waitForLog("GET /api/system/info 200"));
  // std::system gives the wait status: pgrep exits with 1 when nothing matches, which reads as 1 *
  // 256. The brackets in the pattern keep it from matching the command line of the shell that runs
  // pgrep.
  EXPECT_EQ(std::system("pgrep -f 'slee[p] 37.3' >/dev/null"), 256);
}

}  // namespace
}  // namespace orvane::testing
