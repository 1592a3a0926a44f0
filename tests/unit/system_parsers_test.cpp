/*
 * Feeds fixed text in the layout of lscpu, free, nvidia-smi, lspci, ip and df to the parsers and
 * compares the fields they fill, so no command has to run. Values are compared as text, with units
 * and decimal signs as expected in the result. Short, odd or French input is tried beside the full
 * form, to fix which fields then stay empty. The JSON checks pin the member order and how absent
 * parts are written.
 */
#include <gtest/gtest.h>

#include <map>

#include "manager/system/parsers.h"

namespace orvane::system {
namespace {

// lscpu of a GB10: two clusters of ten cores each.
constexpr std::string_view kLscpuTwoClusters = R"(Architecture:                aarch64
  CPU op-mode(s):            64-bit
  Byte Order:                Little Endian
CPU(s):                      20
  On-line CPU(s) list:       0-19
Vendor ID:                   ARM
  Model name:                Cortex-X925
    Model:                   1
    Thread(s) per core:      1
    Core(s) per socket:      10
    Socket(s):               1
    Stepping:                r0p1
    CPU(s) scaling MHz:      100%
    CPU max MHz:             3900.0000
    CPU min MHz:             1378.0000
    BogoMIPS:                2000.00
  Model name:                Cortex-A725
    Model:                   1
    Thread(s) per core:      1
    Core(s) per socket:      10
    Socket(s):               1
    CPU max MHz:             2808.0000
    CPU min MHz:             338.0000
Caches (sum of all):
  L1d:                       1.3 MiB (20 instances)
  L3:                        24 MiB (2 instances)
NUMA:
  NUMA node(s):              1
  NUMA node0 CPU(s):         0-19
)";

// Has one model name and no cache line, so both the cluster list and the cache text are tested as
// absent.
constexpr std::string_view kLscpuOneCluster = R"(Architecture:            aarch64
CPU(s):                  12
Vendor ID:               ARM
Model name:              Neoverse-N1
Thread(s) per core:      1
Core(s) per socket:      12
CPU max MHz:             3000.0000
BIOS Vendor ID:          Ampere(R)
)";

// French labels as the system reads them (written without accents).
constexpr std::string_view kLscpuFrench = R"(Architecture :                          aarch64
Processeur(s) :                         8
Thread(s) par coeur :                   2
Nom de modele :                         Cortex-A78
Coeur(s) par socket :                   4
Vitesse maximale du processeur en MHz : 2200,0000
Cache L3 :                              4 MiB (1 instance)
)";

// Each model name opens a cluster, and the core and frequency lines below it belong to that
// cluster. The top-level fields treat repeats differently: model keeps the first name, while
// maxFreqMHz ends with the last value. Of the cache lines only L3 is reported, though L1d is
// listed too.
TEST(Lscpu, TwoClustersInOutputOrder) {
  const CPUInfo c = parseLscpu(kLscpuTwoClusters);
  EXPECT_EQ(c.model, "Cortex-X925");
  EXPECT_EQ(c.cores, "20");
  EXPECT_EQ(c.threads, "1");
  EXPECT_EQ(c.maxFreqMHz, "2808.0000");  // the last one seen
  ASSERT_TRUE(c.clusters);
  ASSERT_EQ(c.clusters->size(), 2u);
  EXPECT_EQ((*c.clusters)[0].name, "Cortex-X925");
  EXPECT_EQ((*c.clusters)[0].cores, "10");
  EXPECT_EQ((*c.clusters)[0].maxFreqMHz, "3900.0000");
  EXPECT_EQ((*c.clusters)[1].name, "Cortex-A725");
  EXPECT_EQ((*c.clusters)[1].maxFreqMHz, "2808.0000");
  EXPECT_EQ(c.cache, "L3: 24 MiB (2 instances)");
  // The last literal needs the x delimiter because its text holds a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_NE(json::encode(c)->find(
                R"("clusters":[{"name":"Cortex-X925","cores":"10","maxFreqMHz":"3900.0000"},)"
                R"({"name":"Cortex-A725","cores":"10","maxFreqMHz":"2808.0000"}],)"
                R"x("cache":"L3: 24 MiB (2 instances)"})x"),
            std::string::npos);
}

// The two absences are encoded differently: the clusters key is left out, while an empty cache is
// still written as an empty string.
TEST(Lscpu, OneClusterLeavesClustersOut) {
  const CPUInfo c = parseLscpu(kLscpuOneCluster);
  EXPECT_EQ(c.model, "Neoverse-N1");
  EXPECT_FALSE(c.clusters);
  EXPECT_EQ(
      *json::encode(c),
      R"({"model":"Neoverse-N1","cores":"12","threads":"1","maxFreqMHz":"3000.0000","cache":""})");
}

// Two name lines count as two clusters whatever they describe, and the model is again the first
// name met.
TEST(Lscpu, BiosModelNameOpensAClusterToo) {
  const CPUInfo c = parseLscpu("BIOS Model name: Ampere Altra\nModel name: Neoverse-N1\n");
  EXPECT_EQ(c.model, "Ampere Altra");
  ASSERT_TRUE(c.clusters);
  EXPECT_EQ(c.clusters->size(), 2u);
}

TEST(Lscpu, FrenchLabels) {
  const CPUInfo c = parseLscpu(kLscpuFrench);
  // The count comes from the Processeur(s) line; Coeur(s) par socket says 4 in the same sample.
  EXPECT_EQ(c.cores, "8");
  EXPECT_EQ(c.threads, "2");
  EXPECT_EQ(c.model, "Cortex-A78");
  // The decimal comma is passed on as printed, so readers of this field cannot assume a point.
  EXPECT_EQ(c.maxFreqMHz, "2200,0000");
  EXPECT_EQ(c.cache, "L3: 4 MiB (1 instance)");
  EXPECT_FALSE(c.clusters);
}

TEST(Free, MemoryAndSwap) {
  const MemInfo m =
      parseFree(R"(               total        used        free      shared  buff/cache   available
Mem:           119Gi        12Gi       100Gi       180Mi       7.6Gi       107Gi
Swap:           15Gi          0B        15Gi
)");
  EXPECT_EQ(m.total, "119Gi");
  EXPECT_EQ(m.used, "12Gi");
  EXPECT_EQ(m.free, "100Gi");
  EXPECT_EQ(m.available, "107Gi");
  EXPECT_EQ(m.swapTotal, "15Gi");
  EXPECT_EQ(m.swapUsed, "0B");
  // The label counts as a word, so this Mem line has four, while available is the seventh of the
  // full form. Echange is accepted as the swap label.
  const MemInfo fr = parseFree("Mem: 8Gi 1Gi 7Gi\nEchange: 2Gi 0B 2Gi\n");
  EXPECT_EQ(fr.available, "");  // fewer than seven words
  EXPECT_EQ(fr.swapTotal, "2Gi");
}

// The answer is split at commas into model, memory and driver. A memory of [N/A] is replaced by a
// text saying it is shared with the RAM, and an answer without commas goes trimmed into the model,
// leaving the other two empty.
TEST(Gpu, QueryAnswers) {
  struct Case {
    std::string out, model, memory, driver;
  } cases[] = {
      {"NVIDIA GB10, [N/A], 580.95.05\n", "NVIDIA GB10", "Unified (partagee avec RAM)",
       "580.95.05"},
      {"NVIDIA RTX 6000 Ada Generation, 49140 MiB, 550.54.14", "NVIDIA RTX 6000 Ada Generation",
       "49140 MiB", "550.54.14"},
      {"  something odd  \n", "something odd", "", ""},
  };
  for (const auto& c : cases) {
    GPUInfo g;
    parseGPUQuery(c.out, g);
    EXPECT_EQ(g.model, c.model);
    EXPECT_EQ(g.memoryTotal, c.memory);
    EXPECT_EQ(g.driver, c.driver);
  }
  // The address is the first word of the line, domain included.
  EXPECT_EQ(
      parsePciAddress("000f:01:00.0 VGA compatible controller: NVIDIA Corporation Device 2e12\n"),
      "000f:01:00.0");
}

// The six fields are taken by position, and units are added to temperature, power and clock: 45
// becomes "45 C".
TEST(Gpu, LiveStats) {
  LiveStats s;
  parseGPUStats("12, [N/A], 45, 18.52, 2405, P0\n", s);
  EXPECT_EQ(s.gpuPercent, "12");
  EXPECT_EQ(s.gpuMemPercent, "[N/A]");
  EXPECT_EQ(s.gpuTemp, "45 C");
  EXPECT_EQ(s.gpuPower, "18.52 W");
  EXPECT_EQ(s.gpuClock, "2405 MHz");
  EXPECT_EQ(s.gpuPState, "P0");
  // Too few fields set nothing at all: "1, 2, 3" does not fill the first three. Comparing the
  // encoded forms covers every encoded member at once.
  for (const char* missing : {"N/A\n", "1, 2, 3", ""}) {
    LiveStats empty;
    parseGPUStats(missing, empty);
    EXPECT_EQ(*json::encode(empty), *json::encode(LiveStats{})) << missing;
  }
  LiveStats power;
  parseGPUStats("3, [N/A], 40, [N/A], 1000, P8", power);
  // The unit is added whatever the field holds, so an unavailable reading carries it too.
  EXPECT_EQ(power.gpuPower, "[N/A] W");
}

// One address per line, with a backslash where ip would otherwise break the line. enP7s7 has two
// IPv4 addresses and one IPv6, docker0 has IPv4 only and veth1a2b IPv6 only.
constexpr std::string_view kIpAddr =
    R"(1: lo    inet 127.0.0.1/8 scope host lo\       valid_lft forever preferred_lft forever
1: lo    inet6 ::1/128 scope host noprefixroute \       valid_lft forever preferred_lft forever
2: enP7s7    inet 192.168.1.20/24 brd 192.168.1.255 scope global dynamic noprefixroute enP7s7\       valid_lft 85000sec preferred_lft 85000sec
2: enP7s7    inet 192.168.1.21/24 brd 192.168.1.255 scope global secondary enP7s7\       valid_lft forever preferred_lft forever
2: enP7s7    inet6 fe80::4ebb:47ff:fe2c:8e24/64 scope link \       valid_lft forever preferred_lft forever
4: docker0    inet 172.17.0.1/16 brd 172.17.255.255 scope global docker0\       valid_lft forever preferred_lft forever
7: veth1a2b    inet6 fe80::a0b1:c2ff:fed3:e4f5/64 scope link \       valid_lft forever preferred_lft forever
)";

// wlP9s9 appears only here, and veth1a2b carries a suffix that the address listing lacks, so the
// two listings match only once the name is cut at the @.
constexpr std::string_view kIpLink =
    R"(1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000\    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00
2: enP7s7: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc mq state UP mode DEFAULT group default qlen 1000\    link/ether 4c:bb:47:2c:8e:24 brd ff:ff:ff:ff:ff:ff
3: wlP9s9: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT group default qlen 1000\    link/ether 8c:1d:96:aa:bb:cc brd ff:ff:ff:ff:ff:ff
4: docker0: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state DOWN mode DEFAULT group default \    link/ether 02:42:7a:11:22:33 brd ff:ff:ff:ff:ff:ff
7: veth1a2b@if6: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue master docker0 state UP mode DEFAULT group default \    link/ether a2:b1:c2:d3:e4:f5 brd ff:ff:ff:ff:ff:ff link-netnsid 0
)";

// The address listing decides which interfaces appear, its seven lines naming four; the link
// listing adds state and mac to them.
TEST(Network, InterfacesWithAnAddress) {
  const auto nets = parseNetwork(kIpAddr, kIpLink);
  ASSERT_EQ(nets.size(), 4u);  // wlP9s9 has no address
  std::map<std::string, NetInfo> byName;
  // Looking up by name keeps the checks free of list order. A name that is missing yields an empty
  // NetInfo, whose type then fails to match.
  for (const auto& n : nets) byName[n.name] = n;
  EXPECT_EQ(byName["lo"].type, "loopback");
  EXPECT_EQ(byName["lo"].ipv4, "127.0.0.1/8");
  EXPECT_EQ(byName["lo"].ipv6, "::1/128");
  EXPECT_EQ(byName["lo"].state, "UNKNOWN");
  EXPECT_EQ(byName["enP7s7"].ipv4,
            "192.168.1.21/24");  // a later address of a family replaces the earlier
  EXPECT_EQ(byName["enP7s7"].mac, "4c:bb:47:2c:8e:24");
  EXPECT_EQ(byName["enP7s7"].state, "UP");
  EXPECT_EQ(byName["enP7s7"].type, "ethernet");
  EXPECT_EQ(byName["docker0"].type, "bridge");
  EXPECT_EQ(byName["veth1a2b"].ipv4, "");  // IPv6 only
  EXPECT_EQ(byName["veth1a2b"].ipv6, "fe80::a0b1:c2ff:fed3:e4f5/64");
  EXPECT_EQ(byName["veth1a2b"].mac, "a2:b1:c2:d3:e4:f5");  // link name stripped of @if6
  EXPECT_EQ(byName["veth1a2b"].state, "UP");
  EXPECT_EQ(byName["veth1a2b"].type, "virtual");
  // Without the link listing, state and address are simply unknown.
  EXPECT_EQ(parseNetwork(kIpAddr, "").at(0).mac, "");
}

// The type is derived from the name alone. lo has to match whole, since lo0 is "other", whereas
// br-1a2b3c and veth9f8e are known by how they start.
TEST(Network, Types) {
  struct Case {
    std::string name, type;
  } cases[] = {{"lo", "loopback"},      {"enP7s7", "ethernet"},  {"eth0", "ethernet"},
               {"wlP9s9", "wifi"},      {"docker0", "bridge"},   {"br-1a2b3c", "bridge"},
               {"veth9f8e", "virtual"}, {"tailscale0", "other"}, {"lo0", "other"}};
  for (const auto& c : cases) EXPECT_EQ(detectNetType(c.name), c.type) << c.name;
}

// Six rows follow the header and three remain: tmpfs and efivarfs are left out, and so is the
// overlay row, which has a single word. Words are split at spaces and the mount point is the
// sixth.
TEST(Df, SkipsHeaderAndMemoryFileSystems) {
  const auto disks = parseDf(R"(Filesystem      Size  Used Avail Use% Mounted on
/dev/nvme0n1p2  3.7T  1.2T  2.3T  35% /
tmpfs            12G     0   12G   0% /dev/shm
efivarfs        256K   20K  232K   8% /sys/firmware/efi/efivars
/dev/nvme0n1p1  511M  6.1M  505M   2% /boot/efi
/dev/sdb1       1.8T  100G  1.7T   6% /media/my disk
overlay
)");
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].filesystem, "/dev/nvme0n1p2");
  EXPECT_EQ(disks[0].usePercent, "35%");
  EXPECT_EQ(disks[0].mountPoint, "/");
  EXPECT_EQ(disks[1].mountPoint, "/boot/efi");
  EXPECT_EQ(disks[2].mountPoint, "/media/my");  // cut at the space
  // A header alone gives an empty list and is not taken for a disk.
  EXPECT_TRUE(parseDf("Filesystem Size Used Avail Use% Mounted\n").empty());
}

// The name comes from PRETTY_NAME and the version from VERSION_ID, both without their quotes, and
// they are written into an OSInfo that the caller provides.
TEST(OsRelease, NameAndVersion) {
  OSInfo os;
  parseOSRelease("PRETTY_NAME=\"Ubuntu 24.04.3 LTS\"\nVERSION_ID=\"24.04\"\n", os);
  EXPECT_EQ(os.name, "Ubuntu 24.04.3 LTS");
  EXPECT_EQ(os.version, "24.04");
}

// Lists that were not filled are encoded as null, not as [], while unset strings are written as
// "". A reader of this JSON has to accept both, and reordering the members breaks these
// comparisons.
TEST(SystemInfoJson, NullListsAndMemberOrder) {
  SystemInfo info;
  info.uptime = "N/A";
  info.os.arch = "arm64";
  const std::string json = *json::encode(info);
  EXPECT_TRUE(json.starts_with(
      R"({"hostname":"","os":{"name":"","version":"","kernel":"","arch":"arm64"},"cpu":{)"))
      << json;
  EXPECT_NE(json.find(R"("network":null,"disks":null,"uptime":"N/A"})"), std::string::npos);
  LiveStats stats;
  EXPECT_EQ(
      *json::encode(stats),
      R"({"cpuPercent":"","memPercent":"","diskPercent":"","loadAvg":"","processes":"","temperature":"",)"
      R"("gpuPercent":"","gpuMemPercent":"","gpuTemp":"","gpuPower":"","gpuClock":"","gpuPState":""})");
}

}  // namespace
}  // namespace orvane::system
