/*
 * Turns the container engine's command output into JSON lists. List runs one command whose format
 * string and the parser share a field order, and Stats leaves the reading to the system module.
 * Both answer 200 with an empty array when the reading fails, so a client cannot tell a failure
 * from having no containers.
 */
#include "manager/handlers/containers.h"

#include "common/strings.h"
#include "manager/handlers/respond.h"

namespace orvane::handlers {

namespace {

constexpr auto kBudget = std::chrono::seconds(10);

// The non-empty trimmed lines of the trimmed output.
std::vector<std::string_view> lines(std::string_view output) {
  // The views point into output, which must outlive them.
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

std::vector<ContainerInfo> parseContainerList(std::string_view output) {
  std::vector<ContainerInfo> list;
  for (std::string_view line : lines(output)) {
    std::string_view parts[6];
    std::size_t n = 0;
    // Cuts at the first five bars: "a|b|c|d|e|f|g" gives a to e, then "f|g" as the sixth field.
    // "a|b|c" runs out after two bars and is skipped. Empty fields count, so a container without
    // ports is kept.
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

void ContainersHandler::List(http::ResponseWriter& w, http::Request& r) {
  CancelSource budget(r.context(), kBudget);
  // The placeholders must stay in the order of ContainerInfo's fields, since the parser assigns
  // them by position.
  const auto result = exec.RunUnsafe(
      budget.context(),
      "docker ps -a --format "
      "'{{.Names}}|{{.Image}}|{{.Status}}|{{.State}}|{{.Ports}}|{{.CreatedAt}}' 2>/dev/null");
  writeJSON(w, 200,
            result.Success ? parseContainerList(result.Stdout) : std::vector<ContainerInfo>{});
}

void ContainersHandler::Stats(http::ResponseWriter& w, http::Request& r) {
  auto stats = system::ReadContainerStats(exec, r.context());
  writeJSON(w, 200, stats ? *stats : std::vector<ContainerStats>{});
}

}  // namespace orvane::handlers
