// The model server's diagnostic snapshot for the dashboard: the resource use
// of its container (or of a natively running server), the models it has
// loaded and installed, and the host's memory and GPU. Four collectors run
// side by side under one deadline; one that fails leaves its part empty, so
// a snapshot never fails and lasts as long as its slowest part.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/http/client.h"
#include "common/json.h"
#include "manager/executor/executor.h"

namespace orvane::ollama {

struct OllamaContainerInfo {
  std::string CPU, Memory, MemLimit, NetIO, BlockIO, PIDs;
};

struct OllamaModelLoaded {
  std::string Name, Size, Processor, Until;
};

struct OllamaModelInfo {
  std::string Name, Size, Modified;
};

struct OllamaSystemInfo {
  std::string MemTotal, MemUsed, MemAvailable, SwapTotal, SwapUsed;
  std::string GpuName, GpuTemp, GpuUtil, GpuMemUsed, GpuMemTotal;
};

// A model the server holds in memory, as the server reports it (bytes).
struct LoadedModel {
  std::string name;
  std::int64_t size = 0;
  std::int64_t sizeVRAM = 0;  // the part in the GPU's memory
  std::string expiresAt;
};

struct OllamaDiagnostic {
  std::string Timestamp;  // local time, "2006-01-02 15:04:05"
  OllamaContainerInfo Container;
  std::vector<OllamaModelLoaded> LoadedModels;  // written as null when empty
  std::vector<OllamaModelInfo> Models;          // written as null when empty
  OllamaSystemInfo System;
};

void toJson(json::Writer& w, const OllamaContainerInfo& v);
void toJson(json::Writer& w, const OllamaModelLoaded& v);
void toJson(json::Writer& w, const OllamaModelInfo& v);
void toJson(json::Writer& w, const OllamaSystemInfo& v);
void toJson(json::Writer& w, const OllamaDiagnostic& v);

// A byte count for people: "%.1f GB" from 2^30 on, "%.0f MB" from 2^20 on,
// else "%d B" (zero and negative counts included). No kilobyte step.
std::string formatBytes(std::int64_t n);

// How a loaded model is split between GPU and main memory: "CPU", "GPU" or
// "81% GPU / 19% CPU".
std::string processorSplit(std::int64_t size, std::int64_t sizeVRAM);

// The memory and swap lines of "free -h", and the GPU line of nvidia-smi's
// CSV query, into the system part (only the members they fill).
void parseFree(std::string_view output, OllamaSystemInfo& into);
void parseGPU(std::string_view output, OllamaSystemInfo& into);

// The engine's figures for the model server's container (one JSON object of
// "docker stats --format '{{json .}}'"); nothing when the output is not one.
std::optional<OllamaContainerInfo> parseContainerStats(std::string_view output);

// The model server's lists of loaded (/api/ps) and installed (/api/tags)
// models as the dashboard shows them; nothing when the body is not such a
// list.
std::optional<std::vector<OllamaModelLoaded>> parseLoadedModels(std::string_view body);
std::optional<std::vector<OllamaModelInfo>> parseInstalledModels(std::string_view body);

class Diagnostics {
 public:
  // ollamaURL without trailing "/"; deadline: for the whole snapshot.
  Diagnostics(executor::Executor& exec, std::string ollamaURL,
              Duration deadline = std::chrono::seconds(15));

  OllamaDiagnostic Collect(const Context& ctx);

  // Parts of the snapshot on their own, under ctx alone. The models the
  // server holds in memory (nothing when it does not answer), and the GPU's
  // name, temperature, use and memory (nothing when the tool fails).
  std::optional<std::vector<LoadedModel>> LoadedModels(const Context& ctx);
  std::optional<OllamaSystemInfo> GPU(const Context& ctx);

 private:
  OllamaContainerInfo fetchContainerStats(const Context& ctx);
  std::optional<std::vector<OllamaModelLoaded>> fetchLoadedModels(const Context& ctx);
  std::optional<std::vector<OllamaModelInfo>> fetchInstalledModels(const Context& ctx);
  OllamaSystemInfo fetchSystemInfo(const Context& ctx);
  // GET ollamaURL + path: the body of a 200 answer read whole.
  std::optional<std::string> fetch(const Context& ctx, std::string_view path);

  executor::Executor& exec;
  const std::string ollamaURL;
  const Duration deadline;
  const http::Client httpClient;
};

}  // namespace orvane::ollama
