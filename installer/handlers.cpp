#include "installer/handlers.h"

#include <memory>
#include <new>
#include <optional>

#include "common/http/file_server.h"
#include "common/http/json_body.h"
#include "installer/events.h"
#include "installer/platform.h"

namespace orvane::installer {

namespace {

// Memory for reading a secret: zeroed before it goes back to the heap.
// Boost.JSON may give a block back with another alignment than it asked
// for it (a text asked at 1, given back at 16): the ordinary forms of new
// and delete serve every alignment up to the default one, and the aligned
// forms only beyond it, so that both ends always pair.
class WipingMemory final : public boost::json::memory_resource {
  static constexpr std::size_t kDefault = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  void* do_allocate(std::size_t size, std::size_t align) override {
    if (align <= kDefault) return ::operator new(size);
    return ::operator new(size, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t size, std::size_t align) override {
    wipe(static_cast<char*>(p), size);
    if (align <= kDefault) return ::operator delete(p);
    ::operator delete(p, std::align_val_t(align));
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

// The connection test's request carries the password. The body is read
// straight into one buffer (no copies left behind as it grows) and wiped;
// the JSON reading works in memory that is wiped as it is given back; the
// record is filled in place (a short password moved would leave its bytes
// in the frame it left).
Status readTestRequest(http::Request& r, TestRequest& request) {
  std::string body(http::kMaxJSONBody + 1, '\0');
  WipeOnExit wipeBody(body);
  std::size_t used = 0;
  for (;;) {
    auto n = r.readBody(body.data() + used, body.size() - used);
    if (!n) return n.error();
    if (*n == 0) break;
    used += *n;
    if (used > http::kMaxJSONBody) return Error(std::string(http::kBodyTooLarge));
  }
  WipingMemory memory;
  auto value = json::parse(std::string_view(body.data(), used), boost::json::storage_ptr(&memory));
  if (!value) return value.error();
  return json::read(*value, request);
}

}  // namespace

void writeErr(http::ResponseWriter& w, int status, std::string_view message) {
  json::Writer j;
  j.beginObject();
  json::member(j, "error", message);
  j.endObject();
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(j.take() + "\n");
}

namespace {

// The request's body as a record, or nothing once the failure is answered:
// 413 for a body over the limit, 400 with the reader's message otherwise.
template <class T>
std::optional<T> readRequest(http::ResponseWriter& w, http::Request& r) {
  auto req = http::decodeJSONBody<T>(r);
  if (req) return std::move(*req);
  if (http::isTooLarge(req.error())) {
    writeErr(w, http::kTooLargeStatus, http::kTooLargeMessage);
  } else {
    writeErr(w, 400, req.error().message());
  }
  return std::nullopt;
}

}  // namespace

std::string getPayloadDir() {
  auto exe = platform::executablePath();
  if (!exe) return "payload";
  const auto cut = exe->find_last_of(platform::pathSeparator() == '/' ? "/" : "\\/");
  if (cut == std::string::npos) return "payload";
  return exe->substr(0, cut + 1) + "payload";
}

void Handlers::handleTest(http::ResponseWriter& w, http::Request& r) {
  TestRequest req;
  WipeOnExit wipePassword(req.password);
  if (Status st = readTestRequest(r, req); !st) {
    if (http::isTooLarge(st.error())) {
      return writeErr(w, http::kTooLargeStatus, http::kTooLargeMessage);
    }
    return writeErr(w, 400, st.error().message());
  }
  if (req.host.empty() || req.port.empty() || req.user.empty() || req.password.empty()) {
    return writeErr(w, 400, "Tous les champs sont requis");
  }
  auto result = installation_.test(req);
  if (auto* answer = std::get_if<TestAnswer>(&result)) return writeOK(w, *answer);
  const auto& f = std::get<TestFailure>(result);
  switch (f.kind) {
    case TestFailure::Encryption:
      return writeErr(w, 500, "Erreur de chiffrement: " + f.message);
    case TestFailure::Decryption:
      return writeErr(w, 500, "Erreur de dechiffrement: " + f.message);
    case TestFailure::Connection:
      return writeErr(w, 502, "Connexion SSH echouee: " + f.message);
  }
}

void Handlers::handleInstall(http::ResponseWriter& w, http::Request& r) {
  auto req = readRequest<InstallRequest>(w, r);
  if (!req) return;
  // Checked first, so that a refused request changes nothing.
  auto lease = installation_.tryBegin();
  if (!lease) return writeErr(w, 409, "Une installation est deja en cours");
  auto conn = store_.forInstall(req->destDir);
  if (!conn) return writeErr(w, 401, "Aucune connexion etablie. Testez d'abord la connexion.");
  if (!w.canFlush()) return writeErr(w, 500, "Streaming non supporte");
  EventStream events(w);
  installation_.install(*conn, [&](const ProgressEvent& e) { events.sendJSON(e); });
}

void Handlers::handleModels(http::ResponseWriter& w, http::Request&) {
  writeOK(w, models_.list(store_.snapshot()));
}

void Handlers::handlePullModel(http::ResponseWriter& w, http::Request& r) {
  auto req = readRequest<PullRequest>(w, r);
  if (!req) return;
  auto conn = store_.snapshot();
  if (!conn) return writeErr(w, 401, "Aucune connexion etablie");
  std::unique_ptr<EventStream> events;
  auto failure = models_.pull(
      *conn, req->name,
      [&] {
        if (!w.canFlush()) {
          writeErr(w, 500, "Streaming non supporte");
          return false;
        }
        events = std::make_unique<EventStream>(w);
        return true;
      },
      [&](std::string_view line) { events->send(line); });
  if (failure) writeErr(w, failure->status, failure->message);
}

void registerRoutes(http::Router& router, Handlers& h, const EmbeddedFS& web) {
  auto bind = [&h](void (Handlers::*m)(http::ResponseWriter&, http::Request&)) {
    return [&h, m](http::ResponseWriter& w, http::Request& r) { (h.*m)(w, r); };
  };
  router.handle("POST /api/test", bind(&Handlers::handleTest));
  router.handle("POST /api/install", bind(&Handlers::handleInstall));
  router.handle("GET /api/models", bind(&Handlers::handleModels));
  router.handle("POST /api/models/pull", bind(&Handlers::handlePullModel));
  auto files = std::make_shared<http::FileServer>(web);
  router.handle(
      "/", [files](http::ResponseWriter& w, http::Request& r) { files->serve(w, r); }, true);
}

LocalOnly::LocalOnly(http::Handler& next, int port)
    : next_(next),
      host_("127.0.0.1:" + std::to_string(port)),
      origin_("http://127.0.0.1:" + std::to_string(port)) {}

std::string_view LocalOnly::refusal(const http::Request& r) const {
  if (r.host != host_) return "Requete refusee: hote non autorise";
  if (r.headers.has("Origin") && r.headers.get("Origin") != origin_) {
    return "Requete refusee: origine non autorisee";
  }
  // A browser that names no origin (a GET from an image or a link) still
  // says where the request comes from: only the page itself, or the user
  // typing the address, may reach the routes that act.
  if (r.path.starts_with("/api/") && r.headers.has("Sec-Fetch-Site")) {
    const std::string_view site = r.headers.get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return "Requete refusee: origine non autorisee";
  }
  return {};
}

void LocalOnly::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  // No other page may show the installer's in a frame (and lure clicks on
  // it).
  w.header().set("X-Frame-Options", "DENY");
  w.header().set("Content-Security-Policy", "frame-ancestors 'none'");
  if (auto why = refusal(r); !why.empty()) return writeErr(w, 403, why);
  next_.serveHTTP(w, r);
}

bool LocalOnly::servesInline(http::Request& r) const {
  if (!refusal(r).empty()) return true;
  return next_.servesInline(r);
}

}  // namespace orvane::installer
