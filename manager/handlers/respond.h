// The JSON answers of every endpoint: writeJSON sets
// "application/json; charset=utf-8", sends the status and writes the value
// followed by one line feed; writeError answers {"error": message}.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "common/format.h"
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

// Reads the request body as one JSON value (only as far as the value goes).
Expected<boost::json::value> readJSONValue(http::Request& r);

// Reads the request body as one JSON value into a record.
template <class T>
Expected<T> readJSON(http::Request& r) {
  auto v = readJSONValue(r);
  if (!v) return v.error();
  T out{};
  if (Status s = json::read(*v, out); !s) return s.error();
  return out;
}

}  // namespace orvane::handlers
