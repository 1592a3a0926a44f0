/*
 * Turns a test's JSON into a Scenario and answers the lookups made on it. parseScenario() starts
 * from the built-in scenario, lets the fromJson readers overwrite the members present, then runs
 * complete() to fill the gaps in the records just read. The fromJson overloads nest: the one for
 * Scenario reads lists whose elements are read by the others. Model lookups compare names through
 * canonicalName(), so a missing tag and ":latest" are the same everywhere.
 */
#include "tests/doubles/scenario.h"

#include <algorithm>
#include <cstdio>

#include "common/json.h"
#include "tests/doubles/humanize.h"

namespace orvane::doubles {

namespace {

// "body" may be given as text (sent as is) or as any JSON value (sent encoded).
struct Body {
  std::string text;
};

// A JSON string loses its quotes here, while an object such as {"a":1} is encoded back to text, so
// a test can script both valid JSON and arbitrary bytes.
Status fromJson(const boost::json::value& v, Body& b) {
  if (v.is_string()) {
    b.text = std::string(v.get_string());
    return {};
  }
  auto encoded = json::encode(v);
  if (!encoded) return encoded.error();
  b.text = std::move(*encoded);
  return {};
}

// The members a test leaves out get stable, plausible values.
void complete(Scenario& s, std::chrono::system_clock::time_point now) {
  // Only empty members are filled, so running this again on finished records changes nothing.
  for (auto& m : s.models) {
    if (m.digest.empty()) m.digest = digestFor(m.name);
    if (m.modifiedAt.empty()) m.modifiedAt = formatTimestamp(now);
  }
  for (auto& m : s.loaded) {
    if (m.digest.empty()) m.digest = digestFor(m.name);
    // The optional tells an absent size_vram from an explicit 0, which is kept.
    if (!m.sizeVram) m.sizeVram = m.size;
    if (m.expiresAt.empty()) m.expiresAt = formatTimestamp(now + std::chrono::minutes(5));
  }
}

}  // namespace

// Record readers, found by argument lookup from json::read.
static Status fromJson(const boost::json::value& v, InstalledModel& m) {
  return json::ObjectReader(v)
      .field("name", m.name)
      .field("size", m.size)
      .field("modified_at", m.modifiedAt)
      .field("digest", m.digest)
      .status();
}

static Status fromJson(const boost::json::value& v, LoadedModel& m) {
  return json::ObjectReader(v)
      .field("name", m.name)
      .field("size", m.size)
      .field("size_vram", m.sizeVram)
      .field("expires_at", m.expiresAt)
      .field("digest", m.digest)
      .status();
}

// The body is read through Body, which accepts text or any JSON value, and then moved into the
// rule's plain string.
static Status fromJson(const boost::json::value& v, ChatRule& r) {
  Body body;
  Status s = json::ObjectReader(v)
                 .field("match", r.match)
                 .field("tokens", r.tokens)
                 .field("delay_ms", r.delayMs)
                 .field("first_byte_delay_ms", r.firstByteDelayMs)
                 .field("status", r.status)
                 .field("body", body)
                 .field("done", r.done)
                 .field("done_content", r.doneContent)
                 .field("junk_lines", r.junkLines)
                 .field("timestamps", r.timestamps)
                 .status();
  r.body = std::move(body.text);
  // A scripted status needs something to send, so a body that is absent or given as "" gets this
  // JSON error. Without a status the body stays empty.
  if (r.status && r.body.empty()) r.body = R"({"error":"scripted failure"})";
  return s;
}

static Status fromJson(const boost::json::value& v, PullScript& p) {
  return json::ObjectReader(v)
      .field("name", p.name)
      .field("total", p.total)
      .field("steps", p.steps)
      .field("delay_ms", p.delayMs)
      .field("error", p.error)
      .field("timestamps", p.timestamps)
      .status();
}

static Status fromJson(const boost::json::value& v, Override& o) {
  Body body;
  Status s = json::ObjectReader(v)
                 .field("route", o.route)
                 .field("status", o.status)
                 .field("body", body)
                 .field("delay_ms", o.delayMs)
                 .status();
  o.body = std::move(body.text);
  return s;
}

static Status fromJson(const boost::json::value& v, Scenario& s) {
  return json::ObjectReader(v)
      .field("version", s.version)
      .field("models", s.models)
      .field("loaded", s.loaded)
      .field("chat", s.chat)
      .field("pulls", s.pulls)
      .field("overrides", s.overrides)
      .status();
}

// A colon counts as a tag separator only after the last slash, so a registry port is not taken for
// a tag: "localhost:5000/mistral" is searched from index 14, has no tag there and becomes
// "localhost:5000/mistral:latest". "mistral:7b" is returned unchanged.
std::string canonicalName(std::string_view name) {
  std::string n(name);
  const auto slash = n.rfind('/');
  if (n.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) n += ":latest";
  return n;
}

bool sameModel(std::string_view a, std::string_view b) {
  return canonicalName(a) == canonicalName(b);
}

// Each of the 4 seeds alters the starting value and yields 16 zero-padded hex digits, 64 in all;
// buf has a 17th byte for the terminator. The name is hashed as given, so "mistral" and
// "mistral:latest" get different digests.
std::string digestFor(std::string_view name) {
  std::string out;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    std::uint64_t h = 14695981039346656037ull ^ seed;  // FNV-1a, one round per seed
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    out += buf;
  }
  return out;
}

// Rules are tried in list order and an empty match is found in any text, so a catch-all rule hides
// those after it. The rule is returned by value and stays usable if the scenario is replaced while
// the answer is being sent.
ChatRule Scenario::chatRule(std::string_view lastUserMessage) const {
  for (const ChatRule& r : chat) {
    if (lastUserMessage.find(r.match) != std::string_view::npos) return r;
  }
  ChatRule reply;
  reply.tokens = {"Bonjour", ",", " je", " suis", " le", " double", " du", " serveur", "."};
  return reply;
}

// The pointer leads into models, so it is valid only until that list is changed or the scenario
// replaced; null means not installed.
InstalledModel* Scenario::findModel(std::string_view name) {
  auto it = std::find_if(models.begin(), models.end(),
                         [&](const InstalledModel& m) { return sameModel(m.name, name); });
  return it == models.end() ? nullptr : &*it;
}

const PullScript* Scenario::findPull(std::string_view name) const {
  auto it = std::find_if(pulls.begin(), pulls.end(),
                         [&](const PullScript& p) { return sameModel(p.name, name); });
  return it == pulls.end() ? nullptr : &*it;
}

// The route must equal method, one space and path exactly, as in "GET /api/tags"; there are no
// patterns, and the first equal entry wins.
const Override* Scenario::findOverride(std::string_view method, std::string_view path) const {
  const std::string route = std::string(method) + " " + std::string(path);
  auto it = std::find_if(overrides.begin(), overrides.end(),
                         [&](const Override& o) { return o.route == route; });
  return it == overrides.end() ? nullptr : &*it;
}

// The result reflects the installed list only: a name found just among the loaded models is
// dropped there and still gives false.
bool Scenario::removeModel(std::string_view name) {
  const auto installed =
      std::erase_if(models, [&](const InstalledModel& m) { return sameModel(m.name, name); });
  std::erase_if(loaded, [&](const LoadedModel& m) { return sameModel(m.name, name); });
  return installed > 0;
}

Scenario defaultScenario(std::chrono::system_clock::time_point now) {
  Scenario s;
  s.models.push_back({"mistral:7b", 4'113'301'824, "", ""});
  complete(s, now);
  return s;
}

Expected<Scenario> parseScenario(std::string_view text, std::chrono::system_clock::time_point now) {
  auto v = json::parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("a scenario is a JSON object");
  // Starting from the defaults is what lets absent members keep their built-in values. If reading
  // fails halfway, this local copy is discarded with its partial changes.
  Scenario s = defaultScenario(now);
  if (Status st = json::read(*v, s); !st) return st.error();
  complete(s, now);
  return s;
}

}  // namespace orvane::doubles
