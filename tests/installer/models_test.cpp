// The installer's model list and downloads, relayed through curl over SSH
// from the model-server double, and the password that never leaves the
// installer's memory, nor stays in it in the clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "common/json.h"
#include "common/strings.h"
#include "tests/installer/workstation.h"
#include "tests/support/model_server_double.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> installed(const std::string& listBody) {
  std::vector<std::string> names;
  auto v = json::parse(listBody);
  if (!v || !v->is_array()) return {"<not a list>"};
  for (const auto& m : v->as_array()) {
    if (m.as_object().at("installed").as_bool()) {
      names.emplace_back(m.as_object().at("name").as_string());
    }
  }
  return names;
}

std::string pullBody(const std::string& name) {
  return jsonObject({{"name", name}});
}

TEST(InstallerModels, ListMarksExactReferences) {
  ModelServerDouble double_(R"({"models":[{"name":"llama3.1:70b","size":1},)"
                            R"({"name":"phi3:latest","size":1},{"name":"mistral:7b","size":1}]})");
  Workstation ws({.modelServerPort = double_.port()});
  InstallerProcess inst;
  auto before = inst.get("/api/models");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(installed(before.body), std::vector<std::string>{});

  ASSERT_EQ(inst.test(ws).status, 200);
  auto list = inst.get("/api/models");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(installed(list.body), (std::vector<std::string>{"mistral:7b", "phi3"}));
  EXPECT_EQ(json::parse(list.body)->as_array().size(), 10u);

  // A model server that fails its list: nothing is installed, no error.
  double_.setScenario(R"({"overrides":[{"route":"GET /api/tags","status":500,"body":"boom"}]})");
  EXPECT_EQ(installed(inst.get("/api/models").body), std::vector<std::string>{});
}

TEST(InstallerModels, PullRelaysEachLineThenDone) {
  ModelServerDouble double_(R"({"pulls":[{"name":"gemma3:4b","total":3000,"steps":3,)"
                            R"("delay_ms":300}]})");
  Workstation ws({.modelServerPort = double_.port()});
  InstallerProcess inst;
  ASSERT_EQ(inst.test(ws).status, 200);

  // Read as it comes: the first progress line arrives while the model
  // server is still sending.
  Connection c(inst.port());
  const std::string body = pullBody("gemma3:4b");
  c.send("POST /api/models/pull HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(inst.port()) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body);
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  std::string raw;
  while (raw.find("\"completed\":1000") == std::string::npos) {
    std::string piece = c.readSome(std::chrono::seconds(10));
    ASSERT_FALSE(piece.empty()) << raw;
    raw += piece;
  }
  const auto requests = double_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().as_object().at("outcome").as_string(), "pending");
  while (!c.waitClosed(std::chrono::milliseconds(50))) raw += c.readSome(std::chrono::seconds(10));
  raw += c.readSome(std::chrono::milliseconds(0));

  // The events, in order: the double's lines unchanged, then "done".
  std::string events;
  for (std::string_view line : text::split(raw, "\n")) {
    if (line.starts_with("data: ")) events.append(line.substr(6)).push_back('\n');
  }
  EXPECT_TRUE(events.starts_with("{\"status\":\"pulling manifest\"}\n")) << events;
  EXPECT_NE(events.find("\"total\":3000,\"completed\":3000}\n"), std::string::npos) << events;
  EXPECT_TRUE(
      events.ends_with("{\"status\":\"verifying sha256 digest\"}\n"
                       "{\"status\":\"writing manifest\"}\n{\"status\":\"success\"}\n"
                       "{\"status\":\"done\"}\n"))
      << events;
  EXPECT_EQ(installed(inst.get("/api/models").body),
            (std::vector<std::string>{"mistral:7b", "gemma3:4b"}));
}

TEST(InstallerModels, PullFailuresEndWithAnError) {
  ModelServerDouble double_(
      R"({"pulls":[{"name":"broken:1b","steps":1,"error":"max retries exceeded"}]})");
  Workstation ws({.modelServerPort = double_.port()});
  InstallerProcess inst;
  ASSERT_EQ(inst.test(ws).status, 200);
  struct Case {
    const char* name;
    std::string scenario;  // "" keeps the one above
    std::string model;
    std::vector<std::string> events;
  } cases[] = {
      {"an error line",
       "",
       "broken:1b",
       {R"({"status":"pulling manifest"})", "*", R"({"error":"max retries exceeded"})",
        R"({"error":"max retries exceeded","status":"error"})"}},
      {"an HTTP error without an error line",
       R"({"overrides":[{"route":"POST /api/pull","status":500,"body":"internal failure"}]})",
       "phi3",
       {"internal failure",
        R"({"error":"Echec du telechargement: la commande s'est terminee avec le code 22","status":"error"})"}},
      {"a stream cut short",
       R"({"overrides":[{"route":"POST /api/pull","status":200,"body":"{\"status\":\"pulling manifest\"}\n"}]})",
       "phi3",
       {R"({"status":"pulling manifest"})",
        R"({"error":"Telechargement interrompu: le serveur de modeles n'a pas confirme la fin","status":"error"})"}},
      {"blank lines dropped",
       R"({"overrides":[{"route":"POST /api/pull","status":200,"body":"\n  \n{\"status\":\"success\"}\n\n"}]})",
       "phi3",
       {R"({"status":"success"})", R"({"status":"done"})"}},
  };
  for (const auto& c : cases) {
    if (!c.scenario.empty()) double_.setScenario(c.scenario);
    auto r = inst.post("/api/models/pull", pullBody(c.model));
    EXPECT_EQ(r.status, 200) << c.name;
    auto got = events(r.body);
    for (std::size_t i = 0; i < got.size() && i < c.events.size(); ++i) {
      if (c.events[i] == "*") got[i] = "*";  // a progress line
    }
    EXPECT_EQ(got, c.events) << c.name << "\n" << r.body;
  }
}

TEST(InstallerModels, ANameReachesTheModelServerAsItIs) {
  ModelServerDouble double_;
  Workstation ws({.modelServerPort = double_.port()});
  InstallerProcess inst;
  ASSERT_EQ(inst.test(ws).status, 200);
  const std::string name = "x\"'; touch /tmp/orvane-pwned; echo '$(id)\\";
  (void)inst.post("/api/models/pull", pullBody(name));
  const auto requests = double_.requests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back().as_object();
  EXPECT_EQ(last.at("path").as_string(), "/api/pull");
  auto sent = json::parse(last.at("body").as_string());
  ASSERT_TRUE(sent && sent->is_object());
  EXPECT_EQ(sent->as_object().at("name").as_string(), name);
  EXPECT_EQ(sent->as_object().at("stream").as_bool(), true);
  EXPECT_FALSE(fs::exists("/tmp/orvane-pwned"));
}

TEST(InstallerModels, PullWithoutAWorkstation) {
  auto ws = std::make_unique<Workstation>();
  InstallerProcess inst;
  ASSERT_EQ(inst.test(*ws).status, 200);
  const int port = ws->ssh().port();
  ws.reset();  // the workstation goes away: the download fails before any stream
  auto r = inst.post("/api/models/pull", pullBody("phi3"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"Connexion SSH echouee: connexion a 127.0.0.1:" +
                        std::to_string(port) + ": connection refused\"}\n");
  EXPECT_EQ(installed(inst.get("/api/models").body), std::vector<std::string>{});
}

// Every way the password travels, then a search for it everywhere the
// installer writes or answers.
TEST(InstallerSecrets, ThePasswordIsNowhere) {
  ModelServerDouble double_;
  Workstation ws({.modelServerPort = double_.port()});
  ws.set("fail-build", "");
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}});
  const std::string password = ws.ssh().password();
  std::vector<std::string> answers;
  answers.push_back(inst.test(ws, "wrong-" + password).body);
  answers.push_back(inst.test(ws).body);
  answers.push_back(
      inst.post("/api/install", jsonObject({{"destDir", ws.ssh().home() + "/d"}})).body);
  answers.push_back(inst.get("/api/models").body);
  answers.push_back(inst.post("/api/models/pull", pullBody("mistral:7b")).body);
  for (const auto& a : answers) EXPECT_EQ(a.find(password), std::string::npos) << a;
  EXPECT_NE(inst.err(), "");
  EXPECT_EQ(inst.err().find(password), std::string::npos) << inst.err();
  EXPECT_EQ(inst.out().find(password), std::string::npos);
  // The profile folder is inside the root on Linux, in wine's prefix on Windows.
  std::vector<std::string> dirs = {inst.root()};
  if (inst.underWine()) dirs.push_back(inst.home());
  for (const auto& dir : dirs) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const auto name = e.path().filename();
      if (!e.is_regular_file() || name == "orvane-installer" || name == "orvane-installer.exe") {
        continue;
      }
      EXPECT_EQ(readFile(e.path()).find(password), std::string::npos) << e.path();
    }
  }
}

// Where the bytes of needle lie in the readable memory of process pid, with
// a little of what surrounds them.
std::vector<std::string> memoryHits(pid_t pid, const std::string& needle) {
  std::vector<std::string> hits;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return {"cannot read the memory of " + std::to_string(pid)};
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    // Terabyte reservations (a sanitizer's shadow memory) hold no data of
    // the program; everything else is read a piece at a time, the pieces
    // overlapping by the needle's length.
    if (hi - lo > (1UL << 32)) continue;
    constexpr std::size_t kPiece = 16 << 20;
    std::string piece;
    for (unsigned long at = lo; at < hi; at += kPiece) {
      piece.resize(std::min<std::size_t>(kPiece + needle.size(), hi - at));
      const ssize_t n = ::pread(mem, piece.data(), piece.size(), static_cast<off_t>(at));
      if (n <= 0) break;
      piece.resize(static_cast<std::size_t>(n));
      for (auto f = piece.find(needle); f != std::string::npos; f = piece.find(needle, f + 1)) {
        if (f >= kPiece) break;  // the next piece finds it
        std::string around = piece.substr(f >= 32 ? f - 32 : 0, needle.size() + 64);
        for (auto& c : around) {
          if (c < 32 || c > 126) c = '.';
        }
        hits.push_back(line + ": " + around);
      }
    }
  }
  ::close(mem);
  return hits;
}

// After each way the password travels, a search for its bytes in the whole
// memory of the running installer: only the sealed record may remain. A
// short password (kept inside a string object, whose moves copy it) with
// characters that JSON escapes; a wrong one tried first.
TEST(InstallerSecrets, NoCopyOfThePasswordStaysInMemory) {
  ModelServerDouble double_;
  Workstation ws({.modelServerPort = double_.port(), .password = "s\\e\"cr3t-9"});
  ws.set("fail-build", "");
  InstallerProcess inst({{"orvane-manager", "ELF"}, {"Dockerfile", "FROM x\n"}});
  const std::string wrong = "wr\\o\"ng-7";
  struct Case {
    const char* name;
    std::function<int()> request;
    int status;
  } cases[] = {
      {"failed login", [&] { return inst.test(ws, wrong).status; }, 502},
      {"connection test", [&] { return inst.test(ws).status; }, 200},
      {"installation",
       [&] {
         return inst.post("/api/install", jsonObject({{"destDir", ws.ssh().home() + "/d"}})).status;
       },
       200},
      {"model list", [&] { return inst.get("/api/models").status; }, 200},
      {"model download", [&] { return inst.post("/api/models/pull", pullBody("phi3")).status; },
       200},
  };
  // Each as it travels (a JSON string in the body) and as it is used.
  std::vector<std::string> secrets;
  for (const std::string& p : {ws.ssh().password(), wrong}) {
    const std::string quoted = json::encode(p).value();
    secrets.insert(secrets.end(), {p, quoted.substr(1, quoted.size() - 2)});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(c.request(), c.status) << c.name;
    for (const auto& secret : secrets) {
      EXPECT_EQ(memoryHits(inst.pid(), secret), std::vector<std::string>{}) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvane::testing
