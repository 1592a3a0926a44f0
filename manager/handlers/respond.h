// The JSON answers of every endpoint: writeJSON sets
// "application/json; charset=utf-8", sends the status and writes the value
// followed by one line feed; writeError answers {"error": message}.
#pragma once

#include <optional>
#include <string_view>

#include "common/format.h"
#include "common/http/json_body.h"
#include "common/http/message.h"
#include "common/json.h"

namespace orvane::handlers {

template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  auto body = json::encode(value);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  if (!body) {
    w.write("Erreur d'encodage JSON\n");
    return;
  }
  body->push_back('\n');
  w.write(*body);
}

// With arguments, message is a format ("%s", "%d", "%v"); without, it is
// taken as it stands.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

template <class... Args>
requires(sizeof...(Args) > 0) void writeError(http::ResponseWriter& w, int status,
                                              std::string_view fmt, const Args&... args) {
  writeError(w, status, format(fmt, args...));
}

// The request's body as a record (common/http/json_body.h), or nothing once
// the failure is answered: 413 {"error": http::kTooLargeMessage} for a body
// over the limit, else whatever invalid(w, error) writes.
template <class T, class OnInvalid>
std::optional<T> readJSON(http::ResponseWriter& w, http::Request& r, OnInvalid&& invalid) {
  auto req = http::decodeJSONBody<T>(r);
  if (req) return std::move(*req);
  if (http::isTooLarge(req.error())) {
    writeError(w, http::kTooLargeStatus, http::kTooLargeMessage);
  } else {
    invalid(w, req.error());
  }
  return std::nullopt;
}

// The same with the usual answer to a body that does not read:
// 400 "Corps de requete invalide: <reason>".
template <class T>
std::optional<T> readJSON(http::ResponseWriter& w, http::Request& r) {
  return readJSON<T>(w, r, [](http::ResponseWriter& out, const Error& e) {
    writeError(out, 400, "Corps de requete invalide: %v", e);
  });
}

}  // namespace orvane::handlers
