/*
 * Turns the application records into JSON objects, leaving out optional members that are empty,
 * and checks action words against kActions.
 */
#include "manager/apps/models.h"

#include <algorithm>

namespace orvane::apps {

namespace {

// A member that is left out when empty.
template <class T>
void optionalMember(json::Writer& w, std::string_view name, const T& value) {
  // Works for texts, lists and maps alike, since it needs only empty(). Readers must treat a
  // missing key as an empty value.
  if (!value.empty()) json::member(w, name, value);
}

}  // namespace

// The comparison is exact and case-sensitive: "stop" is known, "Stop" is not.
bool isKnownAction(std::string_view action) {
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

void toJson(json::Writer& w, const App& a) {
  w.beginObject();
  json::member(w, "name", a.Name);
  json::member(w, "type", a.Type);
  json::member(w, "version", a.Version);
  json::member(w, "status", a.Status);
  json::member(w, "description", a.Description);
  optionalMember(w, "category", a.Category);
  optionalMember(w, "ports", a.Ports);
  optionalMember(w, "configPath", a.ConfigPath);
  optionalMember(w, "size", a.Size);
  optionalMember(w, "image", a.Image);
  optionalMember(w, "metadata", a.Metadata);
  w.endObject();
}

void toJson(json::Writer& w, const ActionResult& r) {
  w.beginObject();
  json::member(w, "app", r.App);
  json::member(w, "action", r.Action);
  json::member(w, "success", r.Success);
  json::member(w, "output", r.Output);
  // A result without error text has no "error" key, so "success" is the member to test.
  optionalMember(w, "error", r.Error);
  w.endObject();
}

void toJson(json::Writer& w, const Module& m) {
  w.beginObject();
  json::member(w, "name", m.Name);
  optionalMember(w, "version", m.Version);
  optionalMember(w, "description", m.Description);
  // Written even when false, as a flag has no empty state to leave out.
  json::member(w, "installed", m.Installed);
  optionalMember(w, "size", m.Size);
  w.endObject();
}

}  // namespace orvane::apps
