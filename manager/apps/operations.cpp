// Actions, installs, modules and configuration of one application.
#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/commands.h"
#include "manager/apps/discovery.h"
#include "manager/apps/manager.h"
#include "manager/apps/parsers.h"
#include "manager/apps/secrets.h"

namespace orvane::apps {

namespace {

// Matches "ollama" anywhere in the name, whatever the case: "My-Ollama" becomes "my-ollama" and
// counts. The application's type plays no part.
bool isModelServerLike(std::string_view name) {
  return name == "ollama" || text::toLowerAscii(name).find("ollama") != std::string::npos;
}

// apt-get, snap, docker and ollama would read a value beginning with "-" as
// one of their options, quoted or not; no package, image or model name
// begins so.
Status checkName(std::string_view name) {
  // Only the first character is tested, so an empty name passes.
  if (name.starts_with('-')) return Error(format("nom invalide (commence par un tiret): %s", name));
  return {};
}

}  // namespace

std::string Manager::ollamaCmd(const Context& ctx) {
  // The result is a prefix to which callers append a subcommand such as " list" or " pull". It is
  // worked out again on each call, because the server may have moved between host and container.
  return isOllamaNative(ctx) ? "ollama" : "docker exec ollama ollama";
}

// Folds two kinds of failure into one ActionResult. When Run returns an error there is no output,
// and its message becomes Error; when the command ran, its own success flag, output and error text
// are passed on.
ActionResult Manager::runValidated(const Context& ctx, std::string_view name, std::string label,
                                   std::string refusedLabel, const std::string& command) {
  auto r = exec.Run(ctx, command);
  if (!r) {
    return {.App = std::string(name),
            .Action = std::move(refusedLabel),
            .Success = false,
            .Error = r.error().message()};
  }
  // Done even when the command failed, since it may have changed something before stopping.
  invalidateCache();
  return {.App = std::string(name),
          .Action = std::move(label),
          .Success = r->Success,
          .Output = r->Stdout + r->Stderr,
          .Error = errorString(*r)};
}

// The listed record, not the bare name, is what the command is built from, so its type must be
// right. An unlisted name or an action that cannot be built gives an error before any command of
// the action runs.
Expected<ActionResult> Manager::ExecuteAction(const Context& ctx, std::string_view name,
                                              std::string_view action) {
  auto app = GetApp(ctx, name);
  if (!app) return app.error();
  auto command = buildActionCommand(*app, action);
  if (!command) return command.error();
  return runValidated(ctx, name, std::string(action), std::string(action), *command);
}

Expected<ActionResult> Manager::InstallApp(const Context& ctx, std::string_view name,
                                           std::string_view method, std::string_view version,
                                           std::string_view /*options*/) {
  if (Status s = checkName(name); !s) return s.error();
  // The prefix costs two commands: only the model server's method needs it.
  const std::string prefix = method == "ollama" ? ollamaCmd(ctx) : std::string();
  auto command = buildInstallCommand(method, name, version, prefix);
  if (!command) return command.error();
  return runValidated(ctx, name, "install", "install", *command);
}

Expected<std::optional<std::vector<Module>>> Manager::GetModules(const Context& ctx,
                                                                 std::string_view name) {
  auto app = GetApp(ctx, name);
  if (!app) return app.error();
  std::vector<Module> modules;
  // The name is tested before the type, so a container whose name contains "ollama" lists models
  // rather than mounts.
  if (isModelServerLike(app->Name)) {
    const auto r = exec.RunUnsafe(ctx, ollamaCmd(ctx) + " list 2>/dev/null");
    if (!r.Success) return std::optional<std::vector<Module>>();
    modules = parseModelList(r.Stdout);
  } else if (app->Type == kTypeDocker) {
    // The template prints each mount followed by a space, the form parseMounts splits on:
    // "/srv/a:/data /srv/b:/conf " gives two modules.
    const auto r = exec.RunUnsafe(
        ctx, format("docker inspect %s --format '{{range .Mounts}}{{.Source}}:{{.Destination}} "
                    "{{end}}' 2>/dev/null",
                    shellWord(app->Name)));
    if (!r.Success) return std::optional<std::vector<Module>>();
    modules = parseMounts(r.Stdout);
  } else {
    return std::optional<std::vector<Module>>(std::vector<Module>{});
  }
  // A listing that found nothing is written as null, unlike the empty list
  // of an application without modules.
  if (modules.empty()) return std::optional<std::vector<Module>>();
  return std::optional<std::vector<Module>>(std::move(modules));
}

Expected<ActionResult> Manager::changeModule(const Context& ctx, std::string_view name,
                                             std::string_view module, bool install) {
  // Checked before the lookup, so a refused module name costs no discovery. Quoting further down
  // protects the text from the shell but would not stop a leading dash from being read as an
  // option.
  if (Status s = checkName(module); !s) return s.error();
  auto app = GetApp(ctx, name);
  if (!app) return app.error();
  if (!isModelServerLike(app->Name)) {
    return Error(format(install ? "installation de modules non supportee pour l'application %s"
                                : "suppression de modules non supportee pour l'application %s",
                        name));
  }
  const std::string label = install ? "install-module" : "delete-module";
  const std::string command =
      format("%s %s %s", ollamaCmd(ctx), install ? "pull" : "rm", text::shellQuote(module));
  // The two labels differ: a pull of "llama3" that ran is reported as "install-module:llama3", a
  // refused one as plain "install-module".
  return runValidated(ctx, name, format("%s:%s", label, module), label, command);
}

Expected<ActionResult> Manager::InstallModule(const Context& ctx, std::string_view name,
                                              std::string_view module) {
  return changeModule(ctx, name, module, true);
}

Expected<ActionResult> Manager::DeleteModule(const Context& ctx, std::string_view name,
                                             std::string_view module) {
  return changeModule(ctx, name, module, false);
}

Expected<std::string> Manager::GetConfig(const Context& ctx, std::string_view name) {
  auto app = GetApp(ctx, name);
  if (!app) return app.error();
  // The type decides before ConfigPath is looked at. Catalogue entries not installed carry the
  // docker type as well, so they take this branch and end in its error if the inspection fails.
  if (app->Type == kTypeDocker) {
    const auto r = exec.RunUnsafe(ctx, format("docker inspect %s 2>/dev/null", shellWord(name)));
    if (!r.Success) {
      return Error(format("impossible d'inspecter le conteneur %s: %s", name, r.Stderr));
    }
    return r.Stdout;
  }
  if (!app->ConfigPath.empty()) {
    const auto r = exec.RunUnsafe(ctx, format("cat %s 2>/dev/null", shellWord(app->ConfigPath)));
    if (!r.Success) return Error(format("impossible de lire la configuration: %s", r.Stderr));
    return r.Stdout;
  }
  // Reached by an application that is neither a container nor has a ConfigPath, such as a snap
  // built by parseSnapApps.
  return Error(format("aucun fichier de configuration connu pour %s", name));
}

// The catalogue lookup comes before the action, so a request to delete the data of an application
// outside the catalogue is refused while its container is still untouched. Past that check, s is
// non-null whenever removeData is true, which the volume loop relies on.
Expected<ActionResult> Manager::Uninstall(const Context& ctx, std::string_view name,
                                          bool removeData) {
  const PersistentService* s = removeData ? GetPersistentService(name) : nullptr;
  if (removeData && s == nullptr) {
    return Error(format("seuls les services du catalogue ont des donnees a supprimer: %s", name));
  }
  auto result = ExecuteAction(ctx, name, "uninstall");
  // The data go only once their container has gone.
  if (!removeData || !result || !result->Success) return result;
  std::vector<std::string> failed;
  for (const std::string& volume : namedVolumes(*s)) {
    // A volume that cannot be removed does not stop the loop; its failure is collected and the
    // next one is tried.
    const auto r = exec.RunUnsafe(ctx, "docker volume rm " + shellWord(volume));
    result->Output += r.Stdout + r.Stderr;
    if (!r.Success) failed.push_back(format("%s: %s", volume, text::trimSpace(errorString(r))));
  }
  // ExecuteAction already invalidated the list, but another caller may have had it rebuilt while
  // the volumes were being removed.
  invalidateCache();
  if (!failed.empty()) {
    // The result turns to failure although the container has gone. With two failures the text
    // reads "volumes non supprimes: a: reason; b: reason", and Output keeps what the uninstall and
    // each removal printed.
    result->Success = false;
    std::string list;
    for (const auto& f : failed) list += (list.empty() ? "" : "; ") + f;
    result->Error = "volumes non supprimes: " + list;
  }
  return result;
}

void toJson(json::Writer& w, const Credential& c) {
  w.beginObject();
  json::member(w, "name", c.name);
  json::member(w, "value", c.value);
  w.endObject();
}

// Goes through the entry's Env rather than the saved map, so a saved value the entry no longer
// names is not returned. The name is checked first, and an unknown one leaves no audit line.
Expected<std::vector<Credential>> Manager::Credentials(const Context& ctx, std::string_view name) {
  const PersistentService* s = GetPersistentService(name);
  if (s == nullptr) return Error(format("service persistant non trouve: %s", name));
  const auto saved = secrets.savedValues(s->Name);
  std::vector<Credential> out;
  std::string names;
  // In the entry's order, only its own password variables.
  for (const auto& e : s->Env) {
    if (!isSettingVariable(e)) continue;
    // A variable without a saved value is skipped, both in the result and in the audited names.
    if (auto it = saved.find(e); it != saved.end()) {
      out.push_back({e, it->second});
      names += (names.empty() ? "" : ",") + e;
    }
  }
  // The read is audited even when nothing was found, as "variables=aucune"; two values found give
  // "variables=A,B". The requester is added only when the context carries one.
  std::string detail = "variables=" + (names.empty() ? std::string("aucune") : names);
  if (const std::string* who = executor::RequesterOf(ctx)) detail += " " + *who;
  exec.AuditEvent("READ", "identifiants du service " + s->Name, detail);
  return out;
}

}  // namespace orvane::apps
