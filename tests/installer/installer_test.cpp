// The installer program driven over HTTP against a real sshd whose sessions
// find fake docker and curl programs: the page and the banner, the
// connection test, the installation stream event by event, the model list
// and downloads relayed from the model-server double, and the password
// never leaving memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "tests/installer/workstation.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

// The text of one stream event, with its members in the order message, progress, step, type. The
// tests compare whole events as strings, so the order of the members and the form of the numbers
// are part of what they check.
std::string event(const std::string& message, int progress, const std::string& step,
                  const std::string& type) {
  json::Writer w;
  w.beginObject();
  json::member(w, "message", message);
  json::member(w, "progress", progress);
  json::member(w, "step", step);
  json::member(w, "type", type);
  w.endObject();
  return w.take();
}

// Bytes from a 32-bit xorshift generator with a fixed start, so a failing upload fails again with
// the same content. Values of all kinds turn up, which a transfer that treats the program as text
// would spoil.
std::string randomBlob(std::size_t size) {
  std::string blob(size, '\0');
  // Must not be zero: shifts and exclusive-ors of zero give zero, and the whole blob would be zero
  // bytes.
  std::uint32_t x = 2463534242u;
  for (auto& c : blob) {
    // Unsigned, so the bits shifted out at the top are dropped as the generator expects. The cast
    // below keeps the low eight bits.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return blob;
}

// A documentation archive with its Dockerfile at the top, made by tar.
std::string docsArchive() {
  TempDir tmp;
  std::ofstream(tmp.path() + "/Dockerfile") << "FROM nginx\nCOPY . /usr/share/nginx/html\n";
  std::ofstream(tmp.path() + "/index.html") << "<h1>Docs</h1>\n";
  // Beside the temporary folder, not in it, so tar does not write into the folder it reads. The
  // folder's own clean-up does not cover it, hence the remove below.
  const std::string tgz = tmp.path() + ".tgz";
  if (std::system(("tar -C " + text::shellQuote(tmp.path()) + " -czf " + text::shellQuote(tgz) +
                   " Dockerfile index.html")
                      .c_str()) != 0) {
    throw std::runtime_error("tar failed");
  }
  std::string content = readFile(tgz);
  fs::remove(tgz);
  return content;
}

// One member of a JSON object as text for EXPECT_EQ. Strings come without quotes and other values
// in their JSON form, so a boolean false is compared with "false". A body that is no object, or
// lacks the member, gives a marker in angle brackets that shows up in the failure message instead
// of ending the test.
std::string member(const std::string& json, const std::string& name) {
  auto v = json::parse(json);
  if (!v || !v->is_object()) return "<not an object>";
  const auto* m = v->as_object().if_contains(name);
  if (m == nullptr) return "<absent>";
  if (m->is_string()) return std::string(m->as_string());
  return json::encode(*m).value();
}

// Runs an installation and returns the whole event stream, so the call lasts as long as the
// installation. The installer must have passed a connection test before, or it answers 401. Uses
// EXPECT since ASSERT cannot return from a function with a result; a refused request therefore
// still returns its body.
std::string install(const InstallerProcess& inst, const std::string& destDir) {
  auto r = inst.post("/api/install", jsonObject({{"destDir", destDir}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
  return r.body;
}

TEST(Installer, BannerAndPage) {
  InstallerProcess inst;
  const std::string rule(45, '=');
  // The whole output is compared, so a line added to the banner must be added here.
  EXPECT_EQ(inst.out(), rule + "\n  Orvane Manager - Installateur\n" + rule + "\n  Interface : " +
                            inst.url() + "\n  Ctrl+C pour quitter\n" + rule + "\n");
  auto page = inst.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Orvane Manager - Installateur</title>"), std::string::npos);
  // No other site may frame the page.
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Content-Security-Policy"), "frame-ancestors 'none'");
  // The page's compressed form, through the same embedding as the manager's.
  auto packed = request(inst.port(), "GET", "/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  // The start of a gzip stream: two identifying bytes, 8 for deflate, and no flags. The length is
  // given because the last byte is zero, where a plain C string would end after three.
  EXPECT_EQ(packed.body.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_LT(packed.body.size(), page.body.size());
  // The two forms are different bytes under one address, so they need different tags; a shared one
  // could let a cache take one form for the other.
  EXPECT_NE(packed.header("ETag"), page.header("ETag"));
  EXPECT_EQ(request(inst.port(), "GET", "/", {"If-None-Match: " + page.header("ETag")}).status,
            304);
  EXPECT_EQ(inst.get("/api/test").status, 404);
  // Other hosts, as a rebound name would send, are refused.
  Connection c(inst.port());
  // Written by hand on a bare connection to choose the Host header. The port is the right one, so
  // the name alone is the reason for the refusal.
  c.send("GET / HTTP/1.1\r\nHost: rebound.example:" + std::to_string(inst.port()) +
         "\r\nConnection: close\r\n\r\n");
  auto refused = c.readResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // So is another site's request for the model list, which logs in.
  auto models = request(inst.port(), "GET", "/api/models", {"Origin: http://evil.example"});
  EXPECT_EQ(models.status, 403);
  EXPECT_EQ(models.header("X-Frame-Options"), "DENY");
}

TEST(Installer, ConnectionTest) {
  ModelServerDouble double_;
  Workstation ws({.modelServerPort = double_.port()});
  InstallerProcess inst;

  // A failed login leaves nothing remembered.
  auto wrong = inst.test(ws, "not-the-password");
  EXPECT_EQ(wrong.status, 502);
  EXPECT_EQ(member(wrong.body, "error"),
            "Connexion SSH echouee: authentification refusee pour orvtest (mot de passe et "
            "clavier interactif essayes)");
  // The 401 proves that the wrong password was not kept for a later installation.
  EXPECT_EQ(inst.post("/api/install", "{}").status, 401);

  auto ok = inst.test(ws);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.header("Content-Type"), "application/json");
  // Zeroed, and one byte is held back from gethostname, so the name stays terminated even if it is
  // cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The sshd runs on the test's own machine, so the name it reports is this one.
  EXPECT_EQ(member(ok.body, "hostname"), host);
  EXPECT_EQ(member(ok.body, "docker"), "Docker version 24.0.7, build afdd53b");
  EXPECT_EQ(member(ok.body, "ollama"), R"({"version":"0.12.6"})");
  // The default destination is under /opt, out of the account's reach.
  EXPECT_EQ(member(ok.body, "destination"), "/opt/orvane-manager");
  // An unusable destination does not fail the test: the answer stays 200, and the hint carries the
  // commands that put it right. The documentation folder is named as well, being a sibling of the
  // destination.
  EXPECT_EQ(member(ok.body, "destinationOk"), "false");
  EXPECT_EQ(member(ok.body, "dockerOk"), "true");
  EXPECT_EQ(member(ok.body, "hint"),
            "Le compte orvtest ne peut pas creer /opt/orvane-manager ni /opt/orvane-manager-docs. "
            "Sur le serveur, executez : sudo mkdir -p /opt/orvane-manager "
            "/opt/orvane-manager-docs && sudo chown orvtest: /opt/orvane-manager "
            "/opt/orvane-manager-docs");
  // The failed login already recorded the key.
  EXPECT_EQ(member(ok.body, "newHostKey"), "false");
  EXPECT_TRUE(member(ok.body, "hostKey").starts_with("SHA256:"));
  // Exactly one line after two logins: the first recorded the key, and the second found it and
  // added nothing.
  EXPECT_EQ(readFile(inst.knownHosts()),
            "[127.0.0.1]:" + std::to_string(ws.ssh().port()) + " " + ws.ssh().hostKey() + "\n")
      << inst.err();
  // Looks at the raw body because the order of the members is lost once member() has parsed it.
  EXPECT_TRUE(ok.body.starts_with("{\"hostname\":"));

  // A destination of the account's, an account without the engine.
  ws.set("no-engine", "");
  // The reverse of the case above: the folder can be created and the engine cannot be used. The
  // hint must then speak of Docker alone.
  auto own = inst.test(ws, "", ws.ssh().home() + "/apps/orvane manager");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(member(own.body, "destinationOk"), "true");
  EXPECT_EQ(member(own.body, "dockerOk"), "false");
  EXPECT_EQ(member(own.body, "hint"),
            "Le compte orvtest ne peut pas utiliser Docker. Sur le serveur, executez : sudo "
            "usermod -aG docker orvtest puis relancez le test de connexion.");
}

TEST(Installer, ConnectionTestFailures) {
  Workstation ws;
  InstallerProcess inst;
  // A port nothing listens on, so the connection is refused at once and the test need not wait for
  // a timeout.
  const int closed = freePort();
  const std::string port = std::to_string(ws.ssh().port());
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "EOF"},
      {jsonObject({{"host", "127.0.0.1"}, {"port", port}, {"user", "orvtest"}, {"password", ""}}),
       400, "Tous les champs sont requis"},
      {jsonObject({{"host", ""}, {"port", port}, {"user", "orvtest"}, {"password", "x"}}), 400,
       "Tous les champs sont requis"},
      {jsonObject({{"host", "127.0.0.1"},
                   {"port", std::to_string(closed)},
                   {"user", "orvtest"},
                   {"password", "x"}}),
       502,
       "Connexion SSH echouee: connexion a 127.0.0.1:" + std::to_string(closed) +
           ": connection refused"},
  };
  // One installer serves all the cases, the refused ones included. The check for 401 after the
  // loop therefore covers what they may have left behind together.
  for (const auto& c : cases) {
    auto r = inst.post("/api/test", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(member(r.body, "error"), c.error) << c.body;
  }
  // Valid JSON with a number where a string belongs. The status alone is checked, not the wording
  // of the error.
  auto bad = inst.post("/api/test", "{\"host\": 12}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(inst.post("/api/install", "{}").status, 401);
}

TEST(Installer, EitherAuthenticationMethod) {
  for (bool password : {true, false}) {
    // Exactly one method is switched on in each turn: the password when the flag is true,
    // keyboard-interactive when it is false. A client that knew just one of them would fail one of
    // the turns.
    Workstation ws({.passwordAuth = password, .keyboardInteractive = !password});
    InstallerProcess inst;
    auto r = inst.test(ws);
    EXPECT_EQ(r.status, 200) << (password ? "password only: " : "keyboard-interactive only: ")
                             << r.body << ws.ssh().log();
  }
}

TEST(Installer, ChangedHostKeyIsRefusedAndTheStoredKeyKept) {
  Workstation ws;
  InstallerProcess inst;
  ASSERT_EQ(inst.test(ws).status, 200);
  // Taken after the first login, which recorded the key. The refusal below must leave the file
  // equal to this, neither replaced nor extended.
  const std::string stored = readFile(inst.knownHosts());
  ws.ssh().changeHostKey();
  auto r = inst.test(ws);
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(member(r.body, "error")
                  .starts_with("Connexion SSH echouee: la cle d'hote de [127.0.0.1]:" +
                               std::to_string(ws.ssh().port()) + " a change"))
      << r.body;
  EXPECT_EQ(readFile(inst.knownHosts()), stored);
}

TEST(Installer, FullInstallation) {
  Workstation ws;
  ws.set("health", "{\"status\":\"ok\"}\n");
  ws.set("docs-code", "200");
  // 6 MiB and 123 bytes, which is 6291579. The odd remainder makes the last block of the upload a
  // partial one, and the size still rounds to the "6.0 MB" expected in the event.
  const std::string binary = randomBlob(6 * 1024 * 1024 + 123);
  const std::string dockerfile = "FROM orvane-base\nCOPY orvane-manager /usr/local/bin/\n";
  InstallerProcess inst(
      {{"orvane-manager", binary}, {"Dockerfile", dockerfile}, {"docs.tar.gz", docsArchive()}});
  // A space, an apostrophe and a semicolon, each of which a shell would act on. A remote command
  // that left the path unquoted would work in another folder or break in two.
  const std::string dest = ws.ssh().home() + "/opt dir/it's; orvane";
  ASSERT_EQ(inst.test(ws).status, 200);

  const auto got = events(install(inst, dest));
  // The full stream in order. Progress does not rise throughout: the manager's container ends at
  // 90, the documentation starts again at 52, and the verification goes on from 92. Lines of the
  // build's output are events of type "log" and share one value per build, 55 for the manager and
  // 70 for the documentation.
  const std::vector<std::string> want = {
      event("Connexion SSH a 127.0.0.1...", 5, "connect", "info"),
      event("Connexion SSH etablie", 10, "connect", "success"),
      event("Creation du repertoire " + dest + "...", 15, "mkdir", "info"),
      event("Repertoire cree", 20, "mkdir", "success"),
      event("Upload du binaire orvane-manager (6.0 MB)...", 25, "upload", "info"),
      event("Binaire uploade", 35, "upload", "success"),
      event("Upload du Dockerfile...", 38, "upload_dockerfile", "info"),
      event("Dockerfile uploade", 40, "upload_dockerfile", "success"),
      event("Construction de l'image Docker (peut prendre quelques minutes)...", 45, "docker_build",
            "info"),
      event("Step 1/2 : FROM orvane-base", 55, "docker_build", "log"),
      event("Step 2/2 : COPY . /app", 55, "docker_build", "log"),
      event("Successfully built 4f2a9c1e", 55, "docker_build", "log"),
      event("Image Docker construite avec succes", 65, "docker_build", "success"),
      event("Arret du conteneur existant...", 70, "docker_stop", "info"),
      event("Ancien conteneur supprime", 75, "docker_stop", "success"),
      event("Demarrage du nouveau conteneur...", 80, "docker_run", "info"),
      event("Conteneur demarre: 0123456789ab", 90, "docker_run", "success"),
      event("Upload de la documentation (0.0 MB)...", 52, "docs_upload", "info"),
      event("Extraction de la documentation...", 58, "docs_extract", "info"),
      event("Documentation extraite", 62, "docs_extract", "success"),
      event("Construction de l'image Docker documentation...", 64, "docs_build", "info"),
      event("Step 1/2 : FROM orvane-base", 70, "docs_build", "log"),
      event("Step 2/2 : COPY . /app", 70, "docs_build", "log"),
      event("Successfully built 4f2a9c1e", 70, "docs_build", "log"),
      event("Image documentation construite", 74, "docs_build", "success"),
      event("Remplacement du conteneur documentation...", 76, "docs_stop", "info"),
      event("Documentation deployee sur le port 8200", 80, "docs_run", "success"),
      event("Verification de l'installation (attente 3s)...", 92, "verify", "info"),
      event("Orvane Manager operationnel (port 8100)", 96, "verify", "success"),
      event("Documentation operationnelle (port 8200)", 98, "verify", "success"),
      event("Installation terminee avec succes !", 100, "done", "success"),
  };
  EXPECT_EQ(got, want);

  // The files, byte for byte and executable; the archive unpacked and gone.
  EXPECT_TRUE(readFile(dest + "/orvane-manager") == binary);
  EXPECT_EQ(readFile(dest + "/Dockerfile"), dockerfile);
  for (const char* name : {"/orvane-manager", "/Dockerfile"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dest + name).c_str(), &st), 0);
    // Looks at the owner's bit alone, so the result does not depend on the bits for group and
    // others. The Dockerfile is uploaded with it as well.
    EXPECT_TRUE(st.st_mode & S_IXUSR) << name;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  // The exact content of the folder, so a leftover of the upload would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Dockerfile", "orvane-manager"}));
  EXPECT_EQ(readFile(dest + "-docs/index.html"), "<h1>Docs</h1>\n");
  EXPECT_FALSE(fs::exists(dest + "-docs/docs.tar.gz"));

  // The documentation container below gets a read-only root and no capabilities; the manager's
  // gets the engine's socket, the host's /etc read-only, a named volume for its state and a host
  // folder for its logs. A change to the installer's options has to be repeated here.
  const std::string runManager =
      "run -d --name orvane-manager --network host --gpus all --restart unless-stopped -v "
      "/var/run/docker.sock:/var/run/docker.sock -v /etc:/host-etc:ro -v "
      "orvane-manager-state:/var/lib/orvane-manager -v "
      "/var/log/orvane-manager:/var/log/orvane-manager orvane-manager:latest";
  const std::string runDocs =
      "run -d --name orvane-docs --network host --restart unless-stopped --read-only --tmpfs "
      "/var/cache/nginx:rw,noexec,nosuid,uid=101,gid=101,size=10m --tmpfs "
      "/var/run:rw,noexec,nosuid,uid=101,gid=101,size=1m --tmpfs "
      "/tmp:rw,noexec,nosuid,size=1m --cap-drop ALL --security-opt no-new-privileges "
      "orvane-docs:latest";
  const std::string home = ws.ssh().home();
  // Lines of the fake docker, in the form "folder | arguments". The first two come from the
  // connection test. The builds run in their own folders, since their context is "."; the other
  // commands run in the home folder. Stop and rm come before run because the engine refuses a
  // container name that is taken.
  EXPECT_EQ(ws.dockerLog(), home + " | --version\n" + home + " | info\n" + dest +
                                " | build --no-cache -t orvane-manager:latest -f Dockerfile .\n" +
                                home + " | stop orvane-manager\n" + home +
                                " | rm orvane-manager\n" + home + " | " + runManager + "\n" + dest +
                                "-docs | build --no-cache -t orvane-docs:latest -f " +
                                "Dockerfile .\n" + home + " | stop orvane-docs\n" + home +
                                " | rm orvane-docs\n" + home + " | " + runDocs + "\n");
}

TEST(Installer, InstallationFailuresEndTheStream) {
  const std::map<std::string, std::string> full = {{"orvane-manager", "ELF"},
                                                   {"Dockerfile", "FROM x\n"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> payload;
    std::string steer;    // steering file of the fakes
    std::string message;  // of the last event; PAYLOAD/NAME: the path of a payload file
    // Where the bar stood when the step failed, not a value of the error's own. A missing program
    // is reported at 20, the value of "Repertoire cree"; a failed build at 55, that of its log
    // lines; a failed start at 80, that of its first event.
    int progress;
    std::string step;
  } cases[] = {
      {"missing binary",
       {{"Dockerfile", "FROM x\n"}},
       "",
       "Fichier binaire introuvable: PAYLOAD/orvane-manager",
       20,
       "upload"},
      {"missing Dockerfile",
       {{"orvane-manager", "ELF"}},
       "",
       "Dockerfile introuvable: PAYLOAD/Dockerfile",
       35,
       "upload_dockerfile"},
      {"failed build", full, "fail-build",
       "Echec du build Docker: la commande s'est terminee avec le code 1", 55, "docker_build"},
      {"failed start", full, "fail-run",
       "Echec du demarrage: la commande s'est terminee avec le code 125\ndocker: Error "
       "response from daemon: could not select device driver \"\" with capabilities: "
       "[[gpu]].\n",
       80, "docker_run"},
  };
  Workstation ws;
  for (const auto& c : cases) {
    // A new installer for each case, since the payload is fixed when it starts. The workstation is
    // shared by all of them.
    InstallerProcess inst(c.payload);
    ASSERT_EQ(inst.test(ws).status, 200);
    // Set after the connection test and removed as soon as the stream has ended, so neither that
    // test nor the next case meets the fault.
    if (!c.steer.empty()) ws.set(c.steer, "");
    auto got = events(install(inst, ws.ssh().home() + "/dest"));
    if (!c.steer.empty()) ws.unset(c.steer);
    ASSERT_FALSE(got.empty()) << c.name;
    std::string message = c.message;
    // The payload folder is known once the installer exists, so the table holds a placeholder. For
    // "Dockerfile introuvable: PAYLOAD/Dockerfile" it is found at 24; the 8 characters of
    // "PAYLOAD/" are skipped, and the name from 32 on goes to payloadPath.
    if (auto at = message.find("PAYLOAD/"); at != std::string::npos) {
      message = message.substr(0, at) + inst.payloadPath(message.substr(at + 8));
    }
    EXPECT_EQ(got.back(), event(message, c.progress, c.step, "error")) << c.name;
    // Together with the check above: a single error, and nothing after it.
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [](const auto& e) { return member(e, "type") == "error"; }),
              1)
        << c.name;
  }

  // A destination the account cannot create: the error says what to run.
  InstallerProcess inst(full);
  ASSERT_EQ(inst.test(ws).status, 200);
  // An empty destination means the default under /opt here, because the connection test before it
  // named no other.
  auto got = events(install(inst, ""));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(member(got.back(), "step"), "mkdir");
  EXPECT_TRUE(member(got.back(), "message")
                  .starts_with("Echec creation repertoire: la commande s'est terminee avec le "
                               "code 1: mkdir: cannot create directory"))
      << got.back();
  EXPECT_NE(member(got.back(), "message")
                .find("\nLe compte orvtest ne peut pas creer "
                      "/opt/orvane-manager"),
            std::string::npos);
}

TEST(Installer, VerificationWarningsStillEndWithDone) {
  Workstation ws;
  // No documentation archive, and a health address answering an error page
  // that happens to contain "ok": the manager is not taken as running.
  ws.set("health", "<html>401: token invalide</html>");
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}});
  ASSERT_EQ(inst.test(ws).status, 200);
  auto got = events(install(inst, ws.ssh().home() + "/dest"));
  // ASSERT, since the iterator five before the end does not exist in a shorter list.
  ASSERT_GE(got.size(), 5u);
  const std::vector<std::string> tail(got.end() - 5, got.end());
  // Three warnings, and the stream still goes on to 100 with "success": neither a missing
  // documentation archive nor an unanswered check counts as a failed installation.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      event("Documentation non trouvee (optionnelle): open " +
                                inst.payloadPath("docs.tar.gz") + ": no such file or directory",
                            52, "docs_upload", "warning"),
                      event("Verification de l'installation (attente 3s)...", 92, "verify", "info"),
                      event("Le conteneur orvane-manager est demarre mais le healthcheck n'a pas "
                            "repondu. Verifiez manuellement.",
                            95, "verify", "warning"),
                      event("Documentation non accessible sur le port 8200 (optionnel)", 98,
                            "verify", "warning"),
                      event("Installation terminee avec succes !", 100, "done", "success"),
                  }));
}

TEST(Installer, OneInstallationAtATimeAndTheDestinationRemembered) {
  Workstation ws;
  // The held build keeps the first installation running for as long as the test needs. The second
  // file makes that build fail once it is let go, so the flow ends there without starting a
  // container.
  ws.set("hold-build", "");
  ws.set("fail-build", "");
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}});
  ASSERT_EQ(inst.test(ws).status, 200);
  const std::string first = ws.ssh().home() + "/first";
  std::string body;
  // The thread writes body by reference, so it is read after join and not before. Until then the
  // checks are EXPECT: an ASSERT would leave the function with the thread unjoined, which ends the
  // program.
  std::thread running([&] { body = install(inst, first); });
  // Wait until the first one builds, then try a second.
  EXPECT_TRUE(waitFor([&] { return ws.dockerLog().find("build") != std::string::npos; },
                      std::chrono::seconds(60)))
      << "the first installation never reached its build";
  auto second = inst.post("/api/install", jsonObject({{"destDir", ws.ssh().home() + "/second"}}));
  // Released before the join, which would otherwise wait for a build that is being held.
  ws.unset("hold-build");
  running.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"error\":\"Une installation est deja en cours\"}\n");
  EXPECT_NE(body.find("Echec du build Docker"), std::string::npos);

  // An empty destination keeps the last one given.
  auto again = events(install(inst, ""));
  // The third event, after the two of the SSH connection. The build is still set to fail, which
  // does not matter as the folder is announced before it. The refused request must not have
  // changed the destination: "/second" here would mean that it had.
  EXPECT_EQ(again.at(2), event("Creation du repertoire " + first + "...", 15, "mkdir", "info"));
}

// Each kind of request closes its TCP connection (and so the workstation's
// session) before it ends, failed logins and refused keys included.
TEST(Installer, EveryRequestClosesItsConnection) {
  ModelServerDouble double_;
  Workstation ws({.modelServerPort = double_.port()});
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}});
  // The order matters. The connection test comes first because the installation and the model
  // requests use the login it leaves, and the changed key comes last because no login succeeds
  // after it.
  struct Case {
    const char* name;
    std::function<void()> request;
  } cases[] = {
      {"connection test", [&] { EXPECT_EQ(inst.test(ws).status, 200); }},
      {"installation", [&] { (void)install(inst, ws.ssh().home() + "/dest"); }},
      {"model list", [&] { EXPECT_EQ(inst.get("/api/models").status, 200); }},
      {"model download",
       [&] { EXPECT_EQ(inst.post("/api/models/pull", R"({"name":"phi3"})").status, 200); }},
      {"failed login", [&] { EXPECT_EQ(inst.test(ws, "wrong").status, 502); }},
      {"refused host key",
       [&] {
         ws.ssh().changeHostKey();
         EXPECT_EQ(inst.test(ws).status, 502);
       }},
  };
  for (const auto& c : cases) {
    c.request();
    // Polled for up to ten seconds, as the server may notice the end of a connection a little
    // after the answer has arrived.
    EXPECT_TRUE(
        waitFor([&] { return ws.ssh().establishedConnections() == 0; }, std::chrono::seconds(10)))
        << c.name << ": " << ws.ssh().establishedConnections() << " connection(s) left open";
  }
}

// A store that cannot be read (here a folder in its place) refuses the
// connection before anything is sent, names the file, and stays as it was.
TEST(Installer, AnUnreadableKnownHostsStoreRefusesTheConnection) {
  Workstation ws;
  InstallerProcess inst;
  // Creates a folder under the very name of the file, so opening it as a store fails for any
  // account, root included.
  fs::create_directories(inst.knownHosts());
  auto r = inst.test(ws);
  EXPECT_EQ(r.status, 502);
  const std::string error = member(r.body, "error");
  EXPECT_TRUE(error.starts_with("Connexion SSH echouee: le fichier des cles d'hote " +
                                inst.knownHostsAsNamed() + " est illisible"))
      << error;
  EXPECT_TRUE(error.ends_with("; connexion refusee")) << error;
  EXPECT_TRUE(fs::is_directory(inst.knownHosts()));
  // The server logs "Accepted" for a successful login. Its absence shows that the refusal was not
  // decided after logging in.
  EXPECT_EQ(ws.ssh().log().find("Accepted"), std::string::npos) << ws.ssh().log();
}

// A French profile ("Hélène") and a release unpacked in a folder of the
// desktop with accents: the store is read back (a changed key is refused,
// the type on record is asked for first) and the payload is found.
TEST(Installer, ProfileAndPayloadFoldersOfAnyLetters) {
  Workstation ws;
  // A server of its own beside the workstation, because it needs a second key. Held by pointer so
  // that it can be stopped halfway through the test.
  auto server = std::make_unique<SshServer>(SshServerOptions{.ecdsaKey = true});
  InstallerOptions options;
  options.folder = "Bureau/Orvane été";
  options.account = "Hélène";
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}}, options);
  const std::string port = std::to_string(server->port());
  // The server has two keys; the one on record is the second choice.
  fs::create_directories(inst.home() + "/.orvane-installer");
  // The line has the form the installer writes itself: address and port, then the key. It names
  // the ECDSA key, so a client that took the server's first choice would find a key other than the
  // one recorded.
  const std::string recorded = "[127.0.0.1]:" + port + " " + server->ecdsaHostKey() + "\n";
  std::ofstream(inst.knownHosts()) << recorded;
  // inst.test() takes a workstation, and this server is not one, so the request is put together
  // here.
  const auto test = [&] {
    return inst.post("/api/test", jsonObject({{"host", "127.0.0.1"},
                                              {"port", port},
                                              {"user", server->user()},
                                              {"password", server->password()}}));
  };
  auto known = test();
  ASSERT_EQ(known.status, 200) << known.body;
  // False means that the recorded line was found and matched, so the path with the accented
  // account name was read correctly.
  EXPECT_EQ(member(known.body, "newHostKey"), "false");
  server->changeHostKey();
  auto changed = test();
  EXPECT_EQ(changed.status, 502);
  EXPECT_NE(member(changed.body, "error").find("a change"), std::string::npos) << changed.body;
  // Neither the accepted login nor the refused one may have touched the store.
  EXPECT_EQ(readFile(inst.knownHosts()), recorded);
  server.reset();

  ASSERT_EQ(inst.test(ws).status, 200);
  // From here the accented release folder is what counts: the program is read from it and must
  // arrive unchanged on the workstation.
  const auto got = events(install(inst, ws.ssh().home() + "/dest"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), event("Installation terminee avec succes !", 100, "done", "success"));
  EXPECT_EQ(readFile(ws.ssh().home() + "/dest/orvane-manager"), "ELF");
}

// Stops the given processes (SIGSTOP) for the object's life.
class Frozen {
 public:
  // SIGSTOP cannot be caught or ignored, so the processes fall silent without closing anything.
  // Their connections stay open, which is the case the test needs.
  explicit Frozen(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t p : pids_) ::kill(p, SIGSTOP);
  }
  // Resumes the processes however the scope is left, so that they can go on and end.
  ~Frozen() {
    for (pid_t p : pids_) ::kill(p, SIGCONT);
  }
  // No copies: the first one destroyed would resume the processes while the other still counted on
  // them being stopped.
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The workstation stops answering in the middle of a build (its session
// processes frozen; the kernel still acknowledges every packet): the
// installation ends with an error instead of waiting for ever, and the next
// one is accepted. The installer watches the link every second here
// (ORVANE_TEST_SSH_KEEPALIVE), so it gives up after four.
TEST(Installer, ASilentLinkEndsTheInstallation) {
  Workstation ws;
  ws.set("hold-build", "");
  InstallerOptions options;
  options.env = {"ORVANE_TEST_SSH_KEEPALIVE=1s"};
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}}, options);
  ASSERT_EQ(inst.test(ws).status, 200);
  const std::string dest = ws.ssh().home() + "/dest";
  std::string body;
  // Atomic, because this thread polls it while the other one sets it.
  std::atomic<bool> ended{false};
  std::thread running([&] {
    // An exception that left the thread's function would end the whole test program. Its text goes
    // into body instead and is shown by the assertion on the events.
    try {
      body = install(inst, dest);
    } catch (const std::exception& e) {  // no answer in time
      body = e.what();
    }
    // Set after both outcomes, so true means the request is over, not that it succeeded.
    ended = true;
  });
  const bool building = waitFor([&] { return ws.dockerLog().find("build") != std::string::npos; },
                                std::chrono::seconds(60));
  // A silent build is no dead link: the first installation waits for it.
  std::this_thread::sleep_for(std::chrono::seconds(building ? 6 : 0));
  // Six seconds without output is longer than the four after which the link is given up. An
  // installation that took a quiet command for a dead link would have ended by now.
  EXPECT_FALSE(ended) << "a silent build ended the installation";
  bool endedAlone = false;
  {
    // The processes are looked up at this moment, with the build's session open. The inner scope
    // wakes them before the build is released, as a stopped session could not pass on its end.
    Frozen frozen(ws.ssh().sessionProcesses());
    endedAlone = waitFor([&] { return ended.load(); }, std::chrono::seconds(60));
  }
  ws.unset("hold-build");  // lets a flow that did not notice finish
  running.join();
  // Held back until the thread is joined. If the build was never reached, the results below would
  // say nothing about a silent link.
  ASSERT_TRUE(building);
  EXPECT_TRUE(endedAlone) << "the installation went on waiting for a frozen workstation";
  const auto got = events(body);
  ASSERT_FALSE(got.empty()) << body;
  // The event carries the build's step and progress, so the loss is reported as the failure of the
  // step it interrupted.
  EXPECT_EQ(got.back(), event("Echec du build Docker: le serveur ne repond plus depuis 4 s "
                              "(connexion SSH perdue)",
                              55, "docker_build", "error"));

  // Shows that the lost installation no longer counts as running, which would give 409, and that
  // the login is still remembered.
  const auto again = events(install(inst, dest));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back(), event("Installation terminee avec succes !", 100, "done", "success"));
}

// A relative destination beginning with a dash is a folder, never an option
// of the remote commands.
TEST(Installer, DestinationBeginningWithADash) {
  Workstation ws;
  InstallerProcess inst(
      {{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}, {"docs.tar.gz", docsArchive()}});
  ASSERT_EQ(inst.test(ws).status, 200);
  const auto got = events(install(inst, "-n orvane"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), event("Installation terminee avec succes !", 100, "done", "success"));
  // A relative destination is taken from the account's home folder. The leading dash and the space
  // are both part of the folder's name.
  const std::string dest = ws.ssh().home() + "/-n orvane";
  EXPECT_EQ(readFile(dest + "/orvane-manager"), "ELF");
  EXPECT_EQ(readFile(dest + "-docs/index.html"), "<h1>Docs</h1>\n");
  EXPECT_NE(ws.dockerLog().find(dest + " | build --no-cache -t orvane-manager:latest"),
            std::string::npos)
      << ws.dockerLog();
}

#ifdef ORVANE_BROWSER_PROBE
// The browser is opened through the system's own URL handler, named by its
// full path: a rundll32.exe lying beside the program (in a download folder,
// where anything may lie) is never the one started. Both places hold a
// stand-in that says which ran, and with what.
TEST(Installer, OpensTheBrowserThroughTheSystemsUrlHandler) {
  // The probe is built for Windows, so the test needs the Windows program, named by this variable.
  if (std::getenv("ORVANE_INSTALLER_EXE") == nullptr) GTEST_SKIP() << "Windows program only";
  TempDir probe;
  const std::string log = probe.path() + "/ran";
  // Wine shows the Unix root as drive Z:, so "/tmp/x/ran" becomes "Z:\tmp\x\ran". The test itself
  // reads the same file under its Unix name.
  std::string logForWindows = "Z:" + log;
  std::replace(logForWindows.begin(), logForWindows.end(), '/', '\\');
  InstallerOptions options;
  options.env = {"ORVANE_BROWSER_PROBE_LOG=" + logForWindows,
                 "WINEDLLOVERRIDES=rundll32.exe=n;winebrowser.exe=d"};
  options.beforeStart = [](const InstallerProcess& p) {
    // The decoy. Had this copy run, the log line would begin with the installer's folder instead
    // of system32.
    fs::copy_file(ORVANE_BROWSER_PROBE, p.folder() + "/rundll32.exe");
    // A hard link into the shared prefix: replaced, never written through.
    const std::string system = p.winePrefix() + "/drive_c/windows/system32/rundll32.exe";
    fs::remove(system);
    fs::copy_file(ORVANE_BROWSER_PROBE, system);
  };
  InstallerProcess inst({}, options);
  ASSERT_TRUE(waitFor([&] { return !readFile(log).empty(); }, std::chrono::seconds(30)))
      << inst.err();
  const std::string handler = "C:\\windows\\system32\\rundll32.exe";
  EXPECT_EQ(readFile(log),
            handler + " | \"" + handler + "\" url.dll,FileProtocolHandler " + inst.url() + "\n");
}
#endif

}  // namespace
}  // namespace orvane::testing
