// The application endpoints on fake system tools: systemd units, snaps, a
// native model server and a container engine that answers nothing or what
// the test says, all shadowing the host's tools in the manager's own mount
// namespace (this machine runs neither systemd nor snapd). The fakes note
// their arguments one per bracket, so that a value that reached them as one
// word shows as one.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/manager_process.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Appends "[arg1][arg2]...\n" to the tool's log beside it.
constexpr const char* kNoteArgs =
    "d=$(dirname \"$0\")\n"
    "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$d/$(basename \"$0\").log\"\n";

// Rows chosen for the parser: core22 is marked "base" and must stay out of the list, mytool stops
// before the publisher column, and the last name is a shell command in disguise. It uses ${IFS}
// where a space would split the column; a shell that expanded it would run touch and leave a file
// named "injected".
constexpr const char* kSnapList =
    "Name      Version   Rev    Tracking       Publisher   Notes\n"
    "core22    20240111  1122   latest/stable  canonical** base\n"
    "lxd       5.21.1    28463  5.21/stable    canonical** -\n"
    "mytool    1.0       3      latest\n"
    "a;touch${IFS}injected  2.0  1  latest/stable  someone\n";

// systemd with four loaded units (nginx running, redis failed, mysql
// stopped, nextcloud running) and every other unit not found; snapd with the
// list above; sudo that runs its command; no container engine.
void hostTools(FakeTools& t) {
  // Each "unit-<name>" file is what the fake systemctl prints for "show <name>". The properties
  // come in a different order from unit to unit, so they have to be read by key. The FragmentPath
  // of nginx lies in the directory that startWith shadows, which makes the nginx.service written
  // next the file that the manager opens.
  t.file("unit-nginx",
         "Description=A high performance web server\nLoadState=loaded\nActiveState=active\n"
         "FragmentPath=/usr/local/sbin/nginx.service\n");
  t.file("nginx.service", "[Unit]\nDescription=nginx <test>\n");
  t.file("unit-redis",
         "ActiveState=failed\nLoadState=loaded\nDescription=Redis\n"
         "FragmentPath=/lib/systemd/system/redis-server.service\n");
  // An empty FragmentPath here and a missing one for nextcloud: both are expected to give
  // /etc/systemd/system/<name>.service as the configuration path.
  t.file("unit-mysql",
         "LoadState=loaded\nActiveState=inactive\nDescription=MySQL\nFragmentPath=\n");
  t.file("unit-nextcloud", "LoadState=loaded\nActiveState=active\nDescription=Nextcloud\n");
  // The script uses $d, which kNoteArgs sets, so the noting must come first. "restart" fails with
  // a message on stderr and "enable" fails silently, to cover both ways an error text is made;
  // start, stop and disable match no branch and succeed.
  t.script("systemctl", std::string(kNoteArgs) +
                            "case \"$1\" in\n"
                            "  show) if [ -f \"$d/unit-$2\" ]; then cat \"$d/unit-$2\"; else\n"
                            "    printf 'LoadState=not-found\\nActiveState=inactive\\n'; fi ;;\n"
                            "  restart) echo \"Job for $2.service failed.\" >&2; exit 1 ;;\n"
                            "  enable) exit 1 ;;\n"
                            "esac");
  // The version goes to stderr here and to stdout for redis. The listing is expected to show an
  // empty version for nginx and the whole line for redis.
  t.script("nginx", "echo 'nginx version: nginx/1.24.0' >&2");
  t.script("redis", "echo 'Redis server v=7.0.15 sha=00000000:0'");
  // Port 80 is listened on over IPv4 and IPv6, which is why nginx is expected with "80" twice. The
  // process is called redis-server while the unit is called redis, and its port must still be
  // found.
  t.script("ss",
           "cat <<'EOF'\n"
           "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
           "LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=10,fd=6))\n"
           "LISTEN 0 511 [::]:80 [::]:* users:((\"nginx\",pid=10,fd=7))\n"
           "LISTEN 0 511 127.0.0.1:6379 0.0.0.0:* users:((\"redis-server\",pid=11,fd=6))\n"
           "EOF");
  t.file("snap-list", kSnapList);
  // The final "exit 0" is needed because the test before "&&" fails for every subcommand but list,
  // and would otherwise become the script's status.
  t.script("snap", std::string(kNoteArgs) + "[ \"$1\" = list ] && cat \"$d/snap-list\"; exit 0");
  // Echoes its arguments into its output, so the answer to a "logs" action shows the command that
  // was run.
  t.script("journalctl", "echo \"journal of $*\"");
  t.script("sudo", "exec \"$@\"");
  // Notes its arguments and prints nothing, hence the empty "output" expected of an apt
  // installation.
  t.script("apt-get", kNoteArgs);
  t.script("docker",
           std::string(kNoteArgs) +
               "echo 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock' "
               ">&2; exit 1");
}

// The manager sees the tools' directory as /usr/local/sbin, so files added to it while the manager
// runs are seen by the scripts too. Tests declare the tools before the process, so that the
// process is destroyed first and its directory outlives it.
ManagerProcess startWith(const FakeTools& tools) {
  return ManagerProcess(
      {.binary = ORVANE_MANAGER_TEST_BIN, .shadow = {{"/usr/local/sbin", tools.path()}}});
}

HttpResponse call(const ManagerProcess& m, const std::string& method, const std::string& path,
                  const std::string& body = "") {
  return request(m.port(), method, path, {"Content-Type: application/json"}, body);
}

// Gives back a marker holding the body when there is no error member, so that a failed comparison
// prints what was really answered. An error that isn't a string is returned as its JSON text.
std::string errorOf(const HttpResponse& r) {
  auto v = json::parse(r.body);
  if (!v || !v->is_object() || !v->as_object().contains("error"))
    return "<no error in " + r.body + ">";
  const auto& e = v->as_object().at("error");
  return e.is_string() ? std::string(e.get_string()) : json::encode(e).value();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// The lines of a tool's log other than those of the listings.
std::string changes(const std::string& log) {
  // How often the manager lists units and snaps depends on its cache, so those lines are dropped
  // and only commands that change something are left, in the order they ran. "[show]" is matched
  // as a prefix because the unit and options follow it; "[list]" must be the whole line.
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[show]") && line != "[list]") out += line + "\n";
  }
  return out;
}

// One listing made of three sources: units, snaps and catalogue placeholders. The unit states map
// as active to "running", failed to "error" and inactive to "stopped".
TEST(AppsBlackBox, UnitsSnapsAndPlaceholders) {
  FakeTools tools;
  hostTools(tools);
  ManagerProcess m = startWith(tools);
  auto r = call(m, "GET", "/api/apps");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  const std::string expected[] = {
      R"({"name":"nginx","type":"systemd","version":"","status":"running",)"
      R"("description":"A high performance web server","ports":["80","80"],)"
      R"("configPath":"/usr/local/sbin/nginx.service","metadata":{"activeState":"active"}})",
      R"({"name":"redis","type":"systemd","version":"Redis server v=7.0.15 sha=00000000:0",)"
      R"("status":"error","description":"Redis","ports":["6379"],)"
      R"("configPath":"/lib/systemd/system/redis-server.service",)"
      R"("metadata":{"activeState":"failed"}})",
      R"({"name":"mysql","type":"systemd","version":"","status":"stopped","description":"MySQL",)"
      R"("configPath":"/etc/systemd/system/mysql.service","metadata":{"activeState":"inactive"}})",
      R"({"name":"nextcloud","type":"systemd","version":"","status":"running",)"
      R"("description":"Nextcloud","category":"Securite \u0026 Stockage",)"
      R"("configPath":"/etc/systemd/system/nextcloud.service",)"
      R"("metadata":{"activeState":"active"}})",
      R"({"name":"lxd","type":"snap","version":"5.21.1","status":"running",)"
      R"("description":"Paquet Snap: lxd","metadata":{"publisher":"canonical**"}})",
      R"({"name":"mytool","type":"snap","version":"1.0","status":"running",)"
      R"("description":"Paquet Snap: mytool"})",
      R"({"name":"grafana","type":"docker","version":"","status":"not-installed",)"
      R"("description":"Grafana - Tableaux de bord et visualisation de donnees",)"
      R"("category":"Monitoring \u0026 Administration","image":"grafana/grafana-oss:latest",)"
      R"("metadata":{"persistent":"true"}})",
  };
  for (const auto& app : expected) EXPECT_NE(r.body.find(app), std::string::npos) << app;

  auto list = json::parse(r.body)->as_array();
  int placeholders = 0;
  // postgresql is answered with LoadState=not-found, core22 is a base snap, and hostTools sets up
  // no model server: none of them may appear, not even as a placeholder.
  for (const auto& a : list) {
    placeholders += a.at("status") == "not-installed";
    EXPECT_NE(a.at("name"), "postgresql");
    EXPECT_NE(a.at("name"), "core22");
    EXPECT_NE(a.at("name"), "ollama");
  }
  // Every catalogue entry but nextcloud, which a unit of that name stands for.
  EXPECT_EQ(placeholders, 35);
  // Four units, three snaps (lxd, mytool and the one with the shell command for a name) and the
  // placeholders, 42 in all: nothing is listed twice.
  EXPECT_EQ(list.size(), 4u + 3u + 35u);
}

// Runs the cases in order against one manager, then compares the tools' logs with the commands
// those cases should have caused, in that same order.
TEST(AppsBlackBox, ActionsOnUnitsAndSnaps) {
  FakeTools tools;
  hostTools(tools);
  ManagerProcess m = startWith(tools);
  struct Case {
    std::string method, path, body;
    int status;
    std::string member, value;  // a member of the answer and its value
  };
  // The status tells how far an action got: 200 when the tool succeeded, 422 when it ran and
  // failed, 500 when the kind of application doesn't support the action. A tool that fails without
  // a word, as "enable" does, is reported by its exit code. The encoded path decodes to the snap
  // named "a;touch${IFS}injected".
  const Case cases[] = {
      {"POST", "/api/apps/nginx/action", R"({"action":"start"})", 200, "action", "start"},
      {"DELETE", "/api/apps/nginx", "", 200, "action", "uninstall"},
      {"POST", "/api/apps/nginx/action", R"({"action":"logs"})", 200, "output",
       "journal of -u nginx --no-pager -n 100\n"},
      {"POST", "/api/apps/redis/action", R"({"action":"restart"})", 422, "error",
       "Job for redis.service failed.\n"},
      {"POST", "/api/apps/mysql/action", R"({"action":"enable"})", 422, "error", "exit code: 1"},
      {"POST", "/api/apps/lxd/action", R"({"action":"stop"})", 200, "app", "lxd"},
      {"POST", "/api/apps/lxd/action", R"({"action":"logs"})", 500, "error",
       "Erreur lors de l'execution de l'action: action non supportee pour Snap: logs"},
      {"POST", "/api/apps/lxd/action", R"({"action":"disable"})", 500, "error",
       "Erreur lors de l'execution de l'action: action non supportee pour Snap: disable"},
      {"POST", "/api/apps/a%3Btouch%24%7BIFS%7Dinjected/action", R"({"action":"start"})", 200,
       "app", "a;touch${IFS}injected"},
      {"DELETE", "/api/apps/mytool", "", 200, "success", "true"},
  };
  for (const auto& c : cases) {
    auto r = call(m, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    const auto* member = v->as_object().if_contains(c.member);
    // Fatal, because the next check dereferences the pointer.
    ASSERT_NE(member, nullptr) << r.body;
    // Members that aren't strings are compared by their JSON text, which is how "success" can be
    // expected as "true".
    EXPECT_EQ(
        member->is_string() ? std::string(member->get_string()) : json::encode(*member).value(),
        c.value)
        << c.path << " " << c.body;
  }
  // What the tools were asked besides the discoveries' listings.
  EXPECT_EQ(changes(tools.read("systemctl.log")),
            "[start][nginx]\n[stop][nginx]\n[disable][nginx]\n[restart][redis]\n[enable][mysql]\n");
  // The two unsupported actions on lxd must not reach snap at all, and the odd name must arrive
  // within a single pair of brackets.
  EXPECT_EQ(changes(tools.read("snap.log")),
            "[stop][lxd]\n[start][a;touch${IFS}injected]\n[remove][mytool]\n");
  // The file that the snap's name would have created, had a shell run it in the scratch directory.
  EXPECT_FALSE(std::filesystem::exists(m.scratch() + "/injected"));
}

TEST(AppsBlackBox, ConfigurationModulesAndInstalls) {
  FakeTools tools;
  hostTools(tools);
  ManagerProcess m = startWith(tools);
  // Reads the unit file that hostTools wrote, found through the unit's FragmentPath.
  auto config = call(m, "GET", "/api/apps/nginx/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body,
            R"({"app":"nginx","config":"[Unit]\nDescription=nginx \u003ctest\u003e\n"})"
            "\n");
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // the whole body (with its line feed), or the error text
  };
  // Covers what each kind of application answers when it has no configuration or modules to give:
  // 404 with a reason for a configuration, an empty list or null for modules, 500 for changing
  // modules where that isn't supported. In the installations, docker's failure message is expected
  // both as "output" and as "error", with status 422.
  const Case cases[] = {
      {"GET", "/api/apps/redis/config", "", 404,
       "Configuration non disponible: impossible de lire la configuration: "},
      {"GET", "/api/apps/lxd/config", "", 404,
       "Configuration non disponible: aucun fichier de configuration connu pour lxd"},
      {"GET", "/api/apps/grafana/config", "", 404,
       "Configuration non disponible: impossible d'inspecter le conteneur grafana: "},
      {"GET", "/api/apps/lxd/modules", "", 200, "[]\n"},
      {"GET", "/api/apps/nginx/modules", "", 200, "[]\n"},
      // A placeholder's mounts cannot be listed: no list at all.
      {"GET", "/api/apps/grafana/modules", "", 200, "null\n"},
      {"POST", "/api/apps/nginx/modules", R"({"module":"x"})", 500,
       "Erreur d'installation du module: installation de modules non supportee pour "
       "l'application nginx"},
      {"DELETE", "/api/apps/nginx/modules/x", "", 500,
       "Erreur de suppression du module: suppression de modules non supportee pour "
       "l'application nginx"},
      {"POST", "/api/apps/install", R"({"name":"htop","method":"apt","version":"3.0"})", 200,
       R"({"app":"htop","action":"install","success":true,"output":""})"
       "\n"},
      {"POST", "/api/apps/install", R"({"name":"nginx","method":"docker","version":"1.27"})", 422,
       R"({"app":"nginx","action":"install","success":false,)"
       R"("output":"Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n",)"
       R"("error":"Cannot connect to the Docker daemon at unix:///var/run/docker.sock\n"})"
       "\n"},
      {"POST", "/api/apps/install", R"({"name":"lxd","method":"snap"})", 200,
       R"({"app":"lxd","action":"install","success":true,"output":""})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto r = call(m, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    const bool whole = c.answer.ends_with("\n");
    // Both comparisons are exact. An expected error that ends in ": " therefore means that nothing
    // follows the colon, unlike in BadInputIsAnsweredAndRunsNothing, where the same ending stands
    // for a prefix.
    EXPECT_EQ(whole ? r.body : errorOf(r), c.answer) << c.path << " " << c.body;
  }
  // The whole log is compared: apt-get ran once, and the version "3.0" of the request was not
  // passed on. For docker the version becomes the image's tag, nginx:1.27.
  EXPECT_EQ(tools.read("apt-get.log"), "[install][-y][htop]\n");
  EXPECT_NE(tools.read("docker.log").find("[pull][nginx:1.27]\n"), std::string::npos);
  // Searched rather than compared whole, because the listings write to this log as well.
  EXPECT_NE(tools.read("snap.log").find("[install][lxd]\n"), std::string::npos);
}

// A model server installed on the host itself, with a container of the same name beside it. The
// native one must win, and its modules and installations must go through its own command.
TEST(AppsBlackBox, NativeModelServer) {
  FakeTools tools;
  // With systemctl and snap failing, no unit or snap can enter the list, so what is installed
  // comes from the model server and the engine alone.
  tools.script("systemctl", "exit 1");
  tools.script("snap", "exit 1");
  // Prints what a request for the HTTP status code alone would give, so the server counts as
  // running though nothing listens.
  tools.script("curl", "printf 200");
  // Subcommands without a branch, such as pull, are noted and succeed with no output.
  tools.script("ollama", std::string(kNoteArgs) +
                             "case \"$1\" in\n"
                             "  --version) echo 'ollama version is 0.5.7' ;;\n"
                             "  list) printf 'NAME  ID  SIZE  MODIFIED\\n"
                             "llama3:8b  365c0bd3c000  4.7 GB  2 days ago\\n' ;;\n"
                             "esac");
  // The engine lists the model server's container and the two hidden ones.
  tools.script("docker",
               "[ \"$1\" = ps ] || exit 1\n"
               "printf 'ollama\\tollama/ollama\\tUp 1 hour\\t\\t0B\\n"
               "caddy\\tcaddy:2\\tUp 1 hour\\t\\t0B\\n"
               "orvane-manager\\torvane-manager:latest\\tUp 1 hour\\t\\t0B\\n"
               "web\\tnginx\\tUp 1 hour\\t\\t0B\\n'");
  ManagerProcess m = startWith(tools);

  auto list = json::parse(call(m, "GET", "/api/apps").body)->as_array();
  std::vector<std::string> installed;
  // Placeholders are skipped; what is left is sorted, since the order of the list is not what is
  // tested here.
  for (const auto& a : list) {
    if (a.at("status") != "not-installed") installed.emplace_back(a.at("name").as_string());
  }
  std::sort(installed.begin(), installed.end());
  // Of the engine's four containers only web remains: caddy and orvane-manager are hidden, and the
  // ollama container gives way to the native server, as the type and "runtime" in the next check
  // show.
  EXPECT_EQ(installed, (std::vector<std::string>{"ollama", "web"}));
  // The version is the number cut out of "ollama version is 0.5.7".
  EXPECT_EQ(call(m, "GET", "/api/apps/ollama").body,
            R"j({"name":"ollama","type":"systemd","version":"0.5.7","status":"running",)j"
            R"j("description":"Ollama - Serveur LLM local (installation native)",)j"
            R"j("ports":["11434"],"metadata":{"runtime":"native"}})j"
            "\n");
  // The heading row is skipped, the ID column becomes the version, and "4.7 GB" stays together
  // although it holds a space.
  EXPECT_EQ(call(m, "GET", "/api/apps/ollama/modules").body,
            R"([{"name":"llama3:8b","version":"365c0bd3c000","installed":true,"size":"4.7 GB"}])"
            "\n");
  // A semicolon in a module name is accepted, provided the whole name reaches the tool as one
  // word; the log is checked for that below.
  auto pull = call(m, "POST", "/api/apps/ollama/modules", R"({"module":"mistral; id"})");
  EXPECT_EQ(pull.status, 200) << pull.body;
  EXPECT_NE(pull.body.find(R"("action":"install-module:mistral; id")"), std::string::npos);
  // The name decodes to "x>/dev/null". It is refused with 422, and the missing "[rm]" in the log
  // shows that the tool was not started.
  auto refused = call(m, "DELETE", "/api/apps/ollama/modules/x%3E%2Fdev%2Fnull");
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find(R"("action":"delete-module","success":false,"output":"",)"
                              R"("error":"commande rejetee: pattern dangereux)"),
            std::string::npos)
      << refused.body;
  // The version is joined to the name as a tag, which gives "qwen:7b" in the log.
  auto install =
      call(m, "POST", "/api/apps/install", R"({"name":"qwen","method":"ollama","version":"7b"})");
  EXPECT_EQ(install.status, 200) << install.body;
  const std::string log = tools.read("ollama.log");
  EXPECT_NE(log.find("[pull][mistral; id]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[pull][qwen:7b]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("[rm]"), std::string::npos) << log;
}

// Sends requests that must be refused with a precise answer, then checks that none of them made
// the manager run a command.
TEST(AppsBlackBox, BadInputIsAnsweredAndRunsNothing) {
  FakeTools tools;
  hostTools(tools);
  ManagerProcess m = startWith(tools);
  // Must come before the audit lines are counted. Looking up an application needs the list, and a
  // discovery started by one of the cases would add lines of its own.
  ASSERT_EQ(call(m, "GET", "/api/apps").status, 200);  // the list, cached from now on
  // Counts line feeds, so a command noted on a line of its own adds one.
  const auto auditLines = [&m] {
    return countOf(readFile(m.scratch() + "/audit/audit.log"), "\n");
  };
  const int before = auditLines();

  const std::string invalid = "Corps de requete invalide: ";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // ending in ": " means any text after it
  };
  // The cases fix several rules. An empty body reads as "EOF", while "null" is a valid body with
  // nothing filled in and so lacks a name. Field names match in any case ("NAME", "Method"), but
  // methods, actions and application names do not ("Apt", "START", "NGINX"). A name with a leading
  // dash is refused for every install method, and for ollama's modules even though the list holds
  // no ollama here. An unknown application gives 404 when something is read and 500 when something
  // is changed.
  const Case cases[] = {
      {"POST", "/api/apps/install", "", 400, invalid + "EOF"},
      {"POST", "/api/apps/install", "{\"name\":", 400, invalid},
      {"POST", "/api/apps/install", "[1]", 400, invalid},
      {"POST", "/api/apps/install", R"({"name":1,"method":"apt"})", 400, invalid},
      {"POST", "/api/apps/install", "null", 400, "Nom d'application requis"},
      {"POST", "/api/apps/install", R"({"method":"apt"})", 400, "Nom d'application requis"},
      {"POST", "/api/apps/install", R"({"name":"x"})", 400,
       "Methode d'installation requise (apt, snap, docker, ollama)"},
      {"POST", "/api/apps/install", R"({"name":"x","method":"pip"})", 500,
       "Erreur d'installation: methode d'installation non supportee: pip"},
      {"POST", "/api/apps/install", R"({"NAME":"x","Method":"Apt"})", 500,
       "Erreur d'installation: methode d'installation non supportee: Apt"},
      // A value read as an option by the tool, quoted or not.
      {"POST", "/api/apps/install", R"({"name":"-v","method":"apt"})", 500,
       "Erreur d'installation: nom invalide (commence par un tiret): -v"},
      {"POST", "/api/apps/install", R"({"name":"--dangerous","method":"snap"})", 500,
       "Erreur d'installation: nom invalide (commence par un tiret): --dangerous"},
      {"POST", "/api/apps/install", R"({"name":"--help","method":"docker","version":"1"})", 500,
       "Erreur d'installation: nom invalide (commence par un tiret): --help"},
      {"POST", "/api/apps/install", R"({"name":"-o/tmp/x","method":"ollama"})", 500,
       "Erreur d'installation: nom invalide (commence par un tiret): -o/tmp/x"},
      {"POST", "/api/apps/ollama/modules", R"({"module":"--insecure"})", 500,
       "Erreur d'installation du module: nom invalide (commence par un tiret): --insecure"},
      {"DELETE", "/api/apps/ollama/modules/-h", "", 500,
       "Erreur de suppression du module: nom invalide (commence par un tiret): -h"},
      {"POST", "/api/apps/nginx/action", "", 400, invalid + "EOF"},
      {"POST", "/api/apps/nginx/action", R"({"action":true})", 400, invalid},
      {"POST", "/api/apps/nginx/action", "{}", 400, "Action requise"},
      {"POST", "/api/apps/nginx/action", R"({"action":"reload"})", 400,
       "Action non reconnue: reload"},
      {"POST", "/api/apps/nginx/action", R"({"action":"START"})", 400,
       "Action non reconnue: START"},
      {"POST", "/api/apps/nosuchapp/action", R"({"action":"start"})", 500,
       "Erreur lors de l'execution de l'action: application non trouvee: nosuchapp"},
      {"DELETE", "/api/apps/nosuchapp", "", 500,
       "Erreur lors de la desinstallation: application non trouvee: nosuchapp"},
      {"POST", "/api/apps/nginx/reinstall", "", 400,
       "Le service 'nginx' n'est pas un service persistant reinstallable"},
      {"POST", "/api/apps/Grafana/reinstall", "", 400,
       "Le service 'Grafana' n'est pas un service persistant reinstallable"},
      {"POST", "/api/apps/nginx/modules", "", 400, invalid + "EOF"},
      {"POST", "/api/apps/nginx/modules", R"({"module":["x"]})", 400, invalid},
      {"POST", "/api/apps/nginx/modules", "{}", 400, "Nom du module requis"},
      {"POST", "/api/apps/nosuchapp/modules", R"({"module":"x"})", 500,
       "Erreur d'installation du module: application non trouvee: nosuchapp"},
      {"DELETE", "/api/apps/nosuchapp/modules/x", "", 500,
       "Erreur de suppression du module: application non trouvee: nosuchapp"},
      {"GET", "/api/apps/nosuchapp", "", 404,
       "Application non trouvee: application non trouvee: nosuchapp"},
      {"GET", "/api/apps/NGINX", "", 404,
       "Application non trouvee: application non trouvee: NGINX"},
      {"GET", "/api/apps/nosuchapp/config", "", 404,
       "Configuration non disponible: application non trouvee: nosuchapp"},
      {"GET", "/api/apps/nosuchapp/modules", "", 404,
       "Modules non disponibles: application non trouvee: nosuchapp"},
  };
  for (const auto& c : cases) {
    auto r = call(m, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    const std::string error = errorOf(r);
    // The varying part, such as the parser's own message, is only required to be there; other
    // errors must match in full.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size())
          << c.path << " " << c.body << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.path << " " << c.body;
    }
  }
  // Methods and paths that no route takes.
  for (const auto& [method, path] : {std::pair{"PUT", "/api/apps/nginx"},
                                     {"PATCH", "/api/apps/nginx/action"},
                                     {"GET", "/api/apps/"},
                                     {"POST", "/api/containers"}}) {
    // The body is a valid action, so only the method or the path can be the reason for the
    // refusal.
    auto r = call(m, method, path, R"({"action":"stop"})");
    // A known path with the wrong method gives 404 as well, not 405, and the body is plain text
    // rather than the JSON error of the cases above.
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // The same count as before the cases: no refusal came after a command had already run.
  EXPECT_EQ(auditLines(), before) << readFile(m.scratch() + "/audit/audit.log");
}

// The fake docker fails on every call, yet both endpoints must answer 200 with an empty array, not
// null or an error.
TEST(AppsBlackBox, ContainerEndpointsWithoutAnEngine) {
  FakeTools tools;
  hostTools(tools);
  ManagerProcess m = startWith(tools);
  for (const char* path : {"/api/containers", "/api/containers/stats"}) {
    auto r = call(m, "GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[]\n");
  }
}

// A client that hangs up during a discovery makes it end early. The incomplete list must not be
// cached, or later clients would miss the snaps.
TEST(AppsBlackBox, ListingCutShortByTheClientIsNotKept) {
  FakeTools tools;
  hostTools(tools);
  // The first snap listing hangs until the manager kills it.
  tools.script("snap",
               "d=$(dirname \"$0\")\n"
               "if [ ! -e \"$d/slow-once\" ]; then : > \"$d/slow-once\"; exec sleep 60; fi\n"
               "cat \"$d/snap-list\"");
  ManagerProcess m = startWith(tools);
  {
    // A bare connection, because the test has to drop it before any answer arrives; that happens
    // at the end of this block.
    Connection c(m.port());
    ASSERT_TRUE(c.send("GET /api/apps HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Waits up to 10 seconds (1000 times 10 ms) for the marker that the script creates just before
    // it sleeps. From then on the discovery is known to be held in the snap listing.
    for (int i = 0; i < 1000 && !std::filesystem::exists(tools.path() + "/slow-once"); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(tools.path() + "/slow-once"));
  }
  // The request line is logged once its handler has returned.
  ASSERT_TRUE(m.waitForLog("GET /api/apps 200", 20s)) << m.log();
  // This request comes after the first handler has returned, so it can't join that discovery; it
  // either finds a kept list or starts anew.
  auto r = call(m, "GET", "/api/apps");
  EXPECT_NE(r.body.find(R"("name":"lxd")"), std::string::npos) << r.body;
  const std::string audit = readFile(m.scratch() + "/audit/audit.log");
  // One listing for the dropped request and one for the next. A count of 1 would mean that the cut
  // list had been kept.
  EXPECT_EQ(countOf(audit, "| snap list 2>/dev/null |"), 2) << audit;
  // The killed listing is the only one noted as failed, with -1 in place of an exit code.
  EXPECT_EQ(countOf(audit, "FAIL(-1) | snap list"), 1) << audit;
}

// Requests that find the list stale together wait for one discovery.
TEST(AppsBlackBox, ConcurrentListingsShareOneDiscovery) {
  FakeTools tools;
  hostTools(tools);
  // The snap listing is slow, so that the requests overlap; a request that
  // came after the discovery would find its list kept all the same.
  tools.script("snap", "sleep 1; cat \"$(dirname \"$0\")/snap-list\"");
  ManagerProcess m = startWith(tools);
  // Sized before the threads start and never resized, so each thread writes to its own element
  // without a lock.
  std::vector<HttpResponse> got(20);
  {
    // The threads join when this block ends, so all answers are complete before they are read.
    std::vector<std::jthread> clients;
    for (auto& g : got) clients.emplace_back([&] { g = call(m, "GET", "/api/apps"); });
  }
  for (const auto& g : got) {
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, got.front().body);
  }
  EXPECT_NE(got.front().body.find(R"("name":"lxd")"), std::string::npos);
  const std::string audit = readFile(m.scratch() + "/audit/audit.log");
  // One snap listing and one nginx query for 20 requests: both halves of the discovery ran once.
  // Identical bodies alone would not prove it, since separate discoveries would give the same
  // text.
  EXPECT_EQ(countOf(audit, "| snap list 2>/dev/null |"), 1) << audit;
  EXPECT_EQ(countOf(audit, "| systemctl show nginx "), 1) << audit;
}

// A discovery that started before a change and ended after it may have seen
// the state before the change: the next listing discovers again.
TEST(AppsBlackBox, ADiscoveryUnderWayAtAChangeIsNotKept) {
  FakeTools tools;
  hostTools(tools);
  // The first snap listing waits until the test lets it go.
  tools.script("snap",
               "d=$(dirname \"$0\")\n"
               "if [ ! -e \"$d/started\" ]; then\n"
               "  : > \"$d/started\"\n"
               "  while [ ! -e \"$d/go\" ]; do sleep 0.01; done\n"
               "fi\n"
               "cat \"$d/snap-list\"");
  ManagerProcess m = startWith(tools);
  // Declared before the thread that writes to it, so that it still exists while the thread's
  // destructor joins.
  HttpResponse before;
  std::jthread client([&] { before = call(m, "GET", "/api/apps"); });
  // Up to 10 seconds for the first discovery to reach the snap listing; the change below has to
  // fall in the middle of it.
  for (int i = 0; i < 1000 && !std::filesystem::exists(tools.path() + "/started"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(tools.path() + "/started"));
  // The installation must finish while the discovery is still held. If it waited for the
  // discovery, neither would end, as "go" is written only afterwards.
  EXPECT_EQ(call(m, "POST", "/api/apps/install", R"({"name":"htop","method":"apt"})").status, 200);
  tools.file("go", "");
  // The answer in "before" may be read only once the thread has ended.
  client.join();
  EXPECT_EQ(before.status, 200);
  // Would be served from the cache if the first discovery had been kept.
  EXPECT_EQ(call(m, "GET", "/api/apps").status, 200);
  const std::string audit = readFile(m.scratch() + "/audit/audit.log");
  // The held listing and the one after the change. A count of 1 would mean that a list possibly
  // older than the installation was still being served.
  EXPECT_EQ(countOf(audit, "| snap list 2>/dev/null |"), 2) << audit;
}

}  // namespace
}  // namespace orvane::testing
