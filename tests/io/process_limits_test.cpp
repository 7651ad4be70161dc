// The process's CPU and memory limits as its cgroups and rlimits put them: the texts of cpu.max,
// cpu.cfs_quota_us / cpu.cfs_period_us, memory.max / memory.limit_in_bytes, /proc/self/cgroup,
// /proc/self/mountinfo, /proc/self/status and /proc/self/maps parsed by table, the walk up the
// hierarchies over made-up file systems (v1 and v2, a container's own cgroup mounted as a
// hierarchy's root, a tighter ancestor), and the loop count and the memory budget made of them.
#include "server/io/process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using rpc::io::CgroupMount;
using rpc::io::CpuQuota;

std::string show(const std::optional<CpuQuota>& q) {
  return q ? std::to_string(q->quota_us) + "/" + std::to_string(q->period_us) : "none";
}

TEST(ProcessLimits, CpuMaxTexts) {
  const struct {
    const char* text;
    std::optional<CpuQuota> want;
  } rows[] = {
      {"max 100000\n", std::nullopt},
      {"150000 100000\n", CpuQuota{150000, 100000}},
      {"200000 100000", CpuQuota{200000, 100000}},
      {"  50000   100000  \n", CpuQuota{50000, 100000}},
      {"max", std::nullopt},
      {"", std::nullopt},
      {"150000\n", std::nullopt},
      {"0 100000\n", std::nullopt},
      {"150000 0\n", std::nullopt},
      {"-1 100000\n", std::nullopt},
      {"15e4 100000\n", std::nullopt},
      {"150000 100000 1\n", std::nullopt},
      {"99999999999999999999999 100000\n", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(show(rpc::io::parse_cpu_max(r.text)), show(r.want)) << '"' << r.text << '"';
}

TEST(ProcessLimits, CfsQuotaTexts) {
  const struct {
    const char* quota;
    const char* period;
    std::optional<CpuQuota> want;
  } rows[] = {
      {"-1\n", "100000\n", std::nullopt},
      {"200000\n", "100000\n", CpuQuota{200000, 100000}},
      {"150000", "100000", CpuQuota{150000, 100000}},
      {"1000\n", "1000000\n", CpuQuota{1000, 1000000}},
      {"0\n", "100000\n", std::nullopt},
      {"200000\n", "0\n", std::nullopt},
      {"200000\n", "\n", std::nullopt},
      {"abc\n", "100000\n", std::nullopt},
      {"200000 1\n", "100000\n", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(show(rpc::io::parse_cfs_quota(r.quota, r.period)), show(r.want)) << '"' << r.quota << "\" \"" << r.period << '"';
  }
}

TEST(ProcessLimits, WholeCpusRoundUpAndCompareExactly) {
  EXPECT_EQ((CpuQuota{150000, 100000}.whole_cpus()), 2u);
  EXPECT_EQ((CpuQuota{200000, 100000}.whole_cpus()), 2u);
  EXPECT_EQ((CpuQuota{200001, 100000}.whole_cpus()), 3u);
  EXPECT_EQ((CpuQuota{100000, 100000}.whole_cpus()), 1u);
  EXPECT_EQ((CpuQuota{1000, 100000}.whole_cpus()), 1u);
  EXPECT_TRUE((CpuQuota{149999, 100000}.tighter_than(CpuQuota{150000, 100000})));
  EXPECT_FALSE((CpuQuota{150000, 100000}.tighter_than(CpuQuota{150000, 100000})));
  // The same share in other periods is no tighter; a larger quota in a longer period can be.
  EXPECT_FALSE((CpuQuota{75000, 50000}.tighter_than(CpuQuota{150000, 100000})));
  EXPECT_TRUE((CpuQuota{140000, 100000}.tighter_than(CpuQuota{75000, 50000})));
  EXPECT_TRUE((CpuQuota{1000000, 1000000}.tighter_than(CpuQuota{1000000000000, 1000})));
}

// /proc/self/cgroup of this kind of machine (v1 with an empty v2 hierarchy beside it), of a
// v2-only one, and of a v1 one whose cpu and cpuacct share a hierarchy.
constexpr const char* kHybridCgroup =
    "9:name=systemd:/\n8:pids:/\n4:memory:/process_api/0e30\n3:cpuset:/\n2:cpuacct:/\n1:cpu:/libpod_parent/libpod-3f31\n0::/\n";
constexpr const char* kV2Cgroup = "0::/kubepods.slice/pod1/ctr\n";
constexpr const char* kSharedCgroup = "5:cpuset:/docker/c1\n4:cpu,cpuacct:/docker/c1\n3:memory:/docker/c1";

TEST(ProcessLimits, ProcSelfCgroupLines) {
  EXPECT_EQ(rpc::io::cgroup_v2_path(kHybridCgroup), "/");
  EXPECT_EQ(rpc::io::cgroup_v1_path(kHybridCgroup, "cpu"), "/libpod_parent/libpod-3f31");
  EXPECT_EQ(rpc::io::cgroup_v1_path(kHybridCgroup, "memory"), "/process_api/0e30");
  EXPECT_EQ(rpc::io::cgroup_v2_path(kV2Cgroup), "/kubepods.slice/pod1/ctr");
  EXPECT_EQ(rpc::io::cgroup_v1_path(kV2Cgroup, "cpu"), std::nullopt);
  // "cpu" names a controller of "cpu,cpuacct", not of "cpuset", whichever line comes first.
  EXPECT_EQ(rpc::io::cgroup_v1_path(kSharedCgroup, "cpu"), "/docker/c1");
  EXPECT_EQ(rpc::io::cgroup_v1_path("5:cpuset:/a\n", "cpu"), std::nullopt);
  EXPECT_EQ(rpc::io::cgroup_v2_path(kSharedCgroup), std::nullopt);
  EXPECT_EQ(rpc::io::cgroup_v2_path(""), std::nullopt);
  EXPECT_EQ(rpc::io::cgroup_v2_path("garbage\n0:/\n"), std::nullopt);
}

// /proc/self/mountinfo: this kind of machine's cgroup mounts (the v1 cpu hierarchy mounted with
// a container's cgroup as its root), a v2-only one, and a mount point with a blank in it.
constexpr const char* kHybridMounts =
    "31 25 0:26 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "32 31 0:27 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
    "35 31 0:30 / /sys/fs/cgroup/cpuset rw,nosuid shared:14 - cgroup cgroup rw,cpuset\n"
    "36 31 0:31 /libpod_parent/libpod-3f31 /sys/fs/cgroup/cpu rw,nosuid shared:15 - cgroup cgroup rw,cpu\n"
    "37 31 0:32 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
constexpr const char* kV2Mounts =
    "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "28 22 0:25 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n";

TEST(ProcessLimits, MountinfoLines) {
  EXPECT_EQ(rpc::io::cgroup_v2_mount(kHybridMounts), (CgroupMount{"/sys/fs/cgroup/unified", "/"}));
  EXPECT_EQ(rpc::io::cgroup_v1_mount(kHybridMounts, "cpu"), (CgroupMount{"/sys/fs/cgroup/cpu", "/libpod_parent/libpod-3f31"}));
  EXPECT_EQ(rpc::io::cgroup_v1_mount(kHybridMounts, "memory"), (CgroupMount{"/sys/fs/cgroup/memory", "/"}));
  EXPECT_EQ(rpc::io::cgroup_v2_mount(kV2Mounts), (CgroupMount{"/sys/fs/cgroup", "/"}));
  EXPECT_EQ(rpc::io::cgroup_v1_mount(kV2Mounts, "cpu"), std::nullopt);
  EXPECT_EQ(rpc::io::cgroup_v1_mount("40 31 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct", "cpu"),
            (CgroupMount{"/sys/fs/cgroup/cpu,cpuacct", "/"}));
  EXPECT_EQ(rpc::io::cgroup_v2_mount("41 31 0:34 / /mnt/my\\040cgroups rw - cgroup2 none rw\n"),
            (CgroupMount{"/mnt/my cgroups", "/"}));
  // Cut or odd lines are skipped, not misread.
  EXPECT_EQ(rpc::io::cgroup_v2_mount("28 22 0:25 / /sys/fs/cgroup rw - cgroup2\n"), std::nullopt);
  EXPECT_EQ(rpc::io::cgroup_v2_mount("cgroup2 - cgroup2 x y\n"), std::nullopt);
  EXPECT_EQ(rpc::io::cgroup_v2_mount(""), std::nullopt);
}

TEST(ProcessLimits, FoldersFromTheCgroupUpToTheMountsRoot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup", "/"}, "/a/b"), (V{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}));
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup", "/"}, "/"), (V{"/sys/fs/cgroup"}));
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup", "/"}, "/a/b/"), (V{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}));
  // A container's own cgroup mounted as the root: the folders below it, then the mount point.
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup/cpu", "/pod/ctr"}, "/pod/ctr"), (V{"/sys/fs/cgroup/cpu"}));
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup/cpu", "/pod/ctr/"}, "/pod/ctr/sub"), (V{"/sys/fs/cgroup/cpu/sub", "/sys/fs/cgroup/cpu"}));
  // Outside the mount's root (a sibling whose name starts the same, or elsewhere): the mount point alone.
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup/cpu", "/pod/ctr"}, "/pod/ctr2"), (V{"/sys/fs/cgroup/cpu"}));
  EXPECT_EQ(rpc::io::cgroup_folders({"/sys/fs/cgroup/cpu", "/pod/ctr"}, "/other"), (V{"/sys/fs/cgroup/cpu"}));
}

// A made-up file system: the files of one case, and the paths the walk asked for.
struct Files {
  std::map<std::string, std::string> texts;
  std::vector<std::string> asked;

  rpc::io::ReadFile reader() {
    return [this](const std::string& path) -> std::optional<std::string> {
      asked.push_back(path);
      auto it = texts.find(path);
      if (it == texts.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(ProcessLimits, QuotaOfTheCgroupAndItsAncestors) {
  const struct {
    const char* name;
    std::map<std::string, std::string> texts;
    std::optional<CpuQuota> want;
  } rows[] = {
      {"v2: no limit anywhere",
       {{"/proc/self/cgroup", kV2Cgroup},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/kubepods.slice/pod1/ctr/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/pod1/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2: the pod's limit binds the container below it",
       {{"/proc/self/cgroup", kV2Cgroup},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/kubepods.slice/pod1/ctr/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/pod1/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/kubepods.slice/cpu.max", "max 100000\n"}},
       CpuQuota{200000, 100000}},
      {"v2: the tightest of two, in other periods",
       {{"/proc/self/cgroup", kV2Cgroup},
        {"/proc/self/mountinfo", kV2Mounts},
        {"/sys/fs/cgroup/kubepods.slice/pod1/ctr/cpu.max", "50000 50000\n"},
        {"/sys/fs/cgroup/kubepods.slice/pod1/cpu.max", "150000 100000\n"}},
       CpuQuota{50000, 50000}},
      {"v1: a container's cgroup mounted as the cpu hierarchy's root (podman here)",
       {{"/proc/self/cgroup", kHybridCgroup},
        {"/proc/self/mountinfo", kHybridMounts},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       CpuQuota{150000, 100000}},
      {"v1: a tighter parent",
       {{"/proc/self/cgroup", kSharedCgroup},
        {"/proc/self/mountinfo", "40 31 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       CpuQuota{300000, 100000}},
      {"v1: a quota without its period counts for nothing",
       {{"/proc/self/cgroup", kSharedCgroup},
        {"/proc/self/mountinfo", "40 31 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.cfs_quota_us", "100000\n"}},
       std::nullopt},
      {"v2 and v1 both: the tighter wins",
       {{"/proc/self/cgroup", "1:cpu:/a\n0::/b\n"},
        {"/proc/self/mountinfo", std::string(kV2Mounts) + "36 31 0:31 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
        {"/sys/fs/cgroup/b/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
       CpuQuota{250000, 100000}},
      {"no /proc/self/cgroup", {{"/proc/self/mountinfo", kV2Mounts}}, std::nullopt},
      {"no cgroup mounted", {{"/proc/self/cgroup", kV2Cgroup}, {"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}}, std::nullopt},
  };
  for (const auto& r : rows) {
    Files fs{r.texts, {}};
    EXPECT_EQ(show(rpc::io::cgroup_cpu_quota(fs.reader())), show(r.want)) << r.name;
  }
}

TEST(ProcessLimits, TheWalkReadsOnlyTheCgroupsOnTheWayUp) {
  Files fs{{{"/proc/self/cgroup", kHybridCgroup}, {"/proc/self/mountinfo", kHybridMounts}}, {}};
  rpc::io::cgroup_cpu_quota(fs.reader());
  EXPECT_EQ(fs.asked, (std::vector<std::string>{"/proc/self/cgroup", "/proc/self/mountinfo", "/sys/fs/cgroup/unified/cpu.max",
                                                "/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/cpu.cfs_period_us"}));
}

TEST(ProcessLimits, LoopCount) {
  const struct {
    int mask;
    std::optional<CpuQuota> quota;
    int want;
  } rows[] = {
      {15, std::nullopt, 15},
      {15, CpuQuota{200000, 100000}, 2},
      {15, CpuQuota{150000, 100000}, 2},
      {15, CpuQuota{100000, 100000}, 1},
      {15, CpuQuota{50000, 100000}, 1},
      {64, CpuQuota{6400000, 100000}, 64},
      {64, CpuQuota{6400001, 100000}, 64},
      {2, CpuQuota{800000, 100000}, 2},
      {1, CpuQuota{200000, 100000}, 1},
      {0, std::nullopt, 1},
      {-1, CpuQuota{200000, 100000}, 1},
  };
  for (const auto& r : rows) EXPECT_EQ(rpc::io::loop_count(r.mask, r.quota), r.want) << r.mask << " CPUs, quota " << show(r.quota);
}

TEST(ProcessLimits, TheRealSystem) {
  char path[] = "/tmp/process-limits-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "150000 100000\n", 14), 14);
  close(fd);
  EXPECT_EQ(rpc::io::read_whole_file(path), "150000 100000\n");
  std::remove(path);
  EXPECT_EQ(rpc::io::read_whole_file(path), std::nullopt);
  // This process's own files parse, and its loop count lies within its mask.
  EXPECT_TRUE(rpc::io::read_whole_file("/proc/self/cgroup").has_value());
  int cpus = rpc::io::affinity_cpus();
  EXPECT_GE(cpus, 1);
  int loops = rpc::io::process_loop_count();
  EXPECT_GE(loops, 1);
  EXPECT_LE(loops, cpus);
}


// ---- Memory ----

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr int kThreads = 4;  // the allocating threads the derivations below count arenas for

uint64_t vm_size() { return rpc::io::status_bytes(rpc::io::read_whole_file("/proc/self/status").value_or(""), "VmSize:"); }

std::string read_file(const char* path) { return rpc::io::read_whole_file(path).value_or(""); }

// Runs `fill` in a forked child (which may lower its own limits) and returns the N figures it
// wrote, zero where it wrote none; nothing when the child could not report.
template <size_t N, class Fill>
std::optional<std::array<uint64_t, N>> in_child(Fill fill) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    std::array<uint64_t, N> out{};
    fill(out.data());
    (void)!write(fds[1], out.data(), sizeof out);
    _exit(0);
  }
  close(fds[1]);
  std::array<uint64_t, N> got{};
  const bool whole = read(fds[0], got.data(), sizeof got) == static_cast<ssize_t>(sizeof got);
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (!whole) return std::nullopt;
  return got;
}

TEST(MemoryLimit, TextsAndTheLimitThatLeavesLeast) {
  EXPECT_EQ(rpc::io::parse_memory_limit("536870912\n"), 536870912u);
  EXPECT_EQ(rpc::io::parse_memory_limit("max\n"), std::nullopt);
  EXPECT_EQ(rpc::io::parse_memory_limit("9223372036854771712\n"), std::nullopt) << "v1's no limit";
  EXPECT_EQ(rpc::io::parse_memory_limit("12k"), std::nullopt);
  EXPECT_EQ(rpc::io::status_bytes("Name:\tx\nVmSize:\t  1024 kB\nVmData:\t 8 kB\n", "VmSize:"), 1024u * 1024);
  EXPECT_EQ(rpc::io::status_bytes("VmData:\t 8 kB\n", "VmSize:"), 0u);
  using Source = rpc::io::MemoryLimit::Source;
  EXPECT_EQ(rpc::io::budget_for(Source::kCgroup, 2048 * kMiB), 1024 * kMiB);
  EXPECT_EQ(rpc::io::budget_for(Source::kRlimit, 1024 * kMiB), 512 * kMiB);
  EXPECT_EQ(rpc::io::budget_for(Source::kPhysical, 16384 * kMiB), 4096 * kMiB);
  const struct {
    const char* name;
    rpc::io::MemoryFacts facts;
    Source source;
    uint64_t memory, budget;
  } rows[] = {
      {"physical memory only", {.physical = 16384 * kMiB}, Source::kPhysical, 16384 * kMiB, 4096 * kMiB},
      {"a cgroup", {.cgroup = 512 * kMiB, .physical = 16384 * kMiB}, Source::kCgroup, 512 * kMiB, 256 * kMiB},
      {"an address space limit less what is in use",
       {.cgroup = 4096 * kMiB, .rlimit_as = 3072 * kMiB, .vm_size = 1024 * kMiB, .physical = 16384 * kMiB},
       Source::kRlimit, 3072 * kMiB, 1024 * kMiB},
      {"a cgroup tighter than what the address space leaves",
       {.cgroup = 1024 * kMiB, .rlimit_as = 3072 * kMiB, .vm_size = 1024 * kMiB, .physical = 16384 * kMiB},
       Source::kCgroup, 1024 * kMiB, 512 * kMiB},
      {"the data limit", {.rlimit_data = 1024 * kMiB, .vm_data = 512 * kMiB, .physical = 16384 * kMiB},
       Source::kRlimit, 1024 * kMiB, 256 * kMiB},
      {"more in use than the limit", {.rlimit_as = 512 * kMiB, .vm_size = 1024 * kMiB, .physical = 16384 * kMiB},
       Source::kRlimit, 512 * kMiB, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const rpc::io::MemoryLimit got = rpc::io::memory_limit(r.facts);
    EXPECT_EQ(got.source, r.source);
    EXPECT_EQ(got.memory, r.memory);
    EXPECT_EQ(got.budget, r.budget);
  }
}

TEST(MemoryLimit, TheTightestOfTheCgroupAndItsAncestors) {
  Files v2;
  v2.texts = {{"/proc/self/cgroup", kV2Cgroup},
              {"/proc/self/mountinfo", kV2Mounts},
              {"/sys/fs/cgroup/kubepods.slice/pod1/ctr/memory.max", "max\n"},
              {"/sys/fs/cgroup/kubepods.slice/pod1/memory.max", "268435456\n"},
              {"/sys/fs/cgroup/kubepods.slice/memory.max", "1073741824\n"}};
  EXPECT_EQ(rpc::io::cgroup_memory_limit(v2.reader()), 268435456u);
  Files v1;
  v1.texts = {{"/proc/self/cgroup", "6:memory:/podman/c1\n5:cpu,cpuacct:/podman/c1\n"},
              {"/proc/self/mountinfo", "40 31 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
              {"/sys/fs/cgroup/memory/podman/c1/memory.limit_in_bytes", "536870912\n"},
              {"/sys/fs/cgroup/memory/podman/memory.limit_in_bytes", "9223372036854771712\n"},
              {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}};
  EXPECT_EQ(rpc::io::cgroup_memory_limit(v1.reader()), 536870912u);
  Files none;
  none.texts = {{"/proc/self/cgroup", kV2Cgroup}, {"/proc/self/mountinfo", kV2Mounts}};
  EXPECT_EQ(rpc::io::cgroup_memory_limit(none.reader()), std::nullopt);
}

// The address space limit, less what is mapped already and what the allocator's arenas will
// reserve, halved: checked in a child, which may lower its own limit.
TEST(MemoryLimit, DerivedFromTheAddressSpaceLimit) {
  const auto got = in_child<4>([](uint64_t* out) {
    const uint64_t vm = vm_size();
    rlimit r{};
    getrlimit(RLIMIT_AS, &r);
    r.rlim_cur = vm + rpc::io::arena_reservations(kThreads) + 1024 * kMiB;
    out[0] = vm;
    out[1] = r.rlim_cur;
    if (setrlimit(RLIMIT_AS, &r) == 0) {
      const rpc::io::MemoryLimit d = rpc::io::memory_limit(rpc::io::read_memory_facts(kThreads));
      out[2] = d.source == rpc::io::MemoryLimit::Source::kRlimit ? d.memory : 0;
      out[3] = d.budget;
    }
  });
  ASSERT_TRUE(got.has_value());
  if ((*got)[2] == 0 && (*got)[3] == 0) GTEST_SKIP() << "could not set RLIMIT_AS";
  EXPECT_EQ((*got)[2], (*got)[1]) << "the limit in force is the address space limit";
  // VmSize moves a little between the child's two reads.
  EXPECT_NEAR(static_cast<double>((*got)[3]), 512.0 * kMiB, 16.0 * kMiB);
}

// Arenas are told apart from other mappings by their shape: 64 MiB on a 64 MiB boundary, a
// writable start and an inaccessible rest, both anonymous.
TEST(MemoryLimit, CountsTheArenasAMapsTextShows) {
  const struct {
    const char* name;
    std::string maps;
    uint64_t bytes;
  } cases[] = {
      {"none", "", 0},
      {"a heap in use and its reserved rest",
       "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
       "7f0000021000-7f0004000000 ---p 00000000 00:00 0 \n",
       64 * kMiB},
      {"a heap wholly in use", "7f0004000000-7f0008000000 rw-p 00000000 00:00 0 \n", 64 * kMiB},
      {"two heaps, then a file", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
                                 "7f0000021000-7f0004000000 ---p 00000000 00:00 0 \n"
                                 "7f0004000000-7f0004100000 rw-p 00000000 00:00 0 \n"
                                 "7f0004100000-7f0008000000 ---p 00000000 00:00 0 \n"
                                 "7f0008000000-7f0008001000 r--p 00000000 fe:00 1234 /usr/lib/libc.so.6\n",
       128 * kMiB},
      {"off the boundary (a thread's stack and guard)",
       "7f0000100000-7f0000101000 ---p 00000000 00:00 0 \n"
       "7f0000101000-7f0000901000 rw-p 00000000 00:00 0 \n",
       0},
      {"a mapped file of the same shape", "7f0000000000-7f0004000000 rw-p 00000000 fe:00 99 /tmp/f\n", 0},
      {"a rest that does not end the 64 MiB", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
                                               "7f0000021000-7f0008000000 ---p 00000000 00:00 0 \n",
       0},
      {"a rest that does not follow its start", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
                                                 "7f0000022000-7f0004000000 ---p 00000000 00:00 0 \n",
       0},
      {"malformed lines", "garbage\n7f0000000000 rw-p\n-\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc::io::arena_bytes_in(c.maps), c.bytes) << c.name;
}

// The budget a process derives does not move when a thread of its reserves an arena: arenas
// are counted by reservation, whether they exist yet or not. Only the thread's own stack,
// which stays mapped, lowers it.
TEST(MemoryLimit, ADerivationDoesNotDependOnWhichArenasExistYet) {
  const auto got = in_child<6>([](uint64_t* out) {
    rlimit r{};
    getrlimit(RLIMIT_AS, &r);
    r.rlim_cur = vm_size() + rpc::io::arena_reservations(kThreads) + 2048 * kMiB;
    if (setrlimit(RLIMIT_AS, &r) != 0) return;
    out[0] = rpc::io::memory_limit(rpc::io::read_memory_facts(kThreads)).budget;
    out[1] = vm_size();
    out[2] = rpc::io::arena_bytes_in(read_file("/proc/self/maps"));
    std::thread([] {
      void* volatile p = malloc(64);
      free(p);
    }).join();
    out[3] = rpc::io::memory_limit(rpc::io::read_memory_facts(kThreads)).budget;
    out[4] = vm_size();
    out[5] = rpc::io::arena_bytes_in(read_file("/proc/self/maps"));
  });
  ASSERT_TRUE(got.has_value());
  const auto& v = *got;
  if (v[0] == 0) GTEST_SKIP() << "could not set RLIMIT_AS";
  if (v[5] == v[2]) GTEST_SKIP() << "this allocator reserves no arena per thread";
  ASSERT_EQ(v[5], v[2] + 64 * kMiB) << "the thread reserved one arena";
  const double stack = static_cast<double>(v[4] - v[1]) - 64.0 * kMiB;
  EXPECT_NEAR(static_cast<double>(v[0] - v[3]), stack / 2, 0.5 * kMiB)
      << "VmSize grew by " << ((v[4] - v[1]) >> 10) << " KiB, the arena's 64 MiB of it";
}

}  // namespace
