// Readers of the inventory tools' output. Pure functions of the text, so
// that each tool's forms (English and French lscpu, virtual interfaces,
// unified GPU memory...) are checked against fixtures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manager/system/info.h"

namespace orvane::system {

// PRETTY_NAME and VERSION_ID lines of os-release, quotes removed.
void parseOSRelease(std::string_view text, OSInfo& os);

// lscpu, in English or in French. The L3 cache comes under the label the
// tool uses in its locale and version: "Cache L3" (French), "L3 cache"
// (English), or "L3" in a "Caches" section.
CPUInfo parseLscpu(std::string_view text);

// free -h.
MemInfo parseFree(std::string_view text);

// "name, memory.total, driver_version" lines of the GPU tool; a total of
// "[N/A]" means memory shared with the processor.
void parseGPUQuery(std::string_view text, GPUInfo& gpu);

// The bus address of the first display device in an lspci listing.
std::string parsePciAddress(std::string_view text);

// ip -o addr show and ip -o link show: one entry per interface that has an
// address.
std::vector<NetInfo> parseNetwork(std::string_view addrText, std::string_view linkText);
std::string detectNetType(std::string_view name);

// df -h, header skipped, tmpfs and efivarfs lines dropped.
std::vector<DiskInfo> parseDf(std::string_view text);

// The user figure of top's processor line, whether the figures stand apart
// from their labels ("%Cpu(s):  3.2 us,"), touch them at 100 %
// ("%Cpu(s):100.0 us,") or carry a percent sign ("Cpu(s):  3.2%us,");
// empty when the line has none.
std::string parseTopCpuUser(std::string_view line);

// The six GPU members of the live statistics from a nounits query line.
void parseGPUStats(std::string_view text, LiveStats& stats);

}  // namespace orvane::system
