// The installer's HTTP side: the route table, the two JSON answer helpers,
// the payload folder and the endpoints of the connection test, the
// installation, the model list and the model download. Handlers decode the
// request, call the services and turn their results into answers.
#pragma once

#include <string>
#include <string_view>

#include "common/embedded_fs.h"
#include "common/http/router.h"
#include "common/json.h"
#include "installer/credentials.h"
#include "installer/installation.h"
#include "installer/models.h"

namespace orvane::installer {

// 200, "application/json", the value's JSON and a line feed.
template <class T>
void writeOK(http::ResponseWriter& w, const T& value) {
  auto body = json::encode(value);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  if (body) w.write(*body + "\n");
}

// The status, "application/json" and {"error": message} with a line feed.
void writeErr(http::ResponseWriter& w, int status, std::string_view message);

// The folder "payload" beside the program's file ("payload" in the current
// folder when the program's path is unknown); not checked.
std::string getPayloadDir();

class Handlers {
 public:
  Handlers(CredentialStore& store, Installation& installation, Models& models)
      : store_(store), installation_(installation), models_(models) {}

  void handleTest(http::ResponseWriter& w, http::Request& r);
  void handleInstall(http::ResponseWriter& w, http::Request& r);
  void handleModels(http::ResponseWriter& w, http::Request& r);
  void handlePullModel(http::ResponseWriter& w, http::Request& r);

 private:
  CredentialStore& store_;
  Installation& installation_;
  Models& models_;
};

// The four API routes, then the page's files at "/".
void registerRoutes(http::Router& router, Handlers& handlers, const EmbeddedFS& web);

// Lets through only what the page itself can send: requests addressed to
// the listener's own loopback address and port (not a name that some site
// made point at it), from the page's own origin or from a client that names
// none, whatever their method; the API routes moreover refuse what a browser
// marks as sent by another site. Anything else gets 403. Every answer
// forbids framing.
class LocalOnly final : public http::Handler {
 public:
  LocalOnly(http::Handler& next, int port);
  void serveHTTP(http::ResponseWriter& w, http::Request& r) override;
  bool servesInline(http::Request& r) const override;

 private:
  std::string_view refusal(const http::Request& r) const;

  http::Handler& next_;
  std::string host_;    // "127.0.0.1:PORT"
  std::string origin_;  // "http://127.0.0.1:PORT"
};

}  // namespace orvane::installer
