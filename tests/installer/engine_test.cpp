// One deployment from end to end on the harness's real container engine:
// the installer uploads the manager program, its image is built over SSH from
// a base image made here from the manager's own libraries, the container
// starts on the host's network, and the verification sees the manager's
// /health answer; the documentation site is deployed beside it.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "common/strings.h"
#include "tests/harness/engine_fixture.h"
#include "tests/installer/workstation.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

int run(const std::string& command) {
  const int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool portInUse(int port) {
  Connection c(port);
  return c.connected();
}

class InstallerEngine : public EngineTest {};

TEST_F(InstallerEngine, DeploysTheManagerAndTheDocumentation) {
  ASSERT_FALSE(portInUse(8100)) << "port 8100 is taken: the deployed manager needs it";
  ASSERT_FALSE(portInUse(8200)) << "port 8200 is taken: the documentation site needs it";

  // The base image: the harness's alpine plus the manager's libraries.
  TempDir base;
  ASSERT_EQ(run("cd " + shellQuote(base.path()) + " && ldd " + shellQuote(ORVANE_MANAGER_BIN) +
                " | grep -o '/[^ ]*' | xargs tar -chf libs.tar 2>/dev/null && "
                "printf 'FROM alpine\\nADD libs.tar /\\n' > Dockerfile"),
            0);
  auto built = docker("build -q -t orvane-e2e-base " + shellQuote(base.path()));
  ASSERT_EQ(built.exitCode, 0) << built.err;

  TempDir docs;
  std::ofstream(docs.path() + "/index.html") << "<h1>Documentation</h1>\n";
  std::ofstream(docs.path() + "/Dockerfile")
      << "FROM alpine\nCOPY index.html /srv/\nCMD [\"httpd\", \"-f\", \"-p\", \"8200\", \"-h\", "
         "\"/srv\"]\n";
  ASSERT_EQ(run("tar -C " + shellQuote(docs.path()) + " -czf " +
                shellQuote(docs.path() + "/docs.tar.gz") + " index.html Dockerfile"),
            0);

  Workstation ws({.dockerScript = engineDockerScript(engine().socket()), .realCurl = true});
  joinDockerGroup(ws.ssh());
  InstallerProcess inst({
      {"orvane-manager", readFile(ORVANE_MANAGER_BIN)},
      {"Dockerfile",
       "FROM orvane-e2e-base\nCOPY orvane-manager /usr/local/bin/orvane-manager\n"
       "ENTRYPOINT [\"/usr/local/bin/orvane-manager\"]\n"},
      {"docs.tar.gz", readFile(docs.path() + "/docs.tar.gz")},
  });

  const std::string dest = ws.ssh().home() + "/orvane manager";
  auto tested = inst.test(ws, "", dest);
  ASSERT_EQ(tested.status, 200) << tested.body;
  auto answer = json::parse(tested.body);
  ASSERT_TRUE(answer && answer->is_object());
  EXPECT_EQ(answer->as_object().at("dockerOk").as_bool(), true) << tested.body;
  EXPECT_EQ(answer->as_object().at("destinationOk").as_bool(), true) << tested.body;

  auto r = inst.post("/api/install", jsonObject({{"destDir", dest}}));
  ASSERT_EQ(r.status, 200);
  const auto got = events(r.body);
  std::string messages;
  for (const auto& e : got) {
    messages += std::string(json::parse(e)->as_object().at("message").as_string()) + "\n";
  }
  ASSERT_GE(got.size(), 4u) << messages;
  EXPECT_NE(messages.find("Documentation deployee sur le port 8200\n"), std::string::npos)
      << messages;
  EXPECT_NE(messages.find("Orvane Manager operationnel (port 8100)\n"), std::string::npos)
      << messages << docker("logs orvane-manager").err;
  EXPECT_NE(messages.find("Documentation operationnelle (port 8200)\n"), std::string::npos)
      << messages;
  EXPECT_TRUE(messages.ends_with("Installation terminee avec succes !\n")) << messages;

  // The manager answers on the host's network, with its state in a volume
  // that outlives the container and its audit log in a host folder.
  auto health = request(8100, "GET", "/health");
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}");
  auto mounts = docker(
      "inspect --format '{{range .Mounts}}{{.Type}}:{{.Name}}:{{.Destination}} {{end}}' "
      "orvane-manager");
  EXPECT_NE(mounts.out.find("volume:orvane-manager-state:/var/lib/orvane-manager"),
            std::string::npos)
      << mounts.out;
  EXPECT_NE(mounts.out.find("bind::/var/log/orvane-manager"), std::string::npos) << mounts.out;
  EXPECT_EQ(docker("inspect --format '{{.State.Status}}' orvane-docs").out, "running\n");
}

}  // namespace
}  // namespace orvane::testing
