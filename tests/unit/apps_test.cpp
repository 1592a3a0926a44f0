// The application screen's pure pieces: JSON of the records, the catalogue
// and its run commands, the command tables, the tools' parsers, the
// passwords' store and masking, and the host-port probe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/fd.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/commands.h"
#include "manager/apps/discovery.h"
#include "manager/apps/parsers.h"
#include "manager/apps/ports.h"
#include "manager/apps/secrets.h"
#include "manager/handlers/containers.h"
#include "tests/support/log_capture.h"

namespace orvane::apps {
namespace {

// An unknown name yields a readable text, so the comparison in the test fails with that message
// instead of dereferencing null.
std::string runCommandOf(std::string_view name) {
  const PersistentService* s = GetPersistentService(name);
  if (s == nullptr) return "no entry " + std::string(name);
  return buildPersistentDockerRunCmd(*s);
}

// Which members survive when empty differs by type: App keeps version and description,
// ActionResult keeps output but drops error, and Module drops version and size.
TEST(AppsModels, MembersLeftOutWhenEmptyAndSortedMetadata) {
  App bare{.Name = "x", .Type = "snap", .Status = "running"};
  EXPECT_EQ(json::encode(bare).value(),
            R"({"name":"x","type":"snap","version":"","status":"running","description":""})");
  App full{.Name = "web",
           .Type = "docker",
           .Version = "1",
           .Status = "stopped",
           .Description = "a<b",
           .Category = "Jeux",
           .Ports = {"80"},
           .ConfigPath = "/c",
           .Size = "1MB",
           .Image = "img",
           .Metadata = {{"statusDetail", "Exited"}, {"image", "img"}}};
  EXPECT_EQ(json::encode(full).value(),
            R"({"name":"web","type":"docker","version":"1","status":"stopped",)"
            R"("description":"a\u003cb","category":"Jeux","ports":["80"],"configPath":"/c",)"
            R"("size":"1MB","image":"img","metadata":{"image":"img","statusDetail":"Exited"}})");

  EXPECT_EQ(json::encode(ActionResult{.App = "a", .Action = "stop", .Success = true}).value(),
            R"({"app":"a","action":"stop","success":true,"output":""})");
  EXPECT_EQ(json::encode(ActionResult{.App = "a", .Action = "stop", .Error = "e"}).value(),
            R"({"app":"a","action":"stop","success":false,"output":"","error":"e"})");
  // installed is not set here, so the true in the output is the member's default.
  EXPECT_EQ(json::encode(Module{.Name = "/s:/d", .Description = "Volume mount"}).value(),
            R"({"name":"/s:/d","description":"Volume mount","installed":true})");
  EXPECT_EQ(json::encode(Module{.Name = "m:7b", .Version = "f9", .Size = "4.1 GB"}).value(),
            R"({"name":"m:7b","version":"f9","installed":true,"size":"4.1 GB"})");
}

TEST(AppsCatalogue, ThirtySixEntriesWithDistinctNamesAndHostPorts) {
  const auto& all = persistentServices();
  EXPECT_EQ(all.size(), 36u);
  std::set<std::string> names, categories, hostPorts;
  for (const auto& s : all) {
    // insert() returns false in second for a value already present, which turns the set into a
    // duplicate check.
    EXPECT_TRUE(names.insert(s.Name).second) << s.Name;
    categories.insert(s.Category);
    EXPECT_FALSE(s.Image.empty()) << s.Name;
    for (const auto& p : s.Ports) {
      auto hp = parseHostPort(p);
      ASSERT_TRUE(hp) << s.Name << " " << p;
      // The label carries the protocol, "51820/udp" against "51820", so a number may be used once
      // for TCP and once for UDP.
      EXPECT_TRUE(hostPorts.insert(hp->label()).second) << s.Name << " " << p;
    }
  }
  EXPECT_EQ(categories.size(), 9u);
  EXPECT_TRUE(IsPersistentService("grafana"));
  // Names are matched with case; an unknown one has the empty category.
  EXPECT_FALSE(IsPersistentService("Grafana"));
  EXPECT_EQ(GetServiceCategory("kiwix"), "Jeux");
  EXPECT_EQ(GetServiceCategory("nginx"), "");
  // The passwords: the only Env items without a value.
  std::set<std::string> settings;
  // An Env item is either "NAME=value" or a bare "NAME". A new catalogue entry with a bare item
  // has to be added to the list below.
  for (const auto& s : all) {
    for (const auto& e : s.Env) {
      if (isSettingVariable(e)) settings.insert(s.Name + "/" + e);
    }
  }
  EXPECT_EQ(settings, (std::set<std::string>{
                          "bookstack/DB_PASSWORD", "grafana/GF_SECURITY_ADMIN_PASSWORD",
                          "minio/MINIO_ROOT_PASSWORD", "nextcloud/NEXTCLOUD_ADMIN_PASSWORD",
                          "openemr/MYSQL_PASS", "openemr/MYSQL_ROOT_PASS", "openemr/OE_PASS",
                          "rstudio/PASSWORD"}));
}

// Every host port an entry publishes is free of the other entries and of
// what the workstation always runs.
TEST(AppsCatalogue, HostPortsCollideWithNothing) {
  const std::map<std::string, std::string> workstation = {
      {"8100", "the manager"},
      {"8200", "the documentation site"},
      {"8888", "the web terminal"},
      {"11434", "the model server"},
  };
  // Starts from the workstation's own ports, so emplace fails for a clash with them as well as
  // with an earlier entry, and the iterator it returns names the holder for the message.
  std::map<std::string, std::string> holders = workstation;
  for (const auto& s : persistentServices()) {
    for (const auto& p : s.Ports) {
      const auto hp = parseHostPort(p);
      ASSERT_TRUE(hp) << s.Name << " " << p;
      const auto [it, fresh] = holders.emplace(hp->label(), s.Name);
      EXPECT_TRUE(fresh) << s.Name << " publishes " << p << ", held by " << it->second;
    }
  }
  EXPECT_EQ(GetPersistentService("onlyoffice")->Ports, std::vector<std::string>{"8204:80"});
}

// Pins the order of the words: name, extra options, ports, volumes, environment, restart policy,
// image, then the server's own command. Docker reads options only ahead of the image and passes
// what follows it to the container, so this order matters. For a bare "-e NAME" docker takes the
// value from its own environment, which keeps the password off the command line.
TEST(AppsCatalogue, RunCommands) {
  const std::map<std::string, std::string> cases = {
      {"open-webui",
       "docker run -d --name open-webui --add-host=host.docker.internal:host-gateway -p "
       "3000:8080 -v open-webui:/app/backend/data -e "
       "OLLAMA_BASE_URL=http://host.docker.internal:11434 -e WEBUI_AUTH=true -e "
       "DEFAULT_LOCALE=fr --restart unless-stopped ghcr.io/open-webui/open-webui:main"},
      {"drawio",
       "docker run -d --name drawio -p 8201:8080 --restart unless-stopped "
       "jgraph/drawio:latest"},
      {"element",
       "docker run -d --name element -p 8894:80 --restart unless-stopped "
       "vectorim/element-web:latest"},
      // The options ahead of the first port.
      {"whisper-asr",
       "docker run -d --name whisper-asr --gpus all --memory 16g --memory-swap 16g -p 9000:8000 "
       "-v whisper-models:/root/.cache/huggingface -e "
       "WHISPER__MODEL=Systran/faster-whisper-large-v3 -e WHISPER__INFERENCE_DEVICE=cuda "
       "--restart unless-stopped fedirz/faster-whisper-server:latest-cuda"},
      // One word for a value with blanks.
      {"etherpad",
       "docker run -d --name etherpad -p 8202:9001 -v etherpad-data:/opt/etherpad-lite/var -e "
       "'DEFAULT_PAD_TEXT=Bienvenue sur Etherpad' --restart unless-stopped "
       "etherpad/etherpad:latest"},
      // The password by name only; the server's command after the image.
      {"minio",
       "docker run -d --name minio -p 9100:9000 -p 9101:9001 -v minio-data:/data -e "
       "MINIO_ROOT_USER=minioadmin -e MINIO_ROOT_PASSWORD --restart unless-stopped "
       "minio/minio:latest minio server /data --console-address :9001"},
      {"wireguard",
       "docker run -d --name wireguard --cap-add=NET_ADMIN --cap-add=SYS_MODULE "
       "--sysctl=net.ipv4.conf.all.src_valid_mark=1 -p 51820:51820/udp -v "
       "wireguard-config:/config -v /lib/modules:/lib/modules:ro -e PUID=1000 -e PGID=1000 -e "
       "TZ=America/Montreal -e SERVERURL=auto -e SERVERPORT=51820 -e PEERS=3 -e PEERDNS=auto -e "
       "INTERNAL_SUBNET=10.13.13.0 -e ALLOWEDIPS=0.0.0.0/0 --restart unless-stopped "
       "lscr.io/linuxserver/wireguard:latest"},
  };
  for (const auto& [name, command] : cases) EXPECT_EQ(runCommandOf(name), command) << name;
}

// A word stays bare only if the shell would leave it alone; otherwise it is wrapped in single
// quotes. A quote inside becomes '\'' (close, escaped quote, reopen). The empty word needs '' or
// the argument would vanish, and ~root would turn into a home folder.
TEST(AppsCommands, ShellWordQuotesOnlyWhatTheShellWouldChange) {
  const std::pair<std::string, std::string> cases[] = {
      {"grafana", "grafana"},
      {"a.b_c-d:1/2@x%y+z=w,v", "a.b_c-d:1/2@x%y+z=w,v"},
      {"", "''"},
      {"two words", "'two words'"},
      {"x';touch /tmp/p;'", R"('x'\'';touch /tmp/p;'\''')"},
      {"$(id)", "'$(id)'"},
      {"*", "'*'"},
      {"~root", "'~root'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shellWord(in), out) << in;
}

// The type picks the table and the action the command; a pair without a command gives an error
// that names the action, or the type when that is unknown. The log commands are bounded to 100
// lines, and journalctl runs without a pager, so they end by themselves.
TEST(AppsCommands, ActionTableByType) {
  struct Case {
    std::string type, name, action, command;  // command "" : see error
    std::string error = {};
  };
  const Case cases[] = {
      {"systemd", "nginx", "start", "sudo systemctl start nginx"},
      {"systemd", "nginx", "logs", "journalctl -u nginx --no-pager -n 100"},
      {"systemd", "nginx", "uninstall",
       "sudo systemctl stop nginx && sudo systemctl disable nginx"},
      {"docker", "web", "restart", "docker restart web"},
      {"docker", "web", "logs", "docker logs --tail 100 web"},
      {"docker", "web", "uninstall", "docker stop web && docker rm web"},
      {"docker", "web", "enable", "", "action non supportee pour Docker: enable"},
      {"snap", "odd;name", "uninstall", "sudo snap remove 'odd;name'"},
      {"snap", "vlc2", "logs", "", "action non supportee pour Snap: logs"},
      {"systemd", "nginx", "reload", "", "action non supportee pour systemd: reload"},
      {"ollama-model", "ollama:llama3", "uninstall", "ollama rm llama3"},
      {"ollama-model", "llama3", "start", "",
       "action non supportee pour les modeles Ollama: start"},
      {"binary", "x", "start", "", "actions non supportees pour les binaires generiques"},
      {"flatpak", "x", "start", "", "type d'application non supporte: flatpak"},
  };
  // An empty command marks a case that must fail. Both branches assert before reading, since the
  // error exists only on failure and the value only on success.
  for (const auto& c : cases) {
    auto r = buildActionCommand(App{.Name = c.name, .Type = c.type}, c.action);
    if (c.command.empty()) {
      ASSERT_FALSE(r.ok()) << c.type << " " << c.action;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.command);
    }
  }
}

// Here the package is quoted even when it is a plain word, unlike with shellWord. Docker and
// ollama join the version with a colon, while apt drops it: "3.0" does not appear in the command.
// The last argument is the ollama program to run, here one inside a container.
TEST(AppsCommands, InstallMethods) {
  EXPECT_EQ(*buildInstallCommand("docker", "nginx", "1.27", ""), "docker pull 'nginx:1.27'");
  EXPECT_EQ(*buildInstallCommand("docker", "nginx", "", ""), "docker pull 'nginx'");
  EXPECT_EQ(*buildInstallCommand("apt", "htop", "3.0", ""), "sudo apt-get install -y 'htop'");
  EXPECT_EQ(*buildInstallCommand("snap", "it's", "", ""), R"(sudo snap install 'it'\''s')");
  EXPECT_EQ(*buildInstallCommand("ollama", "llama3", "8b", "docker exec ollama ollama"),
            "docker exec ollama ollama pull 'llama3:8b'");
  auto pip = buildInstallCommand("pip", "x", "", "");
  ASSERT_FALSE(pip.ok());
  EXPECT_EQ(pip.error().message(), "methode d'installation non supportee: pip");
}

// Success gives an empty string even with text on stderr. On failure stderr is returned as it
// stands, line break included, and the exit code is named only when stderr is empty.
TEST(AppsCommands, ErrorString) {
  EXPECT_EQ(errorString({.ExitCode = 0, .Stderr = "warning", .Success = true}), "");
  EXPECT_EQ(errorString({.ExitCode = 1, .Stderr = "boom\n"}), "boom\n");
  EXPECT_EQ(errorString({.ExitCode = 1}), "exit code: 1");
  EXPECT_EQ(errorString({.ExitCode = -1}), "exit code: -1");
}

// A line splits at its first '=', so "Description = A = B" keeps "A = B" once the blanks around
// key and value are trimmed. A line without '=' is skipped, and of the two LoadState lines the
// later wins.
TEST(AppsParsers, SystemctlProperties) {
  auto p = parseSystemctlProps(
      "ActiveState=active\nno equals sign\n Description = A = B \nLoadState=x\nLoadState=loaded\n");
  EXPECT_EQ(p, (std::map<std::string, std::string>{
                   {"ActiveState", "active"}, {"Description", "A = B"}, {"LoadState", "loaded"}}));
}

TEST(AppsParsers, ContainerListing) {
  const auto apps = parseDockerApps(
      "web\tnginx:1\tUp 3 minutes\t0.0.0.0:80->80/tcp, :::80->80/tcp\t2B (virtual 1MB)\n"
      "old\tbusybox\tExited (0) 2 hours ago\t\t0B\n"
      "new\tbusybox\tCreated\n"
      "ollama\tollama/ollama\tUp 1 hour\n"
      "short\tbusybox\n");
  // Three of five lines remain: the ollama container is left out, and "short" has only two fields.
  // "new" has three, which is enough; its ports and size are empty.
  ASSERT_EQ(apps.size(), 3u);
  // The delimiter j is needed because the text holds )" itself, after "virtual 1MB", which would
  // end a plain raw string there.
  EXPECT_EQ(json::encode(apps[0]).value(),
            R"j({"name":"web","type":"docker","version":"","status":"running",)j"
            R"j("description":"Conteneur Docker: nginx:1","ports":["0.0.0.0:80-\u003e80/tcp",)j"
            R"j(":::80-\u003e80/tcp"],"size":"2B (virtual 1MB)","image":"nginx:1",)j"
            R"j("metadata":{"image":"nginx:1","statusDetail":"Up 3 minutes"}})j");
  // A status that begins with "Up" counts as running; both "Exited" and "Created" count as
  // stopped.
  EXPECT_EQ(apps[1].Status, "stopped");
  EXPECT_TRUE(apps[1].Ports.empty());
  EXPECT_EQ(apps[1].Size, "0B");
  EXPECT_EQ(apps[2].Status, "stopped");
  EXPECT_EQ(apps[2].Size, "");
}

TEST(AppsParsers, Units) {
  // A unit that is not loaded gives no app, even when its ActiveState says active; neither does
  // one without any properties.
  EXPECT_FALSE(systemdApp("nginx", {{"LoadState", "not-found"}, {"ActiveState", "active"}}));
  EXPECT_FALSE(systemdApp("nginx", {}));
  auto failed = systemdApp("redis", {{"LoadState", "loaded"},
                                     {"ActiveState", "failed"},
                                     {"FragmentPath", "/lib/systemd/system/redis.service"},
                                     {"Description", "Redis"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "error");
  EXPECT_EQ(failed->ConfigPath, "/lib/systemd/system/redis.service");
  EXPECT_EQ(failed->Metadata, (std::map<std::string, std::string>{{"activeState", "failed"}}));
  auto inactive = systemdApp("mysql", {{"LoadState", "loaded"}, {"ActiveState", "inactive"}});
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->Status, "stopped");
  // Without a FragmentPath the config path is built from the unit's name.
  EXPECT_EQ(inactive->ConfigPath, "/etc/systemd/system/mysql.service");
  EXPECT_EQ(inactive->Type, "systemd");
}

TEST(AppsParsers, SnapList) {
  const auto apps = parseSnapApps(
      "Name      Version   Rev    Tracking       Publisher   Notes\n"
      "core22    20240111  1122   latest/stable  canonical** base\n"
      "lxd       5.21.1    28463  5.21/stable    canonical** -\n"
      "mytool    1.0       3      latest\n"
      "two words\n");
  // The header, the core22 line (a base) and the line with two words drop out. mytool has no
  // publisher column and still counts, but without metadata.
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(json::encode(apps[0]).value(),
            R"({"name":"lxd","type":"snap","version":"5.21.1","status":"running",)"
            R"("description":"Paquet Snap: lxd","metadata":{"publisher":"canonical**"}})");
  EXPECT_EQ(json::encode(apps[1]).value(),
            R"({"name":"mytool","type":"snap","version":"1.0","status":"running",)"
            R"("description":"Paquet Snap: mytool"})");
  EXPECT_TRUE(parseSnapApps("Name Version Rev Tracking Publisher Notes\n").empty());
}

TEST(AppsParsers, ModelsMountsAndWords) {
  const auto models = parseModelList(
      "NAME              ID              SIZE      MODIFIED\n"
      "mistral:7b        f974a74358d6    4.1 GB    2 weeks ago\n"
      "tiny:1b           0123456789ab    900MB\n"
      "bare:1b           aa\n"
      "alone\n");
  // The header and "alone", which has no id, drop out. The size may be one word ("900MB") or a
  // number and its unit ("4.1 GB"), and the age after it must not leak in.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].Name, "mistral:7b");
  EXPECT_EQ(models[0].Version, "f974a74358d6");
  EXPECT_EQ(models[0].Size, "4.1 GB");
  EXPECT_EQ(models[1].Size, "900MB");
  EXPECT_EQ(models[2].Size, "");
  EXPECT_TRUE(parseModelList("NAME ID SIZE MODIFIED\n").empty());

  const auto mounts = parseMounts("/var/lib/docker/volumes/d/_data:/data /etc:/host-etc \n");
  // Mounts are separated by blanks; the one at the end of the line adds no empty entry.
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1].Name, "/etc:/host-etc");
  EXPECT_EQ(mounts[1].Description, "Volume mount");
  EXPECT_TRUE(parseMounts(" \n").empty());

  EXPECT_EQ(lastWord("ollama version is 0.12.6\n"), "0.12.6");
  EXPECT_EQ(lastWord("  "), "");
}

TEST(AppsDiscoveryTables, HiddenUnitsAndSnaps) {
  EXPECT_TRUE(IsHiddenService("caddy"));
  EXPECT_TRUE(IsHiddenService("orvane-manager"));
  EXPECT_FALSE(IsHiddenService("orvane-docs"));
  ASSERT_EQ(knownSystemdUnits().size(), 22u);
  // First and last entry together with the count pin the table's order, not only its content.
  EXPECT_EQ(knownSystemdUnits().front(), "nginx");
  EXPECT_EQ(knownSystemdUnits().back(), "nextcloud");
  EXPECT_TRUE(isIgnoredSnap("snapd-desktop-integration"));
  EXPECT_FALSE(isIgnoredSnap("lxd"));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type, so
  // the result compares directly with 0600.
  return st.st_mode & 07777;
}

// Two Secrets objects share one store. The first generates the passwords and writes the file, the
// second must read the same ones back: new values after a reinstallation would no longer match
// those the container's data was set up with.
TEST(AppsSecrets, GeneratedOnceKeptPrivateAndStable) {
  testing::TempDir tmp;
  state::Store store(tmp.path() + "/state");
  Secrets secrets(store);
  const PersistentService& openemr = *GetPersistentService("openemr");

  EXPECT_TRUE(secrets.saved("openemr").empty());
  auto first = secrets.ensure(openemr);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  std::set<std::string> values;
  // Pairs a position in the result with the variable expected there; the items come as
  // "NAME=value".
  for (const auto& [entry, variable] :
       {std::pair{0, "MYSQL_ROOT_PASS="}, {1, "MYSQL_PASS="}, {2, "OE_PASS="}}) {
    const std::string& e = (*first)[entry];
    ASSERT_TRUE(e.starts_with(variable)) << e;
    const std::string value = e.substr(std::string(variable).size());
    // 32 letters and digits, which need no quoting in a shell or in the env file.
    EXPECT_EQ(value.size(), 32u);
    EXPECT_EQ(
        value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
        std::string::npos);
    values.insert(value);
  }
  // A set of three shows that each variable has a value of its own, not one shared by the entry.
  EXPECT_EQ(values.size(), 3u);
  const std::string file = store.path(Secrets::fileName("openemr"));
  EXPECT_EQ(file, tmp.path() + "/state/catalogue-openemr.env");
  // The file holds passwords in plain text, so only its owner may read it.
  EXPECT_EQ(modeOf(file), 0600u);

  // A second installation, or another manager on the same folder, gets the
  // same values.
  Secrets again(store);
  EXPECT_EQ(*again.ensure(openemr), *first);
  const auto saved = again.saved("openemr");
  // saved() returns bare values without their names, which is the form maskSecrets takes as its
  // last argument.
  EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()), values);
  // An entry without a password writes nothing.
  EXPECT_TRUE(secrets.ensure(*GetPersistentService("drawio"))->empty());
  EXPECT_FALSE(std::filesystem::exists(store.path(Secrets::fileName("drawio"))));
}

// Two ways lead to a mask: a known value wherever it occurs, even inside a longer one
// ("s3cret-too" becomes "******-too"), and the value of a named variable, known or not.
TEST(AppsSecrets, MaskingKeepsTheShape) {
  const std::string inspect =
      R"([{"Config":{"Env":["GF_SECURITY_ADMIN_PASSWORD=s3cret","OTHER=s3cret-too",)"
      R"("PASSWORD=a\"b","PATH=/bin"]},"Note":"s3cret"}])";
  const std::string masked = maskSecrets(inspect, {"PASSWORD"}, {"s3cret"});
  EXPECT_EQ(masked, R"([{"Config":{"Env":["GF_SECURITY_ADMIN_PASSWORD=******","OTHER=******-too",)"
                    R"("PASSWORD=****","PATH=/bin"]},"Note":"******"}])");
  EXPECT_EQ(masked.size(), inspect.size());
  EXPECT_TRUE(json::parse(masked).ok());
}

TEST(AppsPorts, MappingsListingsAndHolders) {
  // The label is the host's side of the mapping. An address in front is ignored; a lone container
  // port, a port that is no number and one above 65535 give no result, shown here as an empty
  // label.
  const std::pair<std::string, std::string> mappings[] = {
      {"3000:8080", "3000"},
      {"51820:51820/udp", "51820/udp"},
      {"127.0.0.1:80:80", "80"},
      {"8080", ""},
      {"x:80", ""},
      {"70000:1", ""},
  };
  for (const auto& [m, label] : mappings) {
    auto p = parseHostPort(m);
    EXPECT_EQ(p ? p->label() : "", label) << m;
  }
  const std::string listing =
      "docs\t0.0.0.0:8200->80/tcp, :::8200->80/tcp\n"
      "range\t0.0.0.0:9000-9002->9000-9002/tcp\n"
      "vpn\t0.0.0.0:51820->51820/udp\n"
      "quiet\t\n";
  // The flag in HostPort means UDP. 9001 is found inside the range 9000-9002, and 51820 matches
  // the vpn container only when asked for as UDP. docs publishes on IPv4 and IPv6 but is listed
  // once.
  EXPECT_EQ(containersPublishing(listing, {8200, false}), std::vector<std::string>{"docs"});
  EXPECT_EQ(containersPublishing(listing, {9001, false}), std::vector<std::string>{"range"});
  EXPECT_TRUE(containersPublishing(listing, {51820, false}).empty());
  EXPECT_EQ(containersPublishing(listing, {51820, true}), std::vector<std::string>{"vpn"});
  // The process name is the quoted word in the users part, which ss leaves out when it may not see
  // the owner.
  EXPECT_EQ(processOf(R"(LISTEN 0 4096 0.0.0.0:8200 0.0.0.0:* users:(("caddy",pid=7,fd=3)))"),
            "caddy");
  EXPECT_EQ(processOf("LISTEN 0 4096 0.0.0.0:8200 0.0.0.0:*"), "");
}

// A socket of this process bound to a free port, listening when TCP.
UniqueFd holdPort(int type, int& port) {
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back. On failure an
  // empty descriptor is returned and port is left as it was, so callers check the result first.
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return {};
  if (type == SOCK_STREAM && ::listen(fd.get(), 1) != 0) return {};
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

TEST(AppsPorts, ProbeSeesAListenerOnAnyAddress) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int port = 0;
    UniqueFd held = holdPort(type, port);
    ASSERT_TRUE(held) << type;
    const HostPort p{port, type == SOCK_DGRAM};
    EXPECT_TRUE(hostPortBusy(p)) << p.label();
    // Closing the socket must free the port at once; no connection was ever accepted that could
    // linger on it.
    held.reset();
    EXPECT_FALSE(hostPortBusy(p)) << p.label();
  }
}

// One percent sign at the end is optional, two make the text invalid, and invalid text counts as
// 0. "NaN%" and "inf" are 0 as well, although common number parsers accept them, since JSON has no
// way to write such values.
TEST(ContainerParsers, PercentsListAndUsage) {
  const std::pair<std::string, double> percents[] = {
      {"12.50%", 12.5}, {" 0.07% ", 0.07}, {"100", 100}, {"--", 0},  {"", 0},
      {"%", 0},         {"1.5%%", 0},      {"NaN%", 0},  {"inf", 0}, {"+3%", 3},
  };
  for (const auto& [text, value] : percents) {
    EXPECT_EQ(handlers::parsePercent(text), value) << text;
  }

  const auto list = handlers::parseContainerList(
      "\n web|nginx|Up 2 hours|running|0.0.0.0:80->80/tcp|2025-06-01 10:00:00 +0000 UTC|x \n"
      "\n"
      "bad|only|four|parts\n");
  // A line needs six parts. The last takes the rest of the line, so the extra "|x" stays in
  // created, while the line with four parts and the blank one are dropped.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::encode(list[0]).value(),
            R"({"name":"web","image":"nginx","status":"Up 2 hours","state":"running",)"
            R"("ports":"0.0.0.0:80-\u003e80/tcp","created":"2025-06-01 10:00:00 +0000 UTC|x"})");

  const auto stats = handlers::parseContainerStats(
      R"({"Name":"web","CPUPerc":"12.50%","MemUsage":"1.2GiB / 119.7GiB","MemPerc":"1.00%",)"
      R"("NetIO":"1kB / 2kB","BlockIO":"0B / 0B","PIDs":"3"})"
      "\nnot json\n"
      R"({"Name":"idle","CPUPerc":"--","MemUsage":"--","MemPerc":7,"PIDs":3})");
  // Each line is a JSON document of its own, so the one that does not parse is skipped without
  // losing its neighbours.
  ASSERT_EQ(stats.size(), 2u);
  // "1.2GiB / 119.7GiB" is split at the slash into usage and limit, and the percentages become
  // numbers.
  EXPECT_EQ(json::encode(stats[0]).value(),
            R"({"name":"web","cpu":12.5,"memUsage":"1.2GiB","memLimit":"119.7GiB","memPerc":1,)"
            R"("netIO":"1kB / 2kB","blockIO":"0B / 0B","pids":"3"})");
  // "--" has no slash, so all of it is the usage and the limit is empty. MemPerc and PIDs are
  // numbers here instead of strings and are treated like missing members: 0 and an empty string.
  EXPECT_EQ(json::encode(stats[1]).value(),
            R"({"name":"idle","cpu":0,"memUsage":"--","memLimit":"","memPerc":0,"netIO":"",)"
            R"("blockIO":"","pids":""})");
}

}  // namespace
}  // namespace orvane::apps
