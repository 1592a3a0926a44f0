/*
 * Answers the requests about applications: a handler checks its path values and body, makes a call
 * on the shared apps::Manager, and writes the outcome as JSON or as an event stream. It returns
 * right after an error answer, so the manager is asked to change something only when the checks
 * before that call have passed. Bodies are decoded through the fromJson overloads, and catalogue
 * entries are written through the toJson ones. InstallStream and Update start a job and hand it to
 * streamJob, which sends the 200 before the job's outcome is known; whatever deserves another
 * status has to be settled before that call.
 */
#include "manager/handlers/apps.h"

#include <map>

#include "common/strings.h"
#include "manager/apps/catalogue.h"
#include "manager/apps/ports.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

// Body of both install routes. The handlers refuse an empty name or method; an empty version is
// passed on for the manager to deal with.
struct InstallRequest {
  std::string name;
  std::string method;
  std::string version;
  std::string options;
};
orvane::Status fromJson(const boost::json::value& v, InstallRequest& r) {
  return json::ObjectReader(v)
      .field("name", r.name)
      .field("method", r.method)
      .field("version", r.version)
      .field("options", r.options)
      .status();
}

struct ActionRequest {
  std::string action;
};
orvane::Status fromJson(const boost::json::value& v, ActionRequest& r) {
  return json::ObjectReader(v).field("action", r.action).status();
}

struct ModuleRequest {
  std::string module;
};
orvane::Status fromJson(const boost::json::value& v, ModuleRequest& r) {
  return json::ObjectReader(v).field("module", r.module).status();
}

struct UninstallRequest {
  // Decides the outcome for an empty body, which never reaches the decoder: this default is then
  // what Uninstall passes on.
  bool removeData = false;
};
orvane::Status fromJson(const boost::json::value& v, UninstallRequest& r) {
  return json::ObjectReader(v).field("removeData", r.removeData).status();
}

constexpr std::string_view kNameRequired = "Nom d'application requis";

// An error of the application manager as an answer quotes it: its texts
// carry the request's names and values, which must not fill the answer.
std::string failure(const orvane::Error& e) {
  return text::excerpt(e.message());
}

// A streamed answer gets as long as its job takes; a reader that stops
// reading for a minute is let go (the job goes on).
constexpr Duration kStreamLimit = std::chrono::hours(24);
constexpr Duration kStreamIdle = std::chrono::seconds(60);

// What the dashboard needs of a catalogue entry besides the list: its
// published ports, its data volumes and the names of its generated values.
struct PortInfo {
  int host = 0;
  // Cut out of the mapping as text; nothing here checks that it is a number.
  std::string container = {};
  std::string protocol = {};
};
struct CatalogueInfo {
  std::string name = {};
  std::string image = {};
  std::vector<PortInfo> ports = {};
  std::vector<std::string> volumes = {};
  std::vector<std::string> generated = {};
};
void toJson(json::Writer& w, const PortInfo& p) {
  w.beginObject();
  json::member(w, "host", p.host);
  json::member(w, "container", p.container);
  json::member(w, "protocol", p.protocol);
  w.endObject();
}
void toJson(json::Writer& w, const CatalogueInfo& c) {
  w.beginObject();
  json::member(w, "name", c.name);
  json::member(w, "image", c.image);
  json::member(w, "ports", c.ports);
  json::member(w, "volumes", c.volumes);
  json::member(w, "generated", c.generated);
  w.endObject();
}

// Builds the answer for one catalogue entry by copying out of it, so the result does not depend on
// the entry afterwards. The host port and the protocol come from parseHostPort, the container port
// from the mapping's text.
CatalogueInfo catalogueInfo(const apps::PersistentService& s) {
  CatalogueInfo c{.name = s.Name, .image = s.Image, .volumes = apps::namedVolumes(s)};
  for (const auto& mapping : s.Ports) {
    auto host = apps::parseHostPort(mapping);
    // A mapping whose host port cannot be read is left out of the list; it does not fail the
    // answer.
    if (!host) continue;
    std::string_view rest = std::string_view(mapping).substr(mapping.rfind(':') + 1);
    rest = rest.substr(0, rest.find('/'));
    c.ports.push_back({host->port, std::string(rest), host->udp ? "udp" : "tcp"});
  }
  for (const auto& e : s.Env) {
    // The entry is copied whole, not split at '=', so the list holds bare names only as long as
    // isSettingVariable picks entries that carry no value.
    if (apps::isSettingVariable(e)) c.generated.push_back(e);
  }
  return c;
}

// Relays a job's events to the client as server-sent events until its
// result has gone out, or the client leaves (the job goes on).
void streamJob(http::ResponseWriter& w, http::Request& r, const apps::Job& job) {
  // Raised before the loop starts, since each turn may wait 15 seconds and the turns go on for as
  // long as the job does.
  r.setTimeouts(kStreamLimit, kStreamIdle);
  http::Headers& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  // Asks nginx not to buffer the answer; otherwise events could sit in the proxy and arrive in
  // bursts.
  h.set("X-Accel-Buffering", "no");
  // From here on the status is fixed at 200, so a job that fails can tell the client so only in
  // its events.
  w.writeHeader(200);
  // Position reached in the job's events. Starting at 0 asks for them from the beginning, and each
  // batch's last becomes the starting point of the next call, so none is sent twice.
  std::uint64_t seen = 0;
  for (;;) {
    // A comment now and then keeps a silent step (a long start) from
    // looking like a dead connection to proxies and browsers.
    auto batch = job.next(seen, std::chrono::seconds(15));
    std::string out;
    // Each event becomes one "data:" line closed by a blank line: events A and B give "data: A",
    // blank, "data: B", blank. An event's text must hold no line break, as that would end its data
    // line early.
    for (const auto& e : batch.events) out.append("data: ").append(e).append("\n\n");
    // A line that starts with a colon is a comment in server-sent events, which the browser's
    // reader skips.
    if (out.empty()) out = ": en cours\n\n";
    seen = batch.last;
    // The flush pushes the batch out at once. A failed write or flush, or a cancelled request,
    // ends the relay.
    if (!w.write(out) || !w.flush() || r.context().done()) return;
    // Tested after the write, so the last batch, with the result in it, goes out before the stream
    // ends.
    if (batch.done) return;
  }
}

// 200 for a change that succeeded, 422 for one that ran and failed.
void writeResult(http::ResponseWriter& w, const apps::ActionResult& result) {
  writeJSON(w, result.Success ? 200 : 422, result);
}

}  // namespace

void AppsHandler::List(http::ResponseWriter& w, http::Request& r) {
  // Already encoded as writeJSON would: the same type, text and line feed.
  const auto body = manager.ListAppsJSON(r.context());
  // Headers have to be in place before writeHeader sends them.
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(*body);
}

// Answers 404 for whatever error GetApp returns, whatever its cause; the shortened message is what
// tells the causes apart.
void AppsHandler::Get(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto app = manager.GetApp(r.context(), name);
  if (!app) return writeError(w, 404, "Application non trouvee: %v", failure(app.error()));
  writeJSON(w, 200, *app);
}

// Holds the request until the install is over and answers once. An error from the manager, meaning
// there is no result to show, is a 500; a result goes through writeResult, which picks 200 or 422.
void AppsHandler::Install(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<InstallRequest>(w, r);
  if (!req) return;
  if (req->name.empty()) return writeError(w, 400, kNameRequired);
  // Only emptiness is checked here; the methods named in the message are not compared with the
  // value.
  if (req->method.empty()) {
    return writeError(w, 400, "Methode d'installation requise (apt, snap, docker, ollama)");
  }
  auto result = manager.InstallApp(r.context(), req->name, req->method, req->version, req->options);
  if (!result) return writeError(w, 500, "Erreur d'installation: %v", failure(result.error()));
  writeResult(w, *result);
}

void AppsHandler::Action(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto req = readJSON<ActionRequest>(w, r);
  if (!req) return;
  if (req->action.empty()) return writeError(w, 400, "Action requise");
  // Unknown actions stop here with a 400 and do not reach ExecuteAction. The client's text is
  // shortened before it is quoted.
  if (!apps::isKnownAction(req->action)) {
    return writeError(w, 400, "Action non reconnue: %s", text::excerpt(req->action));
  }
  auto result = manager.ExecuteAction(r.context(), name, req->action);
  if (!result)
    return writeError(w, 500, "Erreur lors de l'execution de l'action: %v",
                      failure(result.error()));
  writeResult(w, *result);
}

void AppsHandler::Uninstall(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  // The body is optional: without one, the container goes and its data stay.
  UninstallRequest req;
  // Read by hand instead of through readJSON, because a missing body is valid here. The size limit
  // still applies, and going over it has its own status.
  auto body = r.readAllBody(http::kMaxJSONBody);
  if (!body) {
    if (http::isTooLarge(body.error()))
      return writeError(w, http::kTooLargeStatus, http::kTooLargeMessage);
    return writeError(w, 400, "Corps de requete invalide: %v", body.error());
  }
  // A body of blanks or line feeds counts as none and keeps the defaults; "{}" is not blank and
  // goes through the decoder.
  if (!text::trimSpace(*body).empty()) {
    auto decoded = json::decode<UninstallRequest>(*body);
    if (!decoded) return writeError(w, 400, "Corps de requete invalide: %v", decoded.error());
    req = *decoded;
  }
  // Data can be removed for catalogue services only. Any other name may still be uninstalled, as
  // long as removeData is false.
  if (req.removeData && !apps::IsPersistentService(name)) {
    return writeError(
        w, 400, "Le service '%s' n'est pas un service du catalogue: aucune donnee a supprimer",
        text::excerpt(name));
  }
  auto result = manager.Uninstall(r.context(), name, req.removeData);
  if (!result)
    return writeError(w, 500, "Erreur lors de la desinstallation: %v", failure(result.error()));
  writeJSON(w, 200, *result);
}

void AppsHandler::Reinstall(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  if (!apps::IsPersistentService(name)) {
    return writeError(w, 400, "Le service '%s' n'est pas un service persistant reinstallable",
                      text::excerpt(name));
  }
  // A job that is still listed but has finished does not block a reinstall; one that is still
  // running answers 409.
  if (auto job = manager.jobs().find(name); job && !job->done()) {
    return writeError(w, 409, "Une operation est deja en cours pour %s", name);
  }
  auto result = manager.InstallPersistentService(r.context(), name);
  if (!result)
    return writeError(w, 500, "Erreur lors de l'installation: %v", failure(result.error()));
  writeResult(w, *result);
}

void AppsHandler::ListModules(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto modules = manager.GetModules(r.context(), name);
  if (!modules) return writeError(w, 404, "Modules non disponibles: %v", failure(modules.error()));
  writeJSON(w, 200, *modules);  // null when the listing failed or found nothing
}

// The application comes from the path and the module from the body, whereas DeleteModule takes
// both from the path and reads no body.
void AppsHandler::InstallModule(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto req = readJSON<ModuleRequest>(w, r);
  if (!req) return;
  if (req->module.empty()) return writeError(w, 400, "Nom du module requis");
  auto result = manager.InstallModule(r.context(), name, req->module);
  if (!result)
    return writeError(w, 500, "Erreur d'installation du module: %v", failure(result.error()));
  writeResult(w, *result);
}

void AppsHandler::DeleteModule(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  const std::string module(r.pathValue("module"));
  if (name.empty() || module.empty()) {
    return writeError(w, 400, "Nom d'application et de module requis");
  }
  auto result = manager.DeleteModule(r.context(), name, module);
  if (!result)
    return writeError(w, 500, "Erreur de suppression du module: %v", failure(result.error()));
  writeResult(w, *result);
}

void AppsHandler::GetConfig(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto config = manager.GetConfig(r.context(), name);
  if (!config)
    return writeError(w, 404, "Configuration non disponible: %v", failure(config.error()));
  // The configuration is sent as one JSON string next to the name, not parsed into JSON of its
  // own.
  writeJSON(w, 200, std::map<std::string, std::string>{{"app", name}, {"config", *config}});
}

void AppsHandler::InstallStream(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<InstallRequest>(w, r);
  if (!req) return;
  if (req->name.empty()) return writeError(w, 400, kNameRequired);
  if (req->method.empty()) {
    return writeError(w, 400, "Methode d'installation requise (apt, snap, docker, ollama)");
  }
  // Refuses an impossible install while a plain error status can still be sent.
  if (Status s = manager.CheckInstall(req->name, req->method); !s) {
    return writeError(w, 500, "Erreur d'installation: %v", failure(s.error()));
  }
  // Tested before StartInstall, so that no job is started for a client that could not follow it.
  if (!w.canFlush()) return writeError(w, 500, "streaming non supporte");
  auto job = manager.StartInstall(r.context(), req->name, req->method, req->version);
  if (!job) return writeError(w, 409, job.error().message());
  // The local job keeps its hold on the running job until the relay returns.
  streamJob(w, r, **job);
}

// The name is not looked up in the catalogue first: the job list answers for it as it stands, with
// a 200.
void AppsHandler::InstallState(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  writeJSON(w, 200, manager.jobs().state(name));
}

void AppsHandler::CheckUpdate(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  if (!apps::IsPersistentService(name)) {
    return writeError(w, 400, "Le service '%s' n'est pas un service du catalogue",
                      text::excerpt(name));
  }
  auto check = manager.CheckUpdate(r.context(), name);
  if (!check)
    return writeError(w, 404, "Mise a jour impossible a verifier: %v", failure(check.error()));
  writeJSON(w, 200, *check);
}

// Takes no body. The checks keep InstallStream's order: refusals first, then the flush test, then
// the start, which answers 409 when the manager declines it.
void AppsHandler::Update(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  if (!apps::IsPersistentService(name)) {
    return writeError(w, 400, "Le service '%s' n'est pas un service du catalogue",
                      text::excerpt(name));
  }
  if (!w.canFlush()) return writeError(w, 500, "streaming non supporte");
  auto job = manager.StartUpdate(r.context(), name);
  if (!job) return writeError(w, 409, job.error().message());
  streamJob(w, r, **job);
}

// Reads the catalogue directly and makes no call on the manager. A name outside it is a 404 here,
// where CheckUpdate and Update answer 400.
void AppsHandler::Catalogue(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  const apps::PersistentService* s = apps::GetPersistentService(name);
  if (s == nullptr) {
    return writeError(w, 404, "Le service '%s' n'est pas un service du catalogue",
                      text::excerpt(name));
  }
  writeJSON(w, 200, catalogueInfo(*s));
}

// Does no catalogue check of its own; an error from the manager becomes a 404.
void AppsHandler::Credentials(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto values = manager.Credentials(r.context(), name);
  if (!values)
    return writeError(w, 404, "Identifiants non disponibles: %v", failure(values.error()));
  // The one answer that shows generated values: kept by no cache.
  w.header().set("Cache-Control", "no-store");
  writeJSON(w, 200, *values);
}

}  // namespace orvane::handlers
