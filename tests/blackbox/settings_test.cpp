// The settings endpoints against a real sshd: the manager, the SSH server
// and the doubles all run in a network namespace of the test's, where
// "localhost" port 22 is that sshd. The host-side tools are fakes that
// record their arguments; what the account changes under /etc lands in the
// server's private copy.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "tests/support/fake_tools.h"
#include "tests/support/http_client.h"
#include "tests/support/manager_process.h"
#include "tests/support/model_server_double.h"
#include "tests/support/netns.h"
#include "tests/support/process_table.h"
#include "tests/support/ssh_server.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

// Host-side tools: each appends one line "[arg][arg]..." to "calls" beside
// itself; hostnamectl takes a second when asked to; timedatectl refuses a
// time zone that is not a plain name, as the real one does.
void hostTools(FakeTools& t) {
  // Each argument is put in its own brackets, so a test can see where one ends and the next
  // begins: `set-hostname -- my host` would leave "[set-hostname][--][my host]". The value goes to
  // printf as data, not as the format, so a % in it is kept as it is.
  const std::string record =
      "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$(dirname \"$0\")/calls\"; done\n"
      "echo >> \"$(dirname \"$0\")/calls\"\n";
  // The final exit 0 is needed: without a "slow" file the && list ends with status 1, which would
  // make the tool look as if it had failed.
  t.script("hostnamectl", record + "[ -f \"$(dirname \"$0\")/slow\" ] && sleep 1\nexit 0");
  t.script("localectl", record + "exit 0");
  // $3 is the zone because $2 is the "--" separator. The call is recorded before the check, so a
  // refused zone still shows up in "calls". The pattern has no digits: Europe/Paris passes, while
  // a quote, a semicolon or a space is refused.
  t.script("timedatectl",
           record +
               "if [ \"$1\" = set-timezone ] && ! printf %s \"$3\" | grep -qE '^[A-Za-z_/+-]+$'; "
               "then echo \"Failed to set time zone: Invalid or unsupported time zone '$3'.\" >&2; "
               "exit 1; fi\nexit 0");
}

// An answer both parsed and as received. body stays empty when the answer is not a JSON object, so
// raw is what the failure messages print.
struct Apply {
  int status = 0;
  boost::json::object body;
  std::string raw;
};

// Built with the JSON writer and not by joining strings, so quotes, backslashes and line breaks in
// a value or password arrive as that same text.
std::string changeBody(const std::string& field, const std::string& value, const std::string& user,
                       const std::string& password) {
  json::Writer w;
  w.beginObject();
  json::member(w, "field", field);
  json::member(w, "value", value);
  json::member(w, "user", user);
  json::member(w, "password", password);
  w.endObject();
  return w.take();
}

// An answer that does not parse is not an error here. Callers then index an empty object, where []
// inserts a null, and a null equals neither true nor false, so a comparison with either fails.
Apply post(const ManagerProcess& m, const std::string& path, const std::string& body) {
  auto r = request(m.port(), "POST", path, {"Content-Type: application/json"}, body);
  Apply a{r.status, {}, r.body};
  if (auto v = json::parse(r.body); v && v->is_object()) a.body = v->as_object();
  return a;
}

// The servers start on first use, so each test can choose the password or the manager's
// environment before anything depends on them.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() { hostTools(tools_); }

  // Only the first call starts the server and uses the password; later calls return the same one
  // and ignore the argument. A test that wants its own password must therefore call this before
  // apply(). The fakes cover /usr/local/sbin on the server's side, which is where the changes are
  // carried out.
  SshServer& ssh(const std::string& password = "orv-test-password") {
    if (!ssh_) {
      ssh_ = std::make_unique<SshServer>(
          SshServerOptions{.password = password,
                           .sudo = true,
                           .shadow = {{"/usr/local/sbin", tools_.path()}},
                           .port = 22});
    }
    return *ssh_;
  }
  // The environment counts on the first call only, as with ssh(). A test that needs a variable has
  // to pass it before its first request.
  ManagerProcess& manager(std::map<std::string, std::string> env = {}) {
    if (!manager_) {
      manager_ = std::make_unique<ManagerProcess>(
          ManagerOptions{.binary = ORVANE_MANAGER_TEST_BIN, .env = std::move(env)});
    }
    return *manager_;
  }
  // Sends a change with the right credentials. Both servers are started, if need be, while the
  // arguments are evaluated, hence before the request leaves.
  Apply apply(const std::string& field, const std::string& value) {
    return post(manager(), "/api/system/apply-change",
                changeBody(field, value, ssh().user(), ssh().password()));
  }
  // Everything the fakes recorded so far, or an empty string if none has run, since the file
  // appears with the first call.
  std::string calls() {
    std::ifstream in(tools_.path() + "/calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order: the manager stops first, then the SSH server, then the
  // scripts go, and the namespace they ran in is released last.
  PrivateNetwork net_;  // first: everything below lives in it
  FakeTools tools_;
  std::unique_ptr<SshServer> ssh_;
  std::unique_ptr<ManagerProcess> manager_;
};

TEST_F(SettingsTest, EachFieldReachesItsToolAsRoot) {
  struct Case {
    std::string field, value, call;
  };
  // The "--" keeps a value that begins with a dash from being read as an option. For ntp, "yes"
  // and "true" both turn into true, while "oui" turns into false.
  const Case cases[] = {
      {"hostname", "ai-node-01", "[set-hostname][--][ai-node-01]"},
      {"timezone", "Europe/Paris", "[set-timezone][--][Europe/Paris]"},
      {"locale", "fr_FR.UTF-8", "[set-locale][--][LANG=fr_FR.UTF-8]"},
      {"ntp", "yes", "[set-ntp][--][true]"},
      {"ntp", "true", "[set-ntp][--][true]"},
      {"ntp", "oui", "[set-ntp][--][false]"},
  };
  std::string expected;
  for (const auto& c : cases) {
    Apply a = apply(c.field, c.value);
    ASSERT_EQ(a.status, 200) << a.raw;
    // The comparison is exact, so it also fixes the order of the members and the final newline.
    // The value comes back as it was sent: "oui" stays "oui" although the tool received false.
    EXPECT_EQ(a.raw, "{\"field\":\"" + c.field +
                         "\",\"output\":\"\",\"success\":true,\"value\":\"" + c.value + "\"}\n")
        << ssh().log();
    expected += c.call + "\n";
  }
  // Comparing the whole record, and not searching in it, also shows that no further call was made
  // and that the order was kept.
  EXPECT_EQ(calls(), expected);

  // The first key was recorded in the state folder, and only that one.
  const std::string known = readFile(manager().scratch() + "/state/known_hosts");
  // Only the second word of the host key, the key data itself, is looked for.
  EXPECT_NE(known.find(text::split(ssh().hostKey(), " ")[1]), std::string::npos) << known;

  // A time zone with a quote reaches timedatectl unchanged, which refuses it.
  Apply quoted = apply("timezone", "Europe/Paris'; touch /tmp/x; '");
  // A tool that fails is not an HTTP error: the status stays 200, and success and output carry the
  // refusal.
  EXPECT_EQ(quoted.status, 200);
  EXPECT_EQ(quoted.body["success"], false);
  EXPECT_NE(std::string(quoted.body["output"].as_string()).find("Invalid or unsupported time zone"),
            std::string::npos)
      << quoted.raw;
  // The whole value sits in one pair of brackets, so no shell on the way split it at the quote or
  // ran the touch.
  EXPECT_NE(calls().find("[set-timezone][--][Europe/Paris'; touch /tmp/x; ']"), std::string::npos);
}

TEST_F(SettingsTest, NameServerLeavesOneLineAndABackup) {
  const std::string before = "# old\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n";
  {
    // A regular file in the server's private /etc, whatever the host has.
    std::filesystem::remove(ssh().etc() + "/resolv.conf");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the change is applied. Removing the old entry first matters when it is a symbolic link,
    // which the stream would otherwise follow.
    std::ofstream(ssh().etc() + "/resolv.conf") << before;
  }
  Apply a = apply("dns", "8.8.8.8");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["success"], true) << a.raw;
  // The comment and both old servers are gone from the live file, while the backup keeps them byte
  // for byte.
  EXPECT_EQ(readFile(ssh().etc() + "/resolv.conf"), "nameserver 8.8.8.8\n");
  EXPECT_EQ(readFile(ssh().etc() + "/resolv.conf.bak"), before);
  EXPECT_FALSE(std::filesystem::exists(ssh().etc() + "/resolv.conf.tmp"));
}

TEST_F(SettingsTest, RefusedInputRunsNothing) {
  // Started although no request should reach it: without a running server, the missing "Connection
  // from" below would prove nothing.
  ssh();
  struct Case {
    std::string body, error;
  };
  // The order of the checks shows here: swap with an empty password gets the credentials error,
  // and only with a password the unsupported-field error. Errors are compared by their beginning,
  // as parser details may follow.
  const Case cases[] = {
      {"{\"field\": ", "Corps de requete invalide: "},
      {"", "Corps de requete invalide: EOF"},
      {"[1,2]", "Corps de requete invalide: "},
      {"{\"field\": 3}", "Corps de requete invalide: "},
      {changeBody("hostname", "", "u", "p"), "Champ et valeur requis"},
      {changeBody("swap", "8G", "u", ""), "Identifiants requis pour les modifications systeme"},
      {changeBody("swap", "8G", "u", "p"), "Parametre non supporte : swap"},
      {changeBody("dns", "2001:4860::8888", "u", "p"), "Adresse DNS invalide"},
      {changeBody("dns", "8.8.8.8 && touch /tmp/x", "u", "p"), "Adresse DNS invalide"},
      {changeBody("dns", "999.1.1.1", "u", "p"), "Adresse DNS invalide"},
      {changeBody("hostname", "my_host!", "u", "p"),
       "Nom d'hote invalide : caracteres non autorises"},
      {changeBody("hostname", "--static", "u", "p"),
       "Nom d'hote invalide : caracteres non autorises"},
      {changeBody("hostname", "a\nb", "u", "p"), "Nom d'hote invalide : caracteres non autorises"},
  };
  for (const auto& c : cases) {
    Apply a = post(manager(), "/api/system/apply-change", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    // Checked before indexing, because [] on a missing member would add a null instead of
    // reporting it.
    ASSERT_TRUE(a.body.contains("error")) << a.raw;
    EXPECT_TRUE(std::string(a.body["error"].as_string()).starts_with(c.error))
        << c.body << " -> " << a.raw;
  }
  // A change would leave a trace in three places: the tools' record, the SSH server's log and the
  // manager's audit lines. All three must be empty.
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(ssh().log().find("Connection from"), std::string::npos) << ssh().log();
  EXPECT_EQ(manager().log().find("AUDIT"), std::string::npos) << manager().log();
}

TEST_F(SettingsTest, WrongPasswordIsAFailedChange) {
  Apply a = post(manager(), "/api/system/apply-change",
                 changeBody("hostname", "ai-node-01", ssh().user(), "not-the-password"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["success"], false);
  const std::string output(a.body["output"].as_string());
  EXPECT_TRUE(output.find("Permission denied") != std::string::npos ||
              output.find("incorrect password") != std::string::npos)
      << a.raw;

  // An account that looks like an ssh option is only ever a login name.
  const std::string marker = tools_.path() + "/proxy-ran";
  // ssh runs the value of ProxyCommand as a local command, so the marker file would appear if the
  // user name were parsed as an option.
  a = post(manager(), "/api/system/apply-change",
           changeBody("hostname", "ai-node-01", "-oProxyCommand=touch " + marker, "x"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["success"], false);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(calls(), "");
}

TEST_F(SettingsTest, AwkwardPasswordReachesSudoAndNoListingOrLog) {
  // Nearly every character here means something to a shell. The later searches use "with spaces",
  // a part that quoting or JSON escaping leaves unchanged, so a leak in escaped form is found too.
  const std::string password = "it's a \"$HOME\" `pw` \\ with spaces!";
  ssh(password);
  tools_.file("slow", "");  // hostnamectl lasts a second: time to look
  // Filled by the sampler thread without a lock, so it may be read only after the join below.
  std::set<std::string> seen;
  // A jthread, so that a request that throws stops the sampler instead of
  // ending the whole test program.
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (auto& l : commandLines()) seen.insert(l);
    }
  });
  Apply a = apply("hostname", "ai-node-01");
  sampler.request_stop();
  sampler.join();

  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["success"], true) << a.raw << ssh().log();
  EXPECT_EQ(calls(), "[set-hostname][--][ai-node-01]\n");
  EXPECT_EQ(a.raw.find("with spaces"), std::string::npos);
  // sshpass -e takes the password from the environment and sudo -S from standard input, so neither
  // needs it as an argument. The two spaces after -p are the empty prompt between its neighbours.
  bool sawSsh = false, sawSudo = false;
  for (const auto& l : seen) {
    sawSsh = sawSsh || l.starts_with("sshpass -e ssh ");
    sawSudo = sawSudo || l.find("sudo -S -p  hostnamectl") != std::string::npos;
    EXPECT_EQ(l.find("with spaces"), std::string::npos) << l;
  }
  // If neither command had been caught running, finding no password in the listing would mean
  // nothing.
  EXPECT_TRUE(sawSsh && sawSudo) << "the sampling missed the change";
  EXPECT_EQ(manager().log().find("with spaces"), std::string::npos);
  // Shows that the change was logged, so the missing password is not due to an empty log.
  EXPECT_NE(manager().log().find("AUDIT:"), std::string::npos);
  EXPECT_EQ(readFile(manager().scratch() + "/audit/audit.log").find("with spaces"),
            std::string::npos);
}

TEST_F(SettingsTest, ChangedHostKeyIsRefused) {
  // The first change makes the manager record the host key that the next one is checked against.
  ASSERT_EQ(apply("ntp", "yes").body["success"], true);
  ssh().changeHostKey();
  Apply a = apply("ntp", "no");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body["success"], false);
  EXPECT_NE(std::string(a.body["output"].as_string()).find("HOST IDENTIFICATION HAS CHANGED"),
            std::string::npos)
      << a.raw;
  // Only the first change is recorded: the second stopped at the host key, before any tool ran.
  EXPECT_EQ(calls(), "[set-ntp][--][true]\n");
}

TEST_F(SettingsTest, ReviewAsksTheModelWithItsPrompt) {
  ModelServerDouble model(R"({"chat":[{"tokens":["1. RISQUE : Faible"]}]})");
  ManagerProcess& m = manager({{"ORVANE_OLLAMA_URL", model.url()}});
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);

  // The member name in capitals is accepted as "field". The exact comparison of the prompt further
  // down also shows that the password is not passed on to the model.
  Apply a = post(m, "/api/system/validate-change",
                 R"({"FIELD":"hostname","value":"ai-node-01","password":"ignored"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, std::string("{\"analysis\":\"1. RISQUE : Faible\",\"available\":true,"
                               "\"currentValue\":\"") +
                       host + "\",\"field\":\"hostname\",\"newValue\":\"ai-node-01\"}\n");
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto sent = json::parse(std::string(requests[0].at("body").as_string()));
  ASSERT_TRUE(sent);
  const auto& messages = sent->at("messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::string(messages[0].at("content").as_string())
                  .starts_with("Tu es un expert en administration systeme Linux"));
  EXPECT_EQ(std::string(messages[1].at("content").as_string()),
            std::string("Modification systeme proposee sur un serveur NVIDIA Orvane (Ubuntu 24.04 "
                        "ARM64) :\n- Parametre : hostname\n- Valeur actuelle : ") +
                host +
                "\n- Nouvelle valeur : ai-node-01\n\nAnalyse cette modification et donne ton "
                "evaluation.");
  EXPECT_EQ(sent->at("stream"), false);

  // A field without a current-value command is still reviewed.
  a = post(m, "/api/system/validate-change", R"({"field":"swap","value":"16G"})");
  EXPECT_EQ(a.body["available"], true);
  EXPECT_EQ(a.body["currentValue"], "");

  // Both members missing, the value missing, text that is not JSON, and no body at all.
  for (const std::string body : {"{}", R"({"field":"dns"})", "nope", ""}) {
    a = post(m, "/api/system/validate-change", body);
    EXPECT_EQ(a.status, 400) << body;
  }
}

TEST_F(SettingsTest, ReviewWithoutTheModel) {
  // Nothing listens on the model server's port in this namespace.
  ManagerProcess& m =
      manager({{"ORVANE_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(freePort())}});
  Apply a = post(m, "/api/system/validate-change", R"({"field":"dns","value":"8.8.8.8"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Without the model the answer has just these two members, with no field or values.
  EXPECT_EQ(a.body.size(), 2u) << a.raw;
  EXPECT_EQ(a.body["available"], false);
  const std::string analysis(a.body["analysis"].as_string());
  EXPECT_TRUE(analysis.starts_with("Analyse IA indisponible : erreur de connexion a Ollama: "))
      << analysis;
  EXPECT_TRUE(analysis.ends_with(". Vous pouvez appliquer la modification a vos risques."));
}

TEST_F(SettingsTest, SlowModelStillAnswersBeforeTheWriteLimit) {
  ModelServerDouble model(R"({"chat":[{"first_byte_delay_ms":60000,"tokens":["tard"]}]})");
  // The model would wait 60 seconds and the write limit is 2, so the manager has to give up on the
  // model early enough to still send its answer.
  ManagerProcess& m =
      manager({{"ORVANE_OLLAMA_URL", model.url()}, {"ORVANE_TEST_WRITE_TIMEOUT", "2s"}});
  Apply a = post(m, "/api/system/validate-change", R"({"field":"ntp","value":"yes"})");
  ASSERT_EQ(a.status, 200) << "answer cut: " << a.raw;
  EXPECT_EQ(a.body["available"], false);
  EXPECT_NE(std::string(a.body["analysis"].as_string()).find("deadline exceeded"),
            std::string::npos)
      << a.raw;
}

TEST_F(SettingsTest, ReadsTheSettings) {
  FakeTools local;
  // $2 names the property asked for; any other one fails.
  local.script("timedatectl",
               "case \"$2\" in --property=Timezone) echo Europe/Paris;; --property=NTP) echo yes;; "
               "*) exit 1;; esac");
  local.script("locale", "echo 'LANG=\"fr_FR.UTF-8\"'; echo 'LC_CTYPE=\"fr_FR.UTF-8\"'");
  // These settings are read in the manager's own surroundings, so the fakes are mounted over its
  // tools and no SSH server is started.
  ManagerProcess m({.binary = ORVANE_MANAGER_BIN, .shadow = {{"/usr/local/sbin", local.path()}}});
  auto r = request(m.port(), "GET", "/api/system/settings");
  ASSERT_EQ(r.status, 200);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v && v->is_object()) << r.body;
  auto o = v->as_object();
  std::vector<std::string> members;
  for (const auto& kv : o) members.emplace_back(kv.key());
  EXPECT_EQ(members,
            (std::vector<std::string>{"hostname", "timezone", "dns", "ntp", "swap", "locale"}));
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(o["hostname"], host);
  EXPECT_EQ(o["timezone"], "Europe/Paris");
  EXPECT_EQ(o["ntp"], "yes");
  EXPECT_EQ(o["locale"], "fr_FR.UTF-8");
  // Up to three name servers of this machine, joined by commas.
  std::ifstream in("/etc/resolv.conf");
  std::vector<std::string> servers;
  for (std::string line; std::getline(in, line) && servers.size() < 3;) {
    const auto words = text::fields(line);
    if (words.size() >= 2 && line.starts_with("nameserver")) servers.emplace_back(words[1]);
  }
  std::string dns;
  for (const auto& s : servers) dns += (dns.empty() ? "" : ",") + s;
  EXPECT_EQ(std::string(o["dns"].as_string()), dns);
  EXPECT_FALSE(o["swap"].as_string().empty());
}

}  // namespace
}  // namespace orvane::testing
