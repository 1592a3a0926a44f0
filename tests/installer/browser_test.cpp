// The installer's page in Chromium (tests/browser/installer.test.mjs, run by
// Node's test runner) against the installer and a workstation of the test's.
// Screenshots go to the build tree (screenshots/installer).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/strings.h"
#include "tests/installer/workstation.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

using text::shellQuote;

TEST(InstallerPage, DrivesTestInstallAndModelsInChromium) {
  ASSERT_TRUE(std::filesystem::exists(ORVANE_BROWSER_DIR "/node_modules/playwright-core"))
      << "the browser tests' packages are missing: npm ci --prefix tests/browser "
         "(scripts/test.sh does it)";
  // One download that goes through its steps and one that ends with an error, so the page meets
  // both outcomes. The double has to run before the workstation, which is given its port.
  ModelServerDouble double_(
      R"({"pulls":[{"name":"gemma3:4b","total":3000,"steps":3,"delay_ms":100},)"
      R"({"name":"qwen2.5:3b","steps":1,"error":"max retries exceeded"}]})");
  Workstation ws({.modelServerPort = double_.port()});
  ws.set("health", "{\"status\":\"ok\"}");
  ws.set("docs-code", "200");
  InstallerProcess inst({{"orvane-manager", std::string(2 * 1024 * 1024, 'm')},
                         {"Dockerfile", "FROM orvane-base\n"}});

  // Built after the workstation and the installer have started, since their ports and URL are
  // known from then on. The destination has a space in it.
  const std::pair<const char*, std::string> env[] = {
      {"ORVANE_INSTALLER_URL", inst.url()},
      {"ORVANE_SSH_PORT", std::to_string(ws.ssh().port())},
      {"ORVANE_SSH_USER", ws.ssh().user()},
      {"ORVANE_SSH_PASSWORD", ws.ssh().password()},
      {"ORVANE_DEST", ws.ssh().home() + "/orvane manager"},
      {"ORVANE_FAKES", ws.state()},
      {"ORVANE_SCREENSHOTS", ORVANE_SCREENSHOT_DIR},
  };
  std::string command;
  // Assignments written before the command reach that one process and leave the test's own
  // environment alone. Values are quoted because of the space in the destination.
  for (const auto& [k, v] : env) command += std::string(k) + "=" + shellQuote(v) + " ";
  command += "node --test --test-reporter=spec " +
             shellQuote(ORVANE_BROWSER_DIR "/installer.test.mjs") + " 2>&1";
  // With 2>&1 in the command, the runner's error output comes through the same pipe and ends up in
  // the failure message.
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[4096];
  // Reads to the end of the output before pclose; a runner with a full pipe and no reader would
  // block.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  // A runner killed by a signal has no exit code, hence WIFEXITED first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output << "\ninstaller log:\n"
                                                             << inst.err();
  for (const char* shot : {"installer-1-start.png", "installer-2-connected.png",
                           "installer-3-installed.png", "installer-4-models.png"}) {
    EXPECT_TRUE(std::filesystem::exists(std::string(ORVANE_SCREENSHOT_DIR "/") + shot)) << shot;
  }
}

}  // namespace
}  // namespace orvane::testing
