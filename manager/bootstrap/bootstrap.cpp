/*
 * Checks that the system commands, the Ollama model server and its models are present, installs
 * what is missing and brings up the web terminal. Start runs CheckAndInstall on one thread; if
 * something is missing, a second thread runs runInstallation, which takes packages with Docker,
 * then Ollama with its models, then wssh, as later phases use commands the earlier ones install.
 * Outside commands go through run, and progress and errors go to status. A failed phase does not
 * stop the next.
 */
#include "manager/bootstrap/bootstrap.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/format.h"
#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"

extern char** environ;

namespace orvane::bootstrap {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOllamaURL = "http://localhost:11434";

constexpr Duration kInstallLimit = 300s;  // the package step, Docker set-up included
constexpr Duration kOllamaLimit = 900s;   // the model-server step, model pulls included
constexpr Duration kProbeLimit = 5s;      // does the model server answer
constexpr Duration kTagsLimit = 10s;      // which models does it hold

constexpr int kDockerAttempts = 30;
constexpr int kOllamaAttempts = 30;
constexpr int kWsshAttempts = 10;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// The signal's name as messages print it ("killed", "terminated").
std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

struct TagName {
  std::string name;
};
orvane::Status fromJson(const boost::json::value& v, TagName& t) {
  return json::ObjectReader(v).field("name", t.name).status();
}
struct Tags {
  std::vector<TagName> models;
};
orvane::Status fromJson(const boost::json::value& v, Tags& t) {
  if (!v.is_object()) return json::typeError(v, "object");
  return json::ObjectReader(v).field("models", t.models).status();
}

// The home folder of an account, from the user database; "" when unknown.
std::string homeOf(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  // pw_dir points into buf, so it must become a string of its own before buf goes away.
  return found->pw_dir;
}

}  // namespace

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Bootstrap::Bootstrap(Manager& s, Options o) : status(s), options(std::move(o)) {}

// startTask is joined first because it may still be creating installTask, and destroying a
// joinable thread ends the program. The wait lasts until the steps under way are over.
Bootstrap::~Bootstrap() {
  if (startTask.joinable()) startTask.join();
  if (installTask.joinable()) installTask.join();
}

void Bootstrap::Start() {
  startTask = std::thread([this] { CheckAndInstall(); });
}

Bootstrap::Deadline Bootstrap::after(Duration d) {
  return Clock::now() + d;
}

// argv must hold at least the program name, since front is read unchecked. ok means a normal exit
// with status 0. combined is all of stdout followed by all of stderr, not the order in which they
// were printed.
Bootstrap::Ran Bootstrap::run(std::vector<std::string> argv, Deadline deadline) const {
  process::Spec spec;
  spec.program = argv.front();
  spec.args.assign(std::make_move_iterator(argv.begin() + 1), std::make_move_iterator(argv.end()));
  spec.env = options.env;
  process::Outcome o = process::run(spec, Context(), deadline);
  Ran r;
  r.started = o.started;
  r.ok = o.exited && o.status == 0;
  r.out = std::move(o.stdoutText);
  r.combined = r.out + o.stderrText;
  if (!o.started) {
    r.err = o.error;
  } else if (o.killed) {
    r.err = "signal: killed";
  } else if (o.signal != 0) {
    r.err = "signal: " + signalName(o.signal);
  } else if (!r.ok) {
    r.err = format("exit status %d", o.status);
  }
  return r;
}

bool Bootstrap::found(std::string_view command) const {
  return !process::lookPath(std::string(command), options.env).empty();
}

// Returns true when an installation was started in the background; otherwise wssh is brought up on
// the calling thread and the result is false. Call it at most once per object: assigning over a
// joinable installTask ends the program.
bool Bootstrap::CheckAndInstall() {
  log::line("[Bootstrap] Verification des dependances systeme...");
  std::vector<std::string> packages;
  bool dockerMissing = false;
  for (const auto& [command, package] : requiredCommands) {
    if (found(command)) continue;
    log::line(format("[Bootstrap] Commande manquante: %s (paquet: %s)", command, package));
    packages.emplace_back(package);
    if (command == "docker") dockerMissing = true;
  }
  const bool ollamaNeeded = needsOllamaSetup();
  if (!packages.empty() || ollamaNeeded) {
    status.setRunning(true);
    installTask = std::thread([this, packages = std::move(packages), dockerMissing]() mutable {
      runInstallation(std::move(packages), dockerMissing);
    });
    return true;
  }
  log::line("[Bootstrap] Toutes les dependances sont presentes");
  ensureWssh();
  return false;
}

// The phases do not depend on each other's success: Ollama may answer natively even if apt failed.
// finish comes last, once no step is left to report.
void Bootstrap::runInstallation(std::vector<std::string> packages, bool dockerMissing) {
  if (!packages.empty()) installMissing(std::move(packages), dockerMissing);
  ensureOllamaContainer();
  ensureWssh();
  status.finish();
}

// ---------------------------------------------------------------------------
// Packages and the container engine

void Bootstrap::installMissing(std::vector<std::string> packages, bool dockerMissing) {
  // One deadline covers apt and the Docker set-up together: if apt takes 280 of the 300 seconds,
  // Docker gets the remaining 20.
  const Deadline deadline = after(kInstallLimit);
  std::vector<std::string> unique;
  for (auto& p : packages) {
    // Two commands may come from one package; the first mention is kept, so a, b, a becomes a, b.
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(std::move(p));
  }
  const std::string list = join(unique, ", ");
  status.setStatus("Installation", format("Paquets: %s", list), 5);

  status.setStatus("Installation", "Mise a jour de la liste des paquets...", 10);
  // A failed update is only a warning, since the package lists already on disk may be enough for
  // the install.
  if (Ran r = run({"sudo", "apt-get", "update", "-qq"}, deadline); !r.ok) {
    log::line(format("[Bootstrap] Avertissement apt update: %v\n%s", r.err, r.combined));
  }

  status.setStatus("Installation", format("Installation de %s...", list), 15);
  std::vector<std::string> install = {"sudo", "apt-get", "install", "-y", "-qq"};
  install.insert(install.end(), unique.begin(), unique.end());
  if (Ran r = run(install, deadline); !r.ok) {
    const std::string text = format("Erreur d'installation: %v", r.err);
    log::line(format("[Bootstrap] %s\n%s", text, r.combined));
    status.setError(text);
    return;
  }
  status.setStatus("Installation", "Paquets installes", 25);

  if (dockerMissing) setupDocker(deadline);

  // apt may succeed without putting a command on the PATH, so each is looked up again; an absence
  // is logged, not set as an error.
  std::vector<std::string> still;
  for (const auto& [command, package] : requiredCommands) {
    if (!found(command)) still.push_back(format("%s(%s)", command, package));
  }
  if (!still.empty()) {
    log::line(format("[Bootstrap] Commandes toujours manquantes apres installation: %s",
                     join(still, ", ")));
  } else {
    log::line("[Bootstrap] Toutes les dependances installees avec succes");
  }
}

// Best effort: a failed step is logged and the next is still tried. The caller gets no result;
// ensureOllamaContainer later finds out for itself what works.
void Bootstrap::setupDocker(Deadline deadline) {
  status.setStatus("Docker", "Configuration du service Docker...", 30);
  for (std::vector<std::string> argv :
       {std::vector<std::string>{"sudo", "systemctl", "enable", "docker"},
        std::vector<std::string>{"sudo", "systemctl", "start", "docker"}}) {
    if (Ran r = run(argv, deadline); !r.ok) {
      log::line(format("[Bootstrap] Avertissement Docker setup (%s): %v\n%s", join(argv, " "),
                       r.err, r.combined));
    }
  }

  status.setStatus("Docker", "Ajout de l'utilisateur au groupe docker...", 35);
  if (Ran r = run({"sudo", "usermod", "-aG", "docker", getCurrentUser(deadline)}, deadline);
      !r.ok) {
    log::line(format("[Bootstrap] Avertissement ajout groupe docker: %v\n%s", r.err, r.combined));
  }

  status.setStatus("Docker", "Attente du demarrage de Docker...", 38);
  for (int i = 0; i < kDockerAttempts; ++i) {
    if (run({"docker", "info"}, deadline).ok) {
      status.setStatus("Docker", "Docker est operationnel", 40);
      return;
    }
    std::this_thread::sleep_for(options.dockerRetry);
  }
  log::line("[Bootstrap] Avertissement: Docker n'est pas encore pret apres 30s");
}

// ---------------------------------------------------------------------------
// The model server

bool Bootstrap::isOllamaAPIReachable(Deadline deadline) {
  // The probe ends after its own 5 seconds or at the caller's deadline, whichever is sooner: with
  // 2 seconds of the phase left, it gets 2. std::nullopt leaves just the 5.
  Deadline limit = after(kProbeLimit);
  if (deadline && *deadline < *limit) limit = deadline;
  // curl discards the body and prints the status code, so the output can be compared with 200 as a
  // whole.
  Ran r = run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
               std::string(kOllamaURL) + "/api/tags"},
              limit);
  return r.ok && text::trimSpace(r.combined) == "200";
}

// Any failure, from a silent server to an unreadable reply, counts as not installed. A model asked
// for as "abc" matches "abc" or "abc:latest"; "abc:7b" must match exactly, since latest is then
// empty and its test is skipped.
bool Bootstrap::isModelInstalled(std::string_view model, Deadline deadline) {
  Deadline limit = after(kTagsLimit);
  if (deadline && *deadline < *limit) limit = deadline;
  Ran r = run({"curl", "-s", std::string(kOllamaURL) + "/api/tags"}, limit);
  if (!r.ok) return false;
  auto tags = json::decode<Tags>(r.out);
  if (!tags) return false;
  const std::string latest =
      model.find(':') == std::string_view::npos ? std::string(model) + ":latest" : std::string();
  return std::any_of(tags->models.begin(), tags->models.end(), [&](const TagName& t) {
    return t.name == model || (!latest.empty() && t.name == latest);
  });
}

bool Bootstrap::hasModelsMissing(Deadline deadline) {
  for (std::string_view model : requiredModels) {
    if (!isModelInstalled(model, deadline)) return true;
  }
  return false;
}

// std::nullopt covers both a missing container and a docker command that failed or ran out of
// time; otherwise the result is Docker's own word for the state, such as running or exited.
std::optional<std::string> Bootstrap::inspectContainer(Deadline deadline) {
  Ran r = run({"docker", "inspect", "ollama", "--format", "{{.State.Status}}"}, deadline);
  if (!r.ok) return std::nullopt;
  return std::string(text::trimSpace(r.out));
}

bool Bootstrap::publishesOllamaPort(Deadline deadline) {
  // One line per published binding: "11434/tcp -> 0.0.0.0:11434".
  Ran r = run({"docker", "port", "ollama"}, deadline);
  if (!r.ok) return false;
  for (std::string_view line : text::split(r.out, "\n")) {
    line = text::trimSpace(line);
    const auto colon = line.rfind(':');
    if (line.find(" -> ") != std::string_view::npos && colon != std::string_view::npos &&
        line.substr(colon + 1) == "11434") {
      return true;
    }
  }
  return false;
}

// A server that answers needs set-up only if a model is absent. A running container whose API is
// silent reaches the last line, where the lookups fail for as long as it stays silent, so any
// required model counts as missing.
bool Bootstrap::needsOllamaSetup() {
  if (isOllamaAPIReachable(std::nullopt)) return hasModelsMissing(std::nullopt);
  if (!found("docker")) return true;
  const auto state = inspectContainer(after(options.inspectLimit));
  if (!state || *state != "running") return true;
  return hasModelsMissing(std::nullopt);
}

// Settles which server to use, then pulls models through it. If the API answers, Docker is
// consulted to choose the mode; if not, the container is set up, which needs docker.
void Bootstrap::ensureOllamaContainer() {
  const Deadline deadline = after(kOllamaLimit);
  status.setStatus("Ollama", "Detection d'Ollama...", 45);
  std::string mode;
  if (isOllamaAPIReachable(deadline)) {
    // The container set-up publishes port 11434 with a restart policy, so a
    // running container named ollama that publishes it is the server that
    // answered: it stays, and models go through it. One that runs without
    // publishing the port is something else, left alone beside the native
    // server; one that is not running is a leftover.
    const auto state = found("docker") ? inspectContainer(after(options.inspectLimit))
                                       : std::optional<std::string>();
    // An inspection that failed or timed out leaves state empty: running is then false, the mode
    // becomes native and no container is removed.
    const bool running = state && *state == "running";
    if (running && publishesOllamaPort(after(options.inspectLimit))) {
      log::line("[Bootstrap] Conteneur Docker ollama actif sur le port 11434, conserve");
      mode = "docker";
    } else if (running) {
      log::line("[Bootstrap] Ollama natif detecte sur le port 11434");
      log::line(
          "[Bootstrap] Conteneur Docker ollama actif sans le port 11434: conserve, Ollama natif "
          "utilise");
      mode = "native";
    } else {
      log::line("[Bootstrap] Ollama natif detecte sur le port 11434");
      if (state) {
        log::line(
            format("[Bootstrap] Conteneur Docker ollama trouve (status: %s), suppression car "
                   "Ollama natif actif",
                   *state));
        run({"docker", "rm", "-f", "ollama"}, deadline);
      }
      mode = "native";
    }
  } else if (!found("docker")) {
    log::line("[Bootstrap] Ni Ollama natif ni Docker disponible");
    status.setError("Ollama non disponible: aucune installation native ni Docker detectee");
    return;
  } else {
    // The probe, not setUp, decides whether to go on: ensureOllamaDocker also returns true when
    // the container runs but its API never answered.
    const bool setUp = ensureOllamaDocker(deadline);
    if (!isOllamaAPIReachable(deadline)) {
      constexpr std::string_view text = "Ollama ne repond pas apres configuration Docker";
      log::line(format("[Bootstrap] %s", text));
      // A set-up that failed has already said why; a silent one must not end
      // as a success.
      if (setUp) status.setError(text);
      return;
    }
    mode = "docker";
  }
  status.setStatus("Ollama", format("Ollama actif (mode: %s)", mode), 80);
  ensureOllamaModels(mode, deadline);
}

// Returns false only after setting an error in status; true means a container is running or was
// started, not that its API answers. One that will not start is removed and created anew.
bool Bootstrap::ensureOllamaDocker(Deadline deadline) {
  status.setStatus("Ollama", "Verification du conteneur Ollama...", 48);
  if (const auto state = inspectContainer(deadline)) {
    if (*state == "running") {
      status.setStatus("Ollama", "Conteneur Ollama deja actif", 75);
      return true;
    }
    status.setStatus("Ollama", "Demarrage du conteneur Ollama...", 50);
    // The container made below publishes this port, so starting it while another process listens
    // there would fail. Checking first gives a precise message and keeps the container from being
    // removed as broken.
    if (portListening("11434", deadline)) {
      constexpr std::string_view text =
          "Port 11434 occupe par un processus inconnu, impossible de demarrer le conteneur Ollama";
      log::line(format("[Bootstrap] %s", text));
      status.setError(text);
      return false;
    }
    Ran started = run({"docker", "start", "ollama"}, deadline);
    if (started.ok) {
      status.setStatus("Ollama", "Conteneur Ollama demarre", 75);
      waitForOllamaReady(deadline);
      return true;
    }
    log::line(format("[Bootstrap] %s\n%s",
                     format("Erreur demarrage conteneur Ollama: %v", started.err),
                     started.combined));
    log::line("[Bootstrap] Suppression du conteneur en conflit et recreation...");
    // The name must be free for docker run below. Models kept in the ollama-data volume survive,
    // as rm leaves named volumes in place.
    run({"docker", "rm", "-f", "ollama"}, deadline);
  }

  status.setStatus("Ollama", "Telechargement de l'image ollama/ollama...", 55);
  if (Ran r = run({"docker", "pull", "ollama/ollama"}, deadline); !r.ok) {
    const std::string text = format("Erreur pull image Ollama: %v", r.err);
    log::line(format("[Bootstrap] %s\n%s", text, r.combined));
    status.setError(text);
    return false;
  }

  status.setStatus("Ollama", "Creation du conteneur Ollama avec GPU...", 65);
  // unless-stopped brings the container back after a crash or reboot unless it was stopped by
  // hand. With -d the command returns before the API is up, hence the wait that follows.
  if (Ran r = run({"docker", "run", "-d", "--name", "ollama", "--gpus", "all", "-v",
                   "ollama-data:/root/.ollama", "-p", "11434:11434", "--restart", "unless-stopped",
                   "ollama/ollama"},
                  deadline);
      !r.ok) {
    const std::string text = format("Erreur creation conteneur Ollama: %v", r.err);
    log::line(format("[Bootstrap] %s\n%s", text, r.combined));
    status.setError(text);
    return false;
  }
  status.setStatus("Ollama", "Conteneur Ollama cree et demarre", 70);
  waitForOllamaReady(deadline);
  return true;
}

// Running out of attempts is only logged: ensureOllamaContainer probes once more afterwards and
// reports the error.
void Bootstrap::waitForOllamaReady(Deadline deadline) {
  status.setStatus("Ollama", "Attente du demarrage d'Ollama...", 72);
  for (int i = 0; i < kOllamaAttempts; ++i) {
    if (isOllamaAPIReachable(deadline)) {
      log::line("[Bootstrap] Ollama API prete");
      return;
    }
    std::this_thread::sleep_for(options.ollamaRetry);
  }
  log::line("[Bootstrap] Avertissement: Ollama API pas prete apres 60s");
}

void Bootstrap::ensureOllamaModels(std::string_view mode, Deadline deadline) {
  const int n = static_cast<int>(std::size(requiredModels));
  for (int k = 0; k < n; ++k) {
    const std::string model(requiredModels[k]);
    if (isModelInstalled(model, deadline)) {
      log::line(format("[Bootstrap] Modele %s deja installe", model));
      continue;
    }
    // The models share the range from 80 to 95: three of them show 80, 85 and 90. Multiplying
    // before dividing matters, as k / n alone would be 0 in integers.
    status.setStatus("Modele",
                     format("Installation du modele %s (peut prendre plusieurs minutes)...", model),
                     80 + k * 15 / n);
    // In docker mode the pull runs inside the container, since the host need not have an ollama
    // command.
    std::vector<std::string> pull =
        mode == "docker"
            ? std::vector<std::string>{"docker", "exec", "ollama", "ollama", "pull", model}
            : std::vector<std::string>{"ollama", "pull", model};
    // The first failed pull ends the loop, so later models are not tried and 95 is not shown.
    if (Ran r = run(pull, deadline); !r.ok) {
      const std::string text = format("Erreur installation modele %s: %v", model, r.err);
      log::line(format("[Bootstrap] %s\n%s", text, r.combined));
      status.setError(text);
      return;
    }
    log::line(format("[Bootstrap] Modele %s installe avec succes", model));
  }
  status.setStatus("Modele", "Tous les modeles sont prets", 95);
}

// ---------------------------------------------------------------------------
// The web terminal and the account

bool Bootstrap::portListening(std::string_view port, Deadline deadline) {
  // The pipeline's exit status is grep's, 0 only when a line matched. -n prints ports as digits,
  // and the space after the port keeps :80 from matching :8080. port enters the shell text
  // unquoted, so pass digits only.
  const std::string check = format("ss -tlnp 2>/dev/null | grep ':%s '", port);
  Ran r = run({"bash", "-c", check}, deadline);
  return r.ok && r.combined.find(port) != std::string::npos;
}

std::string Bootstrap::getCurrentUser(Deadline deadline) {
  Ran r = run({"whoami"}, deadline);
  if (!r.ok) return options.fallbackUser;
  return std::string(text::trimSpace(r.out));
}

// Returns the first executable wssh found, or an empty string. The PATH comes first, then
// .local/bin in the home folder, which may not be on this process's PATH.
std::string Bootstrap::resolveWsshPath() {
  if (std::string path = process::lookPath("wssh", options.env); !path.empty()) return path;
  const std::string user = getCurrentUser(std::nullopt);
  // The account's real home first (root's is /root), then the usual place.
  std::vector<std::string> candidates;
  if (const std::string home = homeOf(user); !home.empty()) {
    candidates.push_back(home + "/.local/bin/wssh");
  }
  const std::string usual = format("/home/%s/.local/bin/wssh", user);
  // With a home of /home/user both paths are equal and one test is enough; for root, /root is
  // tried before /home/root.
  if (candidates.empty() || candidates.front() != usual) candidates.push_back(usual);
  for (const auto& path : candidates) {
    if (run({"test", "-x", path}, std::nullopt).ok) return path;
  }
  return {};
}

// The outcome goes to the log alone: a terminal that is absent or does not come up sets no error
// in status.
void Bootstrap::ensureWssh() {
  const std::string path = resolveWsshPath();
  if (path.empty()) {
    log::line("[Bootstrap] wssh non installe, terminal SSH web non disponible");
    return;
  }
  if (portListening("8888", std::nullopt)) {
    log::line("[Bootstrap] wssh deja actif sur le port 8888");
    return;
  }
  log::line(format("[Bootstrap] Demarrage de wssh (%s) sur le port 8888...", path));
  const std::string start =
      format("nohup %s --address=0.0.0.0 --port=8888 --debug=True > %s 2>&1 &",
             text::shellQuote(path), text::shellQuote(options.wsshLog));
  // The trailing & makes bash return at once, so its exit status says nothing about wssh. Only a
  // bash that could not be started is caught here; the port poll below shows whether wssh came up.
  if (Ran r = run({"bash", "-c", start}, std::nullopt); !r.started) {
    log::line(format("[Bootstrap] Erreur demarrage wssh: %v", r.err));
    return;
  }
  for (int i = 0; i < kWsshAttempts; ++i) {
    std::this_thread::sleep_for(options.wsshRetry);
    if (portListening("8888", std::nullopt)) {
      log::line("[Bootstrap] wssh demarre et pret sur le port 8888");
      return;
    }
  }
  log::line("[Bootstrap] Avertissement: wssh n'a pas demarre dans les 5 secondes");
}

}  // namespace orvane::bootstrap
