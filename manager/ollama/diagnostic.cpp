/*
 * Gathers a picture of the model server from docker, its HTTP API, free and nvidia-smi. Collect
 * runs four fetchers in parallel under one deadline; each reports failure as an empty part, so the
 * picture may be partial but is still returned. The fetchers get raw text and leave its reading to
 * the parse functions, which touch no shared state. LoadedModels and GPU can also be called
 * directly, as the metrics do, and are then bound by the caller's context instead of Collect's
 * deadline. Within Collect the executor and the HTTP client are used by several fetchers at once.
 */
#include "manager/ollama/diagnostic.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/format.h"
#include "common/parallel.h"
#include "common/strings.h"

namespace orvane::ollama {

namespace {

// Limits a single request; Collect's deadline comes on top of it and covers all the fetchers
// together.
constexpr Duration kRequestLimit = std::chrono::seconds(5);

// A model server running natively is the process whose command line holds
// "ollama serve". The bracket keeps the pattern from matching the command
// line of the shell that runs pgrep, which holds the pattern itself.
constexpr std::string_view kNativeProbe = R"(pgrep -f "[o]llama serve" 2>/dev/null | head -1)";

// The host's nvidia-smi is tried first, and the one in the container runs only if that fails.
// parseGPU reads the five fields by position, so both lists must keep the same order; nounits is
// why it appends the units itself.
constexpr std::string_view kGPUQuery =
    "nvidia-smi --query-gpu=name,temperature.gpu,utilization.gpu,memory.used,memory.total "
    "--format=csv,noheader,nounits 2>/dev/null || docker exec ollama nvidia-smi "
    "--query-gpu=name,temperature.gpu,utilization.gpu,memory.used,memory.total "
    "--format=csv,noheader,nounits 2>/dev/null";

}  // namespace

// size_vram is the part of size that lies in GPU memory; processorSplit and the metrics derive the
// share in main memory from the two.
Status fromJson(const boost::json::value& v, LoadedModel& e) {
  return json::ObjectReader(v)
      .field("name", e.name)
      .field("size", e.size)
      .field("size_vram", e.sizeVRAM)
      .field("expires_at", e.expiresAt)
      .status();
}

namespace {

struct InstalledEntry {
  std::string name;
  std::int64_t size = 0;
  std::string modifiedAt;
};
Status fromJson(const boost::json::value& v, InstalledEntry& e) {
  return json::ObjectReader(v)
      .field("name", e.name)
      .field("size", e.size)
      .field("modified_at", e.modifiedAt)
      .status();
}

// /api/ps and /api/tags both wrap their entries in a "models" array, so one template serves both
// and only the entry type differs.
template <class Entry>
struct ModelList {
  std::vector<Entry> models;
};
template <class Entry>
Status fromJson(const boost::json::value& v, ModelList<Entry>& l) {
  if (!v.is_object()) return json::typeError(v, "object");
  return json::ObjectReader(v).field("models", l.models).status();
}

// A text member of a JSON object; "" when absent or not text.
std::string getString(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An empty list is written as null, not []. A fetch that failed leaves its list empty too, so the
// reader sees null in both cases.
template <class T>
void listOrNull(json::Writer& w, std::string_view name, const std::vector<T>& list) {
  if (list.empty()) {
    w.key(name);
    w.null();
  } else {
    json::member(w, name, list);
  }
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, where localtime would use a buffer shared by all
  // threads.
  localtime_r(&now, &tm);
  char buf[32];
  // strftime returns the length without the terminator, which sets the string's size; the 19
  // characters of this form fit well in buf.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

std::string trimmed(std::string_view s) {
  return std::string(text::trimSpace(s));
}

}  // namespace

void toJson(json::Writer& w, const OllamaContainerInfo& v) {
  w.beginObject();
  json::member(w, "cpu", v.CPU);
  json::member(w, "memory", v.Memory);
  json::member(w, "memLimit", v.MemLimit);
  json::member(w, "netIO", v.NetIO);
  json::member(w, "blockIO", v.BlockIO);
  json::member(w, "pids", v.PIDs);
  w.endObject();
}

void toJson(json::Writer& w, const OllamaModelLoaded& v) {
  w.beginObject();
  json::member(w, "name", v.Name);
  json::member(w, "size", v.Size);
  json::member(w, "processor", v.Processor);
  json::member(w, "until", v.Until);
  w.endObject();
}

void toJson(json::Writer& w, const OllamaModelInfo& v) {
  w.beginObject();
  json::member(w, "name", v.Name);
  json::member(w, "size", v.Size);
  json::member(w, "modified", v.Modified);
  w.endObject();
}

void toJson(json::Writer& w, const OllamaSystemInfo& v) {
  w.beginObject();
  json::member(w, "memTotal", v.MemTotal);
  json::member(w, "memUsed", v.MemUsed);
  json::member(w, "memAvailable", v.MemAvailable);
  json::member(w, "swapTotal", v.SwapTotal);
  json::member(w, "swapUsed", v.SwapUsed);
  json::member(w, "gpuName", v.GpuName);
  json::member(w, "gpuTemp", v.GpuTemp);
  json::member(w, "gpuUtil", v.GpuUtil);
  json::member(w, "gpuMemUsed", v.GpuMemUsed);
  json::member(w, "gpuMemTotal", v.GpuMemTotal);
  w.endObject();
}

void toJson(json::Writer& w, const OllamaDiagnostic& v) {
  w.beginObject();
  json::member(w, "timestamp", v.Timestamp);
  json::member(w, "container", v.Container);
  listOrNull(w, "loadedModels", v.LoadedModels);
  listOrNull(w, "models", v.Models);
  json::member(w, "system", v.System);
  w.endObject();
}

// Units are powers of two under the labels MB and GB: 1610612736 gives "1.5 GB". Below 1 MiB the
// count is exact, so 1048575 gives "1048575 B", and just below 1 GiB rounding gives "1024 MB".
std::string formatBytes(std::int64_t n) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  char buf[64];
  if (n >= kGiB) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / static_cast<double>(kGiB));
  } else if (n < kMiB) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(n) / static_cast<double>(kMiB));
  }
  return buf;
}

std::string processorSplit(std::int64_t size, std::int64_t sizeVRAM) {
  if (sizeVRAM == 0) return "CPU";
  // Both comparisons together imply size > 0, so the division below cannot be by zero.
  if (sizeVRAM > 0 && sizeVRAM < size) {
    // In 128 bits: the hundredfold of a size the server reports may not fit
    // in 64 (an answer of the server is outside input).
    const auto gpu = static_cast<std::int64_t>(static_cast<__int128>(sizeVRAM) * 100 / size);
    // The GPU share is cut to a whole number and the rest goes to the CPU, so the two add up to
    // 100: 2 of 3 bytes give "66% GPU / 34% CPU".
    return format("%d%% GPU / %d%% CPU", gpu, 100 - gpu);
  }
  // Reached, among others, when the GPU part equals or exceeds the size, that is when the whole
  // model lies there.
  return "GPU";
}

// Reads free -h and keeps the figures as text, units included, for display; lines it does not
// recognise leave the record as it was.
void parseFree(std::string_view output, OllamaSystemInfo& into) {
  for (std::string_view line : text::split(text::trimSpace(output), "\n")) {
    const auto f = text::fields(line);
    if (f.size() >= 4 && line.starts_with("M")) {
      into.MemTotal = std::string(f[1]);
      into.MemUsed = std::string(f[2]);
      // With seven fields the last is the available memory; a shorter line has no such column, and
      // the free memory in the fourth stands in for it.
      into.MemAvailable = std::string(f.size() >= 7 ? f[6] : f[3]);
    } else if (f.size() >= 3 && (line.find("Swap") != std::string_view::npos ||
                                 line.find("swap") != std::string_view::npos ||
                                 line.find("change") != std::string_view::npos)) {
      into.SwapTotal = std::string(f[1]);
      into.SwapUsed = std::string(f[2]);
    }
  }
}

// Fills as many fields as the line has and leaves the others alone. From "X, 45, 12, 2048, 8192"
// come "45 C", "12 %", "2048 MiB" and "8192 MiB". gpuSamples reads the memory texts back,
// stripping "MiB" and comparing with "Unified", so a change of spelling here has to be made there
// too.
void parseGPU(std::string_view output, OllamaSystemInfo& into) {
  const auto parts = text::split(text::trimSpace(output), ", ");
  // Memory that the GPU shares with the processor is reported as [N/A].
  auto memory = [](std::string_view v) {
    const std::string t = trimmed(v);
    return t == "[N/A]" ? std::string("Unified") : t + " MiB";
  };
  if (parts.size() >= 1) into.GpuName = trimmed(parts[0]);
  if (parts.size() >= 2) into.GpuTemp = trimmed(parts[1]) + " C";
  if (parts.size() >= 3) into.GpuUtil = trimmed(parts[2]) + " %";
  if (parts.size() >= 4) into.GpuMemUsed = memory(parts[3]);
  if (parts.size() >= 5) into.GpuMemTotal = memory(parts[4]);
}

// The executor is held by reference and must outlive this object. The duration d bounds Collect
// alone; the HTTP client gets the limit per request.
Diagnostics::Diagnostics(executor::Executor& e, std::string url, Duration d)
    : exec(e), ollamaURL(std::move(url)), deadline(d), httpClient(kRequestLimit) {}

OllamaDiagnostic Diagnostics::Collect(const Context& parent) {
  // ctx refers into limited, so limited has to stay alive until the parallel work is over.
  CancelSource limited(parent, deadline);
  const Context& ctx = limited.context();
  OllamaDiagnostic d;
  d.Timestamp = localTimestamp();
  std::mutex mu;  // each collector stores its finished part in one step
  // The lambdas refer to d, mu and ctx on this stack, which are gone after the return, so all of
  // them must have finished when this call comes back.
  runParallel({
      [&] {
        // The slow part runs outside the lock, which is taken just to move the result in; fetching
        // under it would make the four run one after another.
        auto part = fetchContainerStats(ctx);
        std::lock_guard lock(mu);
        d.Container = std::move(part);
      },
      [&] {
        auto part = fetchLoadedModels(ctx);
        std::lock_guard lock(mu);
        // With no answer the list stays empty and the other parts are unaffected.
        if (part) d.LoadedModels = std::move(*part);
      },
      [&] {
        auto part = fetchInstalledModels(ctx);
        std::lock_guard lock(mu);
        if (part) d.Models = std::move(*part);
      },
      [&] {
        auto part = fetchSystemInfo(ctx);
        std::lock_guard lock(mu);
        d.System = std::move(part);
      },
  });
  return d;
}

// Expects the single JSON object docker stats prints for one container. Anything else, empty
// output included, gives nothing, which makes fetchContainerStats look for a native server.
std::optional<OllamaContainerInfo> parseContainerStats(std::string_view output) {
  auto v = json::parse(text::trimSpace(output));
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  OllamaContainerInfo info;
  info.CPU = getString(o, "CPUPerc");
  const std::string usage = getString(o, "MemUsage");
  const auto halves = text::split(usage, " / ");
  // "1.2GiB / 15.6GiB" is cut into use and limit. Text of another shape is kept whole as the use,
  // with the limit blank.
  if (halves.size() == 2) {
    info.Memory = trimmed(halves[0]);
    info.MemLimit = trimmed(halves[1]);
  } else {
    info.Memory = usage;
  }
  info.NetIO = getString(o, "NetIO");
  info.BlockIO = getString(o, "BlockIO");
  info.PIDs = getString(o, "PIDs");
  return info;
}

// Nothing means the body could not be read; an empty vector means the server holds no model. Sizes
// become display text here, so code that needs the numbers uses LoadedModels.
std::optional<std::vector<OllamaModelLoaded>> parseLoadedModels(std::string_view body) {
  auto list = json::decode<ModelList<LoadedModel>>(body);
  if (!list) return std::nullopt;
  std::vector<OllamaModelLoaded> out;
  out.reserve(list->models.size());
  for (const auto& m : list->models) {
    out.push_back({m.name, formatBytes(m.size), processorSplit(m.size, m.sizeVRAM), m.expiresAt});
  }
  return out;
}

std::optional<std::vector<OllamaModelInfo>> parseInstalledModels(std::string_view body) {
  auto list = json::decode<ModelList<InstalledEntry>>(body);
  if (!list) return std::nullopt;
  std::vector<OllamaModelInfo> out;
  out.reserve(list->models.size());
  for (const auto& m : list->models) out.push_back({m.name, formatBytes(m.size), m.modifiedAt});
  return out;
}

// Tries the container first, then a server running natively, and returns a blank record if neither
// is found.
OllamaContainerInfo Diagnostics::fetchContainerStats(const Context& ctx) {
  auto stats =
      exec.RunUnsafe(ctx, "docker stats ollama --no-stream --format '{{json .}}' 2>/dev/null");
  if (stats.Success) {
    if (auto info = parseContainerStats(stats.Stdout)) return std::move(*info);
  }
  OllamaContainerInfo info;
  auto pid = exec.RunUnsafe(ctx, kNativeProbe);
  // The pipeline's status is that of head, which succeeds even when pgrep finds nothing, so empty
  // output has to be tested as well.
  const std::string number = trimmed(pid.Stdout);
  if (!pid.Success || number.empty()) return info;
  // For a native server this field holds a French marker instead of a process count.
  info.PIDs = "service natif";
  // format consumes one level of percent signs, so awk receives "%d MB". VmRSS is in kB and is
  // divided by 1024: 2097152 gives "2048 MB".
  auto rss = exec.RunUnsafe(
      ctx,
      format(R"(awk '/VmRSS/{printf "%%d MB", $2/1024}' /proc/%s/status 2>/dev/null)", number));
  if (rss.Success) info.Memory = trimmed(rss.Stdout);
  return info;
}

// A failed connection, a status other than 200 and an unreadable body all come out as nothing, so
// callers cannot tell them apart. path must begin with "/" when the stored URL has no trailing
// one.
std::optional<std::string> Diagnostics::fetch(const Context& ctx, std::string_view path) {
  auto exchange = httpClient.send(ctx, {"GET", ollamaURL + std::string(path), {}, {}});
  if (!exchange || (*exchange)->status() != 200) return std::nullopt;
  auto body = (*exchange)->readAll();
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Same request as fetchLoadedModels, but with sizes left as byte counts, which the metrics need.
std::optional<std::vector<LoadedModel>> Diagnostics::LoadedModels(const Context& ctx) {
  auto body = fetch(ctx, "/api/ps");
  if (!body) return std::nullopt;
  auto list = json::decode<ModelList<LoadedModel>>(*body);
  if (!list) return std::nullopt;
  return std::move(list->models);
}

// Fills the GPU fields alone; the memory and swap fields of the returned record stay empty.
std::optional<OllamaSystemInfo> Diagnostics::GPU(const Context& ctx) {
  auto r = exec.RunUnsafe(ctx, kGPUQuery);
  if (!r.Success) return std::nullopt;
  OllamaSystemInfo info;
  parseGPU(r.Stdout, info);
  return info;
}

std::optional<std::vector<OllamaModelLoaded>> Diagnostics::fetchLoadedModels(const Context& ctx) {
  auto body = fetch(ctx, "/api/ps");
  if (!body) return std::nullopt;
  return parseLoadedModels(*body);
}

std::optional<std::vector<OllamaModelInfo>> Diagnostics::fetchInstalledModels(const Context& ctx) {
  auto body = fetch(ctx, "/api/tags");
  if (!body) return std::nullopt;
  return parseInstalledModels(*body);
}

// The two commands fill different fields of one record, and a failed one leaves its own fields
// blank.
OllamaSystemInfo Diagnostics::fetchSystemInfo(const Context& ctx) {
  OllamaSystemInfo info;
  std::mutex mu;
  runParallel({
      [&] {
        auto r = exec.RunUnsafe(ctx, "free -h 2>/dev/null");
        if (!r.Success) return;
        std::lock_guard lock(mu);
        // parseFree writes straight into info, so it runs under the lock; the command itself has
        // finished before the lock is taken.
        parseFree(r.Stdout, info);
      },
      [&] {
        auto gpu = GPU(ctx);
        if (!gpu) return;
        std::lock_guard lock(mu);
        // Moved one by one, because assigning the whole record would overwrite what parseFree
        // stored with the empty memory fields of gpu.
        info.GpuName = std::move(gpu->GpuName);
        info.GpuTemp = std::move(gpu->GpuTemp);
        info.GpuUtil = std::move(gpu->GpuUtil);
        info.GpuMemUsed = std::move(gpu->GpuMemUsed);
        info.GpuMemTotal = std::move(gpu->GpuMemTotal);
      },
  });
  return info;
}

}  // namespace orvane::ollama
