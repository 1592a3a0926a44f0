// The certificate authority endpoints against a real Caddy (Debian's, in the
// harness's "caddy" image) with its authority in the volume "caddy-data".
// The host folder /etc/caddy that the renewal writes through the engine is
// a test folder: bound over /etc/caddy in the engine's own mount namespace
// for the test's life, and shadowing /etc/caddy in the manager's.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "tests/harness/engine_fixture.h"
#include "tests/support/log_capture.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using text::shellQuote;

constexpr const char* kRoot = "/data/caddy/pki/authorities/local/root.crt";

// Binds dir over /etc/caddy where the engine resolves its mounts.
class EngineEtcCaddy {
 public:
  EngineEtcCaddy(const Engine& engine, const std::string& dir, bool readOnly = false) {
    pid_ = std::string(text::trimSpace(readFile(engine.stateDir() + "/engine.pid")));
    if (!std::filesystem::is_directory("/etc/caddy"))
      throw std::runtime_error("/etc/caddy is missing: run scripts/install-deps.sh test (caddy)");
    std::string mount = "mount --bind " + shellQuote(dir) + " /etc/caddy";
    if (readOnly) mount += " && mount -o remount,bind,ro /etc/caddy";
    const auto r = runShell(enter() + "sh -c " + shellQuote(mount));
    if (r.exitCode != 0) throw std::runtime_error("cannot bind /etc/caddy: " + r.err);
  }
  ~EngineEtcCaddy() { runShell(enter() + "umount /etc/caddy"); }

 private:
  std::string enter() const { return "nsenter --target " + pid_ + " --mount -- "; }
  std::string pid_;
};

class CertTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(docker("image inspect caddy:latest").exitCode, 0)
        << "no caddy image: install Debian's caddy (scripts/install-deps.sh test)";
    bind_ = std::make_unique<EngineEtcCaddy>(engine(), etc_.path());
  }
  void TearDown() override {
    manager_.reset();
    bind_.reset();
    EngineTest::TearDown();
  }

  ManagerProcess& manager() {
    if (!manager_) {
      ManagerOptions o = managerOptions();
      o.shadow = {{"/etc/caddy", etc_.path()}};
      manager_ = std::make_unique<ManagerProcess>(o);
    }
    return *manager_;
  }
  // Starts the proxy and waits for its authority.
  std::string startCaddy(const std::string& name = "caddy") {
    EXPECT_EQ(docker("run -d --name " + name + " -v caddy-data:/data caddy").exitCode, 0);
    return waitRoot(name);
  }
  std::string waitRoot(const std::string& name = "caddy") {
    for (int i = 0; i < 200; ++i) {
      auto r = docker("exec " + name + " cat " + kRoot);
      if (r.exitCode == 0 && !r.out.empty()) return r.out;
      std::this_thread::sleep_for(50ms);
    }
    throw std::runtime_error("the proxy made no authority");
  }
  std::string root() { return docker(std::string("exec caddy cat ") + kRoot).out; }
  boost::json::object getJson(const std::string& method, const std::string& path) {
    auto r = request(manager().port(), method, path);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) throw std::runtime_error("not an object: " + r.body);
    return v->as_object();
  }
  std::string hostFile() const { return etc_.path() + "/caddy-root-ca.crt"; }
  // The renewal commands that have ended, in the audit log's order, one
  // digit each: 0 stop, 1 removal of the authority, 2 start, 3 reading of
  // the new root, 4 writing of the host file.
  std::string renewalSteps() const {
    const std::string commands[] = {
        "| docker stop caddy ",
        "| docker run --rm -v caddy-data:/data alpine sh -c 'rm -rf /data/caddy/pki' ",
        "| docker start caddy ",
        "| docker exec caddy cat /data/caddy/pki/authorities/local/root.crt |",
        "| docker run --rm -i -v /etc/caddy:/etc/caddy alpine ",
    };
    std::string steps;
    std::istringstream audit(readFile(manager_->scratch() + "/audit/audit.log"));
    for (std::string line; std::getline(audit, line);) {
      for (std::size_t i = 0; i < std::size(commands); ++i) {
        if (line.find(commands[i]) != std::string::npos) steps += static_cast<char>('0' + i);
      }
    }
    return steps;
  }

  TempDir etc_;
  std::unique_ptr<EngineEtcCaddy> bind_;
  std::unique_ptr<ManagerProcess> manager_;
};

std::vector<std::string> logs(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& l : o.at("logs").as_array()) out.emplace_back(l.as_string());
  return out;
}

TEST_F(CertTest, StatusReadsTheProxysRoot) {
  auto r = request(manager().port(), "GET", "/api/system/cert/status");
  EXPECT_EQ(r.body, "{\"available\":false,\"caddyUp\":false,\"certInfo\":\"\"}\n");

  startCaddy("proxy");  // another name: not the one looked for
  r = request(manager().port(), "GET", "/api/system/cert/status");
  EXPECT_EQ(r.body, "{\"available\":false,\"caddyUp\":false,\"certInfo\":\"\"}\n");
  ASSERT_EQ(docker("rm -f proxy").exitCode, 0);

  const std::string pem = startCaddy();
  const auto expected =
      runShell("printf %s " + shellQuote(pem) + " | openssl x509 -noout -subject -dates");
  auto o = getJson("GET", "/api/system/cert/status");
  EXPECT_EQ(o["available"], true);
  EXPECT_EQ(o["caddyUp"], true);
  EXPECT_EQ(std::string(o["certInfo"].as_string()), text::trimSpace(expected.out));
  EXPECT_TRUE(
      std::string(o["certInfo"].as_string()).starts_with("subject=CN = Caddy Local Authority"));

  ASSERT_EQ(docker("stop caddy").exitCode, 0);
  o = getJson("GET", "/api/system/cert/status");
  EXPECT_EQ(o["caddyUp"], false);
  EXPECT_EQ(o["available"], false);
}

TEST_F(CertTest, RenewalMakesANewAuthorityAndServesItsRoot) {
  const std::string before = startCaddy();
  auto o = getJson("POST", "/api/system/cert/renew");
  EXPECT_EQ(logs(o),
            (std::vector<std::string>{"[OK] Arret de Caddy", "[OK] Suppression PKI",
                                      "[OK] Demarrage de Caddy", "[OK] Certificat CA extrait"}));
  EXPECT_EQ(o["success"], true);
  const std::string after = root();
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  EXPECT_EQ(readFile(hostFile()), after);

  auto r = request(manager().port(), "GET", "/ca.crt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=caddy-root-ca.crt");
  EXPECT_EQ(r.body, after);

  // Two at once: one after the other (each renewal's commands together in
  // the audit log), so the host file ends with the proxy's final root.
  HttpResponse first, second;
  std::thread t([&] { first = request(manager().port(), "POST", "/api/system/cert/renew"); });
  second = request(manager().port(), "POST", "/api/system/cert/renew");
  t.join();
  EXPECT_NE(first.body.find("\"success\":true"), std::string::npos) << first.body;
  EXPECT_NE(second.body.find("\"success\":true"), std::string::npos) << second.body;
  EXPECT_EQ(renewalSteps(), "012340123401234");
  EXPECT_EQ(readFile(hostFile()), root());
  EXPECT_NE(root(), after);
}

// A client that leaves once the proxy is stopped leaves no stopped proxy
// behind: the renewal runs to its end, and the log tells every step.
TEST_F(CertTest, RenewalWhoseClientLeavesStillRestartsTheProxy) {
  const std::string before = startCaddy();
  {
    Connection c(manager().port());
    ASSERT_TRUE(c.send("POST /api/system/cert/renew HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string steps;
    for (int i = 0; i < 1000 && steps.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      steps = renewalSteps();
    }
    ASSERT_TRUE(steps.starts_with("0")) << steps;  // the proxy is stopped: the client leaves
  }
  // The request line is logged once the handler has returned.
  ASSERT_TRUE(manager().waitForLog("POST /api/system/cert/renew 200", 60s)) << manager().log();
  EXPECT_EQ(renewalSteps(), "01234");
  for (const char* line : {"[OK] Arret de Caddy", "[OK] Suppression PKI", "[OK] Demarrage de Caddy",
                           "[OK] Certificat CA extrait"}) {
    EXPECT_NE(manager().log().find(std::string("Renouvellement du certificat CA: ") + line),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(docker("inspect caddy --format '{{.State.Status}}'").out, "running\n");
  const std::string after = root();
  EXPECT_NE(after, before);
  EXPECT_EQ(readFile(hostFile()), after);
}

TEST_F(CertTest, RenewalWithoutTheProxyKeepsTheHostFile) {
  std::ofstream(hostFile()) << "old root\n";
  auto o = getJson("POST", "/api/system/cert/renew");
  const auto lines = logs(o);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[WARN] Arret de Caddy: ");
  EXPECT_EQ(lines[2], "[WARN] Demarrage de Caddy: ");
  EXPECT_EQ(lines[3],
            "[WARN] Extraction du certificat CA (Caddy peut avoir besoin de quelques secondes)");
  EXPECT_EQ(o["success"], false);
  EXPECT_EQ(readFile(hostFile()), "old root\n");

  auto r = request(manager().port(), "GET", "/ca.crt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "old root\n");
  std::filesystem::remove(hostFile());
  r = request(manager().port(), "GET", "/ca.crt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "Certificat CA non disponible\n");
  EXPECT_TRUE(manager().waitForLog(
      "Certificat CA introuvable: open /etc/caddy/caddy-root-ca.crt: no such file or directory"));
}

TEST_F(CertTest, FailedWriteKeepsTheHostFile) {
  std::ofstream(hostFile()) << "old root\n";
  bind_.reset();
  bind_ = std::make_unique<EngineEtcCaddy>(engine(), etc_.path(), /*readOnly=*/true);
  startCaddy();
  auto o = getJson("POST", "/api/system/cert/renew");
  EXPECT_EQ(logs(o).back(),
            "[WARN] Extraction du certificat CA (Caddy peut avoir besoin de quelques secondes)");
  EXPECT_EQ(o["success"], false);
  EXPECT_EQ(readFile(hostFile()), "old root\n");
}

}  // namespace
}  // namespace orvane::testing
