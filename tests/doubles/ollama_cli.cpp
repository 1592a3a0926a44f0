/*
 * Runs one client command against a model server over HTTP and turns the JSON answer into terminal
 * text. The entry point finds the server address, builds one Cli and hands it to the function for
 * the command, which makes its requests through fetch or, for a streamed pull, through call.
 * Missing members of a listed model become blanks or zeros, so an odd entry does not stop a
 * listing. Failures come back as a Status and are printed in one place, with exit status 1.
 */
#include "tests/doubles/ollama_cli.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/json.h"
#include "common/strings.h"
#include "tests/doubles/humanize.h"
#include "tests/doubles/locate.h"
#include "tests/doubles/raw_http.h"

namespace orvane::doubles {

namespace {

constexpr std::string_view kUnreachable = "could not connect to ollama app, is it running?";
constexpr std::string_view kClientVersion = "0.12.6";

// What failed, as the real program words it after "Error: ".
struct Failure {
  std::string message;
};

HostPort serverAddress(const std::string& argv0) {
  if (const char* env = std::getenv("OLLAMA_HOST"); env && *env) return parseHost(env);
  if (auto file = readBesideProgram(argv0, "ollama.json")) {
    std::string host;
    if (auto v = json::parse(file->text);
        v && json::ObjectReader(*v).field("host", host).status()) {
      if (!host.empty()) return parseHost(host);
    }
  }
  return parseHost("");
}

// The "error" member of a failed answer, else its whole text.
std::string errorText(const std::string& body, int status) {
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const auto* e = v->as_object().if_contains("error"); e && e->is_string()) {
      return std::string(e->get_string());
    }
  }
  const auto trimmed = text::trimSpace(body);
  return trimmed.empty() ? "HTTP " + std::to_string(status) : std::string(trimmed);
}

class Cli {
 public:
  explicit Cli(HostPort server) : client_(std::move(server)) {}

  // One exchange; the body is passed on as it arrives. Fails when the server
  // cannot be reached or answers another status than 200.
  Expected<int> call(std::string_view method, std::string_view path, std::string_view body,
                     const HttpClient::BodySink& sink) {
    if (Status s = client_.connect(); !s) return Error(std::string(kUnreachable));
    // The value is the HTTP status, whatever it is; callers compare it with 200 themselves, as
    // fetch and pull do.
    return client_.send(method, path, body, sink);
  }

  Expected<std::string> fetch(std::string_view method, std::string_view path,
                              std::string_view body = {}) {
    // The body is gathered before the status is judged, because a failed answer carries its reason
    // there: a 404 with {"error":"no such model"} becomes the error "no such model".
    std::string text;
    auto status = call(method, path, body, [&](std::string_view piece) { text += piece; });
    if (!status) return status.error();
    if (*status != 200) return Error(errorText(text, *status));
    return text;
  }

 private:
  HttpClient client_;
};

// Columns padded to their widest cell and separated by runs of blanks.
void printTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Four blanks follow the widest cell: "NAME" in a column 10 wide gets 10 - 4 + 4 = 10
      // blanks. The last cell of a row gets none.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 4, ' ');
    }
    std::cout << line << "\n";
  }
}

Expected<boost::json::array> modelList(Cli& cli, std::string_view path) {
  auto body = cli.fetch("GET", path);
  if (!body) return body.error();
  auto v = json::parse(*body);
  if (!v) return v.error();
  if (!v->is_object()) return Error("unexpected answer from " + std::string(path));
  const auto* models = v->as_object().if_contains("models");
  // A missing or non-array "models" counts as an empty list, so the caller prints just the
  // headings.
  if (models == nullptr || !models->is_array()) return boost::json::array();
  return models->as_array();
}

std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::int64_t numberOf(const boost::json::object& o, std::string_view key) {
  std::int64_t n = 0;
  if (const auto* v = o.if_contains(key)) (void)json::read(*v, n);
  return n;
}

Status list(Cli& cli) {
  auto models = modelList(cli, "/api/tags");
  if (!models) return models.error();
  // Read once, so the times in all rows are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::vector<std::string>> rows = {{"NAME", "ID", "SIZE", "MODIFIED"}};
  for (const auto& item : *models) {
    if (!item.is_object()) continue;
    const auto& m = item.as_object();
    // A digest shorter than 12 characters is shown whole, and a missing one leaves the cell blank.
    rows.push_back({textOf(m, "name"), textOf(m, "digest").substr(0, 12),
                    humanBytes(numberOf(m, "size")),
                    humanTime(parseTimestamp(textOf(m, "modified_at")), now, "Never")});
  }
  printTable(rows);
  return {};
}

// The order of the tests matters: past both, 0 < vram < size holds, so the division never meets a
// zero size. Only the CPU share is rounded and the GPU share is the rest, so they add up to 100:
// size 3 with vram 1 gives 66.7, hence "67%/33% CPU/GPU".
std::string processor(std::int64_t size, std::int64_t vram) {
  if (vram <= 0) return "100% CPU";
  if (vram >= size) return "100% GPU";
  const auto cpu = static_cast<int>(
      std::lround(static_cast<double>(size - vram) / static_cast<double>(size) * 100));
  return std::to_string(cpu) + "%/" + std::to_string(100 - cpu) + "% CPU/GPU";
}

Status ps(Cli& cli) {
  auto models = modelList(cli, "/api/ps");
  if (!models) return models.error();
  const auto now = std::chrono::system_clock::now();
  std::vector<std::vector<std::string>> rows = {{"NAME", "ID", "SIZE", "PROCESSOR", "UNTIL"}};
  for (const auto& item : *models) {
    if (!item.is_object()) continue;
    const auto& m = item.as_object();
    const std::int64_t size = numberOf(m, "size");
    rows.push_back({textOf(m, "name"), textOf(m, "digest").substr(0, 12), humanBytes(size),
                    processor(size, numberOf(m, "size_vram")),
                    humanTime(parseTimestamp(textOf(m, "expires_at")), now, "Never")});
  }
  printTable(rows);
  return {};
}

std::string modelBody(std::string_view name, bool stream) {
  json::Writer j;
  j.beginObject();
  json::member(j, "model", name);
  if (stream) json::member(j, "stream", true);
  j.endObject();
  return j.take();
}

// Progress goes to standard error, one line per new status, as the download
// advances; "success" ends a complete pull. Standard output stays empty.
Status pull(Cli& cli, const std::string& name) {
  // Between pieces, pending holds the unfinished last line; answer keeps the whole body for
  // errorText, and failure the latest error seen in the stream.
  std::string pending, failure, lastStatus, answer;
  auto line = [&](std::string_view text) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return;
    const auto& o = v->as_object();
    if (const std::string error = textOf(o, "error"); !error.empty()) failure = error;
    const std::string status = textOf(o, "status");
    // Only a change is printed: "pulling", "pulling", "verifying" gives two lines. A status that
    // returns after another is printed again.
    if (status.empty() || status == lastStatus) return;
    lastStatus = status;
    std::cerr << status << "\n";
  };
  auto code = cli.call("POST", "/api/pull", modelBody(name, true), [&](std::string_view piece) {
    answer += piece;
    pending += piece;
    // A piece may hold several lines or end inside one; full lines are handled and the rest waits
    // for more text. The erase must follow line(), whose argument points into pending.
    for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      line(std::string_view(pending).substr(0, eol));
      pending.erase(0, eol + 1);
    }
  });
  if (!code) return code.error();
  if (*code != 200) return Error(errorText(answer, *code));
  // The last line may arrive without a newline and would otherwise be lost, along with any error
  // in it.
  if (!pending.empty()) line(pending);
  // An error inside the stream can arrive under status 200, so the status alone does not show that
  // the pull worked.
  if (!failure.empty()) return Error(failure);
  return {};
}

// Stops at the first failure: names before it stay deleted and have been reported, names after it
// are not tried.
Status rm(Cli& cli, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto done = cli.fetch("DELETE", "/api/delete", modelBody(name, false));
    if (!done) return done.error();
    std::cout << "deleted '" << name << "'\n";
  }
  return {};
}

// Like the real program, a version check never fails: without a server it
// says so and gives its own version.
void version(Cli& cli) {
  std::string v;
  if (auto body = cli.fetch("GET", "/api/version")) {
    if (auto parsed = json::parse(*body); parsed && parsed->is_object()) {
      v = textOf(parsed->as_object(), "version");
    }
  }
  // An unreachable server, a failed answer and an answer without version text all end here with
  // the same warnings.
  if (v.empty()) {
    std::cout << "Warning: could not connect to a running Ollama instance\n"
              << "Warning: client version is " << kClientVersion << "\n";
  } else {
    std::cout << "ollama version is " << v << "\n";
  }
}

void usage() {
  std::cout << "Large language model runner\n\n"
               "Usage:\n  ollama [flags]\n  ollama [command]\n\n"
               "Available Commands:\n"
               "  serve       Start ollama\n"
               "  pull        Pull a model from a registry\n"
               "  list        List models\n"
               "  ps          List running models\n"
               "  rm          Remove a model\n\n"
               "Flags:\n  -h, --help      help for ollama\n"
               "  -v, --version   Show version information\n";
}

}  // namespace

int runOllamaCommand(const std::string& argv0, const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    usage();
    return 0;
  }
  Cli cli(serverAddress(argv0));
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Status result;
  if (command == "-v" || command == "--version") {
    version(cli);
  } else if (command == "list" || command == "ls") {
    result = list(cli);
  } else if (command == "ps") {
    result = ps(cli);
  } else if ((command == "pull" || command == "rm") && rest.empty()) {
    // This test must precede the pull branch, which reads rest[0] and so needs an element there.
    // pull uses just the first name, while rm takes them all.
    result = Error("accepts 1 arg(s), received 0");
  } else if (command == "pull") {
    result = pull(cli, rest[0]);
  } else if (command == "rm") {
    result = rm(cli, rest);
  } else {
    result = Error("unknown command \"" + command + "\" for \"ollama\"");
  }
  if (!result) {
    // Pushes out lines already written, such as rm's "deleted" messages, so that they come before
    // the error when both streams share a terminal.
    std::cout.flush();
    std::cerr << "Error: " << result.error().message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace orvane::doubles
