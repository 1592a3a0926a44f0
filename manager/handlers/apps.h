// The application endpoints under /api/apps: the list, one application, its
// actions, installs, reinstall of a catalogue service, modules and
// configuration; and for catalogue services, the install and the update
// streamed as server-sent events (one per step, the download's figure, the
// result last), where an install stands, the update check, the entry's
// ports, volumes and generated values. Each request becomes one call of the
// application manager; a change that ran and failed answers its
// ActionResult with 422.
#pragma once

#include "common/http/message.h"
#include "manager/apps/manager.h"

namespace orvane::handlers {

class AppsHandler {
 public:
  explicit AppsHandler(apps::Manager& manager) : manager(manager) {}

  void List(http::ResponseWriter& w, http::Request& r);           // GET /api/apps
  void Get(http::ResponseWriter& w, http::Request& r);            // GET /api/apps/{name}
  void Install(http::ResponseWriter& w, http::Request& r);        // POST /api/apps/install
  void Action(http::ResponseWriter& w, http::Request& r);         // POST /api/apps/{name}/action
  void Uninstall(http::ResponseWriter& w, http::Request& r);      // DELETE /api/apps/{name}
  void Reinstall(http::ResponseWriter& w, http::Request& r);      // POST /api/apps/{name}/reinstall
  void ListModules(http::ResponseWriter& w, http::Request& r);    // GET /api/apps/{name}/modules
  void InstallModule(http::ResponseWriter& w, http::Request& r);  // POST /api/apps/{name}/modules
  void DeleteModule(http::ResponseWriter& w, http::Request& r);   // DELETE .../modules/{module}
  void GetConfig(http::ResponseWriter& w, http::Request& r);      // GET /api/apps/{name}/config
  void InstallStream(http::ResponseWriter& w, http::Request& r);  // POST /api/apps/install/stream
  void InstallState(http::ResponseWriter& w, http::Request& r);   // GET /api/apps/{name}/install
  void CheckUpdate(http::ResponseWriter& w, http::Request& r);    // GET /api/apps/{name}/update
  void Update(http::ResponseWriter& w, http::Request& r);         // POST /api/apps/{name}/update
  void Catalogue(http::ResponseWriter& w, http::Request& r);      // GET /api/apps/{name}/catalogue
  void Credentials(http::ResponseWriter& w, http::Request& r);    // GET .../{name}/credentials

 private:
  apps::Manager& manager;
};

}  // namespace orvane::handlers
