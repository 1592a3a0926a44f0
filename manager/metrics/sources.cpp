/*
 * Turns what the dashboard's collectors and two command-line tools report into Prometheus samples.
 * standardSources ties it together: each source has a name, its families, a time limit and a
 * lambda that collects one record and hands it to the matching reader. The readers keep nothing
 * between calls. Most figures arrive as text and pass through number, which gives nothing for text
 * it cannot read whole, and then addIf, which leaves that sample out, so an unread figure is
 * absent instead of a false zero. The lambdas hold references to the executor, the system service
 * and the diagnostics, which must therefore outlive the sources.
 */
#include "manager/metrics/sources.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "common/strings.h"
#include "manager/system/parsers.h"

namespace orvane::metrics {

namespace {

using namespace std::chrono_literals;

// A collection of one source never takes longer: the engine's usage
// listing alone may take 2 s, a wedged tool is cut here.
constexpr Duration kLimit = 10s;

// A family is used in two places, by the reader that emits its samples and by its source's list in
// standardSources, so a new one has to be added to both.
constexpr Family kCPU{"orvane_cpu_usage_ratio", Type::Gauge,
                      "Share of processor time spent in user space, as top reports it"};
constexpr Family kLoad1{"orvane_load1", Type::Gauge, "Load average over 1 minute"};
constexpr Family kLoad5{"orvane_load5", Type::Gauge, "Load average over 5 minutes"};
constexpr Family kLoad15{"orvane_load15", Type::Gauge, "Load average over 15 minutes"};
constexpr Family kTemperature{"orvane_temperature_celsius", Type::Gauge,
                              "Temperature of the hottest thermal zone"};
constexpr Family kGPUUse{"orvane_gpu_utilization_ratio", Type::Gauge, "GPU use"};
constexpr Family kGPUTemperature{"orvane_gpu_temperature_celsius", Type::Gauge, "GPU temperature"};
constexpr Family kGPUPower{"orvane_gpu_power_watts", Type::Gauge, "GPU power draw"};
constexpr Family kGPUClock{"orvane_gpu_clock_hertz", Type::Gauge, "GPU graphics clock"};

constexpr Family kMemTotal{"orvane_memory_total_bytes", Type::Gauge, "Main memory"};
constexpr Family kMemUsed{"orvane_memory_used_bytes", Type::Gauge, "Main memory in use"};
constexpr Family kMemAvailable{"orvane_memory_available_bytes", Type::Gauge,
                               "Main memory available to new programs"};
constexpr Family kSwapTotal{"orvane_swap_total_bytes", Type::Gauge, "Swap space"};
constexpr Family kSwapUsed{"orvane_swap_used_bytes", Type::Gauge, "Swap space in use"};

constexpr Family kDiskSize{"orvane_disk_size_bytes", Type::Gauge, "Size of a mounted disk"};
constexpr Family kDiskUsed{"orvane_disk_used_bytes", Type::Gauge, "Space used on a mounted disk"};
constexpr Family kDiskAvailable{"orvane_disk_available_bytes", Type::Gauge,
                                "Space available on a mounted disk"};

constexpr Family kGPUInfo{"orvane_gpu_info", Type::Gauge, "The GPU, by name (always 1)"};
constexpr Family kGPUUnified{
    "orvane_gpu_memory_unified", Type::Gauge,
    "1 when the GPU's memory is the main memory (its use is then in orvane_memory_used_bytes)"};
constexpr Family kGPUMemUsed{"orvane_gpu_memory_used_bytes", Type::Gauge,
                             "GPU memory in use (GPUs with memory of their own)"};
constexpr Family kGPUMemTotal{"orvane_gpu_memory_total_bytes", Type::Gauge,
                              "GPU memory (GPUs with memory of their own)"};

constexpr Family kModelServerUp{"orvane_model_server_up", Type::Gauge,
                                "1 when the model server answers"};
constexpr Family kModelSize{"orvane_model_loaded_size_bytes", Type::Gauge,
                            "Size of a model the model server holds in memory"};
// Two samples per model, told apart by the "placement" label; the "cpu" one is what remains of the
// model's size once the "gpu" one is taken off.
constexpr Family kModelMemory{"orvane_model_loaded_memory_bytes", Type::Gauge,
                              "Where a loaded model lies: in GPU memory or in main memory"};

constexpr Family kContainerCPU{"orvane_container_cpu_usage_ratio", Type::Gauge,
                               "Processor use of a running container (1 = one processor)"};
constexpr Family kContainerMem{"orvane_container_memory_usage_bytes", Type::Gauge,
                               "Memory used by a running container"};
constexpr Family kContainerLimit{"orvane_container_memory_limit_bytes", Type::Gauge,
                                 "Memory limit of a running container"};

// A finite number, the whole text once trimmed and stripped of suffix.
std::optional<double> number(std::string_view text, std::string_view suffix = {}) {
  text = text::trimSpace(text);
  // The suffix is optional: "61 C" and "61" both give 61. The second trim takes away the blank
  // that stood before the unit.
  if (!suffix.empty() && text.ends_with(suffix))
    text = text::trimSpace(text.substr(0, text.size() - suffix.size()));
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text is what refuses "12abc". It also accepts "inf" and "nan", hence the finiteness test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// scale brings a tool's unit to the base unit of the family. labels is taken by value and moved
// into the sample, so a caller can pass the same set several times.
void addIf(std::vector<Sample>& out, const Family& f, std::optional<double> v, double scale = 1,
           Labels labels = {}) {
  if (v) out.push_back({f.name, std::move(labels), *v * scale});
}

// A percentage as a ratio (divided, so that 60.7 gives 0.607 exactly as written).
std::optional<double> ratio(std::optional<double> percent) {
  if (!percent) return std::nullopt;
  return *percent / 100;
}

}  // namespace

// Each probe is read on its own, so one that gave no usable text costs its own sample and leaves
// the others in place.
std::vector<Sample> liveSamples(const system::LiveStats& s) {
  std::vector<Sample> out;
  addIf(out, kCPU, ratio(number(s.cpuPercent)));
  const auto loads = text::fields(s.loadAvg);
  // The three averages are told apart by position alone, so a text with any other number of fields
  // is dropped whole.
  if (loads.size() == 3) {
    addIf(out, kLoad1, number(loads[0]));
    addIf(out, kLoad5, number(loads[1]));
    addIf(out, kLoad15, number(loads[2]));
  }
  addIf(out, kTemperature, number(s.temperature, "C"));
  addIf(out, kGPUUse, ratio(number(s.gpuPercent)));
  addIf(out, kGPUTemperature, number(s.gpuTemp, "C"));
  addIf(out, kGPUPower, number(s.gpuPower, "W"));
  // The probe speaks in megahertz and the family in hertz: "1410 MHz" is read as 1410 and exported
  // as 1.41e9.
  addIf(out, kGPUClock, number(s.gpuClock, "MHz"), 1e6);
  return out;
}

std::vector<Sample> memorySamples(std::string_view freeOutput) {
  std::vector<Sample> out;
  for (std::string_view line : text::split(text::trimSpace(freeOutput), "\n")) {
    const auto f = text::fields(line);
    // The columns of free are label, total, used, free, shared, buff/cache and available; f[6] is
    // the last, hence the seven fields asked for.
    if (f.size() >= 7 && f[0] == "Mem:") {
      addIf(out, kMemTotal, number(f[1]));
      addIf(out, kMemUsed, number(f[2]));
      addIf(out, kMemAvailable, number(f[6]));
    } else if (f.size() >= 3 && (f[0].find("Swap") != std::string_view::npos ||
                                 f[0].find("swap") != std::string_view::npos ||
                                 f[0].find("change") != std::string_view::npos)) {
      // The label is matched by a part of the word, so "Swap:" and "Échange:" both lead here. This
      // line is shorter than the memory one, and three fields are enough.
      addIf(out, kSwapTotal, number(f[1]));
      addIf(out, kSwapUsed, number(f[2]));
    }
  }
  return out;
}

std::vector<Sample> diskSamples(const std::vector<system::DiskInfo>& disks) {
  std::vector<Sample> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& d : disks) {
    // The key is the pair, not the device alone: one device mounted at two places keeps both
    // series. A repeated pair would give two samples with identical labels, which a Prometheus
    // scrape must not contain.
    if (!seen.emplace(d.filesystem, d.mountPoint).second) continue;
    const Labels labels{{"device", d.filesystem}, {"mountpoint", d.mountPoint}};
    addIf(out, kDiskSize, number(d.size), 1, labels);
    addIf(out, kDiskUsed, number(d.used), 1, labels);
    addIf(out, kDiskAvailable, number(d.available), 1, labels);
  }
  return out;
}

std::vector<Sample> gpuSamples(const std::optional<ollama::OllamaSystemInfo>& gpu) {
  std::vector<Sample> out;
  if (!gpu || gpu->GpuName.empty()) return out;
  // The name is text and a sample holds a number, so the name travels as a label and the value is
  // fixed at 1.
  out.push_back({kGPUInfo.name, {{"name", gpu->GpuName}}, 1});
  // "Unified" is the word parseGPU writes when the tool reports [N/A] for memory; the two
  // spellings must stay the same. One of the two fields is enough to decide.
  const bool unified = gpu->GpuMemUsed == "Unified" || gpu->GpuMemTotal == "Unified";
  out.push_back({kGPUUnified.name, {}, unified ? 1.0 : 0.0});
  if (!unified) {
    constexpr double kMiB = 1024.0 * 1024.0;
    // parseGPU appends " MiB" to the bare number, which is stripped again here: "8192 MiB" becomes
    // 8192 * 1048576 = 8589934592 bytes.
    addIf(out, kGPUMemUsed, number(gpu->GpuMemUsed, "MiB"), kMiB);
    addIf(out, kGPUMemTotal, number(gpu->GpuMemTotal, "MiB"), kMiB);
  }
  return out;
}

std::vector<Sample> modelSamples(const std::optional<std::vector<ollama::LoadedModel>>& models) {
  std::vector<Sample> out;
  // Written before the test below, so a silent server still yields a sample, 0. An empty list is a
  // different case: the server is up and holds no model.
  out.push_back({kModelServerUp.name, {}, models ? 1.0 : 0.0});
  if (!models) return out;
  std::set<std::string> seen;
  for (const auto& m : *models) {
    if (!seen.insert(m.name).second) continue;
    const auto size = static_cast<double>(m.size);
    const double gpu = std::clamp(static_cast<double>(m.sizeVRAM), 0.0, size);
    out.push_back({kModelSize.name, {{"model", m.name}}, size});
    out.push_back({kModelMemory.name, {{"model", m.name}, {"placement", "gpu"}}, gpu});
    out.push_back({kModelMemory.name, {{"model", m.name}, {"placement", "cpu"}}, size - gpu});
  }
  return out;
}

// Splits the text at the first character that is neither digit nor dot, reads the left part as a
// number and looks the rest up as a unit. "1.2GiB" gives 1.2 * 2^30 = 1288490188.8, rounded to
// 1288490189.
std::optional<double> parseByteSize(std::string_view text) {
  text = text::trimSpace(text);
  const auto end = text.find_first_not_of("0123456789.");
  // Text with no leading digit or dot, such as "--" or "-5MB", is refused here. Empty text gives
  // npos instead and is refused by number.
  if (end == 0) return std::nullopt;
  const auto value = number(text.substr(0, end == std::string_view::npos ? text.size() : end));
  if (!value) return std::nullopt;
  const std::string_view unit =
      end == std::string_view::npos ? "" : text::trimSpace(text.substr(end));
  // Decimal units (kB, MB) and binary ones (KiB, MiB) differ in scale, and the comparison is
  // case-sensitive. A unit not in the table gives nothing, as a guessed scale would export a wrong
  // size.
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"", 1},         {"B", 1},        {"kB", 1e3},     {"KB", 1e3},     {"MB", 1e6},
      {"GB", 1e9},     {"TB", 1e12},    {"PB", 1e15},    {"KiB", 0x1p10}, {"MiB", 0x1p20},
      {"GiB", 0x1p30}, {"TiB", 0x1p40}, {"PiB", 0x1p50},
  };
  for (const auto& [name, scale] : kUnits) {
    if (unit == name) return std::round(*value * scale);
  }
  return std::nullopt;
}

std::vector<Sample> containerSamples(const std::vector<system::ContainerStats>& stats) {
  std::vector<Sample> out;
  std::set<std::string> seen;
  for (const auto& c : stats) {
    // The name is the only label, so an empty or repeated one could not be told apart from another
    // series; the first entry of a name wins.
    if (c.Name.empty() || !seen.insert(c.Name).second) continue;
    const Labels labels{{"name", c.Name}};
    // The usage is a percentage of one processor, so a container at 250 % gives 2.5. Unlike the
    // two sizes below it is already a number and needs no reading.
    out.push_back({kContainerCPU.name, labels, c.CPU / 100});
    addIf(out, kContainerMem, parseByteSize(c.MemUsage), 1, labels);
    addIf(out, kContainerLimit, parseByteSize(c.MemLimit), 1, labels);
  }
  return out;
}

std::vector<Source> standardSources(executor::Executor& exec, system::Service& system,
                                    ollama::Diagnostics& diagnostics) {
  std::vector<Source> sources;
  sources.push_back(
      {"live",
       {kCPU, kLoad1, kLoad5, kLoad15, kTemperature, kGPUUse, kGPUTemperature, kGPUPower,
        kGPUClock},
       kLimit,
       [&system](const Context& ctx) { return liveSamples(system.GetLiveStats(ctx)); }});
  sources.push_back({"memory",
                     {kMemTotal, kMemUsed, kMemAvailable, kSwapTotal, kSwapUsed},
                     kLimit,
                     [&exec](const Context& ctx) {
                       // -b makes free print plain byte counts, which number can read; with units
                       // appended the figures would be dropped. A failed command gives no samples.
                       auto r = exec.RunUnsafe(ctx, "free -b 2>/dev/null");
                       return r.Success ? memorySamples(r.Stdout) : std::vector<Sample>{};
                     }});
  sources.push_back(
      {"disks", {kDiskSize, kDiskUsed, kDiskAvailable}, kLimit, [&exec](const Context& ctx) {
         // -B1 asks for sizes in bytes. The column list belongs together with parseDf, which reads
         // this output, so neither should change alone.
         auto r = exec.RunUnsafe(ctx,
                                 "df -B1 --output=source,size,used,avail,pcent,target -x tmpfs -x "
                                 "devtmpfs -x squashfs 2>/dev/null");
         return r.Success ? diskSamples(system::parseDf(r.Stdout)) : std::vector<Sample>{};
       }});
  sources.push_back(
      {"gpu",
       {kGPUInfo, kGPUUnified, kGPUMemUsed, kGPUMemTotal},
       kLimit,
       [&diagnostics](const Context& ctx) { return gpuSamples(diagnostics.GPU(ctx)); }});
  // A failed query is itself a figure here: modelSamples turns the missing list into
  // orvane_model_server_up 0, whereas the GPU source falls silent.
  sources.push_back(
      {"model_server",
       {kModelServerUp, kModelSize, kModelMemory},
       kLimit,
       [&diagnostics](const Context& ctx) { return modelSamples(diagnostics.LoadedModels(ctx)); }});
  sources.push_back({"containers",
                     {kContainerCPU, kContainerMem, kContainerLimit},
                     kLimit,
                     [&exec](const Context& ctx) {
                       auto stats = system::ReadContainerStats(exec, ctx);
                       return stats ? containerSamples(*stats) : std::vector<Sample>{};
                     }});
  return sources;
}

}  // namespace orvane::metrics
