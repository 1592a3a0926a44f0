/*
 * Loads and saves the installation's settings as one JSON object in the state store; a load starts
 * from the defaults and replaces only what the file provides.
 */
#include "manager/settings/installation.h"

#include "common/json.h"

namespace orvane::settings {

namespace {

struct Stored {
  std::string fallbackUser;
};

Status fromJson(const boost::json::value& v, Stored& s) {
  if (!v.is_object()) return json::typeError(v, "object");
  return json::ObjectReader(v).field("fallbackUser", s.fallbackUser).status();
}

}  // namespace

Expected<Installation> LoadInstallation(const state::Store& store) {
  Installation out;
  // Two layers to open: the outer one fails when the read fails, the inner one is empty when there
  // is no file.
  auto text = store.read(kInstallationFile);
  if (!text) return text.error().wrap("parametres d'installation");
  if (!*text) return out;
  auto stored = json::decode<Stored>(**text);
  if (!stored)
    return stored.error().wrap("parametres d'installation " + store.path(kInstallationFile));
  // An empty name counts as unset, so {"fallbackUser": ""} still gives "root".
  if (!stored->fallbackUser.empty()) out.fallbackUser = std::move(stored->fallbackUser);
  return out;
}

Status SaveInstallation(const state::Store& store, const Installation& settings) {
  json::Writer w;
  w.beginObject();
  json::member(w, "fallbackUser", settings.fallbackUser);
  w.endObject();
  std::string text = w.take();
  text.push_back('\n');
  return store.write(kInstallationFile, text);
}

}  // namespace orvane::settings
