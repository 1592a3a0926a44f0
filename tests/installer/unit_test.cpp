// The installer's pieces in process: the sealed password, line cutting, the
// remote upload command run by a local shell, addresses, the model list's
// installed marks, the health answer, the account hint, the known-hosts
// store, the request guard and the answers when the sealed password no
// longer opens.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/http/router.h"
#include "common/strings.h"
#include "installer/credentials.h"
#include "installer/crypto.h"
#include "installer/deployer.h"
#include "installer/events.h"
#include "installer/handlers.h"
#include "installer/installation.h"
#include "installer/known_hosts.h"
#include "installer/line_splitter.h"
#include "installer/models.h"
#include "tests/support/log_capture.h"
#include "tests/support/recorder.h"

namespace orvane::installer {

// Reaches the sealed bytes, as an attacker or a memory fault could.
struct SecureStringTestAccess {
  // Copies the record and flips one bit in the chosen part: 0 the key, 1 the nonce, 2 the first
  // ciphertext byte, 3 the last. An exclusive or with a non-zero mask changes the byte whatever it
  // held, so the copy is sure to differ, and the original stays intact. The ciphertext must not be
  // empty, as its first and last bytes are accessed directly.
  static std::shared_ptr<const SecureString> altered(const SecureString& s, int part) {
    std::shared_ptr<SecureString> copy(new SecureString());
    copy->key_ = s.key_;
    copy->nonce_ = s.nonce_;
    copy->ciphertext_ = s.ciphertext_;
    if (part == 0) copy->key_[3] ^= 0x01;
    if (part == 1) copy->nonce_[0] ^= 0x80;
    if (part == 2) copy->ciphertext_[0] ^= 0x01;
    if (part == 3) copy->ciphertext_.back() ^= 0x01;  // the tag
    return copy;
  }
  // True as soon as one of the three parts matches, not only when all do; a false result therefore
  // means that key, nonce and ciphertext each differ.
  static bool sameBytes(const SecureString& a, const SecureString& b) {
    return a.key_ == b.key_ || a.nonce_ == b.nonce_ || a.ciphertext_ == b.ciphertext_;
  }
};

namespace {

using testing::readFile;
using testing::TempDir;

TEST(SecureString, OpensWhatItSealed) {
  // The explicit length 9 keeps the leading NUL, which would otherwise end the string at once, and
  // takes in the literal's terminator after its 8 characters. The last value is longer than a
  // 16-bit length could express.
  for (const std::string& plain : {std::string("orv-test-password"), std::string(""),
                                   std::string("\0\xff\xfe' \"$x", 9), std::string(70000, 'p')}) {
    auto s = SecureString::Encrypt(plain);
    ASSERT_TRUE(s) << s.error().message();
    auto back = (*s)->Decrypt();
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(SecureString, EachRecordHasItsOwnKeyNonceAndCiphertext) {
  auto a = SecureString::Encrypt("same password");
  auto b = SecureString::Encrypt("same password");
  ASSERT_TRUE(a && b);
  // With equal plaintexts, any difference has to come from values made afresh for each record.
  EXPECT_FALSE(SecureStringTestAccess::sameBytes(**a, **b));
}

TEST(SecureString, AnAlteredRecordDoesNotOpen) {
  auto s = SecureString::Encrypt("orv-test-password");
  ASSERT_TRUE(s);
  // Whichever part was touched, Decrypt must return the same authentication error and never a
  // wrong plaintext.
  for (int part : {0, 1, 2, 3}) {
    auto back = SecureStringTestAccess::altered(**s, part)->Decrypt();
    ASSERT_FALSE(back) << "part " << part;
    EXPECT_EQ(back.error().message(), "authentification du message chiffre echouee");
  }
}

// Runs the chunks through one splitter, as successive reads would, and collects the lines.
// finish() is needed for a last line without a line feed: after "one\ntwo" it is what delivers
// "two". Each view is copied into a string, so the result does not depend on the splitter's
// buffer.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); });
  for (const auto& c : chunks) splitter.feed(c);
  splitter.finish();
  return lines;
}

TEST(LineSplitter, CutsLinesAsTheyArrive) {
  const std::size_t max = LineSplitter::kMaxLine;
  const std::string fits(max - 1, 'a');  // with its line feed: exactly the limit
  // Cut to max - 1 bytes, this line loses its last 11, which must be skipped up to the line feed
  // so that "after" still starts a line of its own.
  const std::string tooLong(max + 10, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"plain and crlf", {"one\r\ntwo\n"}, {"one", "two"}},
      {"last line without line feed", {"one\ntwo"}, {"one", "two"}},
      {"split across chunks", {"on", "e\ntw", "o\n"}, {"one", "two"}},
      {"blank lines kept", {"\n\nx\n"}, {"", "", "x"}},
      {"carriage return inside kept", {"a\rb\n"}, {"a\rb"}},
      {"longest line passes whole",
       {fits.substr(0, 1000), fits.substr(1000) + "\nnext\n"},
       {fits, "next"}},
      {"over-long line cut, rest drained",
       {tooLong.substr(0, 5000), tooLong.substr(5000), "\nafter\n"},
       {std::string(max - 1, 'b'), "after"}},
      {"nothing", {}, {}},
  };
  // A carriage return is dropped only just before the line feed, so "one\r\n" gives "one" while
  // "a\rb" stays as it is. Chunk borders must not show: "on" and "e\ntw" still give "one".
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.chunks), c.lines) << c.name;
  }
}

// A line break inside an event would end its "data:" line early: a reader
// of server-sent events would take what follows as a field of its own, or,
// after a blank line, as another event. Each goes as a blank (JSON reads the
// same either way).
TEST(EventStream, EachEventIsOneLine) {
  struct Relay final : http::Handler {
    void serveHTTP(http::ResponseWriter& w, http::Request&) override {
      EventStream events(w);
      events.send(R"({"status":"pulling"})");
      // Sent as it is, the two carriage returns would make a blank line and the rest would read as
      // a second event announcing success. Each becomes one blank, so the text stays inside the
      // first event.
      events.send("{\"status\":\r\"x\"}\r\rdata: {\"status\":\"success\"}");
      // Carriage return and line feed are replaced one by one, so "\r\n" leaves two blanks and the
      // event reads "a b" followed by both.
      events.send("a\nb\r\n");
    }
  } relay;
  const auto rec = testing::record(relay, "POST", "/api/models/pull");
  EXPECT_EQ(rec.response.body,
            "data: {\"status\":\"pulling\"}\n\n"
            "data: {\"status\": \"x\"}  data: {\"status\":\"success\"}\n\n"
            "data: a b  \n\n");
}

// std::system already starts a shell; quoting the command hands it as one word to a second
// /bin/sh, which alone interprets it. Gives the exit code, or -1 when there was no normal exit.
int sh(const std::string& command) {
  const int st = std::system(("/bin/sh -c " + text::shellQuote(command)).c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void write(const std::string& path, const std::string& content) {
  // The temporary stream is closed at the end of this statement, so the content can be read back
  // on the next line. An existing file is overwritten.
  std::ofstream(path, std::ios::binary) << content;
}

// The upload command is what runs on the workstation; a local shell runs
// it the same way.
TEST(UploadCommand, ReplacesTheFileOnlyWhenAllBytesArrived) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a dir 'with' ;quotes";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/orvane-manager";
  write(path, "old version");
  const std::string input = tmp.path() + "/input";
  // The length 12 carries the content past its NUL byte; without it the string would stop at
  // "new".
  const std::string content = std::string("new\0version\n", 12);
  write(input, content);

  // A transfer cut short: standard input ends early.
  write(tmp.path() + "/short", content.substr(0, 5));
  // The command is told to expect 12 bytes but gets 5, so it must fail and leave the old file in
  // place. The braces make the redirection feed the whole command rather than just its last part.
  EXPECT_NE(sh("{ " + uploadCommand(path, content.size(), "t1") + "; } < " +
               text::shellQuote(tmp.path() + "/short")),
            0);
  EXPECT_EQ(readFile(path), "old version");

  EXPECT_EQ(
      sh("{ " + uploadCommand(path, content.size(), "t2") + "; } < " + text::shellQuote(input)), 0);
  EXPECT_EQ(readFile(path), content);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // No temporary file is left behind either way.
  std::vector<std::string> names;
  // Listed after both the failed and the successful run, so a leftover from either would add a
  // name.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"orvane-manager"});
}

TEST(Addresses, BracketIPv6Literals) {
  EXPECT_EQ(formatAddress("192.168.1.20", "22"), "192.168.1.20:22");
  EXPECT_EQ(formatAddress("fe80::1", "2222"), "[fe80::1]:2222");
  // A host that already has its brackets must not get a second pair.
  EXPECT_EQ(formatAddress("[::1]", "22"), "[::1]:22");
  // Port 22 is left out of a known-hosts name and the host is lowered, so different spellings of
  // one host share an entry; another port stays part of the name.
  EXPECT_EQ(knownHostsName("Station.local", "22"), "station.local");
  EXPECT_EQ(knownHostsName("::1", "2222"), "[::1]:2222");
  // A single quote cannot be escaped inside single quotes: the word is closed, an escaped quote is
  // added, and the word is opened again.
  EXPECT_EQ(shellWord("it's; $x"), "'it'\\''s; $x'");
}

// Marks a fresh curated list from the given answer. The names come back in the curated order, not
// in that of the answer.
std::vector<std::string> installedNames(std::string_view tags) {
  auto models = curatedModels();
  markInstalled(models, tags);
  std::vector<std::string> names;
  for (const auto& m : models) {
    if (m.installed) names.push_back(m.name);
  }
  return names;
}

TEST(Models, InstalledMeansThisExactReference) {
  using V = std::vector<std::string>;
  // Sharing the part before the colon is not enough: another tag of a curated model marks nothing.
  EXPECT_EQ(installedNames(R"({"models":[{"name":"llama3.1:70b"},{"name":"qwen2.5:7b"}]})"), V{});
  // A missing tag means "latest" on either side: "phi3:latest" marks the curated "phi3", and
  // "llama3.2" marks "llama3.2:latest".
  EXPECT_EQ(installedNames(R"({"models":[{"name":"phi3:latest"},{"name":"llama3.2"},)"
                           R"({"name":"mistral:7b"},{"name":"nomic-embed-text:v1.5"}]})"),
            (V{"mistral:7b", "llama3.2:latest", "phi3"}));
  // Anything else is not a list of models: nothing is marked.
  for (const char* body : {"", "{}", "[]", R"({"models":{}})", R"({"models":[{"name":1}]})",
                           R"({"models":[{"name":"phi3"},"x"]})", "404 page not found"}) {
    // One bad entry voids the whole answer: in the list with "phi3" and then "x", even the valid
    // phi3 stays unmarked.
    EXPECT_EQ(installedNames(body), V{}) << body;
  }
  const auto list = curatedModels();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(
      json::encode(list[9]).value(),
      R"({"name":"phi3","size":"2.2 GB","description":"Microsoft Phi-3 - Compact et puissant","installed":false})");
}

TEST(Models, PullCommandCarriesTheNameAsOneJsonString) {
  TempDir tmp;
  // The double quote would end the JSON string and the single quote the shell word, after which
  // touch would run as a command of its own.
  const std::string name = "x\"'; touch " + tmp.path() + "/pwned; echo '";
  // Printed instead of sent: what curl would post.
  std::string cmd = pullCommand(name);
  const auto at = cmd.find(" -d ");
  ASSERT_NE(at, std::string::npos);
  const std::string printed = tmp.path() + "/body";
  // The match is four characters long, so at + 3 keeps its last blank, which separates printf's
  // format from the quoted body. The shell then undoes the quoting just as it would for curl.
  ASSERT_EQ(sh("printf %s" + cmd.substr(at + 3) + " > " + text::shellQuote(printed)), 0);
  auto v = json::parse(readFile(printed));
  ASSERT_TRUE(v && v->is_object());
  EXPECT_EQ(v->as_object().at("name").as_string(), name);
  EXPECT_EQ(v->as_object().at("stream").as_bool(), true);
  // The file would exist if the shell had run any of the name as a command.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/pwned"));
}

TEST(Verification, OnlyTheManagersOwnHealthAnswerCounts) {
  EXPECT_TRUE(isHealthy(R"({"status":"ok"})"));
  EXPECT_TRUE(isHealthy(" {\"status\":\"ok\"}\n"));
  for (const char* body : {"", "ok", R"({"status":"OK?"})", "<html>Invalid token</html>",
                           R"({"error":"token expired"})", R"(["ok"])"}) {
    // Several of these contain "ok", even inside "token", so a plain text search would wrongly
    // accept them.
    EXPECT_FALSE(isHealthy(body)) << body;
  }
}

TEST(AccountHint, NamesTheExactCommands) {
  // With the folders creatable and Docker usable there is nothing to advise, and the hint is
  // empty.
  EXPECT_EQ(accountHint("orv", "/opt/orvane-manager", true, "yes"), "");
  EXPECT_EQ(accountHint("orv", "/opt/orvane-manager", false, "yes"),
            "Le compte orv ne peut pas creer /opt/orvane-manager ni /opt/orvane-manager-docs. Sur "
            "le serveur, executez : sudo mkdir -p /opt/orvane-manager /opt/orvane-manager-docs && "
            "sudo chown orv: /opt/orvane-manager /opt/orvane-manager-docs");
  EXPECT_EQ(accountHint("orv", "/srv/my app", true, "no"),
            "Le compte orv ne peut pas utiliser Docker. Sur le serveur, executez : sudo usermod "
            "-aG docker orv puis relancez le test de connexion.");
  // Both problems at once give both hints, parted by a line feed. The path has a blank, so it is
  // quoted in the command, with the "-docs" suffix inside the quotes.
  const std::string both = accountHint("orv", "/srv/my app", false, "missing");
  EXPECT_NE(both.find("sudo mkdir -p '/srv/my app' '/srv/my app-docs'"), std::string::npos);
  EXPECT_NE(both.find("\nDocker n'est pas installe sur le serveur. Executez : sudo apt-get install "
                      "-y docker.io && sudo usermod -aG docker orv"),
            std::string::npos);
}

TEST(KnownHosts, RecordsFirstKeyAndRefusesAnother) {
  TempDir tmp;
  const std::string path = tmp.path() + "/profile/.orvane-installer/known_hosts";
  // Only the profile folder is made here; the store has to create .orvane-installer itself when it
  // records its first key.
  std::filesystem::create_directories(tmp.path() + "/profile");
  KnownHosts store(path);
  const HostKey a{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIA"};
  const HostKey b{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIB"};

  EXPECT_EQ(store.check("[10.0.0.5]:2222", a).value(), KnownHosts::Verdict::Recorded);
  // Entries go by full name, so the same address without the port is another host: its different
  // key is recorded and not taken for a change.
  EXPECT_EQ(store.check("10.0.0.5", b).value(), KnownHosts::Verdict::Recorded);
  EXPECT_EQ(readFile(path),
            "[10.0.0.5]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA\n"
            "10.0.0.5 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new store on the same file: the keys outlive the program.
  KnownHosts again(path);
  EXPECT_EQ(again.check("[10.0.0.5]:2222", a).value(), KnownHosts::Verdict::Known);
  auto changed = again.check("[10.0.0.5]:2222", b);
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find("la cle d'hote de [10.0.0.5]:2222 a change"),
            std::string::npos)
      << changed.error().message();
  // The refused check must leave the first key in place.
  EXPECT_EQ(again.lookup("[10.0.0.5]:2222").value()->key, a.key);

  KnownHosts memory("");
  EXPECT_EQ(memory.check("h", a).value(), KnownHosts::Verdict::Recorded);
  // The object remembers the key it has just recorded, so another one for the same name is
  // refused.
  EXPECT_FALSE(memory.check("h", b));
}

// A store that exists but cannot be read refuses every key with an error
// naming it, and keeps its entries: a folder in its place, and a file the
// program may not read in a folder it may write (checked in a child that
// has dropped root's rights).
TEST(KnownHosts, AnUnreadableStoreRefusesAndIsKept) {
  TempDir tmp;
  // Lets the child, once it runs as another user, pass through this folder to reach the store.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  const HostKey key{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIA"};

  const std::string folder = tmp.path() + "/a/known_hosts";
  std::filesystem::create_directories(folder);
  KnownHosts inPlaceOfAFolder(folder);
  auto checked = inPlaceOfAFolder.check("[10.0.0.5]:2222", key);
  auto looked = inPlaceOfAFolder.lookup("[10.0.0.5]:2222");
  ASSERT_FALSE(checked);
  ASSERT_FALSE(looked);
  for (const auto& refused : {checked.error(), looked.error()}) {
    EXPECT_TRUE(
        refused.message().starts_with("le fichier des cles d'hote " + folder + " est illisible ("))
        << refused.message();
  }
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  const std::string dir = tmp.path() + "/b";
  std::filesystem::create_directories(dir);
  // The folder is writable for the child, so it could replace the file even without being able to
  // read it. Only the store's own refusal keeps the entries.
  std::filesystem::permissions(dir, std::filesystem::perms(0777));
  const std::string path = dir + "/known_hosts";
  const std::string entries = "10.0.0.1 ssh-ed25519 AAAA1\n10.0.0.2 ssh-ed25519 AAAA2\n";
  write(path, entries);
  std::filesystem::permissions(path, std::filesystem::perms(0600));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The group is dropped first, because after setuid the process may no longer change it. Exit
  // code 2 means the rights could not be dropped, 1 a wrong verdict, 0 success. _exit skips the
  // destructors and the test runner's own exit work, which belong to the parent; a normal return
  // would also remove the temporary folder under it.
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    KnownHosts store(path);
    auto verdict = store.check("[10.0.0.5]:2222", key);
    ::_exit(!verdict && verdict.error().message().find(path) != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // Read by the parent, which kept its rights, to show that the child changed nothing.
  EXPECT_EQ(readFile(path), entries);
}

// Serves a string as a request body in pieces of at most cap bytes. at_ never passes the string's
// size, so the subtraction in read cannot wrap, and once all is read each further call gives 0.
class StringBody final : public http::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Expected<std::size_t> read(char* buf, std::size_t cap) override {
    const std::size_t n = std::min(cap, s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

// Builds a request in memory and records what the handler answers. The host is a field of the
// request and not one of its headers, so a "Host" entry, in any letter case, replaces the default,
// which matches the port the fixture's guard expects.
testing::Recorded call(http::Handler& h, const std::string& method, const std::string& target,
                       const std::string& body = {},
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = http::Request::make(method, target);
  r->host = "127.0.0.1:4242";
  for (const auto& [k, v] : headers) {
    if (text::equalFoldAscii(k, "Host")) {
      r->host = v;
    } else {
      r->headers.add(k, v);
    }
  }
  r->setBody(std::make_shared<StringBody>(body));
  return testing::record(h, std::move(*r));
}

// The whole installer without a socket: requests go through guard to router and on to the
// handlers. The order of the members matters, since each takes references to ones above it, and
// they are destroyed in reverse. kPage is static, so the span in web stays valid.
struct Fixture {
  TempDir tmp;
  CredentialStore store;
  KnownHosts knownHosts{""};
  Installation installation{store, knownHosts, tmp.path()};
  Models models{knownHosts};
  Handlers handlers{store, installation, models};
  http::Router router;
  EmbeddedFS web{std::span<const EmbeddedFile>(kPage, 1)};
  LocalOnly guard{router, 4242};
  static constexpr EmbeddedFile kPage[] = {{"index.html", "<!doctype html><title>t</title>"}};

  // Runs after all members are built, so the routes can refer to the handlers and the page.
  Fixture() { registerRoutes(router, handlers, web); }
};

TEST(LocalOnly, RefusesOtherHostsAndOrigins) {
  Fixture f;
  const std::string self = "127.0.0.1:4242";
  struct Case {
    std::string method, target, host, origin, fetchSite;
    int status;
  } cases[] = {
      {"GET", "/", self, "", "", 200},
      {"GET", "/", "evil.example:4242", "", "", 403},  // a name rebound to 127.0.0.1
      {"GET", "/", "localhost:4242", "", "", 403},
      {"GET", "/", "127.0.0.1:80", "", "", 403},
      {"GET", "/", "", "", "", 403},
      {"GET", "/", self, "http://evil.example", "", 403},
      {"GET", "/", self, "", "cross-site", 200},  // a link from elsewhere opens the page
      {"POST", "/api/test", self, "http://127.0.0.1:4242", "", 400},  // reaches the handler
      {"POST", "/api/test", self, "", "", 400},                       // a client that names none
      {"POST", "/api/test", self, "http://evil.example", "", 403},
      {"POST", "/api/test", self, "null", "", 403},
      {"POST", "/api/test", self, "http://127.0.0.1:4243", "", 403},
      // The model list logs in to the workstation: guarded like the rest.
      {"GET", "/api/models", self, "", "", 200},
      {"GET", "/api/models", self, "http://evil.example", "", 403},
      {"GET", "/api/models", self, "", "cross-site", 403},  // an image of another site
      {"GET", "/api/models", self, "", "same-site", 403},   // another port of 127.0.0.1
      {"GET", "/api/models", self, "", "same-origin", 200},
      {"GET", "/api/models", self, "", "none", 200},  // typed in the address bar
      {"POST", "/api/models/pull", self, "", "cross-site", 403},
  };
  for (const auto& c : cases) {
    // Host is passed even when empty, as it must override the default of call(); an empty origin
    // or fetchSite means that the header is not sent at all.
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    if (!c.fetchSite.empty()) headers.emplace_back("Sec-Fetch-Site", c.fetchSite);
    // The body "{}" lacks the required fields, so a 400 from /api/test shows that the guard let
    // the request through, while 403 shows that it stopped there.
    auto rec = call(f.guard, c.method, c.target, "{}", headers);
    const std::string label =
        c.method + " " + c.target + " " + c.host + " " + c.origin + " " + c.fetchSite;
    EXPECT_EQ(rec.response.status, c.status) << label;
    // The headers against framing are expected on every answer, refusals included.
    EXPECT_EQ(rec.response.header("X-Frame-Options"), "DENY") << label;
    EXPECT_EQ(rec.response.header("Content-Security-Policy"), "frame-ancestors 'none'") << label;
    if (c.status == 403) {
      EXPECT_EQ(rec.response.header("Content-Type"), "application/json");
      EXPECT_TRUE(rec.response.body.starts_with("{\"error\":\"Requete refusee: "));
    }
  }
}

// A record altered after the connection test gives each request's answer
// for a password that no longer opens.
TEST(SealedPassword, AlteredRecordAnswers) {
  Fixture f;
  auto sealed = SecureString::Encrypt("orv-test-password");
  ASSERT_TRUE(sealed);
  // Put straight into the store, so the handlers find a connection on record and fail only when
  // they open its password.
  f.store.store("127.0.0.1", "22", "orv", SecureStringTestAccess::altered(**sealed, 2));

  auto install = call(f.guard, "POST", "/api/install", "{}");
  // The status stays 200 because the failure travels as an event in the stream, where the page
  // reads its progress.
  EXPECT_EQ(install.response.status, 200);
  EXPECT_EQ(install.response.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(install.response.body,
            "data: {\"message\":\"Erreur de dechiffrement du mot de passe\",\"progress\":0,"
            "\"step\":\"error\",\"type\":\"error\"}\n\n");

  auto models = call(f.guard, "GET", "/api/models");
  EXPECT_EQ(models.response.status, 200);
  // The list is still useful without the workstation, so it comes back with nothing marked as
  // installed instead of an error.
  EXPECT_EQ(models.response.body, json::encode(curatedModels()).value() + "\n");

  auto pull = call(f.guard, "POST", "/api/models/pull", R"({"name":"phi3"})");
  // Unlike the installation, this failure is a plain JSON answer with its own status and not an
  // event.
  EXPECT_EQ(pull.response.status, 500);
  EXPECT_EQ(pull.response.body, "{\"error\":\"Erreur de dechiffrement\"}\n");
}

TEST(Handlers, AnswersBeforeAnyConnection) {
  Fixture f;
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/api/test", "", 400, "{\"error\":\"EOF\"}\n"},
      {"POST", "/api/test", R"({"host":"h","port":"22","user":"u","password":""})", 400,
       "{\"error\":\"Tous les champs sont requis\"}\n"},
      {"POST", "/api/test", R"({"HOST":"h","Port":"22","user":"u"})", 400,
       "{\"error\":\"Tous les champs sont requis\"}\n"},
      {"POST", "/api/install", R"({"destDir":"/srv/x"})", 401,
       "{\"error\":\"Aucune connexion etablie. Testez d'abord la connexion.\"}\n"},
      {"POST", "/api/models/pull", R"({"name":"phi3"})", 401,
       "{\"error\":\"Aucune connexion etablie\"}\n"},
      {"GET", "/api/models", "", 200, json::encode(curatedModels()).value() + "\n"},
      {"GET", "/api/test", "", 404, "404 page not found\n"},
  };
  // Without a stored connection, install and pull answer 401, while the model list still answers
  // 200 with its unmarked entries.
  for (const auto& c : cases) {
    auto rec = call(f.guard, c.method, c.target, c.body);
    EXPECT_EQ(rec.response.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(rec.response.body, c.answer) << c.method << " " << c.target;
  }
  auto bad = call(f.guard, "POST", "/api/test", "{\"host\":");
  EXPECT_EQ(bad.response.status, 400);
  // The parser's wording is left open; the message just must not be empty.
  EXPECT_NE(bad.response.body, "{\"error\":\"\"}\n");
  // Past 1 MiB a body is refused before it is parsed.
  std::string big = R"({"name":"phi3"})";
  // Blanks after the object keep the body valid JSON, so its size alone, 1048577 bytes and one
  // past the limit, can cause the refusal.
  big.resize((1 << 20) + 1, ' ');
  for (const char* target : {"/api/test", "/api/install", "/api/models/pull"}) {
    auto rec = call(f.guard, "POST", target, big);
    // No connection is stored, so a small body would get 401 from install and pull; 413 shows that
    // the size is checked before that.
    EXPECT_EQ(rec.response.status, 413) << target;
    EXPECT_EQ(rec.response.body,
              "{\"error\":\"Corps de requete trop volumineux (1 Mio maximum)\"}\n")
        << target;
  }
}

}  // namespace
}  // namespace orvane::installer
