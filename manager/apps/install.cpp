// Installation of a catalogue service as a container.
#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/commands.h"
#include "manager/apps/manager.h"
#include "manager/apps/ports.h"

namespace orvane::apps {

Expected<ActionResult> Manager::InstallPersistentService(const Context& ctx,
                                                         std::string_view name) {
  const PersistentService* s = GetPersistentService(name);
  if (s == nullptr) return Error(format("service persistant non trouve: %s", name));
  ActionResult result{.App = s->Name, .Action = "install"};
  const std::string container = shellWord(s->Name);
  const std::string image = shellWord(s->Image);

  const auto state = exec.RunUnsafe(
      ctx, format("docker inspect %s --format '{{.State.Status}}' 2>/dev/null", container));
  if (state.Success && text::trimSpace(state.Stdout) == "running") {
    result.Success = true;
    result.Output = "Le conteneur est deja en cours d'execution";
    return result;
  }

  // Nothing is changed before these two checks pass.
  if (auto busy = checkHostPorts(exec, ctx, *s)) {
    result.Error = std::move(*busy);
    return result;
  }
  auto passwords = secrets.ensure(*s);
  if (!passwords) return passwords.error().wrap("mots de passe du service indisponibles");

  if (state.Success) {
    // A stopped container of that name: removed, its named volumes stay for
    // the new one.
    exec.RunUnsafe(ctx, format("docker rm -f %s 2>/dev/null", container));
    invalidateCache();
  }

  const auto pull = exec.RunUnsafe(ctx, format("docker pull %s", image));
  if (!pull.Success &&
      !exec.RunUnsafe(ctx, format("docker image inspect %s 2>/dev/null", image)).Success) {
    result.Error = format("Image non disponible: %s", pull.Stderr);
    return result;
  }

  // The passwords reach the engine's client only through its environment.
  const auto run =
      exec.RunUnsafe(ctx, buildPersistentDockerRunCmd(*s), executor::Extras{.env = *passwords});
  invalidateCache();
  result.Success = run.Success;
  result.Output = run.Stdout + run.Stderr;
  result.Error = errorString(run);
  return result;
}

}  // namespace orvane::apps
