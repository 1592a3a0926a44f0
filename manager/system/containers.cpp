/*
 * Reads the containers' usage by running the engine client's one-shot statistics command and
 * turning its output, one JSON object per line, into ContainerStats. ReadContainerStats passes the
 * captured text to parseContainerStats, which takes each member with getString and converts the
 * two percentages with parsePercent. A failed command gives no list at all, while a successful one
 * without usable lines gives an empty list, so callers can tell the two apart.
 */
#include "manager/system/containers.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"

namespace orvane::system {

namespace {

constexpr auto kBudget = std::chrono::seconds(10);

// The member's text when it exists and is a JSON text, else "".
std::string getString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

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
  // std::from_chars accepts a minus sign but not a plus sign, so a leading plus has to go first.
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  // The number must use up all the remaining text: "12.5" gives 12.5, while "12.5x" stops before
  // the end and gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A NaN or infinity would make the whole answer unwritable as JSON.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return 0;
  }
  return v;
}

std::vector<ContainerStats> parseContainerStats(std::string_view output) {
  std::vector<ContainerStats> list;
  for (std::string_view line : text::split(text::trimSpace(output), "\n")) {
    line = text::trimSpace(line);
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    ContainerStats s;
    s.Name = getString(o, "Name");
    s.CPU = parsePercent(getString(o, "CPUPerc"));
    const std::string mem = getString(o, "MemUsage");
    // "1.5GiB / 8GiB" gives the usage "1.5GiB" and the limit "8GiB". Text in another form is kept
    // whole as the usage, with an empty limit.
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

std::optional<std::vector<ContainerStats>> ReadContainerStats(executor::Executor& exec,
                                                              const Context& ctx) {
  CancelSource budget(ctx, kBudget);
  const auto result = exec.RunUnsafe(budget.context(),
                                     "docker stats --no-stream --format '{{json .}}' 2>/dev/null");
  if (!result.Success) return std::nullopt;
  return parseContainerStats(result.Stdout);
}

}  // namespace orvane::system
