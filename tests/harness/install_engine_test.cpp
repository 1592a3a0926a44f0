// Installs and updates of catalogue services on the real engine, with a real
// registry (tests/support/registry.h) that the engine pulls the catalogue's
// references from: the install streamed step by step with the download's
// figure, followed by a later request when its client left, a download that
// outlasts the command limit or stops making progress, updates to a newer
// image (one that answers, one that never does), uninstalls with and
// without their data.
#include <filesystem>
#include <fstream>

#include "tests/harness/engine_fixture.h"
#include "tests/support/fake_tools.h"
#include "tests/support/registry.h"

namespace orvane::testing {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

boost::json::value parsed(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + text);
  return *v;
}

// The data of each event of a server-sent event stream.
std::vector<boost::json::object> events(const std::string& body) {
  std::vector<boost::json::object> out;
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    const auto end = body.find("\n\n", pos);
    out.push_back(parsed(body.substr(pos + 6, end - pos - 6)).as_object());
    pos = end;
  }
  return out;
}

// "step:status" for each step event, in order.
std::vector<std::string> steps(const std::vector<boost::json::object>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) {
    if (e.at("type") == "step")
      out.push_back(std::string(e.at("step").as_string()) + ":" +
                    std::string(e.at("status").as_string()));
  }
  return out;
}

class InstallOnEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    tools_.script("systemctl", "exit 1");
    tools_.script("snap", "exit 1");
  }

  ManagerProcess start(std::map<std::string, std::string> env = {}) {
    ManagerOptions o = managerOptions();
    o.shadow = {{"/usr/local/sbin", tools_.path()}};
    env.emplace("ORVANE_TEST_ANSWER_WAIT", "20s");
    o.env = std::move(env);
    return ManagerProcess(o);
  }

  // A service image: a layer of `size` random bytes (what the download is
  // made of) and, when it listens, a web server on container port 3000
  // (grafana's). It stops at once on SIGTERM.
  void buildImage(const std::string& tag, bool listens, int size = 1 << 20) {
    TempDir dir;
    {
      std::ifstream random("/dev/urandom", std::ios::binary);
      std::string bytes(static_cast<std::size_t>(size), '\0');
      random.read(bytes.data(), size);
      std::ofstream(dir.path() + "/blob", std::ios::binary) << bytes;
    }
    std::ofstream(dir.path() + "/Dockerfile")
        << "FROM alpine\nCOPY blob /blob\n"
        << "CMD [\"sh\", \"-c\", \"trap 'exit 0' TERM; "
        << (listens ? "httpd -f -p 3000 & wait $!" : "while :; do sleep 3600 & wait $!; done")
        << "\"]\n";
    const auto built = docker("build -q -t " + tag + " '" + dir.path() + "'");
    ASSERT_EQ(built.exitCode, 0) << built.err;
  }

  std::string inspect(const std::string& name, const std::string& format) {
    return trimmed(docker("inspect " + name + " --format '" + format + "'").out);
  }
  std::string imageId(const std::string& ref) {
    return trimmed(docker("image inspect " + ref + " --format '{{.Id}}'").out);
  }

  static HttpResponse stream(const ManagerProcess& m, const std::string& path,
                             const std::string& body = "") {
    Connection c(m.port());
    c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    auto r = c.readResponse(std::chrono::seconds(120));
    if (!r) throw std::runtime_error("no answer to " + path);
    return *r;
  }
  static HttpResponse install(const ManagerProcess& m, const std::string& name) {
    return stream(m, "/api/apps/install/stream", R"({"name":")" + name + R"(","method":"docker"})");
  }
  static std::string audit(const ManagerProcess& m) {
    return readFile(m.scratch() + "/audit/audit.log");
  }
  static boost::json::object state(const ManagerProcess& m, const std::string& name) {
    auto r = request(m.port(), "GET", "/api/apps/" + name + "/install");
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r.body).as_object();
  }
  // Polls the install's state until it is done.
  static boost::json::object finished(const ManagerProcess& m, const std::string& name) {
    for (int i = 0; i < 600; ++i) {
      auto s = state(m, name);
      if (s.at("state") == "done") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the install of " + name + " did not end");
  }

  FakeTools tools_;
};

TEST_F(InstallOnEngine, StreamedInstallToItsEnd) {
  LocalRegistry registry(engine());
  buildImage("orvane-grafana:1", true, 2 << 20);
  const std::string image = imageId("orvane-grafana:1");
  registry.push("orvane-grafana:1", "grafana/grafana-oss:latest");
  registry.setRate(1 << 20);  // two seconds of download: several figures
  ManagerProcess m = start();

  auto r = install(m, "grafana");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  const auto evs = events(r.body);
  ASSERT_FALSE(evs.empty()) << r.body;
  EXPECT_EQ(steps(evs),
            (std::vector<std::string>{"ports:running", "ports:done", "pull:running", "pull:done",
                                      "create:running", "create:done", "start:running",
                                      "start:done", "answer:running", "answer:done"}))
      << r.body;

  // The download's figure: between the pull's steps, only going up, in
  // bytes once the engine gives them, ending at the whole image.
  std::vector<boost::json::object> figures;
  for (const auto& e : evs) {
    if (e.at("type") == "progress") figures.push_back(e);
  }
  ASSERT_GE(figures.size(), 2u) << r.body;
  std::int64_t percent = 0;
  for (const auto& f : figures) {
    EXPECT_GE(f.at("percent").as_int64(), percent) << r.body;
    percent = f.at("percent").as_int64();
  }
  const auto& last = figures.back();
  EXPECT_EQ(last.at("percent"), 100);
  EXPECT_EQ(last.at("layersDone"), last.at("layersTotal"));
  EXPECT_GE(last.at("bytesTotal").as_int64(), 2 << 20) << r.body;
  EXPECT_EQ(last.at("bytesDone"), last.at("bytesTotal"));

  // The same result record as the install endpoint's, last.
  const auto& result = evs.back();
  ASSERT_EQ(result.at("type"), "result") << r.body;
  const auto& record = result.at("result").as_object();
  EXPECT_EQ(record.at("app"), "grafana");
  EXPECT_EQ(record.at("action"), "install");
  EXPECT_EQ(record.at("success"), true);
  EXPECT_FALSE(record.contains("error"));
  EXPECT_EQ(std::string(record.at("output").as_string()).substr(0, 12),
            inspect("grafana", "{{.Id}}").substr(0, 12));
  EXPECT_EQ(inspect("grafana", "{{.State.Status}}"), "running");
  EXPECT_EQ(inspect("grafana", "{{.Image}}"), image);

  // A later request finds it done, with its events; the download through
  // the engine's API left one audit line.
  auto s = state(m, "grafana");
  EXPECT_EQ(s.at("state"), "done");
  EXPECT_EQ(s.at("operation"), "install");
  EXPECT_EQ(s.at("result"), record);
  EXPECT_EQ(s.at("events").as_array().back().at("type"), "result");
  EXPECT_NE(audit(m).find("] OK | API du moteur: pull grafana/grafana-oss:latest | duration="),
            std::string::npos);
  EXPECT_EQ(state(m, "drawio").at("state"), "none");

  // A stream's own refusals.
  const std::pair<std::string, int> refused[] = {
      {R"({"name":"grafana"})", 400},
      {R"({"name":"x","method":"pip"})", 500},
      {"", 400},
  };
  for (const auto& [body, status] : refused) {
    EXPECT_EQ(stream(m, "/api/apps/install/stream", body).status, status) << body;
  }
}

TEST_F(InstallOnEngine, InstallGoesOnWhenTheBrowserLeaves) {
  LocalRegistry registry(engine());
  buildImage("orvane-grafana:1", true, 3 << 20);
  registry.push("orvane-grafana:1", "grafana/grafana-oss:latest");
  registry.setRate(512 << 10);  // six seconds of download
  ManagerProcess m = start();

  {
    Connection c(m.port());
    const std::string body = R"({"name":"grafana","method":"docker"})";
    c.send(
        "POST /api/apps/install/stream HTTP/1.1\r\nHost: x\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(c.readHead(std::chrono::seconds(30)));
    std::string seen;
    while (seen.find("\"type\":\"progress\"") == std::string::npos) {
      const std::string more = c.readSome(std::chrono::seconds(30));
      ASSERT_FALSE(more.empty()) << seen;
      seen += more;
    }
  }  // the page is gone halfway through the download

  // Picked up: running, with its events so far; a second install is
  // refused meanwhile.
  auto running = state(m, "grafana");
  EXPECT_EQ(running.at("state"), "running") << json::encode(running).value();
  const auto& so = running.at("events").as_array();
  ASSERT_FALSE(so.empty());
  EXPECT_EQ(so.front().at("step"), "ports");
  auto again = install(m, "grafana");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(parsed(again.body).at("error"), "Une installation de grafana est deja en cours");
  EXPECT_EQ(request(m.port(), "POST", "/api/apps/grafana/reinstall").status, 409);

  auto done = finished(m, "grafana");
  EXPECT_EQ(done.at("result").at("success"), true) << json::encode(done).value();
  EXPECT_EQ(done.at("events").as_array().back().at("type"), "result");
  EXPECT_EQ(inspect("grafana", "{{.State.Status}}"), "running");
}

// The download is bounded by the engine's silence, not by the command limit
// (2 s here): one that takes longer ends well, one that stops making
// progress ends after the idle limit (3 s here) with nothing created.
TEST_F(InstallOnEngine, DownloadBoundedBySilenceNotByTheCommandLimit) {
  LocalRegistry registry(engine());
  buildImage("orvane-grafana:1", true, 3 << 20);
  const std::string image = imageId("orvane-grafana:1");
  registry.push("orvane-grafana:1", "grafana/grafana-oss:latest");
  ManagerProcess m = start({{"ORVANE_CMD_TIMEOUT", "2s"}, {"ORVANE_TEST_PULL_IDLE", "3s"}});

  registry.hold(true);
  auto stalled = install(m, "grafana");
  ASSERT_EQ(stalled.status, 200);
  auto evs = events(stalled.body);
  ASSERT_FALSE(evs.empty());
  const auto& failed = evs.back().at("result").as_object();
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("error"),
            "Image non disponible: le moteur ne signale plus de progression depuis 3s")
      << stalled.body;
  EXPECT_EQ(steps(evs).back(), "pull:failed");
  EXPECT_NE(docker("inspect grafana").exitCode, 0);

  registry.hold(false);
  registry.setRate(384 << 10);  // eight seconds, four times the command limit
  const auto before = std::chrono::steady_clock::now();
  auto slow = install(m, "grafana");
  EXPECT_GT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  evs = events(slow.body);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().at("result").at("success"), true) << slow.body;
  EXPECT_EQ(inspect("grafana", "{{.Image}}"), image);
}

class UpdateOnEngine : public InstallOnEngine {
 protected:
  // grafana installed from the registry's first image, with a file on its
  // volume; then a newer image published under the same reference, whose
  // id it answers.
  std::string installThenPublish(const ManagerProcess& m, bool newerAnswers) {
    const auto installed = events(install(m, "grafana").body);
    EXPECT_EQ(installed.back().at("result").at("success"), true);
    EXPECT_EQ(docker("exec grafana sh -c 'echo kept > /var/lib/grafana/marker'").exitCode, 0);
    buildImage("orvane-grafana:2", newerAnswers);
    const std::string id = imageId("orvane-grafana:2");
    registry_->push("orvane-grafana:2", "grafana/grafana-oss:latest");
    return id;
  }
  std::string password(const ManagerProcess& m) {
    return trimmed(readFile(m.scratch() + "/state/catalogue-grafana.env"));
  }

  void SetUp() override {
    InstallOnEngine::SetUp();
    registry_.emplace(engine());
    buildImage("orvane-grafana:1", true);
    first_ = imageId("orvane-grafana:1");
    registry_->push("orvane-grafana:1", "grafana/grafana-oss:latest");
  }
  void TearDown() override {
    registry_.reset();
    InstallOnEngine::TearDown();
  }

  std::optional<LocalRegistry> registry_;
  std::string first_;
};

TEST_F(UpdateOnEngine, NewerImageReplacesTheContainerWithTheSameSettings) {
  ManagerProcess m = start();
  const std::string second = installThenPublish(m, true);
  const std::string env = password(m);

  auto check = request(m.port(), "GET", "/api/apps/grafana/update");
  ASSERT_EQ(check.status, 200) << check.body;
  auto c = parsed(check.body).as_object();
  EXPECT_EQ(c.at("available"), true) << check.body;
  EXPECT_EQ(c.at("pulled"), true);
  EXPECT_EQ(c.at("current").as_string(), first_);
  EXPECT_EQ(c.at("latest").as_string(), second);
  EXPECT_EQ(c.at("image"), "grafana/grafana-oss:latest");

  auto r = stream(m, "/api/apps/grafana/update");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto evs = events(r.body);
  EXPECT_EQ(steps(evs), (std::vector<std::string>{
                            "pull:running", "pull:done", "stop:running", "stop:done",
                            "create:running", "create:done", "start:running", "start:done",
                            "answer:running", "answer:done", "cleanup:running", "cleanup:done"}))
      << r.body;
  const auto& result = evs.back().at("result").as_object();
  EXPECT_EQ(result.at("success"), true) << r.body;
  EXPECT_EQ(result.at("action"), "update");

  // The new image, the same volume, ports and generated value; the old
  // container and image gone.
  EXPECT_EQ(inspect("grafana", "{{.Image}}"), second);
  EXPECT_EQ(inspect("grafana", "{{.State.Status}}"), "running");
  EXPECT_EQ(trimmed(docker("exec grafana cat /var/lib/grafana/marker").out), "kept");
  EXPECT_EQ(inspect("grafana",
                    "{{range $p, $b := .HostConfig.PortBindings}}{{$p}}={{(index $b "
                    "0).HostPort}} {{end}}"),
            "3000/tcp=3200");
  EXPECT_NE(inspect("grafana", "{{range .Config.Env}}{{println .}}{{end}}").find(env + "\n"),
            std::string::npos);
  EXPECT_EQ(password(m), env);
  EXPECT_EQ(trimmed(docker("ps -a --format '{{.Names}}'").out), "grafana");
  EXPECT_NE(docker("image inspect " + first_).exitCode, 0);
  EXPECT_EQ(state(m, "grafana").at("operation"), "update");

  // Up to date now; a service that is not there cannot be checked.
  auto again = parsed(request(m.port(), "GET", "/api/apps/grafana/update").body);
  EXPECT_EQ(again.at("available"), false);
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/drawio/update").status, 404);
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/nginx/update").status, 400);
}

TEST_F(UpdateOnEngine, NewContainerThatNeverAnswersPutsTheOldOneBack) {
  ManagerProcess m = start({{"ORVANE_TEST_ANSWER_WAIT", "3s"}});
  installThenPublish(m, false);

  auto r = stream(m, "/api/apps/grafana/update");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto evs = events(r.body);
  const auto s = steps(evs);
  ASSERT_GE(s.size(), 3u) << r.body;
  EXPECT_EQ(std::vector<std::string>(s.end() - 3, s.end()),
            (std::vector<std::string>{"answer:failed", "rollback:running", "rollback:done"}))
      << r.body;
  const auto& result = evs.back().at("result").as_object();
  EXPECT_EQ(result.at("success"), false);
  EXPECT_EQ(result.at("error"),
            "le nouveau conteneur ne repond pas sur le port 3200 apres 3s; ancienne version "
            "remise en service");

  // The old container is back, data and all, and answers; the new image is
  // there for a later try.
  EXPECT_EQ(inspect("grafana", "{{.Image}}"), first_);
  EXPECT_EQ(inspect("grafana", "{{.State.Status}}"), "running");
  EXPECT_EQ(trimmed(docker("exec grafana cat /var/lib/grafana/marker").out), "kept");
  EXPECT_EQ(trimmed(docker("ps -a --format '{{.Names}}'").out), "grafana");
  EXPECT_EQ(parsed(request(m.port(), "GET", "/api/apps/grafana/update").body).at("available"),
            true);
}

TEST_F(InstallOnEngine, UninstallKeepsTheDataUnlessAskedToRemoveThem) {
  buildImage("grafana/grafana-oss:latest", true);
  ManagerProcess m = start();
  struct Case {
    std::string body;
    bool volumeLeft;
  } cases[] = {{"", true}, {R"({"removeData":false})", true}, {R"({"removeData":true})", false}};
  for (const auto& c : cases) {
    ASSERT_EQ(events(install(m, "grafana").body).back().at("result").at("success"), true);
    auto r = request(m.port(), "DELETE", "/api/apps/grafana", {"Content-Type: application/json"},
                     c.body);
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    EXPECT_EQ(parsed(r.body).at("success"), true) << r.body;
    EXPECT_NE(docker("inspect grafana").exitCode, 0) << c.body;
    EXPECT_EQ(trimmed(docker("volume ls -q").out), c.volumeLeft ? "grafana-data" : "") << c.body;
  }
  // Data of something that is not a catalogue service are not the
  // manager's to delete; a body that is not JSON is refused.
  ASSERT_EQ(docker("run -d --name web -v webdata:/d alpine sleep 600").exitCode, 0);
  auto other = request(m.port(), "DELETE", "/api/apps/web", {}, R"({"removeData":true})");
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_EQ(request(m.port(), "DELETE", "/api/apps/web", {}, "nope").status, 400);
  EXPECT_EQ(inspect("web", "{{.State.Status}}"), "running");
}

// The generated values, read through the one endpoint that shows them: each
// read audited without them.
TEST_F(InstallOnEngine, CredentialsOfAnInstalledService) {
  buildImage("grafana/grafana-oss:latest", true);
  ManagerProcess m = start();
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/grafana/credentials").body, "[]\n");
  ASSERT_EQ(events(install(m, "grafana").body).back().at("result").at("success"), true);
  const std::string line = trimmed(readFile(m.scratch() + "/state/catalogue-grafana.env"));
  const std::string value = line.substr(line.find('=') + 1);

  auto r = request(m.port(), "GET", "/api/apps/grafana/credentials");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"name":"GF_SECURITY_ADMIN_PASSWORD","value":")" + value + "\"}]\n");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/nginx/credentials").status, 404);
  const std::string a = audit(m);
  EXPECT_NE(
      a.find("] READ | identifiants du service grafana | variables=GF_SECURITY_ADMIN_PASSWORD"),
      std::string::npos)
      << a;
  EXPECT_EQ(a.find(value), std::string::npos);

  auto entry = request(m.port(), "GET", "/api/apps/grafana/catalogue");
  EXPECT_EQ(entry.body, R"({"name":"grafana","image":"grafana/grafana-oss:latest",)"
                        R"("ports":[{"host":3200,"container":"3000","protocol":"tcp"}],)"
                        R"("volumes":["grafana-data"],"generated":["GF_SECURITY_ADMIN_PASSWORD"]})"
                        "\n");
}

}  // namespace
}  // namespace orvane::testing
