#include "manager/handlers/containers.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

constexpr auto kBudget = std::chrono::seconds(10);

// The member's text when it exists and is a JSON text, else "".
std::string getString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The non-empty trimmed lines of the trimmed output.
std::vector<std::string_view> lines(std::string_view output) {
  std::vector<std::string_view> out;
  for (std::string_view line : text::split(text::trimSpace(output), "\n")) {
    line = text::trimSpace(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace

void toJson(json::Writer& w, const ContainerInfo& c) {
  w.beginObject();
  json::member(w, "name", c.Name);
  json::member(w, "image", c.Image);
  json::member(w, "status", c.Status);
  json::member(w, "state", c.State);
  json::member(w, "ports", c.Ports);
  json::member(w, "created", c.Created);
  w.endObject();
}

void toJson(json::Writer& w, const ContainerStats& s) {
  w.beginObject();
  json::member(w, "name", s.Name);
  json::member(w, "cpu", s.CPU);
  json::member(w, "memUsage", s.MemUsage);
  json::member(w, "memLimit", s.MemLimit);
  json::member(w, "memPerc", s.MemPerc);
  json::member(w, "netIO", s.NetIO);
  json::member(w, "blockIO", s.BlockIO);
  json::member(w, "pids", s.PIDs);
  w.endObject();
}

double parsePercent(std::string_view text) {
  text = text::trimSpace(text);
  if (text.ends_with('%')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A NaN or infinity would make the whole answer unwritable as JSON.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return 0;
  }
  return v;
}

std::vector<ContainerInfo> parseContainerList(std::string_view output) {
  std::vector<ContainerInfo> list;
  for (std::string_view line : lines(output)) {
    std::string_view parts[6];
    std::size_t n = 0;
    while (n < 5) {
      const auto bar = line.find('|');
      if (bar == std::string_view::npos) break;
      parts[n++] = line.substr(0, bar);
      line.remove_prefix(bar + 1);
    }
    if (n < 5) continue;
    parts[5] = line;
    list.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2]),
                    std::string(parts[3]), std::string(parts[4]), std::string(parts[5])});
  }
  return list;
}

std::vector<ContainerStats> parseContainerStats(std::string_view output) {
  std::vector<ContainerStats> list;
  for (std::string_view line : lines(output)) {
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    ContainerStats s;
    s.Name = getString(o, "Name");
    s.CPU = parsePercent(getString(o, "CPUPerc"));
    const std::string mem = getString(o, "MemUsage");
    if (const auto parts = text::split(mem, " / "); parts.size() == 2) {
      s.MemUsage = text::trimSpace(parts[0]);
      s.MemLimit = text::trimSpace(parts[1]);
    } else {
      s.MemUsage = mem;
    }
    s.MemPerc = parsePercent(getString(o, "MemPerc"));
    s.NetIO = getString(o, "NetIO");
    s.BlockIO = getString(o, "BlockIO");
    s.PIDs = getString(o, "PIDs");
    list.push_back(std::move(s));
  }
  return list;
}

void ContainersHandler::List(http::ResponseWriter& w, http::Request& r) {
  CancelSource budget(r.context(), kBudget);
  const auto result = exec.RunUnsafe(
      budget.context(),
      "docker ps -a --format "
      "'{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.Ports}}|{{.CreatedAt}}' 2>/dev/null");
  writeJSON(w, 200,
            result.Success ? parseContainerList(result.Stdout) : std::vector<ContainerInfo>{});
}

void ContainersHandler::Stats(http::ResponseWriter& w, http::Request& r) {
  CancelSource budget(r.context(), kBudget);
  const auto result = exec.RunUnsafe(budget.context(),
                                     "docker stats --no-stream --format '{{json .}}' 2>/dev/null");
  writeJSON(w, 200,
            result.Success ? parseContainerStats(result.Stdout) : std::vector<ContainerStats>{});
}

}  // namespace orvane::handlers
