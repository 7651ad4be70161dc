#include "server/io/process_limits.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace rpc::io {
namespace {

constexpr std::string_view kBlanks = " \t\n";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// A whole text that is one positive decimal number.
std::optional<uint64_t> positive_number(std::string_view s) {
  s = trim(s);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// Calls f(line) for each line of `text`, the last one with or without its newline.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Splits `s` at each `sep`, empty pieces included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool names(std::string_view list, std::string_view item) {
  for (std::string_view x : split(list, ',')) {
    if (x == item) return true;
  }
  return false;
}

// mountinfo writes a blank, tab, newline and backslash in a path as \040, \011, \012 and \134.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view d = s.substr(i + 1, 3);
      if (std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first mount of type `fstype` (whose super options name `controller`, if one is given).
std::optional<CgroupMount> find_mount(std::string_view mountinfo, std::string_view fstype, std::string_view controller) {
  std::optional<CgroupMount> found;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (found) return;
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS"
    std::vector<std::string_view> f;
    for (std::string_view x : split(line, ' ')) {
      if (!x.empty()) f.push_back(x);
    }
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || dash == f.end() || f.end() - dash < 4) return;
    if (dash[1] != fstype || (!controller.empty() && !names(dash[3], controller))) return;
    found = CgroupMount{unescape_octal(f[4]), unescape_octal(f[3])};
  });
  return found;
}

std::optional<CpuQuota> tighter(std::optional<CpuQuota> a, std::optional<CpuQuota> b) {
  if (!a) return b;
  if (!b) return a;
  return b->tighter_than(*a) ? b : a;
}

// One line of a maps text: "start-end perms offset dev inode [path]".
struct Mapping {
  uint64_t start = 0, end = 0;
  std::string_view perms;
  bool anonymous = false;
};

// The next space-separated word of `line`, taken off its front (empty at the end).
std::string_view next_word(std::string_view& line) {
  const size_t from = line.find_first_not_of(' ');
  if (from == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(from);
  const size_t to = std::min(line.find(' '), line.size());
  const std::string_view word = line.substr(0, to);
  line.remove_prefix(to);
  return word;
}

bool parse_hex(std::string_view s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool parse_mapping(std::string_view line, Mapping& m) {
  const std::string_view range = next_word(line);
  m.perms = next_word(line);
  const std::string_view offset = next_word(line), dev = next_word(line), inode = next_word(line);
  const size_t dash = range.find('-');
  if (inode.empty() || offset.empty() || dev.empty() || m.perms.size() != 4 || dash == std::string_view::npos) return false;
  if (!parse_hex(range.substr(0, dash), m.start) || !parse_hex(range.substr(dash + 1), m.end)) return false;
  m.anonymous = inode == "0" && next_word(line).empty();
  return m.end > m.start;
}


// The tightest of two limits.
std::optional<uint64_t> least_of(std::optional<uint64_t> a, std::optional<uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

uint64_t CpuQuota::whole_cpus() const {
  if (period_us == 0) return 0;
  return quota_us / period_us + (quota_us % period_us != 0 ? 1 : 0);
}

bool CpuQuota::tighter_than(const CpuQuota& other) const {
  // quota/period < other.quota/other.period, without rounding.
  using Wide = unsigned __int128;
  return Wide(quota_us) * other.period_us < Wide(other.quota_us) * period_us;
}

std::optional<CpuQuota> parse_cpu_max(std::string_view text) {
  std::vector<std::string_view> f;
  for (std::string_view x : split(trim(text), ' ')) {
    if (!x.empty()) f.push_back(x);
  }
  if (f.size() != 2) return std::nullopt;
  std::optional<uint64_t> quota = positive_number(f[0]);
  std::optional<uint64_t> period = positive_number(f[1]);
  if (!quota || !period) return std::nullopt;
  return CpuQuota{*quota, *period};
}

std::optional<CpuQuota> parse_cfs_quota(std::string_view quota, std::string_view period) {
  std::optional<uint64_t> q = positive_number(quota);
  std::optional<uint64_t> p = positive_number(period);
  if (!q || !p) return std::nullopt;
  return CpuQuota{*q, *p};
}

namespace {

// The path of the first /proc/self/cgroup line whose hierarchy ID and controllers pass `match`.
template <typename Match>
std::optional<std::string> cgroup_path(std::string_view text, Match&& match) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (found || second == std::string_view::npos) return;
    if (match(line.substr(0, first), line.substr(first + 1, second - first - 1))) {
      found = std::string(line.substr(second + 1));
    }
  });
  return found;
}

}  // namespace

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
  return cgroup_path(proc_self_cgroup, [](std::string_view id, std::string_view controllers) {
    return id == "0" && controllers.empty();
  });
}

std::optional<std::string> cgroup_v1_path(std::string_view proc_self_cgroup, std::string_view controller) {
  return cgroup_path(proc_self_cgroup, [&](std::string_view, std::string_view controllers) {
    return names(controllers, controller);
  });
}

std::optional<CgroupMount> cgroup_v2_mount(std::string_view mountinfo) { return find_mount(mountinfo, "cgroup2", {}); }

std::optional<CgroupMount> cgroup_v1_mount(std::string_view mountinfo, std::string_view controller) {
  return find_mount(mountinfo, "cgroup", controller);
}

std::vector<std::string> cgroup_folders(const CgroupMount& mount, std::string_view path) {
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // What of `path` lies below the mount's root, "" for the root itself.
  std::string_view below;
  if (root == "/") {
    below = path;
  } else if (path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '/')) {
    below = path.substr(root.size());
  }
  while (!below.empty() && below.back() == '/') below.remove_suffix(1);
  std::vector<std::string> out;
  for (;;) {
    out.push_back(mount.point + std::string(below));
    if (below.empty()) return out;
    below = below.substr(0, below.rfind('/'));
  }
}

std::optional<CpuQuota> cgroup_cpu_quota(const ReadFile& read) {
  std::optional<std::string> cgroups = read("/proc/self/cgroup");
  std::optional<std::string> mounts = read("/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;
  std::optional<CpuQuota> least;
  std::optional<std::string> v2_path = cgroup_v2_path(*cgroups);
  std::optional<CgroupMount> v2_mount = cgroup_v2_mount(*mounts);
  if (v2_path && v2_mount) {
    for (const std::string& dir : cgroup_folders(*v2_mount, *v2_path)) {
      if (std::optional<std::string> text = read(dir + "/cpu.max")) least = tighter(least, parse_cpu_max(*text));
    }
  }
  std::optional<std::string> v1_path = cgroup_v1_path(*cgroups, "cpu");
  std::optional<CgroupMount> v1_mount = cgroup_v1_mount(*mounts, "cpu");
  if (v1_path && v1_mount) {
    for (const std::string& dir : cgroup_folders(*v1_mount, *v1_path)) {
      std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
      std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
      if (quota && period) least = tighter(least, parse_cfs_quota(*quota, *period));
    }
  }
  return least;
}

int loop_count(int cpus_in_mask, std::optional<CpuQuota> quota) {
  uint64_t n = cpus_in_mask > 0 ? static_cast<uint64_t>(cpus_in_mask) : 1;
  if (quota) n = std::min(n, quota->whole_cpus());
  return static_cast<int>(std::max<uint64_t>(n, 1));
}

// ---- Memory ----

std::optional<uint64_t> parse_memory_limit(std::string_view text) {
  std::optional<uint64_t> v = positive_number(text);
  if (!v || *v >= (uint64_t{1} << 60)) return std::nullopt;  // "max", v1's "no limit", not a number
  return v;
}

std::optional<uint64_t> cgroup_memory_limit(const ReadFile& read) {
  std::optional<std::string> cgroups = read("/proc/self/cgroup");
  std::optional<std::string> mounts = read("/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;
  std::optional<uint64_t> least;
  std::optional<std::string> v2_path = cgroup_v2_path(*cgroups);
  std::optional<CgroupMount> v2_mount = cgroup_v2_mount(*mounts);
  if (v2_path && v2_mount) {
    for (const std::string& dir : cgroup_folders(*v2_mount, *v2_path)) {
      if (std::optional<std::string> text = read(dir + "/memory.max")) least = least_of(least, parse_memory_limit(*text));
    }
  }
  std::optional<std::string> v1_path = cgroup_v1_path(*cgroups, "memory");
  std::optional<CgroupMount> v1_mount = cgroup_v1_mount(*mounts, "memory");
  if (v1_path && v1_mount) {
    for (const std::string& dir : cgroup_folders(*v1_mount, *v1_path)) {
      if (std::optional<std::string> text = read(dir + "/memory.limit_in_bytes")) {
        least = least_of(least, parse_memory_limit(*text));
      }
    }
  }
  return least;
}

uint64_t status_bytes(std::string_view status, std::string_view key) {
  uint64_t found = 0;
  for_each_line(status, [&](std::string_view line) {
    if (found != 0 || !line.starts_with(key)) return;
    line.remove_prefix(key.size());
    line = trim(line);
    uint64_t kib = 0;
    std::from_chars(line.data(), line.data() + line.size(), kib);
    found = kib << 10;
  });
  return found;
}

uint64_t arena_bytes_in(std::string_view maps) {
  constexpr uint64_t kHeap = uint64_t{64} << 20;  // glibc's HEAP_MAX_SIZE on 64-bit systems
  uint64_t total = 0;
  uint64_t open_start = 0, open_end = 0;  // a heap's writable part, waiting for its reserved rest
  bool open = false;
  while (!maps.empty()) {
    const size_t nl = maps.find('\n');
    const std::string_view line = maps.substr(0, nl);
    maps = nl == std::string_view::npos ? std::string_view() : maps.substr(nl + 1);
    Mapping m;
    if (!parse_mapping(line, m) || !m.anonymous) {
      open = false;
      continue;
    }
    if (open && m.perms == "---p" && m.start == open_end && m.end - open_start == kHeap) {
      total += kHeap;
      open = false;
      continue;
    }
    open = false;
    if (m.perms != "rw-p" || m.start % kHeap != 0) continue;
    if (m.end - m.start == kHeap) {
      total += kHeap;
    } else if (m.end - m.start < kHeap) {
      open = true;
      open_start = m.start;
      open_end = m.end;
    }
  }
  return total;
}

uint64_t budget_for(MemoryLimit::Source source, uint64_t available) {
  return source == MemoryLimit::Source::kPhysical ? available / 4 : available / 2;
}

MemoryLimit memory_limit(const MemoryFacts& facts) {
  // What the process may still take under each limit; the least wins.
  std::optional<uint64_t> available;
  MemoryLimit out{MemoryLimit::Source::kPhysical, facts.physical, 0};
  if (facts.cgroup) {
    available = *facts.cgroup;
    out = {MemoryLimit::Source::kCgroup, *facts.cgroup, 0};
  }
  const struct {
    std::optional<uint64_t> limit;
    uint64_t in_use;
  } rlimits[] = {{facts.rlimit_as, facts.vm_size}, {facts.rlimit_data, facts.vm_data}};
  for (const auto& r : rlimits) {
    if (!r.limit) continue;
    const uint64_t left = *r.limit - std::min(*r.limit, r.in_use);
    if (!available || left < *available) {
      available = left;
      out = {MemoryLimit::Source::kRlimit, *r.limit, 0};
    }
  }
  out.budget = budget_for(out.source, available ? *available : facts.physical);
  return out;
}

MemoryFacts read_memory_facts(int allocating_threads) {
  MemoryFacts f;
  f.cgroup = cgroup_memory_limit(read_whole_file);
  auto rlimit_of = [](int resource) -> std::optional<uint64_t> {
    rlimit r{};
    if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return r.rlim_cur;
  };
  f.rlimit_as = rlimit_of(RLIMIT_AS);
  f.rlimit_data = rlimit_of(RLIMIT_DATA);
  const std::string status = read_whole_file("/proc/self/status").value_or("");
  // Address space counts reservations as well as use: what is mapped already and the arenas to
  // come are not there for requests (the arenas mapped already counted once, as reservations).
  const uint64_t vm = status_bytes(status, "VmSize:");
  f.vm_size = vm - std::min(vm, arena_bytes_in(read_whole_file("/proc/self/maps").value_or(""))) +
              arena_reservations(allocating_threads);
  f.vm_data = status_bytes(status, "VmData:");
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  f.physical = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t{4} << 30;
  return f;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return text;
}

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

int process_loop_count() { return loop_count(affinity_cpus(), cgroup_cpu_quota(read_whole_file)); }

}  // namespace rpc::io
