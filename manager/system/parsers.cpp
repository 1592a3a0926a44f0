/*
 * Turns the text printed by the system tools into the members of the inventory and of the live
 * statistics, recognising values by label, pattern or column position. Values remain text, and
 * input that does not fit mostly gives empty members or missing entries, never an error. The views
 * made by splitting point into the caller's text, so whatever is kept is copied into strings. No
 * changing state is shared between calls, which lets the gatherers in info.cpp use these readers
 * in parallel.
 */
#include "manager/system/parsers.h"

#include <re2/re2.h>

#include <map>

#include "common/strings.h"

namespace orvane::system {

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  return text::split(text, "\n");
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

void parseOSRelease(std::string_view text, OSInfo& os) {
  for (std::string_view line : lines(text)) {
    if (line.starts_with("PRETTY_NAME=")) {
      // The offsets 12 here and 11 below are the lengths of "PRETTY_NAME=" and "VERSION_ID=", and
      // must follow any change to those keys.
      os.name = std::string(text::trim(line.substr(12), '"'));
    } else if (line.starts_with("VERSION_ID=")) {
      os.version = std::string(text::trim(line.substr(11), '"'));
    }
  }
}

// A processor with several core types is printed as one block per type, each opened by a model
// name. The variable open holds the block being read, and later lines fill both it and the overall
// figures. Two model names give two clusters; a single one gives none, since it would only repeat
// the main members.
CPUInfo parseLscpu(std::string_view text) {
  CPUInfo cpu;
  std::vector<CPUCluster> clusters;
  std::optional<CPUCluster> open;
  for (std::string_view line : lines(text)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view label = text::trimSpace(line.substr(0, colon));
    const std::string value(text::trimSpace(line.substr(colon + 1)));
    // These labels are compared whole, because others such as "On-line CPU(s) list" contain the
    // same words and would overwrite the count.
    if (label == "Processeur(s)" || label == "CPU(s)") {
      cpu.cores = value;
    } else if (label == "Thread(s) par coeur" || contains(label, "Thread(s) per core")) {
      cpu.threads = value;
    } else if (contains(label, "Nom de modele") || contains(label, "Model name")) {
      // A new model name ends the previous block, which must be saved before open is replaced.
      if (open) clusters.push_back(std::move(*open));
      open = CPUCluster{value, "", ""};
      if (cpu.model.empty()) cpu.model = value;
    } else if (contains(label, "Vitesse maximale") || contains(label, "CPU max MHz")) {
      cpu.maxFreqMHz = value;
      if (open) open->maxFreqMHz = value;
    } else if (contains(label, "Coeur(s) par socket") || contains(label, "Core(s) per socket")) {
      if (open) open->cores = value;
    } else if (label.starts_with("Cache L3") || label.starts_with("L3 cache") || label == "L3") {
      cpu.cache = "L3: " + value;
    }
  }
  // No model name follows the last block, so it is saved here; otherwise a processor with two
  // clusters would count only one and lose the list.
  if (open) clusters.push_back(std::move(*open));
  if (clusters.size() >= 2) cpu.clusters = std::move(clusters);
  return cpu;
}

MemInfo parseFree(std::string_view text) {
  MemInfo mem;
  for (std::string_view line : lines(text)) {
    const auto w = text::fields(line);
    // Four fields are the label and three figures, which is all the swap line has, so a higher
    // minimum would drop it.
    if (w.size() < 4) continue;
    if (w[0] == "Mem:") {
      mem.total = std::string(w[1]);
      mem.used = std::string(w[2]);
      mem.free = std::string(w[3]);
      // The available column comes sixth after the label. Where it is absent, the other members
      // are still filled.
      if (w.size() >= 7) mem.available = std::string(w[6]);
    }
    // Searching for "change" matches a French label such as "Échange:" without depending on its
    // accented letter.
    if (contains(w[0], "change") || contains(w[0], "Swap") || contains(w[0], "swap")) {
      mem.swapTotal = std::string(w[1]);
      mem.swapUsed = std::string(w[2]);
    }
  }
  return mem;
}

// With fewer than three parts the whole text becomes the model. An empty answer therefore leaves
// the model empty, which is what makes GatherInfo turn to the device tree.
void parseGPUQuery(std::string_view text, GPUInfo& gpu) {
  const std::string_view out = text::trimSpace(text);
  const auto parts = text::split(out, ", ");
  if (parts.size() >= 3) {
    gpu.model = std::string(text::trimSpace(parts[0]));
    gpu.memoryTotal = std::string(text::trimSpace(parts[1]));
    if (gpu.memoryTotal == "[N/A]") gpu.memoryTotal = "Unified (partagee avec RAM)";
    gpu.driver = std::string(text::trimSpace(parts[2]));
  } else {
    gpu.model = std::string(out);
  }
}

std::string parsePciAddress(std::string_view text) {
  const std::string_view out = text::trimSpace(text);
  // Without a blank, find returns npos and substr yields the whole text, so an empty listing gives
  // an empty address.
  return std::string(out.substr(0, out.find(' ')));
}

// Only the start of the name counts, so "veth0" is not mistaken for "eth": it comes out as
// "virtual", while "enp3s0" gives "ethernet".
std::string detectNetType(std::string_view name) {
  if (name == "lo") return "loopback";
  if (name.starts_with("en") || name.starts_with("eth")) return "ethernet";
  if (name.starts_with("wl")) return "wifi";
  if (name.starts_with("docker") || name.starts_with("br-")) return "bridge";
  if (name.starts_with("veth")) return "virtual";
  return "other";
}

// The link listing is read first, into maps by interface name, so that each entry made from the
// address listing can look up its state and MAC address. Interfaces that appear only in the link
// listing give no entry.
std::vector<NetInfo> parseNetwork(std::string_view addrText, std::string_view linkText) {
  static const RE2 kState(R"(\d+:\s+(\S+).*state\s+(\S+))");
  static const RE2 kMac(R"(\d+:\s+(\S+).*link/\w+\s+([\da-f:]+))");
  static const RE2 kAddr(R"((\d+):\s+(\S+)\s+inet[6]?\s+(\S+))");

  // The link listing names virtual pairs "veth1a2b@if7:"; the address
  // listing calls them "veth1a2b".
  auto linkName = [](std::string name) {
    if (name.ends_with(':')) name.pop_back();
    if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
    return name;
  };
  std::map<std::string, std::string> states, macs;
  for (std::string_view line : lines(linkText)) {
    const re2::StringPiece subject(line.data(), line.size());
    std::string name, value;
    if (RE2::PartialMatch(subject, kState, &name, &value)) states[linkName(name)] = value;
    if (RE2::PartialMatch(subject, kMac, &name, &value)) macs[linkName(name)] = value;
  }

  std::vector<NetInfo> out;
  std::map<std::string, std::size_t> index;
  for (std::string_view line : lines(addrText)) {
    std::string number, name, address;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), kAddr, &number, &name,
                           &address))
      continue;
    // The index stores positions rather than pointers, because push_back may move the entries. For
    // the same reason the reference n is taken only after the insertion.
    auto [it, created] = index.emplace(name, out.size());
    if (created) {
      NetInfo n;
      n.name = name;
      if (auto s = states.find(name); s != states.end()) n.state = s->second;
      if (auto m = macs.find(name); m != macs.end()) n.mac = m->second;
      n.type = detectNetType(name);
      out.push_back(std::move(n));
    }
    // Each address has a line of its own, so an interface's lines are merged into one entry;
    // within a family, the later line replaces the earlier.
    NetInfo& n = out[it->second];
    (contains(line, "inet6") ? n.ipv6 : n.ipv4) = address;
  }
  return out;
}

std::vector<DiskInfo> parseDf(std::string_view text) {
  std::vector<DiskInfo> out;
  const auto all = lines(text);
  // Starting at 1 skips the header and also covers an empty text, where the loop never runs.
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto w = text::fields(all[i]);
    if (w.size() < 6 || w[0].starts_with("tmpfs") || w[0].starts_with("efivarfs")) continue;
    out.push_back({std::string(w[0]), std::string(w[1]), std::string(w[2]), std::string(w[3]),
                   std::string(w[4]), std::string(w[5])});
  }
  return out;
}

std::string parseTopCpuUser(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  // Each figure is a number followed by its label: "3.2 us", "100.0 us",
  // "3.2%us".
  for (std::string_view part : text::split(line.substr(colon + 1), ",")) {
    part = text::trimSpace(part);
    // For "3.2%us", end is 3, the label becomes "us" once the percent sign is removed, and "3.2"
    // is returned. Parts with no figure in front or no label behind are passed over.
    const auto end = part.find_first_not_of("0123456789.");
    if (end == 0 || end == std::string_view::npos) continue;
    std::string_view label = part.substr(end);
    while (!label.empty() && (label.front() == '%' || label.front() == ' ')) label.remove_prefix(1);
    if (label == "us") return std::string(part.substr(0, end));
  }
  return {};
}

void parseGPUStats(std::string_view text, LiveStats& stats) {
  const std::string_view out = text::trimSpace(text);
  if (out == "N/A") return;
  const auto parts = text::split(out, ", ");
  // A shorter answer leaves all six members untouched rather than filling some of them.
  if (parts.size() < 6) return;
  // The query asks for bare figures, so units are added here: "37, 12, 54, 60.5, 1800, P2" gives
  // "37", "12", "54 C", "60.5 W", "1800 MHz" and "P2".
  auto part = [&](std::size_t i) { return std::string(text::trimSpace(parts[i])); };
  stats.gpuPercent = part(0);
  stats.gpuMemPercent = part(1);
  stats.gpuTemp = part(2) + " C";
  stats.gpuPower = part(3) + " W";
  stats.gpuClock = part(4) + " MHz";
  stats.gpuPState = part(5);
}

}  // namespace orvane::system
