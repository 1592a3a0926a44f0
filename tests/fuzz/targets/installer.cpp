// The installer's readers and writers of outside bytes, in one target: the
// input's first byte picks the piece ('L', 'K', 'E', 'M'; any other byte one
// by its value), the rest feeds it.
//
// L  the line splitter, which cuts a command's output into lines: fed in
//    pieces of any sizes, it gives the lines of the whole stream (a line
//    feed ends a line, a carriage return before it is dropped, a line of
//    1 MiB or more is cut to 1 MiB - 1 bytes, a last line without line feed
//    counts). The input is expanded (support.h) to reach those sizes.
// K  the known-hosts file: whatever the file holds, the key recorded for an
//    address reads back, the same key is then accepted, another refused
//    without touching the file, and no other address reads differently.
// E  the progress stream: each event written is one "data:" line and one
//    blank line, for the page's reader and for any server-sent events
//    reader, and carries its text (an event's members as JSON, or a line
//    relayed from the model server), a line break in it as a blank, so that
//    JSON reads the same.
// M  the model server's list, read to mark the offered models installed.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/http/message.h"
#include "common/strings.h"
#include "installer/deployer.h"
#include "installer/events.h"
#include "installer/known_hosts.h"
#include "installer/line_splitter.h"
#include "installer/models.h"
#include "tests/fuzz/support.h"

using namespace orvane;
using installer::LineSplitter;

namespace {

// --- L ---------------------------------------------------------------------

// The lines of a whole stream, one after the other, as the splitter must
// give them.
class ReferenceLines {
 public:
  explicit ReferenceLines(std::string_view stream) : rest_(stream) {}
  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto lf = rest_.find('\n');
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
    if (line.size() >= LineSplitter::kMaxLine) line = line.substr(0, LineSplitter::kMaxLine - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

void lines(std::string_view input) {
  // Past two lines of the maximum, longer streams find nothing new.
  const fuzz::Expanded expanded(input, 3 * LineSplitter::kMaxLine);
  const std::string stream = expanded.whole(expanded.size());
  ReferenceLines want(stream);
  LineSplitter splitter([&](std::string_view line) {
    fuzz::check(want.next() == line, "the lines of a stream do not depend on its pieces", line);
  });
  fuzz::Choices choices(input);
  std::string_view rest = stream;
  while (!rest.empty()) {
    // Pieces of every order of size, from a byte to half a megabyte.
    const std::size_t n = choices.upTo(std::size_t{1} << choices.upTo(19));
    splitter.feed(rest.substr(0, n));
    rest.remove_prefix(std::min(n, rest.size()));
  }
  splitter.finish();
  fuzz::check(!want.next().has_value(), "every line of a stream is passed on");
}

// --- K ---------------------------------------------------------------------

// A folder of this process's own for the store's file, removed at exit
// (kept apart from the static objects, which go before the exit handlers).
const std::string& scratchDir() {
  static const std::string* dir = [] {
    auto* d = new std::string((std::filesystem::temp_directory_path() /
                               ("orvane-fuzz-known-hosts-" + std::to_string(::getpid())))
                                  .string());
    std::filesystem::create_directories(*d);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*dir, ignored);
    });
    return d;
  }();
  return *dir;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes mapped into an alphabet: names that resolve, base64 keys.
std::string mapped(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  for (char c : bytes) out.push_back(alphabet[static_cast<unsigned char>(c) % alphabet.size()]);
  return out;
}

void knownHosts(std::string_view input) {
  fuzz::Input in(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  const std::string host = mapped(in.text(), "abcdefghijklmnopqrstuvwxyz0123456789.-:%_ABC");
  const std::uint8_t portChoice = in.byte();
  const std::string port = portChoice % 2 ? "22" : std::to_string(1 + portChoice * 251 % 65535);
  static constexpr std::string_view kTypes[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"};
  const installer::HostKey key{
      std::string(kTypes[in.byte() % std::size(kTypes)]),
      mapped(in.text(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")};
  const std::string content(in.rest());
  if (host.empty() || key.key.empty()) return;
  const std::string address = installer::knownHostsName(host, port);

  const std::string path = scratchDir() + "/known_hosts";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The first word of each line: addresses that must read the same after.
  std::vector<std::pair<std::string, std::optional<installer::HostKey>>> others;
  installer::KnownHosts store(path);
  for (std::string_view line : text::split(content, "\n")) {
    const auto words = text::fields(line);
    if (!words.empty() && words[0] != address && others.size() < 8) {
      auto recorded = store.lookup(std::string(words[0]));
      fuzz::check(recorded.ok(), "a readable store is read", words[0]);
      others.emplace_back(std::string(words[0]), *recorded);
    }
  }

  const auto read = store.lookup(address);
  fuzz::check(read.ok(), "a readable store is read", address);
  const std::optional<installer::HostKey> before = *read;
  const auto verdict = store.check(address, key);
  auto same = [](const std::optional<installer::HostKey>& a, const installer::HostKey& b) {
    return a && a->type == b.type && a->key == b.key;
  };
  if (before && !same(before, key)) {
    fuzz::check(!verdict.ok(), "another key than the recorded one is refused", address);
    fuzz::check(readFile(path) == content, "a refused key leaves the file as it was");
    return;
  }
  fuzz::check(verdict.ok(), "a key is accepted when none or the same is recorded",
              verdict.ok() ? "" : verdict.error().message());
  fuzz::check(*verdict == (before ? installer::KnownHosts::Verdict::Known
                                  : installer::KnownHosts::Verdict::Recorded),
              "a key is recorded only when none was");
  const auto back = installer::KnownHosts(path).lookup(address);
  fuzz::check(back.ok() && same(*back, key), "the recorded key reads back from the file", address);
  const auto again = store.check(address, key);
  fuzz::check(again.ok() && *again == installer::KnownHosts::Verdict::Known,
              "the recorded key is then accepted as known");
  for (const auto& [other, was] : others) {
    const auto read = store.lookup(other);
    fuzz::check(read.ok(), "a readable store is read", other);
    const std::optional<installer::HostKey>& now = *read;
    fuzz::check(now.has_value() == was.has_value() &&
                    (!now || (now->type == was->type && now->key == was->key)),
                "recording a key changes no other address", other);
  }
}

// --- E ---------------------------------------------------------------------

// The data of the events of a stream, as a server-sent events reader takes
// them: lines end at CR LF, LF or CR; "data:" lines (one blank after the
// colon dropped) add to the event, a blank line dispatches it.
std::vector<std::string> sseEvents(std::string_view s) {
  std::vector<std::string> events;
  std::string data;
  bool have = false;
  while (!s.empty()) {
    const auto end = s.find_first_of("\r\n");
    std::string_view line = s.substr(0, end);
    if (end == std::string_view::npos) break;  // an unfinished line is not read
    s.remove_prefix(end + (s.substr(end, 2) == "\r\n" ? 2 : 1));
    if (line.empty()) {
      if (have) events.push_back(data);
      data.clear();
      have = false;
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (have) data.push_back('\n');
      data.append(line);
      have = true;
    }
  }
  return events;
}

// The data of the stream as the installer's page reads it: each line (at LF)
// trimmed, taken when it begins with "data: ".
std::vector<std::string> pageEvents(std::string_view s) {
  std::vector<std::string> events;
  const auto lines = text::split(s, "\n");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string_view line = text::trimSpace(lines[i]);
    if (line.starts_with("data: ")) events.emplace_back(line.substr(6));
  }
  return events;
}

void checkOneEvent(const std::string& stream, std::string_view data) {
  const auto sse = sseEvents(stream);
  const auto page = pageEvents(stream);
  fuzz::check(sse.size() == 1 && page.size() == 1,
              "one event written is one event read, by any reader", stream);
  // A line break cannot travel inside an event's line: it goes as a blank
  // (JSON reads the same either way).
  std::string oneLine(data);
  std::replace_if(
      oneLine.begin(), oneLine.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  fuzz::check(sse[0] == oneLine, "an event carries its text, line breaks as blanks", stream);
  const auto want = json::parse(data);
  if (!want) return;
  const auto viaSse = json::parse(sse[0]);
  const auto viaPage = json::parse(page[0]);
  fuzz::check(viaSse && *viaSse == *want && viaPage && *viaPage == *want,
              "an event's JSON text reads as it was sent", stream);
}

void events(std::string_view input) {
  fuzz::Input in(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  installer::ProgressEvent e;
  e.message = std::string(in.text());
  e.step = std::string(in.text());
  e.type = std::string(in.text());
  e.progress = static_cast<std::int8_t>(in.byte());
  const std::string relayed(in.rest());

  fuzz::Recorder w;
  installer::EventStream stream(w);
  stream.sendJSON(e);
  checkOneEvent(w.body(), *json::encode(e));

  // A line of the model server, relayed as the pull relays it: a line of the
  // line splitter (no line feed), trimmed.
  fuzz::Recorder w2;
  installer::EventStream relay(w2);
  const std::string line(text::trimSpace(relayed.substr(0, relayed.find('\n'))));
  if (line.empty()) return;
  relay.send(line);
  checkOneEvent(w2.body(), line);
}

// --- M ---------------------------------------------------------------------

void models(std::string_view body) {
  auto models = installer::curatedModels();
  installer::markInstalled(models, body);
  const auto v = json::parse(body);
  for (const auto& m : models) {
    fuzz::check(!m.installed || (v && v->is_object()),
                "a model is marked installed only from a list that reads");
  }
  fuzz::checkEncodes(models, "model list");
}

struct Piece {
  char letter;
  void (*run)(std::string_view);
};
constexpr Piece kPieces[] = {{'L', lines}, {'K', knownHosts}, {'E', events}, {'M', models}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Piece* piece = &kPieces[data[0] % std::size(kPieces)];
  for (const auto& p : kPieces) {
    if (p.letter == static_cast<char>(data[0])) piece = &p;
  }
  piece->run(rest);
  return 0;
}
