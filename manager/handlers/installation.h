// GET /api/installation: the installation settings the dashboard shows, the
// administrator's account name (prefilled in the password dialog, used by
// the web terminal's address). Nothing secret is kept there.
#pragma once

#include "common/http/message.h"
#include "manager/state/store.h"

namespace orvane::handlers {

class InstallationHandler {
 public:
  explicit InstallationHandler(const state::Store& store) : store(store) {}

  // {"adminUser": name} read from the store at every request, so an edit of
  // installation.json shows without a restart; 500 with the reason when the
  // file cannot be read.
  void Get(http::ResponseWriter& w, http::Request& r);

 private:
  const state::Store& store;
};

}  // namespace orvane::handlers
