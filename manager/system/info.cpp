/*
 * Builds the workstation's inventory and its live figures by running fixed commands side by side
 * and merging what the parsers read from them. GatherInfo and GetLiveStats each hand a set of
 * lambdas to runParallel; the lambdas write into one local structure under a local mutex, and that
 * structure is returned afterwards. Because they refer to locals, the code relies on runParallel
 * returning only once all of them have finished. The toJson functions then write the results, the
 * one for SystemInfo including its nested parts.
 */
#include "manager/system/info.h"

#include <unistd.h>

#include <mutex>

#include "common/parallel.h"
#include "common/strings.h"
#include "manager/system/parsers.h"

namespace orvane::system {

void toJson(json::Writer& w, const OSInfo& v) {
  w.beginObject();
  json::member(w, "name", v.name);
  json::member(w, "version", v.version);
  json::member(w, "kernel", v.kernel);
  json::member(w, "arch", v.arch);
  w.endObject();
}

void toJson(json::Writer& w, const CPUCluster& v) {
  w.beginObject();
  json::member(w, "name", v.name);
  json::member(w, "cores", v.cores);
  json::member(w, "maxFreqMHz", v.maxFreqMHz);
  w.endObject();
}

void toJson(json::Writer& w, const CPUInfo& v) {
  w.beginObject();
  json::member(w, "model", v.model);
  json::member(w, "cores", v.cores);
  json::member(w, "threads", v.threads);
  json::member(w, "maxFreqMHz", v.maxFreqMHz);
  // The key is absent when there are no clusters, rather than holding null or an empty list, so
  // readers of the JSON must treat it as optional.
  if (v.clusters && !v.clusters->empty()) json::member(w, "clusters", *v.clusters);
  json::member(w, "cache", v.cache);
  w.endObject();
}

void toJson(json::Writer& w, const MemInfo& v) {
  w.beginObject();
  json::member(w, "total", v.total);
  json::member(w, "used", v.used);
  json::member(w, "free", v.free);
  json::member(w, "available", v.available);
  json::member(w, "swapTotal", v.swapTotal);
  json::member(w, "swapUsed", v.swapUsed);
  w.endObject();
}

void toJson(json::Writer& w, const GPUInfo& v) {
  w.beginObject();
  json::member(w, "model", v.model);
  json::member(w, "memoryTotal", v.memoryTotal);
  json::member(w, "driver", v.driver);
  json::member(w, "pciAddr", v.pciAddr);
  w.endObject();
}

void toJson(json::Writer& w, const NetInfo& v) {
  w.beginObject();
  json::member(w, "name", v.name);
  json::member(w, "state", v.state);
  json::member(w, "mac", v.mac);
  json::member(w, "ipv4", v.ipv4);
  json::member(w, "ipv6", v.ipv6);
  json::member(w, "type", v.type);
  w.endObject();
}

void toJson(json::Writer& w, const DiskInfo& v) {
  w.beginObject();
  json::member(w, "filesystem", v.filesystem);
  json::member(w, "size", v.size);
  json::member(w, "used", v.used);
  json::member(w, "available", v.available);
  json::member(w, "usePercent", v.usePercent);
  json::member(w, "mountPoint", v.mountPoint);
  w.endObject();
}

// The network and disks members hold no value when their listing failed, which differs from an
// empty list, where the listing worked but yielded no entry.
void toJson(json::Writer& w, const SystemInfo& v) {
  w.beginObject();
  json::member(w, "hostname", v.hostname);
  json::member(w, "os", v.os);
  json::member(w, "cpu", v.cpu);
  json::member(w, "memory", v.memory);
  json::member(w, "gpu", v.gpu);
  json::member(w, "network", v.network);
  json::member(w, "disks", v.disks);
  json::member(w, "uptime", v.uptime);
  w.endObject();
}

void toJson(json::Writer& w, const LiveStats& v) {
  w.beginObject();
  json::member(w, "cpuPercent", v.cpuPercent);
  json::member(w, "memPercent", v.memPercent);
  json::member(w, "diskPercent", v.diskPercent);
  json::member(w, "loadAvg", v.loadAvg);
  json::member(w, "processes", v.processes);
  json::member(w, "temperature", v.temperature);
  json::member(w, "gpuPercent", v.gpuPercent);
  json::member(w, "gpuMemPercent", v.gpuMemPercent);
  json::member(w, "gpuTemp", v.gpuTemp);
  json::member(w, "gpuPower", v.gpuPower);
  json::member(w, "gpuClock", v.gpuClock);
  json::member(w, "gpuPState", v.gpuPState);
  w.endObject();
}

// The service keeps a reference to exec, not a copy, so the executor must outlive it.
std::unique_ptr<Service> NewService(executor::Executor& exec) {
  return std::make_unique<Service>(exec);
}

// Commands run outside the lock, which is taken only to fill in a part, so a slow tool does not
// keep the other gatherers from storing theirs. A new gatherer should follow the same pattern: run
// first, then call store.
SystemInfo Service::GatherInfo(const Context& ctx) {
  SystemInfo info;
  std::mutex mu;  // each gatherer stores its finished part in one step
  auto run = [&](const char* command) { return exec.RunUnsafe(ctx, command); };
  auto store = [&](auto&& assign) {
    std::lock_guard lock(mu);
    assign();
  };

  runParallel({
      [&] {
        // The buffer starts zeroed and its last byte is withheld from gethostname, so the name is
        // NUL-terminated even if the call fills all the space it was given.
        char name[256] = {};
        if (::gethostname(name, sizeof name - 1) == 0) store([&] { info.hostname = name; });
      },
      [&] {
        // Three commands contribute to this part, which is stored once at the end. A failed
        // command costs only its own members, and the architecture falls back to "arm64" instead
        // of staying empty.
        OSInfo os;
        if (auto r = run(
                R"cmd(cat /etc/os-release 2>/dev/null | grep -E "^(PRETTY_NAME|VERSION_ID)=" | head -2)cmd");
            r.Success) {
          parseOSRelease(r.Stdout, os);
        }
        if (auto r = run("uname -r"); r.Success) os.kernel = std::string(text::trimSpace(r.Stdout));
        auto arch = run("uname -m");
        os.arch = arch.Success ? std::string(text::trimSpace(arch.Stdout)) : "arm64";
        store([&] { info.os = std::move(os); });
      },
      [&] {
        auto r = run("lscpu");
        if (r.Success) store([&] { info.cpu = parseLscpu(r.Stdout); });
      },
      [&] {
        auto r = run("free -h");
        if (r.Success) store([&] { info.memory = parseFree(r.Stdout); });
      },
      [&] {
        // The sources are tried in order within this one gatherer, because the last depends on the
        // others: lspci supplies only the bus address, the GPU tool the model, memory and driver,
        // and the device tree is read only while the model is still empty.
        GPUInfo gpu;
        if (auto r = run(R"cmd(lspci 2>/dev/null | grep -i 'vga\|3d\|display')cmd");
            r.Success && !text::trimSpace(r.Stdout).empty()) {
          gpu.pciAddr = parsePciAddress(r.Stdout);
        }
        // The shell tries the tool on the host first, and inside the ollama container only when
        // that fails.
        if (auto r = run("nvidia-smi --query-gpu=name,memory.total,driver_version "
                         "--format=csv,noheader 2>/dev/null || "
                         "docker exec ollama nvidia-smi "
                         "--query-gpu=name,memory.total,driver_version --format=csv,noheader "
                         "2>/dev/null");
            r.Success) {
          parseGPUQuery(r.Stdout, gpu);
        }
        if (gpu.model.empty()) {
          auto r = run("cat /proc/device-tree/model 2>/dev/null");
          // The device tree ends its text with a NUL byte.
          std::string_view model = r.Success ? text::trimSpace(r.Stdout) : std::string_view();
          // Trimming again after each NUL removes blanks that stood before it: "Board \n\0" ends
          // as "Board", and a text of only NULs and blanks ends empty, which leaves the model
          // unset.
          while (!model.empty() && model.back() == '\0')
            model = text::trimSpace(model.substr(0, model.size() - 1));
          if (!model.empty()) gpu.model = std::string(model);
        }
        store([&] { info.gpu = std::move(gpu); });
      },
      [&] {
        auto addr = run("ip -o addr show 2>/dev/null");
        // Entries are created from the address listing, so without it the member keeps no value. A
        // failed link listing costs only the states and MAC addresses, as parseNetwork then gets
        // an empty text for it.
        if (!addr.Success) return;
        auto link = run("ip -o link show 2>/dev/null");
        auto nets = parseNetwork(addr.Stdout, link.Success ? link.Stdout : std::string());
        store([&] { info.network = std::move(nets); });
      },
      [&] {
        // Both forms print their six columns in the order parseDf reads by position. The plain
        // fallback does not exclude tmpfs, so parseDf drops those lines itself.
        auto r =
            run("df -h --output=source,size,used,avail,pcent,target -x tmpfs -x devtmpfs -x "
                "squashfs 2>/dev/null || df -h");
        if (r.Success) store([&] { info.disks = parseDf(r.Stdout); });
      },
      [&] {
        auto r = run("uptime -p 2>/dev/null || uptime");
        // A failure shows as "N/A" here, unlike the parts that stay empty.
        std::string up = r.Success ? std::string(text::trimSpace(r.Stdout)) : "N/A";
        store([&] { info.uptime = std::move(up); });
      },
  });
  return info;
}

LiveStats Service::GetLiveStats(const Context& ctx) {
  LiveStats stats;
  std::mutex mu;
  // Runs one probe and, when it succeeded, stores what it found.
  auto probe = [&](const char* command, auto&& assign) {
    // The command and assign are copied because they are parameters of this call to probe and
    // would be gone when the returned lambda runs. What is captured by reference belongs to
    // GetLiveStats and lives longer.
    return [&, command, assign] {
      auto r = exec.RunUnsafe(ctx, command);
      if (!r.Success) return;
      std::lock_guard lock(mu);
      // The argument is a view into r.Stdout, which ends with this lambda, so assign must copy
      // whatever it keeps.
      assign(text::trimSpace(r.Stdout));
    };
  };
  // The memory figure is used over total: 4000000 of 16000000 gives "25.0". The temperature is the
  // highest thermal zone reading divided by 1000, so 48500 gives "48.5 C".
  runParallel({
      // The figure is read from the whole line: at 100 % top writes it
      // against its label, where a split at blanks would take the label.
      probe(R"cmd(top -bn1 | grep "Cpu(s)" | head -1 2>/dev/null || echo "N/A")cmd",
            [&](std::string_view out) {
              // "N/A" has to be passed on as it stands: it contains no colon, so parseTopCpuUser
              // would turn it into an empty text.
              stats.cpuPercent = out == "N/A" ? std::string(out) : parseTopCpuUser(out);
            }),
      probe(R"cmd(free | awk '/Mem:/{printf "%.1f", $3/$2*100}' 2>/dev/null || echo "N/A")cmd",
            [&](std::string_view out) { stats.memPercent = std::string(out); }),
      probe(R"cmd(cat /proc/loadavg 2>/dev/null | awk '{print $1, $2, $3}' || echo "N/A")cmd",
            [&](std::string_view out) { stats.loadAvg = std::string(out); }),
      probe(
          R"cmd(cat /sys/class/thermal/thermal_zone*/temp 2>/dev/null | sort -rn | head -1 | awk '{printf "%.1f C", $1/1000}' || echo "N/A")cmd",
          [&](std::string_view out) { stats.temperature = std::string(out); }),
      probe("nvidia-smi "
            "--query-gpu=utilization.gpu,utilization.memory,temperature.gpu,power.draw,clocks.gr,"
            "pstate "
            "--format=csv,noheader,nounits 2>/dev/null || docker exec ollama nvidia-smi "
            "--query-gpu=utilization.gpu,utilization.memory,temperature.gpu,power.draw,clocks.gr,"
            "pstate "
            "--format=csv,noheader,nounits 2>/dev/null || echo \"N/A\"",
            [&](std::string_view out) { parseGPUStats(out, stats); }),
  });
  return stats;
}

}  // namespace orvane::system
