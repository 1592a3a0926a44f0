/*
 * Prints canned GPU readings in the layouts callers ask for. A run loads the GPU list, scans the
 * arguments, then prints either a CSV query or a short listing. Query names resolve to entries of
 * one fixed field table, which supply the lookup key, unit and decimals for each GPU's value map.
 * The configuration is judged before the arguments, so a broken file or a simulated driver failure
 * decides the exit status whatever was asked.
 */
#include "tests/doubles/nvidia_smi.h"

#include <cstdio>
#include <iostream>
#include <map>

#include "common/json.h"
#include "common/strings.h"
#include "tests/doubles/locate.h"

namespace orvane::doubles {

namespace {

struct Field {
  std::string_view name;
  std::string_view unit;  // appended to numbers unless "nounits"
  // Digits after the point for numbers: 45.7 with 0 decimals prints as 46.
  int decimals;
};

// The queryable fields and the units the real tool prints them with.
constexpr Field kFields[] = {
    {"index", "", 0},
    {"count", "", 0},
    {"name", "", 0},
    {"uuid", "", 0},
    {"pci.bus_id", "", 0},
    {"driver_version", "", 0},
    {"pstate", "", 0},
    {"temperature.gpu", "", 0},
    {"utilization.gpu", "%", 0},
    {"utilization.memory", "%", 0},
    {"memory.total", "MiB", 0},
    {"memory.used", "MiB", 0},
    {"memory.free", "MiB", 0},
    {"power.draw", "W", 2},
    {"power.limit", "W", 2},
    {"clocks.gr", "MHz", 0},
    {"clocks.sm", "MHz", 0},
    {"clocks.mem", "MHz", 0},
    {"fan.speed", "%", 0},
};

// Other names the real tool accepts for the same fields.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"gpu_name", "name"},
    {"gpu_uuid", "uuid"},
    {"gpu_bus_id", "pci.bus_id"},
    {"clocks.current.graphics", "clocks.gr"},
    {"clocks.current.sm", "clocks.sm"},
    {"clocks.current.memory", "clocks.mem"},
};

constexpr std::string_view kNoDriver =
    "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure "
    "that the latest NVIDIA driver is installed and running.";

using Gpu = std::map<std::string, boost::json::value, std::less<>>;

// Builds a fresh map on each call, so overrides for one GPU cannot reach another. It holds every
// name in kFields except index and count, which printQuery works out itself; a field added there
// needs a value here too, or it prints as [N/A] unless the file supplies one.
Gpu gb10() {
  return {
      {"name", "NVIDIA GB10"},
      {"uuid", "GPU-5c1a4a52-3f0d-7c39-9a55-0e8f1b2c3d4e"},
      {"pci.bus_id", "0000000F:01:00.0"},
      {"driver_version", "580.95.05"},
      {"pstate", "P0"},
      {"temperature.gpu", 45},
      {"utilization.gpu", 12},
      {"utilization.memory", "[N/A]"},
      {"memory.total", "[N/A]"},
      {"memory.used", "[N/A]"},
      {"memory.free", "[N/A]"},
      {"power.draw", 18.52},
      {"power.limit", "[N/A]"},
      {"clocks.gr", 2405},
      {"clocks.sm", 2405},
      {"clocks.mem", "[N/A]"},
      {"fan.speed", "[N/A]"},
  };
}

struct Config {
  bool fail = false;
  std::vector<Gpu> gpus;
};

// nvidia-smi.json: {"fail": false, "gpus": [{"temperature.gpu": 60, ...}]};
// each GPU's members replace the GB10's values.
Expected<Config> loadConfig(const std::string& argv0) {
  Config config;
  // One plain GB10 is the answer without a file, and also when the file has no gpus array.
  config.gpus = {gb10()};
  const auto file = readBesideProgram(argv0, "nvidia-smi.json");
  if (!file) return config;
  auto v = json::parse(file->text);
  if (!v) return v.error().wrap(file->path);
  if (!v->is_object()) return Error(file->path + ": expected a JSON object");
  const auto& o = v->as_object();
  if (const auto* fail = o.if_contains("fail")) config.fail = fail->is_bool() && fail->get_bool();
  if (const auto* gpus = o.if_contains("gpus"); gpus && gpus->is_array()) {
    // The array fixes the number of GPUs, so an empty one gives none. An entry that is not an
    // object still counts, as a GB10 with no value replaced.
    config.gpus.clear();
    for (const auto& item : gpus->as_array()) {
      Gpu gpu = gb10();
      if (item.is_object()) {
        // Keys are stored as written, without alias lookup: a value under "clocks.gr" takes
        // effect, one under "clocks.current.graphics" does not.
        for (const auto& m : item.as_object()) gpu[std::string(m.key())] = m.value();
      }
      config.gpus.push_back(std::move(gpu));
    }
  }
  return config;
}

// Replaces an alias by its target, then searches the table: "gpu_name" becomes "name" and finds
// that entry. The result points into kFields, which lasts for the whole program, so a Query may
// keep it. An unknown name gives null.
const Field* findField(std::string_view name) {
  for (const auto& [alias, target] : kAliases) {
    if (alias == name) name = target;
  }
  for (const Field& f : kFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Text values ("[N/A]", "P0") are printed as they are; numbers get the
// field's decimals and, unless nounits, its unit.
std::string render(const boost::json::value& v, const Field& f, bool units) {
  if (v.is_string()) return std::string(v.get_string());
  double number = 0;
  if (!json::read(v, number)) return "[N/A]";
  char buf[64];
  // For power.draw, 18.52 becomes "18.52 W", or "18.52" under nounits.
  std::snprintf(buf, sizeof buf, "%.*f", f.decimals, number);
  std::string out = buf;
  if (units && !f.unit.empty()) out += " " + std::string(f.unit);
  return out;
}

struct Query {
  std::vector<const Field*> fields;
  bool header = true;
  bool units = true;
};

// Fails with the message and exit status of the real tool.
struct Usage {
  std::string message;
  int status;
};

// Checks fields before the format, so a request wrong in both reports the field. On failure q may
// be partly filled and must not be printed.
std::optional<Usage> parseQuery(std::string_view fieldList, std::string_view format, Query& q) {
  for (std::string_view name : text::split(fieldList, ",")) {
    name = text::trimSpace(name);
    const Field* f = findField(name);
    if (f == nullptr) {
      return Usage{"Field \"" + std::string(name) + "\" is not a valid field to query.", 2};
    }
    q.fields.push_back(f);
  }
  // csv may stand anywhere in the list, so its absence is known only after the loop:
  // "noheader,csv" passes, "noheader" alone is refused.
  bool csv = false;
  for (std::string_view option : text::split(format, ",")) {
    option = text::trimSpace(option);
    if (option == "csv") {
      csv = true;
    } else if (option == "noheader") {
      q.header = false;
    } else if (option == "nounits") {
      q.units = false;
    } else {
      return Usage{"\"" + std::string(option) + "\" is not a valid format option.", 2};
    }
  }
  if (!csv) return Usage{"The --format option requires \"csv\" when querying.", 2};
  return std::nullopt;
}

void printQuery(const Query& q, const std::vector<Gpu>& gpus) {
  if (q.header) {
    std::string line;
    for (const Field* f : q.fields) {
      if (!line.empty()) line += ", ";
      line += f->name;
      if (q.units && !f->unit.empty()) line += " [" + std::string(f->unit) + "]";
    }
    std::cout << line << "\n";
  }
  for (std::size_t i = 0; i < gpus.size(); ++i) {
    std::string line;
    for (const Field* f : q.fields) {
      if (!line.empty()) line += ", ";
      // Index and count come from the position and the list's size, so values for them in the file
      // have no effect. With two GPUs, index reads 0 and 1, and count reads 2 in both rows.
      if (f->name == "index") {
        line += std::to_string(i);
      } else if (f->name == "count") {
        line += std::to_string(gpus.size());
      } else {
        const auto it = gpus[i].find(f->name);
        line += it == gpus[i].end() ? "[N/A]" : render(it->second, *f, q.units);
      }
    }
    std::cout << line << "\n";
  }
}

std::string textField(const Gpu& gpu, std::string_view name) {
  const auto it = gpu.find(name);
  return it != gpu.end() && it->second.is_string() ? std::string(it->second.get_string()) : "";
}

}  // namespace

int runNvidiaSmi(const std::string& argv0, const std::vector<std::string>& args) {
  auto config = loadConfig(argv0);
  if (!config) {
    std::cerr << "nvidia-smi double: " << config.error().message() << "\n";
    return 1;
  }
  if (config->fail) {
    std::cout << kNoDriver << "\n\n";
    return 9;
  }

  std::optional<std::string> fields, format;
  bool listGpus = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepts "--format=csv" as well as "--format" followed by "csv". The second form moves i past
    // the value, so the loop does not take it for an option. An option at the end with no value
    // matches nothing here and is rejected as invalid.
    auto value = [&](std::string_view option) -> std::optional<std::string> {
      if (a.starts_with(std::string(option) + "=")) return a.substr(option.size() + 1);
      if (a == option && i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (auto v = value("--query-gpu")) {
      fields = v;
    } else if (auto f = value("--format")) {
      format = f;
    } else if (a == "-L" || a == "--list-gpus") {
      listGpus = true;
    } else {
      std::cout << "Invalid combination of input arguments. Please run 'nvidia-smi -h' for help.\n";
      return 2;
    }
  }

  // A query wins over -L when both are given.
  if (fields) {
    Query q;
    if (!format) format = "";
    if (auto usage = parseQuery(*fields, *format, q)) {
      std::cout << usage->message << "\n\n";
      return usage->status;
    }
    printQuery(q, config->gpus);
    return 0;
  }
  for (std::size_t i = 0; i < config->gpus.size(); ++i) {
    const Gpu& gpu = config->gpus[i];
    if (listGpus) {
      std::cout << "GPU " << i << ": " << textField(gpu, "name")
                << " (UUID: " << textField(gpu, "uuid") << ")\n";
    } else {
      // The full status table is not reproduced; callers only query fields.
      std::cout << "NVIDIA-SMI " << textField(gpu, "driver_version")
                << "  Driver Version: " << textField(gpu, "driver_version") << "\n"
                << "GPU " << i << ": " << textField(gpu, "name") << "\n";
    }
  }
  return 0;
}

}  // namespace orvane::doubles
