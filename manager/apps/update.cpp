// Updates of catalogue services: whether the registry holds a newer image,
// and the replacement of the container, with the old one put back when the
// new one does not answer.
#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/commands.h"
#include "manager/apps/manager.h"
#include "manager/apps/ports.h"
#include "manager/apps/probe.h"

namespace orvane::apps {

namespace {

// The name the old container has while its successor proves itself.
std::string rollbackName(std::string_view name) {
  // Derived from the service's name alone, so a later run can recognise a container left by an
  // interrupted update.
  return std::string(name) + "-orvane-rollback";
}

}  // namespace

void toJson(json::Writer& w, const UpdateCheck& c) {
  w.beginObject();
  json::member(w, "app", c.app);
  json::member(w, "image", c.image);
  json::member(w, "current", c.current);
  json::member(w, "latest", c.latest);
  json::member(w, "available", c.available);
  json::member(w, "pulled", c.pulled);
  if (!c.error.empty()) json::member(w, "error", c.error);
  w.endObject();
}

// Compares image ids, not tags: the container keeps the id it was created from, while the pull
// moves the local tag to what the registry has now. The running container is not touched.
Expected<UpdateCheck> Manager::CheckUpdate(const Context& ctx, std::string_view name) {
  const PersistentService* s = GetPersistentService(name);
  if (s == nullptr) return Error(format("service persistant non trouve: %s", name));
  const auto current = exec.RunUnsafe(
      ctx, format("docker inspect %s --format '{{.Image}}' 2>/dev/null", shellWord(s->Name)));
  if (!current.Success) return Error(format("le service %s n'est pas installe", s->Name));
  UpdateCheck c{.app = s->Name, .image = s->Image};
  c.current = std::string(text::trimSpace(current.Stdout));
  // A failed pull does not end the check. Its error goes into the result, and the comparison is
  // made with the image the tag names locally.
  const PullResult pull = puller_.Pull(ctx, s->Image, {});
  c.pulled = pull.ok;
  c.error = pull.error;
  const auto latest = exec.RunUnsafe(
      ctx, format("docker image inspect %s --format '{{.Id}}' 2>/dev/null", shellWord(s->Image)));
  if (latest.Success) c.latest = std::string(text::trimSpace(latest.Stdout));
  // An empty id means that the local image could not be inspected, so no update is claimed.
  c.available = !c.latest.empty() && c.latest != c.current;
  return c;
}

ActionResult Manager::UpdateService(const Context& ctx, const PersistentService& s, Job& job) {
  ActionResult result{.App = s.Name, .Action = "update"};
  const std::string container = shellWord(s.Name);
  const std::string previous = rollbackName(s.Name);
  // For failures that need no rollback: marks the step as failed and gives back the result with
  // the error. Once the old container has been renamed, rollback below takes its place.
  auto fail = [&](std::string step, std::string error) {
    job.step(step, kStepFailed, error);
    result.Error = std::move(error);
    return result;
  };

  const auto current =
      exec.RunUnsafe(ctx, format("docker inspect %s --format '{{.Image}}' 2>/dev/null", container));
  if (!current.Success) return fail("check", format("le service %s n'est pas installe", s.Name));
  // Noted before the pull, which may move the tag: the id is needed to see whether the image
  // changed and, at the end, to remove the old one.
  const std::string oldImage(text::trimSpace(current.Stdout));
  // A container that already has the rollback name would make the rename below fail. Looking now
  // ends the update before the download and with the service still running.
  if (exec.RunUnsafe(
              ctx, format("docker inspect %s --format '{{.Id}}' 2>/dev/null", shellWord(previous)))
          .Success) {
    return fail("check", format("le conteneur %s reste d'une mise a jour interrompue: supprimez-le "
                                "ou renommez-le %s avant de recommencer",
                                previous, s.Name));
  }

  // Pulled while the old container still runs, so the service is down only for the replacement and
  // not for the download.
  if (auto missing = pullImage(ctx, s, &job)) return fail("pull", *missing);
  const auto latest = exec.RunUnsafe(
      ctx, format("docker image inspect %s --format '{{.Id}}' 2>/dev/null", shellWord(s.Image)));
  const std::string newImage(text::trimSpace(latest.Stdout));
  if (newImage.empty() || newImage == oldImage) {
    job.step("check", kStepDone, "Le service utilise deja l'image la plus recente");
    result.Success = true;
    result.Output = "Le service est deja a jour";
    return result;
  }
  // Also settled before the stop: if the passwords cannot be read or saved, the service goes on
  // running.
  auto passwords = secrets.ensure(s);
  if (!passwords) {
    return fail("check",
                passwords.error().wrap("mots de passe du service indisponibles").message());
  }

  // The old container steps aside, stopped and renamed, image and all: it
  // is the way back.
  job.step("stop", kStepRunning, "Arret de l'ancien conteneur");
  const auto stop = exec.RunUnsafe(ctx, "docker stop " + container);
  // The rename is tried only after a successful stop; otherwise the stop's own result is carried
  // on, so one test below covers both commands.
  const auto rename =
      stop.Success
          ? exec.RunUnsafe(ctx, format("docker rename %s %s", container, shellWord(previous)))
          : stop;
  // Dropped before the result is looked at, since the stop may have taken effect even if the
  // rename failed.
  invalidateCache();
  if (!rename.Success) {
    // The container still has its own name here, so starting it again is the whole way back.
    exec.RunUnsafe(ctx, "docker start " + container);
    return fail("stop", errorString(rename));
  }
  job.step("stop", kStepDone, "Ancien conteneur arrete et conserve");

  // From here on, a failure puts the old container back.
  auto rollback = [&](std::string step, std::string why) {
    job.step(step, kStepFailed, why);
    job.step("rollback", kStepRunning, "Retour a l'ancienne version");
    // The new container has to go first, as it holds the name the old one needs back. The result
    // is ignored: when the creation failed there may be nothing to remove.
    exec.RunUnsafe(ctx, format("docker rm -f %s 2>/dev/null", container));
    // The start depends on the rename: if that fails, no container of this name is left to start,
    // and the error returned is that of the rename.
    const auto back = exec.RunUnsafe(ctx, format("docker rename %s %s && docker start %s",
                                                 shellWord(previous), container, container));
    invalidateCache();
    if (back.Success) {
      job.step("rollback", kStepDone, "Ancienne version remise en service");
      result.Error = why + "; ancienne version remise en service";
    } else {
      job.step("rollback", kStepFailed, errorString(back));
      result.Error =
          format("%s; le retour a l'ancienne version a echoue: %s", why, errorString(back));
    }
    result.Output += back.Stdout + back.Stderr;
    return result;
  };

  job.step("create", kStepRunning, "Creation du nouveau conteneur");
  // The passwords travel beside the command, as environment entries, and the builder of the
  // command text is not given them.
  const auto create =
      exec.RunUnsafe(ctx, buildPersistentDockerCreateCmd(s), executor::Extras{.env = *passwords});
  result.Output = create.Stdout + create.Stderr;
  if (!create.Success) return rollback("create", errorString(create));
  job.step("create", kStepDone, "Nouveau conteneur cree");

  job.step("start", kStepRunning, "Demarrage du nouveau conteneur");
  const auto start = exec.RunUnsafe(ctx, "docker start " + container);
  invalidateCache();
  // Only stderr is kept, as docker start just repeats the container's name on stdout.
  result.Output += start.Stderr;
  if (!start.Success) return rollback("start", errorString(start));
  job.step("start", kStepDone, "Nouveau conteneur demarre");

  // A successful start only says that the process was launched; it may still exit or never listen.
  // An entry without a TCP port has nothing to probe, and its start is taken as enough.
  if (const auto port = firstTcpPort(s)) {
    job.step("answer", kStepRunning,
             format("Attente de la reponse du service sur le port %d", *port));
    if (!waitForAnswer(ctx, *port, options_.answerWait)) {
      return rollback("answer", format("le nouveau conteneur ne repond pas sur le port %d apres %v",
                                       *port, options_.answerWait));
    }
    job.step("answer", kStepDone, format("Le service repond sur le port %d", *port));
  } else {
    job.step("answer", kStepSkipped, "Aucun port TCP a sonder");
  }

  // The new one answers: the old container and its image can go (an image
  // another container still uses stays).
  job.step("cleanup", kStepRunning, "Suppression de l'ancienne version");
  // The container goes before its image, because docker refuses to remove an image that a
  // container still uses. After this line there is no way back. Neither result is checked, so a
  // leftover does not turn a working update into a failure.
  exec.RunUnsafe(ctx, format("docker rm %s", shellWord(previous)));
  exec.RunUnsafe(ctx, format("docker image rm %s 2>/dev/null", shellWord(oldImage)));
  invalidateCache();
  job.step("cleanup", kStepDone, "Ancienne version supprimee");
  result.Success = true;
  result.Output += format("Mis a jour: %s -> %s\n", oldImage, newImage);
  return result;
}

// An unknown name is refused here at once, before a job exists.
Expected<std::shared_ptr<Job>> Manager::StartUpdate(const Context& ctx, const std::string& name) {
  const PersistentService* s = GetPersistentService(name);
  if (s == nullptr) return Error(format("service persistant non trouve: %s", name));
  // The job outlives the request, whose context may end first and would stop the update midway. It
  // gets a fresh context that takes over only the requester.
  Context background;
  if (const std::string* who = executor::RequesterOf(ctx))
    background = executor::WithRequester(Context(), *who);
  // The entry is captured as a pointer and the manager as this, so both must live until the job
  // ends.
  return jobs_.start(name, "update", [this, s, background](Job& job) {
    return UpdateService(background, *s, job);
  });
}

}  // namespace orvane::apps
