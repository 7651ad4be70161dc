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

// ---- Memory ----

// cgroup v2 memory.max or v1 memory.limit_in_bytes: the limit, or nothing for "max" and for v1's
// "no limit" (a value past 2^60) and for a text that is not a number.
std::optional<uint64_t> parse_memory_limit(std::string_view text);
// The tightest memory limit of the process's cgroup and its ancestors, v2 and v1 alike, read
// through `read` as cgroup_cpu_quota does; nothing when there is none.
std::optional<uint64_t> cgroup_memory_limit(const ReadFile& read);
// A "Vm...:" figure of a /proc/<pid>/status text ("VmSize:", say), in bytes; 0 when absent.
uint64_t status_bytes(std::string_view status, std::string_view key);
// The address space of the allocator's arenas already reserved, as a /proc/<pid>/maps text lists
// them: anonymous regions of 64 MiB on a 64 MiB boundary, writable from their start and
// inaccessible past what is in use. Counted by reservation only, the budget does not depend on
// which threads happened to allocate before it was sized.
uint64_t arena_bytes_in(std::string_view maps);
// The address space glibc reserves for the heaps (arenas) of `threads` allocating threads: 64 MiB
// each.
constexpr uint64_t arena_reservations(int threads) { return uint64_t(threads > 0 ? threads : 1) * (uint64_t{64} << 20); }

// What bounds the process's memory, as read off the system.
struct MemoryFacts {
  std::optional<uint64_t> cgroup = std::nullopt;       // cgroup_memory_limit
  std::optional<uint64_t> rlimit_as = std::nullopt;    // RLIMIT_AS, RLIMIT_DATA (none: unlimited)
  std::optional<uint64_t> rlimit_data = std::nullopt;
  uint64_t vm_size = 0;                 // address space in use, arenas counted by reservation
  uint64_t vm_data = 0;                 // data in use
  uint64_t physical = 0;                // physical memory
};
// The limit in force and how large a budget for what clients make the server hold is made of it.
struct MemoryLimit {
  enum class Source : uint8_t { kCgroup, kRlimit, kPhysical } source;
  uint64_t memory;  // the limit the process runs under (bytes)
  uint64_t budget;
};
// The budget for a limit from `source`: half of what a cgroup or rlimit leaves (the rest is the
// allocator's slack, replies, buffers, stacks and code), a quarter of physical memory (the
// process shares its host with others).
uint64_t budget_for(MemoryLimit::Source source, uint64_t available);
// Of the limits in `facts`, the one that leaves least, and its budget. An address space limit
// counts what is mapped already (stacks, code) and the arenas still to come as used.
MemoryLimit memory_limit(const MemoryFacts& facts);
// The facts for this process, whose `allocating_threads` threads will each reserve an arena (the
// loops, the accept thread and the monitor).
MemoryFacts read_memory_facts(int allocating_threads);

// The system's side.
std::optional<std::string> read_whole_file(const std::string& path);
// The CPUs of the process's affinity mask (sched_getaffinity), else the CPUs online, else 1.
int affinity_cpus();
// loop_count() for this process: its affinity mask under its cgroups' CPU quota.
int process_loop_count();

}  // namespace rpc::io
