// What the dashboard's system screen shows: the workstation's inventory
// (host name, operating system, processor with its clusters, memory, GPU,
// network interfaces, disks, uptime) and a snapshot of its live load. Each
// piece comes from fixed commands run through the executor, side by side,
// and is passed on as the tools print it; a command that fails leaves its
// members empty.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "manager/executor/executor.h"

namespace orvane::system {

struct OSInfo {
  std::string name, version, kernel, arch;
};
struct CPUCluster {
  std::string name, cores, maxFreqMHz;
};
struct CPUInfo {
  std::string model, cores, threads, maxFreqMHz;
  std::optional<std::vector<CPUCluster>> clusters;  // only with two clusters or more
  std::string cache;
};
struct MemInfo {
  std::string total, used, free, available, swapTotal, swapUsed;
};
struct GPUInfo {
  std::string model, memoryTotal, driver, pciAddr;
};
struct NetInfo {
  std::string name, state, mac, ipv4, ipv6, type;
};
struct DiskInfo {
  std::string filesystem, size, used, available, usePercent, mountPoint;
};

struct SystemInfo {
  std::string hostname;
  OSInfo os;
  CPUInfo cpu;
  MemInfo memory;
  GPUInfo gpu;
  std::optional<std::vector<NetInfo>> network;  // null when the listing failed
  std::optional<std::vector<DiskInfo>> disks;   // null when the listing failed
  std::string uptime;
};

struct LiveStats {
  std::string cpuPercent, memPercent, diskPercent, loadAvg, processes, temperature;
  std::string gpuPercent, gpuMemPercent, gpuTemp, gpuPower, gpuClock, gpuPState;
};

void toJson(json::Writer& w, const OSInfo& v);
void toJson(json::Writer& w, const CPUCluster& v);
void toJson(json::Writer& w, const CPUInfo& v);
void toJson(json::Writer& w, const MemInfo& v);
void toJson(json::Writer& w, const GPUInfo& v);
void toJson(json::Writer& w, const NetInfo& v);
void toJson(json::Writer& w, const DiskInfo& v);
void toJson(json::Writer& w, const SystemInfo& v);
void toJson(json::Writer& w, const LiveStats& v);

class Service {
 public:
  explicit Service(executor::Executor& exec) : exec(exec) {}

  // Eight gatherers side by side; costs the slowest of them. Never fails.
  SystemInfo GatherInfo(const Context& ctx);
  // Five probes side by side. Never fails.
  LiveStats GetLiveStats(const Context& ctx);

 private:
  executor::Executor& exec;
};

std::unique_ptr<Service> NewService(executor::Executor& exec);

}  // namespace orvane::system
