#include "server/io/process_limits.h"

#include <sched.h>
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
  // The part of `path` below the mount's root, "" for the root itself.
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
