// The harness's container engine as the manager sees it: its docker
// commands, run with the executor's fixed environment, reach the private
// engine through the default socket, and the doubles answer inside the
// model server's container.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/harness/engine_fixture.h"
#include "tests/support/log_capture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using EngineBlackBox = EngineTest;

TEST_F(EngineBlackBox, ManagerReachesThePrivateEngine) {
  ManagerProcess m(managerOptions());
  const auto info = exec(m, "docker info --format '{{.ID}}'");
  ASSERT_TRUE(info.success) << info.body;
  // The same engine as the harness's socket, not some other one.
  const auto direct = docker("info --format '{{.ID}}'");
  ASSERT_EQ(direct.exitCode, 0) << direct.err;
  EXPECT_EQ(info.out, direct.out);
  EXPECT_FALSE(trimmed(info.out).empty());
}

TEST_F(EngineBlackBox, ListsTheContainersOfTheTest) {
  ASSERT_EQ(docker("run -d --name probe-running alpine sleep 600").exitCode, 0);
  ASSERT_EQ(docker("create --name probe-created alpine true").exitCode, 0);
  ManagerProcess m(managerOptions());
  const auto ps =
      exec(m, R"(docker ps -a --format '{{.Names}}\t{{.Image}}\t{{.Status}}\t{{.State}}')");
  ASSERT_TRUE(ps.success) << ps.body;
  EXPECT_NE(ps.out.find("probe-running\talpine\tUp "), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("\trunning\n"), std::string::npos) << ps.out;
  EXPECT_NE(ps.out.find("probe-created\talpine\tCreated\tcreated\n"), std::string::npos) << ps.out;
  EXPECT_EQ(std::count(ps.out.begin(), ps.out.end(), '\n'), 2) << ps.out;
}

TEST_F(EngineBlackBox, GpuToolAnswersInsideTheModelServerContainer) {
  ASSERT_EQ(docker("run -d --name ollama ollama/ollama").exitCode, 0);
  const std::string fields = "--query-gpu=name,memory.total,driver_version --format=csv,noheader";
  ManagerProcess m(managerOptions());
  const auto inside = exec(m, "docker exec ollama nvidia-smi " + fields);
  ASSERT_TRUE(inside.success) << inside.body;
  // The double run on the host, without a settings file, says the same.
  const auto host = runShell(std::string("'") + ORVANE_DOUBLE_BIN + "' nvidia-smi " + fields);
  ASSERT_EQ(host.exitCode, 0) << host.err;
  EXPECT_EQ(inside.out, host.out);
  EXPECT_EQ(std::count(inside.out.begin(), inside.out.end(), ','), 2) << inside.out;
  // Its settings file goes beside it in the container.
  TempDir dir;
  std::ofstream(dir.path() + "/nvidia-smi.json")
      << R"({"gpus":[{"name":"Test GPU","memory.total":8192}]})";
  ASSERT_EQ(docker("cp '" + dir.path() + "/nvidia-smi.json' ollama:/usr/bin/").exitCode, 0);
  const auto configured = exec(m, "docker exec ollama nvidia-smi " + fields);
  EXPECT_TRUE(configured.out.starts_with("Test GPU, 8192 MiB, ")) << configured.body;
  std::filesystem::create_symlink(ORVANE_DOUBLE_BIN, dir.path() + "/nvidia-smi");
  EXPECT_EQ(configured.out, runShell("'" + dir.path() + "/nvidia-smi' " + fields).out);
}

TEST_F(EngineBlackBox, ModelServerAnswersOnItsPublishedPort) {
  const int port = freePort();
  ASSERT_EQ(
      docker("run -d --name ollama -p 127.0.0.1:" + std::to_string(port) + ":11434 ollama/ollama")
          .exitCode,
      0);
  // The server needs a moment after its container starts; meanwhile the
  // engine's proxy may accept a connection and close it without an answer.
  HttpResponse version;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (version.status != 200 && std::chrono::steady_clock::now() < deadline) {
    try {
      version = request(port, "GET", "/api/version");
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_EQ(version.status, 200);
  EXPECT_NE(version.body.find("\"version\""), std::string::npos) << version.body;
  // And its command line inside the container finds it through OLLAMA_HOST.
  ManagerProcess m(managerOptions());
  const auto list = exec(m, "docker exec ollama ollama list");
  EXPECT_TRUE(list.success) << list.body;
  EXPECT_TRUE(list.out.starts_with("NAME")) << list.out;
}

std::set<std::string> hostRunEntries() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/run")) {
    names.insert(e.path().filename());
  }
  return names;
}

TEST_F(EngineBlackBox, HostRunFolderIsUntouched) {
  struct stat before {};
  const bool hostSocket = ::lstat("/run/docker.sock", &before) == 0;
  {
    ManagerProcess m(managerOptions());
    // The manager sees the host's /run plus the link to the engine. Other
    // programs may add or remove entries meanwhile: what stays throughout
    // must be seen, and nothing but what was there at some point.
    const auto first = hostRunEntries();
    const auto listing = exec(m, "ls -A /var/run");
    const auto last = hostRunEntries();
    ASSERT_TRUE(listing.success) << listing.body;
    std::set<std::string> seen;
    std::istringstream lines(listing.out);
    for (std::string name; std::getline(lines, name);) seen.insert(name);
    ASSERT_EQ(seen.count("docker.sock"), 1u) << listing.out;
    for (const auto& name : first) {
      if (last.count(name) != 0) {
        EXPECT_EQ(seen.count(name), 1u) << name;
      }
    }
    for (const auto& name : seen) {
      if (name != "docker.sock") {
        EXPECT_TRUE(first.count(name) + last.count(name) > 0) << name;
      }
    }
    // What it writes there stays in its own view.
    EXPECT_TRUE(exec(m, "touch /run/orvane-engine-probe").success);
    EXPECT_TRUE(exec(m, "ls /run/orvane-engine-probe").success);
    EXPECT_FALSE(std::filesystem::exists("/run/orvane-engine-probe"));
    std::filesystem::remove("/run/orvane-engine-probe");  // should it have leaked
  }
  struct stat after {};
  EXPECT_EQ(::lstat("/run/docker.sock", &after) == 0, hostSocket);
  if (hostSocket) {
    EXPECT_EQ(before.st_ino, after.st_ino);
  }
}

}  // namespace
}  // namespace orvane::testing
