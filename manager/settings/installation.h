// The installation's own settings, kept in the state store as
// "installation.json" so that they outlive restarts and redeploys of the
// manager's container (the store's folder is a named volume) while the
// configuration stays the five environment variables.
//
//   {"fallbackUser": "admin"}
//
// fallbackUser: the account the bootstrap acts for when the current user
// cannot be determined (added to the docker group, home of the web
// terminal); it is also the administrator's account name that the dashboard
// may offer when it asks for credentials. Unset, it is "root", the account
// the manager's container runs as, so the bootstrap behaves the same whether
// or not "whoami" works.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "manager/state/store.h"

namespace orvane::settings {

inline constexpr std::string_view kInstallationFile = "installation.json";
inline constexpr std::string_view kDefaultFallbackUser = "root";

struct Installation {
  std::string fallbackUser = std::string(kDefaultFallbackUser);
};

// The stored settings; the defaults when the file does not exist. An
// unreadable or malformed file is an error (the caller keeps the defaults).
Expected<Installation> LoadInstallation(const state::Store& store);
Status SaveInstallation(const state::Store& store, const Installation& settings);

}  // namespace orvane::settings
