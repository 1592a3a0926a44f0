/*
 * Builds lists of App records by running shell commands through the executor and reading their
 * text output. The model server is looked for in two ways, in order: a native program that answers
 * on its port, then a container named ollama. Containers and snaps each come from a single listing
 * command handed to a parser, while system services are probed unit by unit from a fixed table.
 * Nothing is kept between calls, so each call queries the host afresh.
 */
#include "manager/apps/discovery.h"

#include <algorithm>

#include "common/format.h"
#include "common/strings.h"
#include "manager/apps/parsers.h"

namespace orvane::apps {

namespace {

constexpr std::string_view kHiddenServices[] = {"caddy", "orvane-manager"};

constexpr std::string_view kKnownSystemdUnits[] = {
    "nginx",      "apache2",       "postgresql",  "mysql",          "mariadb",    "redis",
    "mongodb",    "rabbitmq",      "mosquitto",   "grafana-server", "prometheus", "node_exporter",
    "jenkins",    "gitlab-runner", "code-server", "containerd",     "docker",     "home-assistant",
    "homebridge", "jellyfin",      "plex",        "nextcloud",
};

// clang-format off
constexpr std::string_view kIgnoredSnaps[] = {
    "core", "core18", "core20", "core22", "core24", "snapd", "bare",
    "firefox", "chromium", "thunderbird", "gnome-42-2204", "gnome-46-2404", "gtk-common-themes",
    "snap-store", "firmware-updater", "libreoffice", "gimp", "vlc",
    "gnome-calculator", "gnome-characters", "gnome-clocks", "gnome-contacts", "gnome-logs",
    "gnome-system-monitor", "gnome-text-editor", "gnome-weather",
    "snap-desktop-integration", "snapd-desktop-integration", "ubuntu-desktop-installer",
};
// clang-format on

template <std::size_t N>
bool contains(const std::string_view (&table)[N], std::string_view name) {
  // Names are compared whole and with case: core22 is found in the snap table, core22-beta is not.
  return std::find(std::begin(table), std::end(table), name) != std::end(table);
}

// The trimmed output of a command that succeeded, or nothing.
std::optional<std::string> output(executor::Executor& exec, const Context& ctx,
                                  const std::string& command) {
  // A failed command gives nothing, while one that succeeds without printing gives an empty
  // string.
  auto r = exec.RunUnsafe(ctx, command);
  if (!r.Success) return std::nullopt;
  return std::string(text::trimSpace(r.Stdout));
}

}  // namespace

bool IsHiddenService(std::string_view name) {
  return contains(kHiddenServices, name);
}

std::span<const std::string_view> knownSystemdUnits() {
  return kKnownSystemdUnits;
}

bool isIgnoredSnap(std::string_view name) {
  return contains(kIgnoredSnaps, name);
}

bool isOllamaNative(executor::Executor& exec, const Context& ctx) {
  const auto which = output(exec, ctx, "which ollama 2>/dev/null");
  if (!which || which->empty()) return false;
  // Without a connection curl fails and there is no code. A server that answers 500 still lets
  // curl succeed, so the printed code has to be compared too.
  const auto code =
      output(exec, ctx,
             "curl -s -o /dev/null -w '%{http_code}' http://localhost:11434/api/tags 2>/dev/null");
  return code && *code == "200";
}

std::vector<App> detectOllamaApp(executor::Executor& exec, const Context& ctx) {
  App a;
  a.Name = "ollama";
  a.Ports = {"11434"};
  if (isOllamaNative(exec, ctx)) {
    const auto version = output(exec, ctx, "ollama --version 2>/dev/null");
    a.Version = version ? lastWord(*version) : "";
    if (a.Version.empty()) a.Version = "native";
    a.Type = kTypeSystemd;
    a.Status = kStatusRunning;
    a.Description = "Ollama - Serveur LLM local (installation native)";
    a.Metadata = {{"runtime", "native"}};
    return {a};
  }
  const auto state =
      output(exec, ctx, "docker inspect ollama --format '{{.State.Status}}' 2>/dev/null");
  // The inspection fails when no container has that name, so there is nothing to report. A state
  // other than running, such as exited or paused, counts as stopped.
  if (!state) return {};
  a.Status = *state == "running" ? kStatusRunning : kStatusStopped;
  // docker exec needs a running container, so for a stopped one the version falls back to the word
  // docker.
  const auto version = output(exec, ctx, "docker exec ollama ollama --version 2>/dev/null");
  a.Version = version ? lastWord(*version) : "";
  if (a.Version.empty()) a.Version = "docker";
  const auto image =
      output(exec, ctx, "docker inspect ollama --format '{{.Config.Image}}' 2>/dev/null");
  a.Image = image ? *image : "ollama/ollama";
  a.Type = kTypeDocker;
  a.Description = "Ollama - Serveur LLM local (conteneur Docker)";
  a.Metadata = {{"container", "ollama"}, {"runtime", "docker+gpu"}};
  return {a};
}

std::vector<App> detectDockerApps(executor::Executor& exec, const Context& ctx) {
  // The engine turns each "\t" of the template into a tab.
  const auto r = exec.RunUnsafe(
      ctx,
      "docker ps -a --format "
      "'{{.Names}}\\t{{.Image}}\\t{{.Status}}\\t{{.Ports}}\\t{{.Size}}' 2>/dev/null");
  if (!r.Success || text::trimSpace(r.Stdout).empty()) return {};
  return parseDockerApps(r.Stdout);
}

std::vector<App> detectSystemdApps(executor::Executor& exec, const Context& ctx) {
  std::vector<App> apps;
  for (std::string_view unit : kKnownSystemdUnits) {
    const auto show = exec.RunUnsafe(
        ctx, format("systemctl show %s --property=ActiveState,LoadState,Description,FragmentPath "
                    "--no-pager 2>/dev/null",
                    unit));
    if (!show.Success) continue;
    // systemctl show also succeeds for a unit that does not exist and says so in LoadState, so the
    // exit status alone is not enough; systemdApp may still return nothing.
    auto app = systemdApp(unit, parseSystemctlProps(show.Stdout));
    if (!app) continue;
    // The pipeline takes its exit status from head, so a unit with no program of that name gets an
    // empty version and stays in the list.
    if (const auto version =
            output(exec, ctx, format("%s --version 2>/dev/null | head -1", unit))) {
      app->Version = *version;
    }
    const auto ports =
        exec.RunUnsafe(ctx, format("ss -tlnp 2>/dev/null | grep %s | grep -oP ':\\K[0-9]+'", unit));
    if (ports.Success) {
      for (std::string_view p : text::fields(ports.Stdout)) app->Ports.emplace_back(p);
    }
    apps.push_back(std::move(*app));
  }
  return apps;
}

std::vector<App> detectSnapApps(executor::Executor& exec, const Context& ctx) {
  const auto r = exec.RunUnsafe(ctx, "snap list 2>/dev/null");
  if (!r.Success) return {};
  return parseSnapApps(r.Stdout);
}

}  // namespace orvane::apps
