/*
 * Turns a connection test and an installation into a sequence of remote commands over one SSH
 * connection each, and turns their output into an answer or progress events. A successful test
 * puts the sealed password into the credential store, and the installation later decrypts the
 * password held by the connection it is handed. The installation runs strictly in order: folder,
 * binary, Dockerfile, image build, container swap, documentation, checks. Failures up to the
 * container's start end it, as does a lost link, while documentation failures and unanswered
 * checks are merely reported. The exclusive slot is a separate atomic flag, which the caller takes
 * through a lease before it starts the flow.
 */
#include "installer/installation.h"

#include <cstdio>

#include "common/log.h"
#include "common/strings.h"
#include "installer/deployer.h"
#include "installer/platform.h"

namespace orvane::installer {

namespace {

constexpr const char* kProbeHostname = "hostname";
// The fallback text becomes the answer's docker field when the command fails, so the page has
// something to show. Whether the account may use Docker is decided separately, by accountProbe.
constexpr const char* kProbeDocker = "docker --version 2>/dev/null || echo 'Docker non installe'";
// The probes of the model server and of the deployed services are bounded:
// a service that accepts the connection and never answers must not hold
// the request.
constexpr const char* kProbeOllama =
    "curl -s --max-time 10 http://localhost:11434/api/version 2>/dev/null || echo '{}'";
// Has no fallback: when curl gets nothing the output is empty, and isHealthy reads that as not
// healthy.
constexpr const char* kProbeHealth =
    "curl -s --max-time 10 http://localhost:8100/health 2>/dev/null";
// Throws the page away and prints just the HTTP status code, which install compares with "200".
constexpr const char* kProbeDocs =
    "curl -s --max-time 10 -o /dev/null -w '%{http_code}' http://localhost:8200/ 2>/dev/null";
// With -d, docker prints the new container's id, which install shows shortened. The name is fixed,
// so a container that still holds it must be removed before this runs.
constexpr const char* kRunManager =
    "docker run -d --name orvane-manager --network host --gpus all --restart unless-stopped"
    " -v /var/run/docker.sock:/var/run/docker.sock -v /etc:/host-etc:ro"
    " -v orvane-manager-state:/var/lib/orvane-manager"
    " -v /var/log/orvane-manager:/var/log/orvane-manager orvane-manager:latest";
// The root file system is read-only, so the folders that need writing are small in-memory mounts.
// The fixed name again requires the old container to be gone first.
constexpr const char* kRunDocs =
    "docker run -d --name orvane-docs --network host --restart unless-stopped --read-only"
    " --tmpfs /var/cache/nginx:rw,noexec,nosuid,uid=101,gid=101,size=10m"
    " --tmpfs /var/run:rw,noexec,nosuid,uid=101,gid=101,size=1m"
    " --tmpfs /tmp:rw,noexec,nosuid,size=1m --cap-drop ALL --security-opt no-new-privileges"
    " orvane-docs:latest";

std::string trimmed(std::string_view s) {
  return std::string(text::trimSpace(s));
}

// The shell script that tells whether the account can create dest and
// dest-docs (the nearest existing folder of each is a writable directory)
// and use the container engine; it prints "dest=yes|no" and
// "docker=yes|no|missing". Run by sh, whatever the login shell.
std::string accountProbe(const std::string& dest) {
  // For each path the loop climbs with dirname until something exists: if /opt exists but /opt/app
  // does not, /opt is the folder tested. The -L test stops the climb at a dangling symbolic link,
  // which then fails -d, since mkdir could not create a folder through it. One bad path is enough
  // to turn ok to no.
  const std::string script =
      "ok=yes; for p in " + shellWord(dest) + " " + shellWord(dest + "-docs") +
      "; do while [ ! -e \"$p\" ] && [ ! -L \"$p\" ]; do p=$(dirname -- \"$p\"); done; "
      "[ -d \"$p\" ] && [ -w \"$p\" ] && [ -x \"$p\" ] || ok=no; done; echo \"dest=$ok\"; "
      "if ! command -v docker >/dev/null 2>&1; then echo docker=missing; "
      "elif docker info >/dev/null 2>&1; then echo docker=yes; else echo docker=no; fi";
  // Quoted a second time: the paths are already words inside the script, and the whole script must
  // reach sh as a single argument.
  return "sh -c " + shellWord(script);
}

// Returns the text after "key=" on the first line that has it: "dest=yes" with the key "dest"
// gives "yes". The character right after the key must be '=', so a longer name with the same
// beginning does not match. Other lines, such as a login banner, are skipped.
std::string valueOf(const std::string& output, std::string_view key) {
  for (std::string_view line : text::split(output, "\n")) {
    line = text::trimSpace(line);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
  }
  // Empty also stands for output that never came, so callers must treat it as a negative answer.
  return {};
}

// A word for a hint's command line: quoted only when the shell needs it.
std::string hintWord(const std::string& s) {
  // An empty string counts as not plain, since unquoted it would vanish from the command line.
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789._-/") == std::string::npos;
  return plain ? s : shellWord(s);
}

// Folds two cases into one error: the read itself failing, and a read that succeeds but holds no
// file. Callers thus have a single check to make.
Expected<std::string> readPayload(const std::string& path) {
  auto content = platform::readFile(path);
  if (!content) return content.error();
  if (!*content) return Error("open " + path + ": no such file or directory");
  return std::move(**content);
}

// A path as such a word, never taken for an option.
std::string hintPath(const std::string& path) {
  return hintWord(path.starts_with("-") ? "./" + path : path);
}

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 bytes give "1.5".
std::string megabytes(std::size_t size) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(size) / 1048576.0);
  return buf;
}

// The error of a failed command, with what it printed when that helps.
std::string failureText(const SshConnection::Output& out) {
  // Call it only with a failed status, because both paths read the status's error.
  const std::string printed = trimmed(out.text);
  if (printed.empty()) return out.status.error().message();
  return out.status.error().message() + ": " + printed;
}

}  // namespace

// Empty values are not refused here: handleTest requires the first four fields to be filled, and
// test replaces an empty destDir with the default.
Status fromJson(const boost::json::value& v, TestRequest& r) {
  return json::ObjectReader(v)
      .field("host", r.host)
      .field("port", r.port)
      .field("user", r.user)
      .field("password", r.password)
      .field("destDir", r.destDir)
      .status();
}

Status fromJson(const boost::json::value& v, InstallRequest& r) {
  return json::ObjectReader(v).field("destDir", r.destDir).status();
}

// The "missing" and "no" states of Docker both arrive as dockerOk false; what tells them apart for
// the page is the hint.
void toJson(json::Writer& w, const TestAnswer& a) {
  w.beginObject();
  json::member(w, "hostname", a.hostname);
  json::member(w, "docker", a.docker);
  json::member(w, "ollama", a.ollama);
  json::member(w, "destination", a.destination);
  json::member(w, "destinationOk", a.destinationOk);
  json::member(w, "dockerOk", a.dockerOk);
  json::member(w, "hint", a.hint);
  json::member(w, "hostKey", a.hostKey);
  json::member(w, "newHostKey", a.newHostKey);
  w.endObject();
}

// Builds up to two parts, joined by a line feed when both apply. User and dest appear as they are
// in the sentences but as shell words in the commands, because the reader will paste those into a
// terminal.
std::string accountHint(const std::string& user, const std::string& dest, bool destinationOk,
                        const std::string& dockerState) {
  std::string hint;
  const std::string u = hintWord(user);
  if (!destinationOk) {
    // The suffix is added before quoting, so that it ends up inside the quotes of a path that
    // needs them.
    const std::string d = hintPath(dest), docs = hintPath(dest + "-docs");
    hint += "Le compte " + user + " ne peut pas creer " + dest + " ni " + dest +
            "-docs. Sur le serveur, executez : sudo mkdir -p " + d + " " + docs +
            " && sudo chown " + u + ": " + d + " " + docs;
  }
  // Any state other than "yes" and "missing" gets the group advice.
  if (dockerState != "yes") {
    if (!hint.empty()) hint += "\n";
    if (dockerState == "missing") {
      hint +=
          "Docker n'est pas installe sur le serveur. Executez : sudo apt-get install -y "
          "docker.io && sudo usermod -aG docker " +
          u + " puis relancez le test de connexion.";
    } else {
      hint += "Le compte " + user +
              " ne peut pas utiliser Docker. Sur le serveur, executez : sudo usermod -aG docker " +
              u + " puis relancez le test de connexion.";
    }
  }
  return hint;
}

// Looks at the content, not at curl's success: without an option to fail on HTTP errors, curl also
// prints error pages. {"status":"ok"} passes, while empty output, text that is not JSON, an array
// or a status that is not a string does not.
bool isHealthy(std::string_view output) {
  auto v = json::parse(text::trimSpace(output));
  if (!v || !v->is_object()) return false;
  const auto* status = v->as_object().if_contains("status");
  return status != nullptr && status->is_string() && status->as_string() == "ok";
}

Installation::Installation(CredentialStore& store, KnownHosts& knownHosts, std::string payloadDir,
                           Keepalive keepalive)
    : store_(store),
      knownHosts_(knownHosts),
      payloadDir_(std::move(payloadDir)),
      keepalive_(keepalive) {}

// The compare-and-exchange tests and sets the flag in one step, so of two simultaneous requests
// just one gets the lease. The flag is cleared when the lease is destroyed, hence the lease must
// not outlive this object.
std::optional<Installation::Lease> Installation::tryBegin() {
  bool expected = false;
  if (!installing_.compare_exchange_strong(expected, true)) return std::nullopt;
  return Lease(installing_);
}

std::variant<TestAnswer, TestFailure> Installation::test(const TestRequest& request) {
  // Sealing and unsealing come before any network work. The round trip shows that the sealed form
  // kept for the installation can be read back, and a failure here costs no connection.
  auto sealed = SecureString::Encrypt(request.password);
  if (!sealed) return TestFailure{TestFailure::Encryption, sealed.error().message()};
  auto password = (*sealed)->Decrypt();
  if (!password) return TestFailure{TestFailure::Decryption, password.error().message()};

  const SshTarget target{request.host, request.port, request.user};
  const std::string address = request.user + "@" + formatAddress(request.host, request.port);
  TestAnswer answer;
  {
    auto conn = sshConnect(target, *password, knownHosts_, keepalive_);
    // Wiped before the result is looked at, so that the failure path is covered too.
    wipe(*password);
    if (!conn) {
      log::line("Test de connexion " + address + ": " + conn.error().message());
      return TestFailure{TestFailure::Connection, conn.error().message()};
    }
    // The probes' statuses are ignored and their text alone is used; a failed probe does not fail
    // the test.
    answer.hostname = trimmed(conn->exec(kProbeHostname).text);
    answer.docker = trimmed(conn->exec(kProbeDocker).text);
    answer.ollama = trimmed(conn->exec(kProbeOllama).text);
    answer.destination = request.destDir.empty() ? kDefaultDestDir : request.destDir;
    const std::string account = conn->exec(accountProbe(answer.destination)).text;
    answer.destinationOk = valueOf(account, "dest") == "yes";
    std::string docker = valueOf(account, "docker");
    // No readable answer from the probe counts as unusable, which keeps dockerOk false and still
    // yields a hint.
    if (docker.empty()) docker = "no";
    answer.dockerOk = docker == "yes";
    answer.hint = accountHint(request.user, answer.destination, answer.destinationOk, docker);
    answer.hostKey = conn->fingerprint();
    answer.newHostKey = conn->newHostKey();
  }  // the connection is closed before the slot changes

  // Reached after any successful login, even when destinationOk or dockerOk is false. A failed
  // test returns earlier and leaves the stored connection as it was. The sealed password is moved
  // away here and must not be used afterwards.
  store_.store(request.host, request.port, request.user, std::move(*sealed));
  log::line("Test de connexion " + address + ": reussi (" + answer.hostname + ")");
  return answer;
}

// Reports its outcome through emit alone, so the caller gets no return value to check. The caller
// is expected to hold the lease from tryBegin for the whole call, as handleInstall does.
void Installation::install(const Connection& c,
                           const std::function<void(const ProgressEvent&)>& emit) {
  const std::string& dest = c.DestDir;
  const std::string address = c.User + "@" + formatAddress(c.Host, c.Port);
  // Logs and emits but does not end the flow: each use needs its own return.
  auto fail = [&](ProgressEvent e) {
    log::line("Installation sur " + address + ": " + e.message);
    emit(e);
  };

  auto password = c.encPass->Decrypt();
  if (!password) {
    fail({"Erreur de dechiffrement du mot de passe", 0, "error", "error"});
    return;
  }
  log::line("Installation sur " + address + " dans " + dest + ": demarree");
  emit({"Connexion SSH a " + c.Host + "...", 5, "connect", "info"});
  auto conn = sshConnect({c.Host, c.Port, c.User}, *password, knownHosts_, keepalive_);
  wipe(*password);
  if (!conn) {
    fail({"Echec de connexion: " + conn.error().message(), 5, "connect", "error"});
    return;
  }
  emit({"Connexion SSH etablie", 10, "connect", "success"});

  emit({"Creation du repertoire " + dest + "...", 15, "mkdir", "info"});
  // "--": a relative destination may begin with a dash.
  if (auto out = conn->exec("mkdir -p -- " + shellWord(dest)); !out.status) {
    std::string message = "Echec creation repertoire: " + failureText(out);
    // Docker is passed as "yes" because only the folder failed here; otherwise the hint would add
    // Docker advice that nothing at this step supports.
    const std::string hint = accountHint(c.User, dest, false, "yes");
    fail({message + "\n" + hint, 15, "mkdir", "error"});
    return;
  }
  emit({"Repertoire cree", 20, "mkdir", "success"});

  const char sep = platform::pathSeparator();
  {
    // The block frees the binary's memory before the long image build starts.
    const std::string binaryPath = payloadDir_ + sep + "orvane-manager";
    auto binary = readPayload(binaryPath);
    if (!binary) {
      fail({"Fichier binaire introuvable: " + binaryPath, 20, "upload", "error"});
      return;
    }
    emit({"Upload du binaire orvane-manager (" + megabytes(binary->size()) + " MB)...", 25,
          "upload", "info"});
    if (Status st = conn->upload(*binary, dest + "/orvane-manager"); !st) {
      fail({"Echec upload binaire: " + st.error().message(), 25, "upload", "error"});
      return;
    }
    emit({"Binaire uploade", 35, "upload", "success"});
  }

  const std::string dockerfilePath = payloadDir_ + sep + "Dockerfile";
  auto dockerfile = readPayload(dockerfilePath);
  if (!dockerfile) {
    fail({"Dockerfile introuvable: " + dockerfilePath, 35, "upload_dockerfile", "error"});
    return;
  }
  emit({"Upload du Dockerfile...", 38, "upload_dockerfile", "info"});
  if (Status st = conn->upload(*dockerfile, dest + "/Dockerfile"); !st) {
    fail({"Echec upload Dockerfile: " + st.error().message(), 38, "upload_dockerfile", "error"});
    return;
  }
  emit({"Dockerfile uploade", 40, "upload_dockerfile", "success"});

  emit({"Construction de l'image Docker (peut prendre quelques minutes)...", 45, "docker_build",
        "info"});
  // The build runs inside dest, so the two uploaded files are in its context. Each line of output
  // goes out as a "log" event at a constant 55, since the build's length is unknown.
  Status built =
      conn->execStream("cd -- " + shellWord(dest) +
                           " && docker build --no-cache -t orvane-manager:latest -f Dockerfile .",
                       [&](std::string_view line) {
                         emit({std::string(line), 55, "docker_build", "log"});
                       });
  if (!built) {
    fail({"Echec du build Docker: " + built.error().message(), 55, "docker_build", "error"});
    return;
  }
  emit({"Image Docker construite avec succes", 65, "docker_build", "success"});

  // The old container is stopped only after the new image is built, so a failed build leaves it
  // running. The result is ignored because a first installation has nothing to stop, and ";" lets
  // the removal run even if the stop fails.
  emit({"Arret du conteneur existant...", 70, "docker_stop", "info"});
  (void)conn->exec("docker stop orvane-manager 2>/dev/null; docker rm orvane-manager 2>/dev/null");
  emit({"Ancien conteneur supprime", 75, "docker_stop", "success"});

  emit({"Demarrage du nouveau conteneur...", 80, "docker_run", "info"});
  auto started = conn->exec(kRunManager);
  if (!started.status) {
    fail({"Echec du demarrage: " + started.status.error().message() + "\n" + started.text, 80,
          "docker_run", "error"});
    return;
  }
  // Twelve characters are docker's usual short id. substr from 0 is valid for shorter or empty
  // output as well.
  const std::string id = trimmed(started.text).substr(0, 12);
  emit({"Conteneur demarre: " + id, 90, "docker_run", "success"});

  deployDocs(*conn, dest, emit);
  // The documentation is optional, the workstation is not: a lost link ends
  // the flow at the step that found it.
  if (conn->lost()) return;

  // The wait runs on the workstation and gives the container time to start listening before the
  // health request.
  emit({"Verification de l'installation (attente 3s)...", 92, "verify", "info"});
  (void)conn->exec("sleep 3");
  auto health = conn->exec(kProbeHealth);
  // A curl that gets no answer also gives a failed status, so lost() is what separates a broken
  // link, which ends the flow, from a silent service, which merely earns a warning.
  if (conn->lost()) {
    fail({"Echec de la verification: " + health.status.error().message(), 95, "verify", "error"});
    return;
  }
  if (health.status && isHealthy(health.text)) {
    emit({"Orvane Manager operationnel (port 8100)", 96, "verify", "success"});
  } else {
    emit(
        {"Le conteneur orvane-manager est demarre mais le healthcheck n'a pas repondu. Verifiez "
         "manuellement.",
         95, "verify", "warning"});
  }
  // The status is not consulted: without a connection curl prints 000 as the code, which fails the
  // comparison with "200".
  auto site = conn->exec(kProbeDocs);
  if (conn->lost()) {
    fail({"Echec de la verification: " + site.status.error().message(), 98, "verify", "error"});
    return;
  }
  if (trimmed(site.text) == "200") {
    emit({"Documentation operationnelle (port 8200)", 98, "verify", "success"});
  } else {
    emit({"Documentation non accessible sur le port 8200 (optionnel)", 98, "verify", "warning"});
  }
  // Also reached when the checks above gave warnings or the documentation was not deployed.
  emit({"Installation terminee avec succes !", 100, "done", "success"});
  log::line("Installation sur " + address + ": terminee");
}

// Returns at its first failure without telling the caller; install then asks conn.lost() to tell a
// documentation problem from a dead link. Its failures go to emit directly and so do not reach the
// log.
void Installation::deployDocs(SshConnection& conn, const std::string& dest, const Emit& emit) {
  const std::string archivePath = payloadDir_ + platform::pathSeparator() + "docs.tar.gz";
  auto archive = readPayload(archivePath);
  if (!archive) {
    emit({"Documentation non trouvee (optionnelle): " + archive.error().message(), 52,
          "docs_upload", "warning"});
    return;
  }
  const std::string docs = dest + "-docs";
  // The result of the mkdir that follows is dropped; what this step reports is the outcome of the
  // upload.
  emit({"Upload de la documentation (" + megabytes(archive->size()) + " MB)...", 52, "docs_upload",
        "info"});
  (void)conn.exec("mkdir -p -- " + shellWord(docs));
  if (Status st = conn.upload(*archive, docs + "/docs.tar.gz"); !st) {
    emit({"Echec upload documentation: " + st.error().message(), 55, "docs_upload", "error"});
    return;
  }

  emit({"Extraction de la documentation...", 58, "docs_extract", "info"});
  // The && chain deletes the archive only after a complete extraction, and keeps it out of the
  // build context used next.
  if (auto out =
          conn.exec("cd -- " + shellWord(docs) + " && tar -xzf docs.tar.gz && rm -f docs.tar.gz");
      !out.status) {
    emit({"Echec extraction: " + failureText(out), 60, "docs_extract", "error"});
    return;
  }
  emit({"Documentation extraite", 62, "docs_extract", "success"});

  emit({"Construction de l'image Docker documentation...", 64, "docs_build", "info"});
  // The Dockerfile used here comes out of the archive, as nothing else is uploaded to this folder,
  // so extraction has to succeed first.
  Status built =
      conn.execStream("cd -- " + shellWord(docs) +
                          " && docker build --no-cache -t orvane-docs:latest -f Dockerfile .",
                      [&](std::string_view line) {
                        emit({std::string(line), 70, "docs_build", "log"});
                      });
  if (!built) {
    emit({"Echec du build documentation: " + built.error().message(), 72, "docs_build", "error"});
    return;
  }
  emit({"Image documentation construite", 74, "docs_build", "success"});

  // As for the manager, the swap waits for a successful build, and a container that does not exist
  // is no failure.
  emit({"Remplacement du conteneur documentation...", 76, "docs_stop", "info"});
  (void)conn.exec("docker stop orvane-docs 2>/dev/null; docker rm orvane-docs 2>/dev/null");
  auto started = conn.exec(kRunDocs);
  if (!started.status) {
    emit(
        {"Echec demarrage documentation: " + started.status.error().message() + "\n" + started.text,
         78, "docs_run", "error"});
    return;
  }
  emit({"Documentation deployee sur le port 8200", 80, "docs_run", "success"});
}

}  // namespace orvane::installer
