// The application screen's API on the real container engine: catalogue
// services installed, driven, reinstalled with their data and uninstalled;
// their generated passwords kept out of every log; ports already held; the
// model server's container and its models; the cache. Catalogue images are
// built locally and tagged with the catalogue's references: no registry
// answers here (install_engine_test.cpp runs one), so every pull fails and
// the local image decides.
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include "common/fd.h"
#include "tests/harness/engine_fixture.h"
#include "tests/support/fake_tools.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

// Only the end is cut, of newlines and spaces; leading blanks are kept, and a text made only of
// them becomes empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Throws rather than asserts because it returns a value; the exception carries the body, so the
// failed test shows what was answered.
boost::json::value parsed(const HttpResponse& r) {
  auto v = json::parse(r.body);
  if (!v) throw std::runtime_error("not JSON: " + r.body);
  return *v;
}

// A JSON string comes back without quotes or escapes, and any other value as its JSON text, so
// comparisons and searches work on either kind.
std::string str(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : json::encode(v).value();
}

// Each test builds or runs its containers, starts a manager, then compares three views: the HTTP
// answers, the engine's own inspect output, and the audit log. The scripted docker adds a fourth,
// the exact arguments the manager passed.
class AppsOnEngine : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The host's own systemd and snaps stay out of the list; every docker
    // command line the manager starts is noted, as a process listing sees it.
    tools_.script("systemctl", "exit 1");
    tools_.script("snap", "exit 1");
    // The script notes its arguments joined by blanks, one call a line, then hands over to the
    // real client with exec, so output and exit code are the client's own. It looks only at two
    // fixed paths and so cannot call itself; 127 is the shell's code for a command not found.
    tools_.script("docker",
                  "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/docker-argv.log\"\n"
                  "for d in /usr/local/bin/docker /usr/bin/docker; do\n"
                  "  [ -x \"$d\" ] && exec \"$d\" \"$@\"\n"
                  "done\n"
                  "exit 127");
  }

  ManagerProcess start() {
    ManagerOptions o = managerOptions();
    // The scripts are paired with /usr/local/sbin, a folder the docker script does not search when
    // it looks for the real client.
    o.shadow = {{"/usr/local/sbin", tools_.path()}};
    return ManagerProcess(o);
  }

  // A small service image under each of the given references: it notes its
  // command words in /args, says it started, and stops at once on SIGTERM.
  void buildServiceImage(const std::vector<std::string>& tags) {
    // The trailing "service" in ENTRYPOINT becomes the shell's $0, so "$@" holds only the
    // container's command words. Sleeping in the background and waiting lets the TERM trap run at
    // once instead of after the hour. The temporary stream closes at the end of its statement, so
    // the Dockerfile is complete before the build.
    TempDir dir;
    std::ofstream(dir.path() + "/Dockerfile")
        << "FROM alpine\n"
           "ENTRYPOINT [\"/bin/sh\", \"-c\", \"echo \\\"$@\\\" > /args; echo service started; "
           "trap 'exit 0' TERM; while :; do sleep 3600 & wait $!; done\", \"service\"]\n";
    const auto built = docker("build -q -t orvane-test-service '" + dir.path() + "'");
    // A failed ASSERT here leaves only this helper, not the calling test, which goes on and fails
    // later for want of the image.
    ASSERT_EQ(built.exitCode, 0) << built.err;
    for (const auto& tag : tags) ASSERT_EQ(docker("tag orvane-test-service " + tag).exitCode, 0);
  }

  std::string inspect(const std::string& name, const std::string& format) {
    // The format sits between single quotes on a shell command line, so it must not contain one.
    // Trimming also drops the blank that templates ending in "{{end}}" leave after the last item.
    return trimmed(docker("inspect " + name + " --format '" + format + "'").out);
  }

  static HttpResponse post(const ManagerProcess& m, const std::string& path,
                           const std::string& body = "") {
    return request(m.port(), "POST", path, {"Content-Type: application/json"}, body);
  }
  static std::string audit(const ManagerProcess& m) {
    return readFile(m.scratch() + "/audit/audit.log");
  }
  static int auditCount(const ManagerProcess& m, const std::string& text) {
    const std::string a = audit(m);
    int n = 0;
    // The search resumes one character after each hit, so callers pass texts long enough to occur
    // once for each logged command.
    for (auto p = a.find(text); p != std::string::npos; p = a.find(text, p + 1)) ++n;
    return n;
  }
  static boost::json::object app(const ManagerProcess& m, const std::string& name) {
    auto r = request(m.port(), "GET", "/api/apps/" + name);
    // EXPECT rather than ASSERT, since the function returns a value; a body that is not JSON then
    // stops the test through the exception in parsed().
    EXPECT_EQ(r.status, 200) << r.body;
    return parsed(r).as_object();
  }

  // As a member it outlives the manager each test holds as a local, so the noted command lines can
  // be read at any point in the test.
  FakeTools tools_;
};

// Follows one container through its whole life, each stage relying on the one before: install,
// repeat while running, stop, replacement on the same volume, removal. The first state line and
// password are kept to the end and compared again after each change.
TEST_F(AppsOnEngine, CatalogueServiceFromInstallToUninstall) {
  buildServiceImage({"grafana/grafana-oss:latest"});
  ManagerProcess m = start();

  // Installed: the container of the entry, running.
  auto installed = post(m, "/api/apps/grafana/reinstall");
  ASSERT_EQ(installed.status, 200) << installed.body;
  // A mutable object, because operator[] adds a null for a missing key: a field left out then
  // fails its comparison instead of throwing. Absence itself has to be tested with contains().
  auto result = parsed(installed).as_object();
  EXPECT_EQ(result["app"], "grafana");
  EXPECT_EQ(result["action"], "install");
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_EQ(inspect("grafana", "{{.State.Status}}"), "running");
  EXPECT_EQ(inspect("grafana", "{{.Config.Image}}"), "grafana/grafana-oss:latest");
  // Twelve characters are the engine's short identifier, so the check holds whether the output
  // gives the short or the full form.
  EXPECT_EQ(str(result["output"]).substr(0, 12), inspect("grafana", "{{.Id}}").substr(0, 12));
  EXPECT_EQ(inspect("grafana",
                    "{{range $p, $b := .HostConfig.PortBindings}}{{$p}}={{(index $b "
                    "0).HostPort}} {{end}}"),
            "3000/tcp=3200");
  EXPECT_EQ(inspect("grafana", "{{range .Mounts}}{{.Type}} {{.Name}} {{.Destination}}{{end}}"),
            "volume grafana-data /var/lib/grafana");
  EXPECT_EQ(inspect("grafana", "{{.HostConfig.RestartPolicy.Name}}"), "unless-stopped");

  // The generated password: in the state folder (0600) and the container's
  // environment, nowhere else.
  const std::string stateFile = m.scratch() + "/state/catalogue-grafana.env";
  const std::string line = trimmed(readFile(stateFile));
  // The line must have this form before it is cut at '=', and the size check guards the searches
  // below: they prove something only with a real password, and the expected mask is 32 asterisks.
  ASSERT_TRUE(line.starts_with("GF_SECURITY_ADMIN_PASSWORD=")) << line;
  const std::string password = line.substr(line.find('=') + 1);
  ASSERT_EQ(password.size(), 32u);
  EXPECT_EQ((std::filesystem::status(stateFile).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // println ends each variable with a newline, so searching for the line plus "\n" matches the
  // whole value, not just the start of a longer one.
  EXPECT_NE(inspect("grafana", "{{range .Config.Env}}{{println .}}{{end}}").find(line + "\n"),
            std::string::npos);
  // With -e and a name alone, the docker client takes the value from its own environment, which
  // keeps it out of the command line and so out of the audit log.
  EXPECT_NE(audit(m).find("-e GF_SECURITY_ADMIN_PASSWORD --restart unless-stopped"),
            std::string::npos);

  // Listed with its container's data and the catalogue's category.
  auto listed = app(m, "grafana");
  EXPECT_EQ(listed["status"], "running");
  EXPECT_EQ(listed["type"], "docker");
  EXPECT_EQ(listed["category"], "Monitoring & Administration");
  EXPECT_EQ(listed["image"], "grafana/grafana-oss:latest");
  // The mark belongs to an entry whose container is gone but whose volume remains; it is expected
  // after the uninstall below.
  EXPECT_FALSE(listed["metadata"].as_object().contains("persistent"));
  auto all = parsed(request(m.port(), "GET", "/api/apps")).as_array();
  int placeholders = 0, grafanas = 0;
  for (const auto& a : all) {
    // Each comparison adds 0 or 1. The 35 is tied to the catalogue's contents, and the single
    // grafana shows that its container takes the placeholder's place rather than being listed
    // beside it.
    placeholders += a.at("status") == "not-installed";
    grafanas += a.at("name") == "grafana";
  }
  EXPECT_EQ(placeholders, 35);
  EXPECT_EQ(grafanas, 1);

  // Its configuration shows the password masked, still as JSON.
  auto config = request(m.port(), "GET", "/api/apps/grafana/config");
  ASSERT_EQ(config.status, 200) << config.body;
  // The field is a string that itself holds JSON; str() removes the outer escapes so that the
  // inner text can be searched and then parsed on its own.
  const std::string text = str(parsed(config).at("config"));
  EXPECT_EQ(config.body.find(password), std::string::npos);
  EXPECT_NE(text.find("GF_SECURITY_ADMIN_PASSWORD=" + std::string(32, '*')), std::string::npos);
  EXPECT_TRUE(json::parse(text).ok());

  // Its volume as a module; the container endpoints.
  auto modules = parsed(request(m.port(), "GET", "/api/apps/grafana/modules")).as_array();
  ASSERT_EQ(modules.size(), 1u);
  // Only the end is compared, because the folder where the engine keeps its volumes comes first
  // and depends on the machine.
  EXPECT_TRUE(str(modules[0].at("name")).ends_with("grafana-data/_data:/var/lib/grafana"));
  EXPECT_EQ(modules[0].at("description"), "Volume mount");
  auto containers = parsed(request(m.port(), "GET", "/api/containers")).as_array();
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers[0].at("state"), "running");
  EXPECT_NE(str(containers[0].at("ports")).find("3200->3000/tcp"), std::string::npos);
  auto stats = parsed(request(m.port(), "GET", "/api/containers/stats")).as_array();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].at("name"), "grafana");
  EXPECT_TRUE(stats[0].at("cpu").is_number());
  EXPECT_FALSE(str(stats[0].at("memLimit")).empty());

  // Running: nothing is done, not even a pull.
  const int pulls = auditCount(m, "| API du moteur: pull ");
  // The install attempted one pull, which failed and fell back on the local image. The count is
  // kept so that the repeated request can be shown to add none.
  EXPECT_EQ(pulls, 1);
  auto again = post(m, "/api/apps/grafana/reinstall");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(parsed(again).at("output"), "Le conteneur est deja en cours d'execution");
  EXPECT_EQ(auditCount(m, "| API du moteur: pull "), pulls);

  // Actions, and a refusal by type.
  ASSERT_EQ(docker("exec grafana sh -c 'echo kept > /var/lib/grafana/marker'").exitCode, 0);
  // Asked before the restart: the image prints its line at each start, so afterwards the output
  // would hold it twice.
  auto logs = post(m, "/api/apps/grafana/action", R"({"action":"logs"})");
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(parsed(logs).at("output"), "service started\n");
  auto enable = post(m, "/api/apps/grafana/action", R"({"action":"enable"})");
  // The action is refused by type, which answers 500; a command the engine itself fails answers
  // 422, as the start of a missing container does below.
  EXPECT_EQ(enable.status, 500);
  EXPECT_EQ(parsed(enable).at("error"),
            "Erreur lors de l'execution de l'action: action non supportee pour Docker: enable");
  EXPECT_EQ(post(m, "/api/apps/grafana/action", R"({"action":"restart"})").status, 200);
  auto stop = post(m, "/api/apps/grafana/action", R"({"action":"stop"})");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(parsed(stop).at("output"), "grafana\n");
  EXPECT_EQ(app(m, "grafana")["status"], "stopped");

  // Stopped: replaced by a new container on the same volume and password.
  auto reinstalled = post(m, "/api/apps/grafana/reinstall");
  EXPECT_EQ(reinstalled.status, 200) << reinstalled.body;
  EXPECT_EQ(trimmed(docker("exec grafana cat /var/lib/grafana/marker").out), "kept");
  EXPECT_EQ(trimmed(readFile(stateFile)), line);
  EXPECT_NE(inspect("grafana", "{{range .Config.Env}}{{println .}}{{end}}").find(line + "\n"),
            std::string::npos);
  // One removal in the whole log so far: neither the first install nor the request made while the
  // container was running adds another.
  EXPECT_EQ(auditCount(m, "| docker rm -f grafana 2>/dev/null"), 1);
  EXPECT_EQ(app(m, "grafana")["status"], "running");

  // Uninstalled: the container goes, its volume stays.
  auto removed = request(m.port(), "DELETE", "/api/apps/grafana");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(parsed(removed).at("success"), true);
  // With -a stopped containers count too, so empty output means the container was removed and not
  // merely stopped.
  EXPECT_EQ(docker("ps -a -q").out, "");
  EXPECT_EQ(trimmed(docker("volume ls -q").out), "grafana-data");
  auto placeholder = app(m, "grafana");
  EXPECT_EQ(placeholder["status"], "not-installed");
  EXPECT_EQ(placeholder["metadata"].at("persistent"), "true");
  // A placeholder's actions are the container's, and fail at the engine.
  auto startMissing = post(m, "/api/apps/grafana/action", R"({"action":"start"})");
  EXPECT_EQ(startMissing.status, 422);
  EXPECT_NE(str(parsed(startMissing).at("error")).find("No such container"), std::string::npos)
      << startMissing.body;

  // The password never reached a log or a command line.
  EXPECT_EQ(audit(m).find(password), std::string::npos);
  EXPECT_EQ(m.log().find(password), std::string::npos);
  const std::string argv = tools_.read("docker-argv.log");
  // The create command must be found first; otherwise an empty or unwritten log would pass the
  // search for the password.
  EXPECT_NE(argv.find("create --name grafana"), std::string::npos) << argv;
  EXPECT_EQ(argv.find(password), std::string::npos);
}

// The image exists locally, so the install gets past the pull and creates the container, then the
// engine refuses to start it. The container is left in state "Created", which the list reports as
// stopped with that word as its detail.
TEST_F(AppsOnEngine, GpuEntryFailsAtTheEngineAndIsListedStopped) {
  buildServiceImage({"fedirz/faster-whisper-server:latest-cuda"});
  ManagerProcess m = start();
  auto r = post(m, "/api/apps/whisper-asr/reinstall");
  EXPECT_EQ(r.status, 422) << r.body;
  auto result = parsed(r).as_object();
  EXPECT_EQ(result["success"], false);
  // The engine's own message, as it printed it.
  EXPECT_NE(str(result["error"]).find("Error response from daemon"), std::string::npos) << r.body;
  // The new container's identifier, then the engine's message.
  EXPECT_TRUE(str(result["output"]).ends_with(str(result["error"]))) << r.body;
  auto listed = app(m, "whisper-asr");
  EXPECT_EQ(listed["status"], "stopped");
  EXPECT_EQ(listed["metadata"].at("statusDetail"), "Created");
}

// A socket of this process listening on the port of every address.
UniqueFd listenOn(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed, so sin_addr is the wildcard address and the listener holds the port on every IPv4
  // interface. SO_REUSEADDR lets the bind succeed over connections left closing, but not over
  // another listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    // The empty descriptor tells the caller that the port is taken; the socket is closed as fd
    // goes out of scope.
    return {};
  }
  return fd;
}

// Two kinds of holder are tried, a container publishing 8201 and this test process listening on
// 8202, since the refusal names each differently. Both must be in place before the installs are
// asked for.
TEST_F(AppsOnEngine, HeldPortsStopAnInstallBeforeAnythingIsCreated) {
  buildServiceImage({"jgraph/drawio:latest", "etherpad/etherpad:latest"});
  ASSERT_EQ(docker("run -d --name holder -p 8201:80 alpine sleep 600").exitCode, 0);
  UniqueFd held = listenOn(8202);
  ASSERT_TRUE(held) << "port 8202 is taken on this machine";
  ManagerProcess m = start();

  // The second message names the process that owns the socket, which is this test program, so
  // renaming the program changes the expected text.
  const std::pair<std::string, std::string> cases[] = {
      {"drawio",
       "Le port 8201 est deja utilise par le conteneur holder: impossible d'installer "
       "drawio"},
      {"etherpad",
       "Le port 8202 est deja utilise par le processus engine_tests: impossible "
       "d'installer etherpad"},
  };
  for (const auto& [name, error] : cases) {
    auto r = post(m, "/api/apps/" + name + "/reinstall");
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(str(parsed(r).at("error")), error);
  }
  EXPECT_EQ(trimmed(docker("ps -a --format '{{.Names}}'").out), "holder");
  // The refusal comes before any engine work: no create, and no pull either, which would otherwise
  // be logged even though it fails.
  EXPECT_EQ(auditCount(m, "| docker create "), 0);
  EXPECT_EQ(auditCount(m, "| API du moteur: pull "), 0);

  // Once free, the value with blanks reaches the container whole.
  held.reset();
  // Only the port of this process was freed; holder still has 8201, so etherpad is the one entry
  // that can now be installed.
  auto r = post(m, "/api/apps/etherpad/reinstall");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(inspect("etherpad", "{{range .Config.Env}}{{println .}}{{end}}")
                .find("DEFAULT_PAD_TEXT=Bienvenue sur Etherpad\n"),
            std::string::npos);
}

TEST_F(AppsOnEngine, ServerCommandGoesAfterTheImage) {
  buildServiceImage({"minio/minio:latest"});
  ManagerProcess m = start();
  auto r = post(m, "/api/apps/minio/reinstall");
  ASSERT_EQ(r.status, 200) << r.body;
  // The image wrote its command words to /args at start, so the file shows what followed the image
  // name on the create command line.
  EXPECT_EQ(trimmed(docker("exec minio cat /args").out),
            "minio server /data --console-address :9001");
  // Go templates walk a map in sorted key order, so the two ports come out in the same order on
  // each run and can be compared as one text.
  EXPECT_EQ(inspect("minio",
                    "{{range $p, $b := .HostConfig.PortBindings}}{{$p}}={{(index $b "
                    "0).HostPort}} {{end}}"),
            "9000/tcp=9100 9001/tcp=9101");
  const std::string env = inspect("minio", "{{range .Config.Env}}{{println .}}{{end}}");
  EXPECT_NE(env.find("MINIO_ROOT_USER=minioadmin\n"), std::string::npos);
  // The whole trimmed state file is searched for as one line, which holds as long as the entry has
  // a single generated value.
  EXPECT_NE(env.find(trimmed(readFile(m.scratch() + "/state/catalogue-minio.env")) + "\n"),
            std::string::npos);
}

TEST_F(AppsOnEngine, ModelServerContainerAndItsModels) {
  ASSERT_EQ(docker("run -d --name ollama ollama/ollama").exitCode, 0);
  ManagerProcess m = start();
  // The body is compared as text, so the order of the fields and the final newline count as well
  // as the values.
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/ollama").body,
            R"j({"name":"ollama","type":"docker","version":"0.12.6","status":"running",)j"
            R"j("description":"Ollama - Serveur LLM local (conteneur Docker)","ports":["11434"],)j"
            R"j("image":"ollama/ollama","metadata":{"container":"ollama","runtime":"docker+gpu"}})j"
            "\n");
  auto all = parsed(request(m.port(), "GET", "/api/apps")).as_array();
  // The container could be found both as a plain docker application and by the model server's own
  // detector; one entry shows the two do not overlap.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](auto& a) { return a.at("name") == "ollama"; }),
            1);

  auto models = parsed(request(m.port(), "GET", "/api/apps/ollama/modules")).as_array();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].at("name"), "mistral:7b");
  EXPECT_EQ(models[0].at("size"), "4.1 GB");
  EXPECT_EQ(str(models[0].at("version")).size(), 12u);

  // A module name is one argument of the model server's command line.
  const std::string marker = "/tmp/orvane-apps-injected-" + std::to_string(::getpid());
  // Unquoted, the semicolon would end the pull and run touch. The pull itself fails, hence 422,
  // and the marker file is the witness: its name holds the process id, so another run's file is
  // unlikely to be mistaken for it.
  auto pull = post(m, "/api/apps/ollama/modules", R"({"module":"bad; touch )" + marker + R"("})");
  EXPECT_EQ(pull.status, 422) << pull.body;
  EXPECT_EQ(str(parsed(pull).at("action")), "install-module:bad; touch " + marker);
  EXPECT_NE(audit(m).find("docker exec ollama ollama pull 'bad; touch " + marker + "'"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto removed = request(m.port(), "DELETE", "/api/apps/ollama/modules/mistral:7b");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(parsed(removed).at("action"), "delete-module:mistral:7b");
  // No model left: the listing found nothing.
  EXPECT_EQ(request(m.port(), "GET", "/api/apps/ollama/modules").body, "null\n");
}

// The audit log serves as the counter: each rediscovery logs one docker ps, so the number of those
// lines tells a cached answer from a fresh one.
TEST_F(AppsOnEngine, ListCachedUntilAChange) {
  ASSERT_EQ(docker("run -d --name web alpine sleep 600").exitCode, 0);
  ManagerProcess m = start();
  // Only the start of the command is given, enough to tell it from other docker ps calls. "\\t" is
  // a backslash and a t, as the format is written on the command line, not a tab.
  const std::string listing = "| docker ps -a --format '{{.Names}}\\t{{.Image}}";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(request(m.port(), "GET", "/api/apps").status, 200);
  EXPECT_EQ(app(m, "web")["status"], "running");
  // Four requests so far, three for the list and one for the single application, share one
  // discovery.
  EXPECT_EQ(auditCount(m, listing), 1);
  // A change, even one that fails, makes the next listing rediscover.
  const std::pair<std::string, std::string> changes[] = {
      {"/api/apps/web/action", R"({"action":"logs"})"},
      {"/api/apps/install", R"({"name":"nosuchimage","method":"docker"})"},  // no registry
  };
  int listings = 1;
  for (const auto& [path, body] : changes) {
    auto r = post(m, path, body);
    EXPECT_EQ(r.status, path.ends_with("install") ? 422 : 200) << r.body;
    EXPECT_EQ(request(m.port(), "GET", "/api/apps").status, 200);
    // The expected count rises by one for each change, from 1 to 2 after the logs action and to 3
    // after the failed install.
    EXPECT_EQ(auditCount(m, listing), ++listings) << path;
  }
  // A refused command changes nothing: the list stays cached.
  auto refused = post(m, "/api/apps/install", R"({"name":"x>/dev/null","method":"docker"})");
  // The ">" has the command rejected before it runs, so the count must still be 3 after the next
  // listing.
  EXPECT_EQ(refused.status, 422);
  EXPECT_TRUE(str(parsed(refused).at("error")).starts_with("commande rejetee: "));
  EXPECT_EQ(request(m.port(), "GET", "/api/apps").status, 200);
  EXPECT_EQ(auditCount(m, listing), listings);
}

TEST_F(AppsOnEngine, QuotedNameReachesTheEngineAsOneWord) {
  ManagerProcess m = start();
  const std::string marker = "/tmp/orvane-apps-injected-" + std::to_string(::getpid());
  // The name closes a plain single quote by itself: put between quotes without escaping it would
  // read 'x';touch MARKER;'' and run touch. It holds no double quote or backslash, so it can be
  // pasted into the JSON body as it is.
  const std::string name = "x';touch " + marker + ";'";
  auto r = post(m, "/api/apps/install", R"({"name":")" + name + R"(","method":"docker"})");
  EXPECT_EQ(r.status, 422) << r.body;
  // This is the docker client's complaint about the name, which shows the request got as far as
  // the client instead of being refused earlier.
  EXPECT_NE(str(parsed(r).at("error")).find("invalid reference format"), std::string::npos)
      << r.body;
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The engine's client was started once, with the name as one argument.
  EXPECT_NE(tools_.read("docker-argv.log").find("pull " + name + "\n"), std::string::npos)
      << tools_.read("docker-argv.log");
  EXPECT_EQ(auditCount(m, "| docker pull "), 1);
}

// A generated password never leaves the manager in a command's output: not
// in the assistant's execute answer (which the dashboard sends back to the
// model), not in an action's output, not in the logs.
TEST_F(AppsOnEngine, GeneratedPasswordsAreMaskedInEveryCommandOutput) {
  buildServiceImage({"grafana/grafana-oss:latest"});
  ManagerProcess m = start();
  ASSERT_EQ(post(m, "/api/apps/grafana/reinstall").status, 200);
  const std::string line = trimmed(readFile(m.scratch() + "/state/catalogue-grafana.env"));
  const std::string password = line.substr(line.find('=') + 1);
  ASSERT_EQ(password.size(), 32u);
  const std::string masked = std::string(32, '*');
  // This container prints the password itself, so its log holds it outside any NAME=value form.
  // The test starts it directly, not through the manager, so this command line is no part of what
  // the logs are searched for.
  ASSERT_EQ(
      docker("run -d --name chatty alpine sh -c 'echo admin:" + password + "; sleep 600'").exitCode,
      0);

  // The cases differ in where the password comes from: the container's settings, its live
  // environment, the state file, the request itself, and another container's log. The echo case
  // also puts it in the command, so the audit line for it must be masked too.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/chat/execute", R"({"command":"docker inspect grafana"})"},
      {"/api/chat/execute", R"({"command":"docker exec grafana env"})"},
      {"/api/chat/execute",
       R"({"command":"cat )" + m.scratch() + R"(/state/catalogue-grafana.env"})"},
      {"/api/chat/execute", R"({"command":"echo )" + password + R"("})"},
      {"/api/apps/chatty/action", R"({"action":"logs"})"},
  };
  for (const auto& [path, body] : cases) {
    auto r = post(m, path, body);
    EXPECT_EQ(r.status, 200) << body << ": " << r.body;
    EXPECT_EQ(r.body.find(password), std::string::npos) << body << ": " << r.body;
    // The mask must be present as well as the password absent, since an empty or cut answer would
    // pass the first check alone.
    EXPECT_NE(r.body.find(masked), std::string::npos) << body << ": " << r.body;
  }
  EXPECT_EQ(audit(m).find(password), std::string::npos);
  EXPECT_EQ(m.log().find(password), std::string::npos);
}

// The assistant is told about a container the question names: its generated
// passwords reach the model masked, like the configuration view.
TEST_F(AppsOnEngine, TheAssistantNeverSeesAGeneratedPassword) {
  buildServiceImage({"grafana/grafana-oss:latest"});
  ModelServerDouble model;
  // The options are built here rather than by start(), because the manager must also be pointed at
  // the model server double.
  ManagerOptions o = managerOptions();
  o.shadow = {{"/usr/local/sbin", tools_.path()}};
  o.env["ORVANE_OLLAMA_URL"] = model.url();
  ManagerProcess m(o);
  ASSERT_EQ(post(m, "/api/apps/grafana/reinstall").status, 200);
  const std::string line = trimmed(readFile(m.scratch() + "/state/catalogue-grafana.env"));
  const std::string password = line.substr(line.find('=') + 1);
  ASSERT_EQ(password.size(), 32u);

  // The answer is not looked at; what matters is the request the manager sends on to the model.
  // The question has to name the container for its details to be included.
  post(m, "/api/chat", R"({"messages":[{"role":"user","content":"redemarre grafana"}]})");
  std::string question;
  for (const auto& r : model.requests()) {
    // Requests to other paths are skipped, and the last chat request is the one kept if there are
    // several.
    if (r.at("path") == "/api/chat") question = std::string(r.at("body").as_string());
  }
  // Checked first and fatally: without the container's section the password would be absent for
  // the wrong reason.
  ASSERT_NE(question.find("[DETAIL DU CONTENEUR 'grafana' EXISTANT]"), std::string::npos)
      << question;
  EXPECT_NE(question.find("GF_SECURITY_ADMIN_PASSWORD=" + std::string(32, '*')), std::string::npos);
  EXPECT_EQ(question.find(password), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
