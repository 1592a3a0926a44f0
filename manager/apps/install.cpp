// Installation of a catalogue service as a container, step by step: the
// host ports, the image, the container's creation, its start and, for a
// streamed install, its first answer on its port.
#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/commands.h"
#include "manager/apps/manager.h"
#include "manager/apps/ports.h"
#include "manager/apps/probe.h"

namespace orvane::apps {

namespace {

// Tells job, when there is one.
void tell(Job* job, std::string_view step, std::string_view status, std::string_view message) {
  if (job != nullptr) job->step(step, status, message);
}

}  // namespace

// Returns nothing when an image is ready to use, else the error text for the caller's result.
// pulled, when given, receives the download's outcome even if a local image then stands in.
std::optional<std::string> Manager::pullImage(const Context& ctx, const PersistentService& s,
                                              Job* job, PullResult* pulled) {
  tell(job, "pull", kStepRunning, format("Telechargement de l'image %s", s.Image));
  ImagePuller::Report report;
  // Without a job, report stays empty, which Pull accepts. The plain pointer is enough because
  // Pull calls it only while it runs.
  if (job != nullptr) report = [job](const PullFigure& f) { job->progress("pull", f); };
  PullResult pull = puller_.Pull(ctx, s.Image, report);
  if (pulled != nullptr) *pulled = pull;
  if (pull.ok) {
    tell(job, "pull", kStepDone, format("Image %s a jour", s.Image));
    return std::nullopt;
  }
  // An image that exists only here (quillon-ai, built on the workstation)
  // serves when the registry cannot give it.
  if (exec.RunUnsafe(ctx, format("docker image inspect %s 2>/dev/null", shellWord(s.Image)))
          .Success) {
    // The caller sees a success here; the registry's error goes only into this step and into
    // pulled.
    tell(job, "pull", kStepWarning, format("Image locale utilisee (%s)", pull.error));
    return std::nullopt;
  }
  tell(job, "pull", kStepFailed, pull.error);
  return format("Image non disponible: %s", pull.error);
}

// Runs the steps in order and stops at the first that fails, with the reason in the result's
// Error. job may be null. waitAnswer adds a wait for the service's first answer, which cannot
// change the outcome.
ActionResult Manager::installService(const Context& ctx, const PersistentService& s, Job* job,
                                     bool waitAnswer) {
  ActionResult result{.App = s.Name, .Action = "install"};
  const std::string container = shellWord(s.Name);

  // This one answer is used twice: running ends the install before any step is told, and further
  // down any other state means that an old container holds the name.
  const auto state = exec.RunUnsafe(
      ctx, format("docker inspect %s --format '{{.State.Status}}' 2>/dev/null", container));
  if (state.Success && text::trimSpace(state.Stdout) == "running") {
    result.Success = true;
    result.Output = "Le conteneur est deja en cours d'execution";
    return result;
  }

  // Nothing is changed before these two checks pass.
  tell(job, "ports", kStepRunning, "Verification des ports");
  if (auto busy = checkHostPorts(exec, ctx, s)) {
    tell(job, "ports", kStepFailed, *busy);
    result.Error = std::move(*busy);
    return result;
  }
  tell(job, "ports", kStepDone, "Ports libres");
  // The passwords are obtained before the old container is removed, so a failure here leaves that
  // container in place. No step is told for it; the reason is only in the result.
  auto passwords = secrets.ensure(s);
  if (!passwords) {
    result.Error = passwords.error().wrap("mots de passe du service indisponibles").message();
    return result;
  }

  if (state.Success) {
    // A stopped container of that name: removed, its named volumes stay for
    // the new one.
    exec.RunUnsafe(ctx, format("docker rm -f %s 2>/dev/null", container));
    invalidateCache();
  }

  if (auto missing = pullImage(ctx, s, job)) {
    result.Error = std::move(*missing);
    return result;
  }

  // The passwords reach the engine's client only through its environment.
  tell(job, "create", kStepRunning, "Creation du conteneur");
  const auto create =
      exec.RunUnsafe(ctx, buildPersistentDockerCreateCmd(s), executor::Extras{.env = *passwords});
  // The cache is dropped before the outcome is looked at, so a failed creation drops it too.
  invalidateCache();
  result.Output = create.Stdout + create.Stderr;
  if (!create.Success) {
    tell(job, "create", kStepFailed, errorString(create));
    result.Error = errorString(create);
    return result;
  }
  tell(job, "create", kStepDone, "Conteneur cree");

  tell(job, "start", kStepRunning, "Demarrage du conteneur");
  // Its standard output only repeats the name.
  const auto start = exec.RunUnsafe(ctx, "docker start " + container);
  invalidateCache();
  result.Output += start.Stderr;
  if (!start.Success) {
    tell(job, "start", kStepFailed, errorString(start));
    result.Error = errorString(start);
    return result;
  }
  tell(job, "start", kStepDone, "Conteneur demarre");
  // Set before the wait: from here on only steps are told, and a service that stays silent does
  // not turn the install into a failure.
  result.Success = true;

  if (!waitAnswer) return result;
  const auto port = firstTcpPort(s);
  if (!port) {
    tell(job, "answer", kStepSkipped, "Aucun port TCP a sonder");
  } else {
    tell(job, "answer", kStepRunning,
         format("Attente de la reponse du service sur le port %d", *port));
    if (waitForAnswer(ctx, *port, options_.answerWait)) {
      tell(job, "answer", kStepDone, format("Le service repond sur le port %d", *port));
    } else {
      // Some services take longer to prepare their data the first time:
      // the container runs, the install stands.
      tell(job, "answer", kStepWarning,
           format("Le service ne repond pas encore sur le port %d apres %v (il peut encore "
                  "demarrer)",
                  *port, options_.answerWait));
    }
  }
  return result;
}

// Blocks the caller until the install ends. An Error means that it never began, because the name
// is unknown or the job was refused; an install that began and failed comes back as an
// ActionResult with its own Error.
Expected<ActionResult> Manager::InstallPersistentService(const Context& ctx,
                                                         std::string_view name) {
  const PersistentService* s = GetPersistentService(name);
  if (s == nullptr) return Error(format("service persistant non trouve: %s", name));
  return jobs_.runHere(s->Name, "install",
                       [&](Job& job) { return installService(ctx, *s, &job, false); });
}

Status Manager::CheckInstall(std::string_view name, std::string_view method) const {
  // Command-line tools take a word with a leading dash for an option, not for a name.
  if (name.starts_with('-')) return Error(format("nom invalide (commence par un tiret): %s", name));
  for (std::string_view m : {"apt", "snap", "docker", "ollama"}) {
    if (method == m) return {};
  }
  return Error(format("methode d'installation non supportee: %s", method));
}

namespace {

// The background work's context: never cancelled, naming who asked.
Context backgroundContext(const Context& request) {
  // A new Context shares no cancellation with the request, so the work goes on when the request
  // ends. The requester is carried over because the download's audit line reads it from the
  // context.
  if (const std::string* who = executor::RequesterOf(request))
    return executor::WithRequester(Context(), *who);
  return Context();
}

}  // namespace

Expected<std::shared_ptr<Job>> Manager::StartInstall(const Context& ctx, const std::string& name,
                                                     const std::string& method,
                                                     const std::string& version) {
  const Context background = backgroundContext(ctx);
  const PersistentService* s = GetPersistentService(name);
  // The full sequence serves only a catalogue entry asked for through docker without a version.
  // The same name with version 1.2, or with apt, takes the path below, which tells a single step
  // named install.
  if (s != nullptr && method == "docker" && version.empty()) {
    // The work can outlast this call, so the context is captured by value; s is a plain pointer,
    // and its catalogue entry must outlive the job.
    return jobs_.start(name, "install", [this, s, background](Job& job) {
      return installService(background, *s, &job, true);
    });
  }
  return jobs_.start(name, "install", [this, name, method, version, background](Job& job) {
    job.step("install", kStepRunning, format("Installation de %s (%s)", name, method));
    auto r = InstallApp(background, name, method, version, "");
    // Failure comes in two forms: an Error, turned into a result here, and a result whose Success
    // is false, passed on unchanged below. Both mark the step failed.
    if (!r) {
      job.step("install", kStepFailed, r.error().message());
      return ActionResult{.App = name, .Action = "install", .Error = r.error().message()};
    }
    job.step("install", r->Success ? kStepDone : kStepFailed,
             r->Success ? std::string("Installation terminee") : r->Error);
    return *r;
  });
}

}  // namespace orvane::apps
