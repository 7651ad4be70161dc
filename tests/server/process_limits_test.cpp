// The process's CPU limit as its cgroups put it: the texts of cpu.max, cpu.cfs_quota_us /
// cpu.cfs_period_us, /proc/self/cgroup and /proc/self/mountinfo parsed by table, the walk up
// the hierarchies over made-up file systems (v1 and v2, a container's own cgroup mounted as a
// hierarchy's root, a tighter ancestor), and the loop count made of them.
#include "server/io/process_limits.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

}  // namespace
