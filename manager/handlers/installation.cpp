/*
 * Reads the installation settings from the store and answers with one field: the stored
 * fallbackUser goes out under the key "adminUser", or the load error with 500.
 */
#include "manager/handlers/installation.h"

#include <map>
#include <string>

#include "manager/handlers/respond.h"
#include "manager/settings/installation.h"

namespace orvane::handlers {

void InstallationHandler::Get(http::ResponseWriter& w, http::Request&) {
  auto installation = settings::LoadInstallation(store);
  if (!installation) {
    writeError(w, 500, "%v", installation.error());
    return;
  }
  writeJSON(w, 200, std::map<std::string, std::string>{{"adminUser", installation->fallbackUser}});
}

}  // namespace orvane::handlers
