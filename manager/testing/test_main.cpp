// orvane-manager-test: the manager with routes and limits that only tests
// use. Never shipped.
//   GET  /__test/panic            a handler that throws
//   GET  /__test/sleep?ms=N       waits N ms or until the client goes away
//   GET  /__test/stream?n=N&ms=M  N flushed lines, M ms apart
//   GET  /__test/json             writeJSON of awkward texts
//   POST /__test/body?limit=N     reads the body (at most N bytes) and
//                                 answers its size
//   POST /__test/exec             {"command", "unsafe", "input", "env"}: runs
//                                 the command through the executor (Run, or
//                                 RunUnsafe with the input and extra
//                                 environment) and answers its Result
//   GET  /__test/routes           the route table: [{"pattern", "access"}]
//                                 (open, whether sign-in is on or not)
// ORVANE_TEST_READ_TIMEOUT, ORVANE_TEST_WRITE_TIMEOUT, ORVANE_TEST_IDLE_TIMEOUT
// and ORVANE_TEST_SHUTDOWN_BOUND (durations) shorten the server's limits;
// ORVANE_TEST_MAX_TASKS bounds the requests served at once in tasks;
// ORVANE_TEST_MAX_PULLS and ORVANE_TEST_MAX_TRANSCRIPTIONS the model downloads
// and transcriptions relayed at once, ORVANE_TEST_PULL_IDLE (a duration) how
// long a download may stay silent;
// ORVANE_TEST_STATE_DIR moves the state store to a test folder.
// Installs and updates: ORVANE_TEST_PULL_IDLE (a duration) replaces the
// 10 minutes without word from the engine after which an image download is
// given up, ORVANE_TEST_ANSWER_WAIT the 2 minutes a new container has to
// answer on its port.
// Sign-in: ORVANE_TEST_SESSION_IDLE and ORVANE_TEST_SESSION_LIFETIME
// (durations) shorten a session's limits, ORVANE_TEST_THROTTLE_UNIT replaces
// the throttle's second, ORVANE_TEST_HOST_ETC is read as the host's /etc.
//
// The start-up bootstrap installs packages, changes groups and starts
// containers, so the test build leaves it out unless a test asks for it with
// ORVANE_TEST_BOOTSTRAP=<folder>, and even then runs it only inside a mount
// namespace of its own with nothing but fakes to find: the folder must be a
// mount point here (tests/support's ManagerProcess mounts a memory file
// system there, in the manager's private namespace) and so must every folder
// of the search path (the test's fakes bound over a system folder). The web
// terminal's log goes into that folder; ORVANE_TEST_BOOTSTRAP_PACE (a
// duration) replaces the waits between attempts, and
// ORVANE_TEST_BOOTSTRAP_INSPECT_LIMIT the start-up check's limit on the
// engine's answer.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "common/duration.h"
#include "common/log.h"
#include "common/strings.h"
#include "manager/app.h"
#include "manager/config/config.h"
#include "manager/handlers/middleware.h"
#include "manager/handlers/respond.h"

namespace {

using namespace orvane;

long long queryInt(const http::Request& r, std::string_view name, long long fallback) {
  const std::string key = std::string(name) + "=";
  std::string_view q = r.rawQuery;
  for (std::size_t pos = 0; pos < q.size();) {
    auto end = q.find('&', pos);
    if (end == std::string_view::npos) end = q.size();
    std::string_view part = q.substr(pos, end - pos);
    if (part.starts_with(key)) {
      long long v = fallback;
      std::from_chars(part.data() + key.size(), part.data() + part.size(), v);
      return v;
    }
    pos = end + 1;
  }
  return fallback;
}

// Waits up to ms, in small steps, unless the request is cancelled first.
bool sleepUnlessCancelled(const http::Request& r, long long ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (r.context().done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct ExecRequest {
  std::string command;
  bool unsafe = false;
  std::optional<std::string> input;
  std::vector<std::string> env;
};

Status fromJson(const boost::json::value& v, ExecRequest& r) {
  return json::ObjectReader(v)
      .field("command", r.command)
      .field("unsafe", r.unsafe)
      .field("input", r.input)
      .field("env", r.env)
      .status();
}

struct RouteEntry {
  std::string pattern;
  std::string access;
};

void toJson(json::Writer& w, const RouteEntry& e) {
  w.beginObject();
  json::member(w, "pattern", e.pattern);
  json::member(w, "access", e.access);
  w.endObject();
}

void addTestRoutes(http::Router& t, const handlers::Services& services) {
  // Open, so that a test reads the table without signing in; the other
  // test routes are added without a rule.
  t.handle(
      "GET /__test/routes",
      [&t](http::ResponseWriter& w, http::Request&) {
        std::vector<RouteEntry> entries;
        for (const auto& e : t.routes())
          entries.push_back({e.pattern, std::string(handlers::accessName(e.rule))});
        handlers::writeJSON(w, 200, entries);
      },
      false, handlers::rule(handlers::Access::Open));
  t.handle("POST /__test/exec", [exec = services.exec](http::ResponseWriter& w, http::Request& r) {
    auto req = handlers::readJSON<ExecRequest>(w, r, [](http::ResponseWriter& out, const Error& e) {
      handlers::writeError(out, 400, e.message());
    });
    if (!req) return;
    if (req->unsafe) {
      handlers::writeJSON(w, 200,
                          exec->RunUnsafe(r.context(), req->command, {req->env, req->input}));
      return;
    }
    auto result = exec->Run(r.context(), req->command);
    if (!result) {
      handlers::writeError(w, 403, result.error().message());
      return;
    }
    handlers::writeJSON(w, 200, *result);
  });
  t.handle("GET /__test/panic", [](http::ResponseWriter&, http::Request&) {
    throw std::runtime_error("panne de test");
  });
  t.handle("GET /__test/sleep", [](http::ResponseWriter& w, http::Request& r) {
    const bool finished = sleepUnlessCancelled(r, queryInt(r, "ms", 1000));
    log::line(finished ? "test sleep done"
                       : "test sleep cancelled: " + r.context().err().value_or(""));
    handlers::writeJSON(w, 200, std::map<std::string, bool>{{"finished", finished}});
  });
  t.handle("GET /__test/stream", [](http::ResponseWriter& w, http::Request& r) {
    const long long n = queryInt(r, "n", 3), ms = queryInt(r, "ms", 100);
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    for (long long i = 0; i < n; ++i) {
      if (!w.write("chunk " + std::to_string(i) + "\n") || !w.flush()) {
        log::line("test stream write failed at " + std::to_string(i));
        return;
      }
      if (i + 1 < n && !sleepUnlessCancelled(r, ms)) {
        log::line("test stream cancelled at " + std::to_string(i));
        return;
      }
    }
  });
  t.handle("GET /__test/json", [](http::ResponseWriter& w, http::Request&) {
    std::map<std::string, std::string> v{
        {"html", "a<b>&c"},
        {"invalid", std::string("ok\xff\xfe"
                                "end")},
        {"separators", "\xe2\x80\xa8|\xe2\x80\xa9"},
        {"control", std::string("\x01\t\n\"\\", 5)},
        {"accent", "d\xc3\xa9j\xc3\xa0"},
    };
    handlers::writeJSON(w, 200, v);
  });
  t.handle("POST /__test/body", [](http::ResponseWriter& w, http::Request& r) {
    const auto limit = static_cast<std::size_t>(queryInt(r, "limit", 1 << 30));
    auto body = r.readAllBody(limit);
    if (!body) {
      handlers::writeError(w, 413, body.error().message());
      return;
    }
    handlers::writeJSON(w, 200, std::map<std::string, std::size_t>{{"size", body->size()}});
  });
}

std::optional<Duration> envDuration(const char* name) {
  const Duration d = config::getEnvDuration(name, Duration::min());
  if (d == Duration::min()) return std::nullopt;
  return d;
}

// Whether path is a mount point of this process's mount namespace.
bool isMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devices, root, point;
    fields >> id >> parent >> devices >> root >> point;
    // Blanks and backslashes in mount points are written as \ooo escapes.
    std::string decoded;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(point[i]);
      }
    }
    if (decoded == path) return true;
  }
  return false;
}

// Whether the bootstrap may run here (see the top of this file); says why
// not in the log when a test asked for it.
bool bootstrapAllowed(const std::string& folder) {
  std::string why;
  if (!isMountPoint(folder)) {
    why = folder + " n'est pas un point de montage prive";
  } else {
    const char* path = std::getenv("PATH");
    for (std::string_view dir : text::split(path != nullptr ? path : "", ":")) {
      if (!isMountPoint(std::string(dir))) {
        why = "le chemin de recherche contient " + std::string(dir) + ", qui n'est pas masque";
        break;
      }
    }
  }
  if (!why.empty()) log::line("Bootstrap de test refuse: " + why);
  return why.empty();
}

}  // namespace

int main() {
  app::Overrides o;
  o.extraRoutes = addTestRoutes;
  o.readTimeout = envDuration("ORVANE_TEST_READ_TIMEOUT");
  o.writeTimeout = envDuration("ORVANE_TEST_WRITE_TIMEOUT");
  o.idleTimeout = envDuration("ORVANE_TEST_IDLE_TIMEOUT");
  o.shutdownBound = envDuration("ORVANE_TEST_SHUTDOWN_BOUND");
  if (const auto max = config::getEnvInt("ORVANE_TEST_MAX_TASKS", 0); max > 0)
    o.maxTasks = static_cast<std::size_t>(max);
  if (const auto max = config::getEnvInt("ORVANE_TEST_MAX_PULLS", 0); max > 0)
    o.relays.pulls.atOnce = static_cast<std::size_t>(max);
  if (const auto idle = envDuration("ORVANE_TEST_PULL_IDLE")) o.relays.pulls.idle = *idle;
  if (const auto max = config::getEnvInt("ORVANE_TEST_MAX_TRANSCRIPTIONS", 0); max > 0)
    o.relays.transcriptions = static_cast<std::size_t>(max);
  if (const char* dir = std::getenv("ORVANE_TEST_STATE_DIR"); dir && *dir) o.stateDir = dir;
  const auto idle = envDuration("ORVANE_TEST_SESSION_IDLE");
  const auto lifetime = envDuration("ORVANE_TEST_SESSION_LIFETIME");
  const auto unit = envDuration("ORVANE_TEST_THROTTLE_UNIT");
  const char* hostEtc = std::getenv("ORVANE_TEST_HOST_ETC");
  o.authOptions = [=](auth::Options& a) {
    if (idle) a.sessions.idle = *idle;
    if (lifetime) a.sessions.lifetime = *lifetime;
    if (unit) a.throttle.unit = *unit;
    if (hostEtc != nullptr && *hostEtc != '\0') a.hostEtc = hostEtc;
  };
  const auto pullIdle = envDuration("ORVANE_TEST_PULL_IDLE");
  const auto answerWait = envDuration("ORVANE_TEST_ANSWER_WAIT");
  o.appsOptions = [=](apps::Options& a) {
    if (pullIdle) a.pull.idle = *pullIdle;
    if (answerWait) a.answerWait = *answerWait;
  };
  const char* sandbox = std::getenv("ORVANE_TEST_BOOTSTRAP");
  o.runBootstrap = sandbox != nullptr && *sandbox != '\0' && bootstrapAllowed(sandbox);
  if (o.runBootstrap) {
    const auto pace = envDuration("ORVANE_TEST_BOOTSTRAP_PACE");
    const auto inspectLimit = envDuration("ORVANE_TEST_BOOTSTRAP_INSPECT_LIMIT");
    o.bootstrapOptions = [folder = std::string(sandbox), pace,
                          inspectLimit](bootstrap::Options& b) {
      b.wsshLog = folder + "/wssh.log";
      if (pace) b.dockerRetry = b.ollamaRetry = b.wsshRetry = *pace;
      if (inspectLimit) b.inspectLimit = *inspectLimit;
    };
  }
  app::runManager(o);
}
