// Every reader of a tool's output, in one target: the input's first byte
// picks the reader (the letters below; any other byte picks one by its
// value), the rest is the tool's output. One target rather than one per
// reader: they are many and small, and one target shares its fuzzing time
// and its corpus's structure (the seeds are real outputs) among all of them.
//
// For every reader, the record it makes, written as JSON the way its
// endpoint writes it, reads back (nothing the tools print makes an answer
// unwritable); a few readers have properties of their own, checked below.
#include <cstdio>
#include <set>

#include "manager/apps/parsers.h"
#include "manager/apps/ports.h"
#include "manager/handlers/containers.h"
#include "manager/ollama/diagnostic.h"
#include "manager/system/parsers.h"
#include "tests/fuzz/support.h"

using namespace orvane;

namespace {

// "CPU", "GPU", or "G% GPU / C% CPU" with G + C = 100.
bool validSplit(const std::string& s) {
  if (s == "CPU" || s == "GPU") return true;
  // All three start at values that fail the final test. When the tail " CPU" does not match,
  // sscanf still returns 2 but never reaches %n, so used stays 0 and the length comparison refuses
  // the text.
  int gpu = -1, cpu = -1, used = 0;
  if (std::sscanf(s.c_str(), "%d%% GPU / %d%% CPU%n", &gpu, &cpu, &used) != 2) return false;
  // The whole text must be consumed: "30% GPU / 70% CPU" gives used = 17, its full length, while a
  // trailing character leaves used one short. cpu > 0 makes "100% GPU / 0% CPU" wrong, since that
  // case is the bare "GPU", yet "0% GPU / 100% CPU" passes.
  return used == static_cast<int>(s.size()) && gpu >= 0 && cpu > 0 && gpu + cpu == 100;
}

void os(std::string_view out) {
  system::OSInfo info;
  system::parseOSRelease(out, info);
  fuzz::checkEncodes(info, "os-release");
}

void lscpu(std::string_view out) {
  const auto cpu = system::parseLscpu(out);
  // An absent list passes; one that is present must have two entries or more, so an empty or
  // single-entry list is a fault.
  fuzz::check(!cpu.clusters || cpu.clusters->size() >= 2, "clusters are listed only from two on");
  fuzz::checkEncodes(cpu, "lscpu");
}

void freeInventory(std::string_view out) {
  fuzz::checkEncodes(system::parseFree(out), "free");
}

void gpuQuery(std::string_view out) {
  system::GPUInfo gpu;
  // The same text goes to both readers, and the address is stored in the record the first one
  // filled, so one encoding covers both results.
  system::parseGPUQuery(out, gpu);
  gpu.pciAddr = system::parsePciAddress(out);
  fuzz::checkEncodes(gpu, "nvidia-smi query");
}

void network(std::string_view out) {
  fuzz::Input in(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  // parseNetwork takes two outputs, so the input is cut in two: text() must be called before
  // rest(), which takes what is left.
  const std::string_view addr = in.text();
  const std::string_view link = in.rest();
  const auto list = system::parseNetwork(addr, link);
  std::set<std::string> names;
  for (const auto& n : list) {
    // insert() returns false in its second member when the name is already in the set, which is
    // how a repeated interface is caught.
    fuzz::check(names.insert(n.name).second, "one entry per interface", n.name);
    fuzz::check(n.type == system::detectNetType(n.name), "an interface's type follows its name");
  }
  fuzz::checkEncodes(list, "ip");
}

void df(std::string_view out) {
  fuzz::checkEncodes(system::parseDf(out), "df");
}

void top(std::string_view out) {
  system::LiveStats stats;
  // The processor reader returns its figure while the graphics reader fills the record in place;
  // both read the same text and share one encoding.
  stats.cpuPercent = system::parseTopCpuUser(out);
  system::parseGPUStats(out, stats);
  fuzz::checkEncodes(stats, "top, nvidia-smi statistics");
}

void systemctl(std::string_view out) {
  const auto props = apps::parseSystemctlProps(out);
  fuzz::checkEncodes(props, "systemctl show");
  // The unit name is fixed because only the properties come from the input. They may give no
  // application, and then only their own encoding is checked.
  if (auto app = apps::systemdApp("nginx", props)) {
    fuzz::check(app->Status == apps::kStatusRunning || app->Status == apps::kStatusStopped ||
                    app->Status == apps::kStatusError,
                "a unit's status is running, stopped or error", app->Status);
    fuzz::checkEncodes(*app, "systemd application");
  }
}

void dockerApps(std::string_view out) {
  const auto list = apps::parseDockerApps(out);
  for (const auto& a : list) {
    fuzz::check(a.Name != "ollama", "the model server's container is left to its own detector");
    fuzz::check(a.Status == apps::kStatusRunning || a.Status == apps::kStatusStopped,
                "a container is running or stopped", a.Status);
  }
  fuzz::checkEncodes(list, "docker ps (applications)");
}

void snaps(std::string_view out) {
  fuzz::checkEncodes(apps::parseSnapApps(out), "snap list");
}

void models(std::string_view out) {
  // Three independent readers get the same text; none uses another's result, so their order does
  // not matter.
  fuzz::checkEncodes(apps::parseModelList(out), "ollama list");
  fuzz::checkEncodes(apps::parseMounts(out), "mounts");
  fuzz::checkEncodes(apps::lastWord(out), "last word");
}

void containers(std::string_view out) {
  fuzz::checkEncodes(handlers::parseContainerList(out), "docker ps (containers)");
}

void containerStats(std::string_view out) {
  fuzz::checkEncodes(handlers::parseContainerStats(out), "docker stats");
}

void diagnosticSystem(std::string_view out) {
  ollama::OllamaSystemInfo info;
  // Both readers write into one record, so the second runs on whatever the first left there.
  ollama::parseFree(out, info);
  ollama::parseGPU(out, info);
  fuzz::checkEncodes(info, "diagnostic: free, nvidia-smi");
}

void diagnosticContainer(std::string_view out) {
  if (auto info = ollama::parseContainerStats(out)) {
    fuzz::checkEncodes(*info, "diagnostic: docker stats");
  }
}

void loadedModels(std::string_view body) {
  // A body the reader refuses ends the check without a fault; the split is tested only for a list
  // that was read.
  if (auto list = ollama::parseLoadedModels(body)) {
    for (const auto& m : *list) {
      fuzz::check(validSplit(m.Processor), "a loaded model's split reads G% GPU / C% CPU",
                  m.Processor);
    }
    fuzz::checkEncodes(*list, "/api/ps");
  }
}

void installedModels(std::string_view body) {
  if (auto list = ollama::parseInstalledModels(body)) fuzz::checkEncodes(*list, "/api/tags");
}

void ports(std::string_view out) {
  fuzz::Input in(reinterpret_cast<const std::uint8_t*>(out.data()), out.size());
  const std::string_view mapping = in.text();
  const std::string_view listing = in.rest();
  // The process reader needs only the listing, so it runs before the mapping is parsed and is
  // exercised even when no host port comes out of it.
  fuzz::checkEncodes(apps::processOf(listing), "ss");
  const auto port = apps::parseHostPort(mapping);
  if (!port) return;
  fuzz::check(port->port >= 1 && port->port <= 65535, "a host port is a port number",
              port->label());
  // The port found in the first part is looked up in the second, so this reader is reached only
  // with a mapping that parsed.
  fuzz::checkEncodes(apps::containersPublishing(listing, *port), "docker ps (ports)");
}

struct Reader {
  char letter;
  void (*read)(std::string_view);
};

// Letters are case-sensitive ('d' is df, 'D' is dockerApps) and must stay distinct, as the last
// match wins. Adding an entry changes the table's size, and with it the reader that a byte
// matching no letter picks.
constexpr Reader kReaders[] = {
    {'o', os},
    {'c', lscpu},
    {'f', freeInventory},
    {'g', gpuQuery},
    {'n', network},
    {'d', df},
    {'t', top},
    {'y', systemctl},
    {'D', dockerApps},
    {'k', snaps},
    {'m', models},
    {'C', containers},
    {'S', containerStats},
    {'F', diagnosticSystem},
    {'O', diagnosticContainer},
    {'l', loadedModels},
    {'i', installedModels},
    {'P', ports},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder is only the fallback, and the loop replaces it on a letter: 'o' is 111, and 111
  // % 18 = 3 points at gpuQuery until the loop finds os. Byte 20 matches no letter and stays with
  // entry 2, freeInventory.
  const Reader* reader = &kReaders[data[0] % std::size(kReaders)];
  for (const auto& r : kReaders) {
    if (r.letter == static_cast<char>(data[0])) reader = &r;
  }
  reader->read(output);
  return 0;
}
