#pragma once
// What the process may use, as its affinity mask and its cgroups say: the numbers the layers
// above are sized from (today the count of event loops).
//
// The texts of /proc/self/cgroup, /proc/self/mountinfo and the cgroup files are parsed by pure
// functions (text in, value out, no file opened), tested with a table; one reader walks the
// hierarchies through a ReadFile it is given, so the walk is tested over a made-up file system,
// and only read_whole_file() and affinity_cpus() touch the real system.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rpc::io {

// A CFS bandwidth limit: `quota_us` of CPU time in every `period_us`, over all the CPUs the
// cgroup's tasks run on (150000 in 100000 is one and a half CPUs).
struct CpuQuota {
  uint64_t quota_us = 0;
  uint64_t period_us = 0;

  // The CPUs the quota is worth, rounded up: 150000 in 100000 gives 2, 50000 in 100000 gives 1.
  uint64_t whole_cpus() const;
  // Whether this quota allows less CPU time per second than `other`.
  bool tighter_than(const CpuQuota& other) const;
  bool operator==(const CpuQuota&) const = default;
};

// cgroup v2 cpu.max: "<quota> <period>" ("150000 100000"). Nothing for "max <period>" (no
// limit) and for a text that is neither (a zero quota or period, anything but two numbers).
std::optional<CpuQuota> parse_cpu_max(std::string_view text);
// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us. Nothing for a quota of -1 (no limit) and
// for texts that are not positive numbers.
std::optional<CpuQuota> parse_cfs_quota(std::string_view quota, std::string_view period);

// The process's place in a hierarchy, from /proc/self/cgroup ("ID:controllers:path" lines):
// v2's is the "0::" line; a v1 hierarchy's is the line whose comma-separated controllers name
// `controller` ("cpu" is in "cpu,cpuacct", not in "cpuset"). Nothing when no line matches.
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);
std::optional<std::string> cgroup_v1_path(std::string_view proc_self_cgroup, std::string_view controller);

// A mounted hierarchy, from /proc/self/mountinfo: where it is mounted and which of its cgroups
// is the mount's root (not "/" where a container runtime mounted the container's own cgroup).
struct CgroupMount {
  std::string point;
  std::string root;
  bool operator==(const CgroupMount&) const = default;
};
// The first cgroup2 mount, and the first v1 ("cgroup") mount whose super options name `controller`.
std::optional<CgroupMount> cgroup_v2_mount(std::string_view mountinfo);
std::optional<CgroupMount> cgroup_v1_mount(std::string_view mountinfo, std::string_view controller);

// The folders of the cgroup at `path` and of each ancestor up to the mount's root, innermost
// first: for a mount at /sys/fs/cgroup with root "/", "/a/b" gives /sys/fs/cgroup/a/b,
// /sys/fs/cgroup/a and /sys/fs/cgroup. A path outside the mount's root (its ancestors are not
// mounted here) gives the mount point alone, the one cgroup above the process that is visible.
std::vector<std::string> cgroup_folders(const CgroupMount& mount, std::string_view path);

// A file's whole text, or nothing when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The tightest CPU quota of the process's cgroup and its ancestors, in the v2 hierarchy (cpu.max)
// and in v1's cpu hierarchy (cpu.cfs_quota_us, cpu.cfs_period_us) alike, read through `read`
// from /proc/self/cgroup, /proc/self/mountinfo and the folders they name. Nothing when no cgroup
// on the way up has a quota (or the files cannot be read).
std::optional<CpuQuota> cgroup_cpu_quota(const ReadFile& read);

// Event loops for a process that may run on `cpus_in_mask` CPUs under `quota`: one per CPU of
// the mask, but no more than the quota's whole CPUs (a 2-CPU quota on a 64-CPU node would have
// 64 loops throttled in turn), and at least one.
int loop_count(int cpus_in_mask, std::optional<CpuQuota> quota);

// The system's side.
std::optional<std::string> read_whole_file(const std::string& path);
// The CPUs of the process's affinity mask (sched_getaffinity), else the CPUs online, else 1.
int affinity_cpus();
// loop_count() for this process: its affinity mask under its cgroups' CPU quota.
int process_loop_count();

}  // namespace rpc::io
