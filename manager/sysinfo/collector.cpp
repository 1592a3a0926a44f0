/*
 * Gathers text about the host and its containers by running shell commands, one titled section per
 * command. The docker and system contexts each have a fixed list of sections and a cache; on a
 * fetch, runParallel runs the list at once and joins what succeeded. GatherChatContext puts the
 * two together. For a single container, DetectContainerName finds a name in a message and
 * GatherContainerContext collects its details, uncached. Failed or silent commands are dropped, so
 * an empty string means that nothing was obtained.
 */
#include "manager/sysinfo/collector.h"

#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/strings.h"

namespace orvane::sysinfo {

namespace {

using namespace std::chrono_literals;

constexpr auto kDockerLifetime = 30s;
constexpr auto kSystemLifetime = 300s;
// Shared by all the commands of one gathering, not granted to each.
constexpr auto kBudget = 10s;

// The unused second parameter gives it the same signature as containerHeader, so that runParallel
// can take either one.
std::string plainHeader(const std::string& label, const std::string&) {
  return format("=== %s ===\n", label);
}

std::string containerHeader(const std::string& label, const std::string& name) {
  return format("=== Conteneur %s - %s ===\n", name, label);
}

// The separator depends on the text gathered so far, not on the index: an empty first part adds no
// blank line before the second.
std::string joinSections(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

}  // namespace

const std::vector<Collector::Section>& dockerSections() {
  static const std::vector<Collector::Section> sections = {
      {"Conteneurs actifs",
       "docker ps --format 'table {{.Names}}\t{{.Image}}\t{{.Status}}\t{{.Ports}}' 2>/dev/null"},
      {"Volumes Docker", "docker volume ls --format 'table {{.Name}}\t{{.Driver}}' 2>/dev/null"},
      {"Ressources Docker", "docker system df 2>/dev/null"},
      {"Info Docker",
       "docker system info --format '{{.ContainersRunning}}/{{.Containers}} conteneurs, "
       "{{.Images}} images' "
       "2>/dev/null"},
  };
  return sections;
}

// In the two model sections python3 ends the pipeline and decides its status. If curl gets no
// answer, json.load fails on the empty input and the "||" branch asks the ollama container
// instead. Sizes are in units of 1e9 bytes: 4700000000 prints as 4.7GB.
const std::vector<Collector::Section>& systemSections() {
  static const std::vector<Collector::Section> sections = {
      {"Memoire", "free -h 2>/dev/null"},
      {"Charge CPU", "uptime 2>/dev/null"},
      {"GPU",
       "nvidia-smi "
       "--query-gpu=name,temperature.gpu,utilization.gpu,utilization.memory,memory.used,memory."
       "total "
       "--format=csv,noheader 2>/dev/null || docker exec ollama nvidia-smi "
       "--query-gpu=name,temperature.gpu,utilization.gpu,utilization.memory,memory.used,memory."
       "total "
       "--format=csv,noheader 2>/dev/null"},
      {"Stockage", "df -h / 2>/dev/null"},
      {"Modeles Ollama",
       R"cmd(curl -s http://localhost:11434/api/tags 2>/dev/null | python3 -c "import sys,json; d=json.load(sys.stdin); [print(m['name'],'-',f'{m[\"size\"]/1e9:.1f}GB') for m in d.get('models',[])]" 2>/dev/null || docker exec ollama ollama list 2>/dev/null)cmd"},
      {"Modeles charges",
       R"cmd(curl -s http://localhost:11434/api/ps 2>/dev/null | python3 -c "import sys,json; d=json.load(sys.stdin); [print(m['name'],'-',f'{m[\"size\"]/1e9:.1f}GB') for m in d.get('models',[])]" 2>/dev/null || docker exec ollama ollama ps 2>/dev/null)cmd"},
  };
  return sections;
}

// Searched as substrings of the lower-cased message, so they must stay in lower case. A stem
// covers several forms: "configur" is found in both "configure" and "configuration".
const std::vector<std::string_view>& detectionKeywords() {
  static const std::vector<std::string_view> keywords = {"install", "configur", "deploye", "lance",
                                                         "demarre", "start",    "run",     "creer",
                                                         "cree",    "ajoute",   "met"};
  return keywords;
}

Collector::Collector(executor::Executor& exec)
    : exec(exec), dockerCache(kDockerLifetime), systemCache(kSystemLifetime) {}

std::unique_ptr<Collector> NewCollector(executor::Executor& exec) {
  return std::make_unique<Collector>(exec);
}

// Starts one thread per section and returns once all have ended. Section order may differ between
// calls, so callers must not rely on it.
std::string Collector::runParallel(const Context& ctx, const std::vector<Section>& sections,
                                   std::string (*header)(const std::string&, const std::string&),
                                   const std::string& name) {
  std::vector<std::string> parts;  // in the order the commands finish
  std::mutex partsMu;
  {
    // The block around this vector matters: leaving it destroys the jthreads, which joins them.
    // Until then the tasks use ctx, parts, header and name by reference; afterwards parts is
    // complete and can be read without the lock.
    std::vector<std::jthread> tasks;
    for (const Section& s : sections) {
      tasks.emplace_back([&, s] {
        const auto r = exec.RunUnsafe(ctx, s.command);
        const std::string_view out = text::trimSpace(r.Stdout);
        if (!r.Success || out.empty()) return;
        std::string part = header(s.label, name);
        part += out;
        // Taken only after the command has finished, so the commands themselves run side by side.
        std::lock_guard lock(partsMu);
        parts.push_back(std::move(part));
      });
    }
  }
  return joinSections(parts);
}

std::string Collector::fetchDockerContext(const Context& ctx) {
  CancelSource budget(ctx, kBudget);
  return runParallel(budget.context(), dockerSections(), plainHeader);
}

std::string Collector::fetchSystemContext(const Context& ctx) {
  CancelSource budget(ctx, kBudget);
  return runParallel(budget.context(), systemSections(), plainHeader);
}

std::string Collector::getDockerContext(const Context& ctx) {
  // The fetch runs under the context that the cache passes in, not directly under the caller's
  // ctx.
  return *dockerCache.get(ctx, [this](const Context& c) { return fetchDockerContext(c); });
}

std::string Collector::getSystemContext(const Context& ctx) {
  return *systemCache.get(ctx, [this](const Context& c) { return fetchSystemContext(c); });
}

std::string Collector::GatherChatContext(const Context& ctx) {
  return joinSections([&] {
    std::vector<std::string> parts;
    // A braced list is evaluated left to right, so docker comes first and system second, one after
    // the other. If both have to be fetched, their budgets add up: 10 s and 10 s.
    for (std::string part : {getDockerContext(ctx), getSystemContext(ctx)}) {
      if (!part.empty()) parts.push_back(std::move(part));
    }
    return parts;
  }());
}

// For "Demarre Redis" the lower-cased text holds the keyword "demarre"; a container named "redis"
// is then found in it and returned in Docker's own spelling. When several names occur in the
// message, the first one listed wins.
std::string Collector::DetectContainerName(const Context& ctx, std::string_view message) {
  const std::string lower = text::toLowerAscii(message);
  bool keyword = false;
  for (std::string_view k : detectionKeywords())
    keyword = keyword || lower.find(k) != std::string::npos;
  // Without a keyword no docker command is run.
  if (!keyword) return {};
  const auto r = exec.RunUnsafe(ctx, "docker ps -a --format '{{.Names}}' 2>/dev/null");
  if (!r.Success) return {};
  for (std::string_view line : text::split(text::trimSpace(r.Stdout), "\n")) {
    line = text::trimSpace(line);
    if (!line.empty() && lower.find(text::toLowerAscii(line)) != std::string::npos)
      return std::string(line);
  }
  return {};
}

std::string Collector::GatherContainerContext(const Context& ctx, const std::string& name) {
  CancelSource budget(ctx, kBudget);
  // The engine's own spelling of the name, as one shell word all the same.
  const std::string word = text::shellWord(name);
  // This check comes first so that an unknown container costs one command instead of three. It
  // draws on the same budget, so a slow answer leaves less time for the details.
  const auto exists = exec.RunUnsafe(
      budget.context(), format("docker inspect %s --format '{{.State.Status}}' 2>/dev/null", word));
  if (!exists.Success || text::trimSpace(exists.Stdout).empty()) return {};
  // Without --no-stream, docker stats would keep refreshing and not end by itself.
  const std::vector<Section> details = {
      {"Inspect", format("docker inspect %s 2>/dev/null", word)},
      {"Stats", format("docker stats %s --no-stream --format '{{json .}}' 2>/dev/null", word)},
      {"Logs", format("docker logs %s --tail 20 2>/dev/null", word)},
  };
  return runParallel(budget.context(), details, containerHeader, name);
}

}  // namespace orvane::sysinfo
