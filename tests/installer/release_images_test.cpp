// The shipped Dockerfiles, deployed by the installer with its own run
// commands on the harness's real engine. The images are built exactly from
// packaging/manager/Dockerfile and the documentation archive; their base
// (ubuntu:24.04 on the workstation, out of reach here) is played by this
// machine's Debian made with debootstrap (tests/harness/base-image.sh), which
// already holds the packages they install, without package archives (the
// engine's network has no way out). The manager inside is the x86-64
// build, linked as the shipped one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/strings.h"
#include "tests/harness/engine_fixture.h"
#include "tests/installer/workstation.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

bool portInUse(int port) {
  Connection c(port);
  return c.connected();
}

// The base image's tar file (made once and kept in the cache folder; the
// ctest fixture "base_image" makes it before this test runs).
std::string baseImageTar() {
  const std::string command = std::string(ORVANE_SOURCE_DIR) + "/tests/harness/base-image.sh " +
                              shellQuote(ORVANE_CACHE_DIR) + " " + ORVANE_SOURCE_DIR +
                              "/packaging/manager/Dockerfile " + ORVANE_SOURCE_DIR +
                              "/docs/Dockerfile";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  return std::string(text::trimSpace(out));
}

using Path = std::vector<std::string>;

const boost::json::value* at(const boost::json::value& v, const Path& path) {
  const boost::json::value* p = &v;
  for (const auto& key : path) {
    if (!p->is_object()) return nullptr;
    p = p->as_object().if_contains(key);
    if (p == nullptr) return nullptr;
  }
  return p;
}

std::string member(const boost::json::value& v, const Path& path) {
  const auto* p = at(v, path);
  return p != nullptr && p->is_string() ? std::string(p->as_string()) : std::string();
}

// The installation's event stream, which lasts as long as the two image
// builds (their package steps included).
std::string installStream(const InstallerProcess& inst, const std::string& body) {
  Connection c(inst.port());
  c.send("POST /api/install HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst.port()) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body);
  auto r = c.readResponse(std::chrono::minutes(10));
  return r && r->status == 200 ? r->body : std::string();
}

class ReleaseImages : public EngineTest {};

TEST_F(ReleaseImages, InstallerDeploysTheShippedImages) {
  ASSERT_FALSE(portInUse(8100)) << "port 8100 is taken: the deployed manager needs it";
  ASSERT_FALSE(portInUse(8200)) << "port 8200 is taken: the documentation site needs it";

  const std::string tar = baseImageTar();
  ASSERT_FALSE(tar.empty()) << "no base image (tests/harness/base-image.sh)";
  auto imported = docker("import -c 'CMD [\"/bin/bash\"]' " + shellQuote(tar) + " ubuntu:24.04");
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  // The engine's network leads nowhere: the builds' apt-get reads no archive
  // and finds every package it is asked for installed already.
  TempDir offline;
  std::ofstream(offline.path() + "/Dockerfile")
      << "FROM ubuntu:24.04\nRUN rm -f /etc/apt/sources.list.d/* && : > /etc/apt/sources.list\n";
  auto sources = docker("build -q -t ubuntu:24.04 " + shellQuote(offline.path()));
  ASSERT_EQ(sources.exitCode, 0) << sources.err;
  // The model server's container: the GPU tool the inventory falls back on.
  ASSERT_EQ(docker("run -d --name ollama ollama/ollama").exitCode, 0);

  Workstation ws({.dockerScript = engineDockerScript(engine().socket(), {.socketMounts = true}),
                  .realCurl = true});
  joinDockerGroup(ws.ssh());
  InstallerProcess inst({
      {"orvane-manager", readFile(ORVANE_MANAGER_BIN)},
      {"Dockerfile", readFile(std::string(ORVANE_SOURCE_DIR) + "/packaging/manager/Dockerfile")},
      {"docs.tar.gz", readFile(ORVANE_DOCS_ARCHIVE)},
  });
  const std::string dest = ws.ssh().home() + "/orvane-manager";
  ASSERT_EQ(inst.test(ws, "", dest).status, 200);
  std::string messages;
  for (const auto& e : events(installStream(inst, jsonObject({{"destDir", dest}})))) {
    messages += std::string(json::parse(e)->as_object().at("message").as_string()) + "\n";
  }
  EXPECT_NE(messages.find("Orvane Manager operationnel (port 8100)\n"), std::string::npos)
      << messages << docker("logs orvane-manager").err;
  EXPECT_NE(messages.find("Documentation operationnelle (port 8200)\n"), std::string::npos)
      << messages << docker("logs orvane-docs").err;
  ASSERT_TRUE(messages.ends_with("Installation terminee avec succes !\n")) << messages;

  // The start-up bootstrap runs in the container, where it reaches only the
  // test engine. It finds every tool it checks for in the image, so it
  // installs nothing; with no model server on port 11434 its run ends at
  // the model server's step, having changed nothing.
  std::string log;
  for (int i = 0; i < 600; ++i) {
    auto logs = docker("logs orvane-manager");
    log = logs.out + logs.err;
    if (log.find("[Bootstrap] Toutes les dependances sont presentes") != std::string::npos ||
        log.find("[Bootstrap] Ollama ne repond pas") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(log.find("[Bootstrap] Verification des dependances systeme..."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Commande manquante"), std::string::npos) << log;

  // The image's own health check passes inside the container.
  auto check = docker("inspect --format '{{index .Config.Healthcheck.Test 1}}' orvane-manager");
  ASSERT_EQ(check.exitCode, 0) << check.err;
  auto healthy = docker("exec orvane-manager sh -c " + shellQuote(check.out));
  EXPECT_EQ(healthy.exitCode, 0) << check.out << healthy.err;

  // Every tool the manager's commands call is there.
  auto missing = docker(
      "exec orvane-manager bash -c 'for t in bash cat grep awk sed head sort cut tr sleep curl "
      "python3 pgrep which whoami test nohup lscpu free top df ip ss uptime uname lspci "
      "hostname locale docker ssh sshpass openssl sudo apt-get usermod inxi lshw lsusb "
      "dmidecode; do "
      "command -v $t >/dev/null || echo $t; done'");
  EXPECT_EQ(missing.exitCode, 0) << missing.err;
  EXPECT_EQ(missing.out, "") << "missing in the image";

  // The deployment signs callers in: the API needs one.
  auto closed = request(8100, "GET", "/api/system/info");
  EXPECT_EQ(closed.status, 401);
  EXPECT_EQ(closed.body, "{\"error\":\"authentification requise\"}\n");
  // An API token kept in the state volume (as the manager keeps them: its
  // SHA-256 only) serves once the manager has restarted and read it.
  const std::string token = "orv_" + std::string(64, '7');
  auto seeded = docker(
      "exec orvane-manager sh -c " +
      shellQuote("printf '{\"tokens\":[{\"name\":\"release-test\",\"hash\":\"%s\","
                 "\"created\":0}]}\\n' \"$(printf %s " +
                 token + " | sha256sum | cut -c1-64)\" > /var/lib/orvane-manager/tokens.json"));
  ASSERT_EQ(seeded.exitCode, 0) << seeded.err;
  ASSERT_EQ(docker("restart orvane-manager").exitCode, 0);
  for (int i = 0; i < 300 && !portInUse(8100); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::vector<std::string> bearer = {"Authorization: Bearer " + token};

  // Each gatherer of the inventory finds its part inside the container; the
  // GPU through the engine's socket (docker exec ollama nvidia-smi).
  auto info = request(8100, "GET", "/api/system/info", bearer);
  ASSERT_EQ(info.status, 200);
  const auto v = json::parse(info.body);
  ASSERT_TRUE(v && v->is_object()) << info.body;
  const std::vector<Path> found = {{"hostname"},          {"os", "name"},     {"os", "version"},
                                   {"os", "kernel"},      {"cpu", "model"},   {"cpu", "cores"},
                                   {"memory", "total"},   {"memory", "used"}, {"gpu", "model"},
                                   {"gpu", "memoryTotal"}};
  for (const auto& path : found) {
    EXPECT_NE(member(*v, path), "") << path.front() << " " << path.back() << ": " << info.body;
  }
  EXPECT_EQ(member(*v, {"os", "arch"}), "x86_64");
  EXPECT_TRUE(member(*v, {"uptime"}).starts_with("up ")) << info.body;
  const auto* network = at(*v, {"network"});
  ASSERT_TRUE(network != nullptr && network->is_array()) << info.body;
  EXPECT_NE(info.body.find("\"name\":\"lo\""), std::string::npos) << info.body;
  const auto* disks = at(*v, {"disks"});
  ASSERT_TRUE(disks != nullptr && disks->is_array() && !disks->as_array().empty()) << info.body;

  auto stats = request(8100, "GET", "/api/system/stats", bearer);
  const auto s = json::parse(stats.body);
  ASSERT_TRUE(s && s->is_object()) << stats.body;
  for (const char* name : {"cpuPercent", "memPercent", "loadAvg", "gpuPercent"}) {
    EXPECT_NE(member(*s, {name}), "") << name << ": " << stats.body;
  }

  // The site answers every page under its read-only, unprivileged run.
  auto runAs = docker(
      "inspect --format '{{.HostConfig.ReadonlyRootfs}} {{.Config.User}} "
      "{{.HostConfig.CapDrop}}' orvane-docs");
  EXPECT_EQ(runAs.out, "true 101:101 [ALL]\n");
  std::ifstream nav(std::string(ORVANE_SOURCE_DIR) + "/docs/nav.txt");
  int pages = 0;
  for (std::string line; std::getline(nav, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string page = "/" + line.substr(0, line.find(".md")) + ".html";
    auto got = request(8200, "GET", page);
    EXPECT_EQ(got.status, 200) << page;
    EXPECT_EQ(got.header("Content-Type"), "text/html; charset=utf-8") << page;
    EXPECT_NE(got.body.find("Orvane Manager documentation</title>"), std::string::npos) << page;
    ++pages;
  }
  EXPECT_GE(pages, 10);
  auto index = request(8200, "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<h1 id=\"orvane-manager\">Orvane Manager</h1>"), std::string::npos);
  EXPECT_EQ(request(8200, "GET", "/style.css").header("Content-Type"), "text/css; charset=utf-8");
  auto missingPage = request(8200, "GET", "/no-such-page");
  EXPECT_EQ(missingPage.status, 404);
  EXPECT_NE(missingPage.body.find("Page not found"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
