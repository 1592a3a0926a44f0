// The sources of the workstation's figures for GET /metrics, built on the
// collectors the dashboard already uses: the live probes of the system
// screen, the model-server diagnostic's GPU query and model list, the
// containers' usage; memory and disks in bytes from the same tools as the
// inventory (free, df), whose human-readable forms ("119Gi") would lose
// precision. Each reader below turns a collector's record or a tool's
// output into samples, leaving out what could not be read; names and
// units follow the Prometheus conventions (base units, "_bytes",
// "_seconds", "_ratio" from 0 to 1).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "manager/executor/executor.h"
#include "manager/metrics/collector.h"
#include "manager/ollama/diagnostic.h"
#include "manager/system/containers.h"
#include "manager/system/info.h"

namespace orvane::metrics {

std::vector<Sample> liveSamples(const system::LiveStats& stats);
// "free -b".
std::vector<Sample> memorySamples(std::string_view freeOutput);
// "df -B1 --output=source,size,used,avail,pcent,target" read by the
// inventory's parser; a device mounted twice at the same place counts once.
std::vector<Sample> diskSamples(const std::vector<system::DiskInfo>& disks);
// The diagnostic's GPU part: memory shared with the processor is reported
// as such (orvane_gpu_memory_unified 1) and has no figures of its own.
std::vector<Sample> gpuSamples(const std::optional<ollama::OllamaSystemInfo>& gpu);
// Nothing: the server did not answer (orvane_model_server_up 0).
std::vector<Sample> modelSamples(const std::optional<std::vector<ollama::LoadedModel>>& models);
std::vector<Sample> containerSamples(const std::vector<system::ContainerStats>& stats);

// A size as the engine's client prints it ("1.2GiB", "512kB", "0B").
std::optional<double> parseByteSize(std::string_view text);

// Every source, in the order they are exported.
std::vector<Source> standardSources(executor::Executor& exec, system::Service& system,
                                    ollama::Diagnostics& diagnostics);

}  // namespace orvane::metrics
