#include "manager/handlers/apps.h"

#include <map>

#include "common/strings.h"
#include "manager/apps/catalogue.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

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

constexpr std::string_view kNameRequired = "Nom d'application requis";

// An error of the application manager as an answer quotes it: its texts
// carry the request's names and values, which must not fill the answer.
std::string failure(const orvane::Error& e) {
  return text::excerpt(e.message());
}

// 200 for a change that succeeded, 422 for one that ran and failed.
void writeResult(http::ResponseWriter& w, const apps::ActionResult& result) {
  writeJSON(w, result.Success ? 200 : 422, result);
}

}  // namespace

void AppsHandler::List(http::ResponseWriter& w, http::Request& r) {
  // Already encoded as writeJSON would: the same type, text and line feed.
  const auto body = manager.ListAppsJSON(r.context());
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(*body);
}

void AppsHandler::Get(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.pathValue("name"));
  if (name.empty()) return writeError(w, 400, kNameRequired);
  auto app = manager.GetApp(r.context(), name);
  if (!app) return writeError(w, 404, "Application non trouvee: %v", failure(app.error()));
  writeJSON(w, 200, *app);
}

void AppsHandler::Install(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<InstallRequest>(w, r);
  if (!req) return;
  if (req->name.empty()) return writeError(w, 400, kNameRequired);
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
  auto result = manager.ExecuteAction(r.context(), name, "uninstall");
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
  writeJSON(w, 200, std::map<std::string, std::string>{{"app", name}, {"config", *config}});
}

}  // namespace orvane::handlers
