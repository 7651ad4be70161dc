#include "server/memory/budget.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace rpc {
namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;

// The process's path in the cgroup v2 hierarchy (the "0::" line of /proc/self/cgroup) or in
// v1's memory hierarchy (the line whose controllers are "memory"); empty when there is none.
std::string cgroup_path(bool v2) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    size_t second = colon == std::string::npos ? colon : line.find(':', colon + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(colon + 1, second - colon - 1);
    bool match = v2 ? line.rfind("0::", 0) == 0 : controllers == "memory";
    if (match) return line.substr(second + 1);
  }
  return {};
}

// The smallest limit in `file` on the way from the process's cgroup up to the root of `mount`;
// "max" and values past 2^60 (v1's "no limit") are no limit.
uint64_t smallest_limit(const std::string& mount, std::string path, const std::string& file) {
  if (path.empty() || path.front() != '/') return kNoLimit;
  uint64_t limit = kNoLimit;
  for (;;) {
    std::ifstream f(mount + (path == "/" ? "" : path) + "/" + file);
    std::string v;
    if (f >> v && v != "max") {
      try {
        uint64_t n = std::stoull(v);
        if (n < (uint64_t{1} << 60)) limit = std::min(limit, n);
      } catch (...) {
      }
    }
    if (path == "/") break;
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
}

// memory.max of the process's cgroup v2 and its ancestors, else v1's memory.limit_in_bytes.
uint64_t cgroup_limit() {
  uint64_t v2 = smallest_limit("/sys/fs/cgroup", cgroup_path(true), "memory.max");
  if (v2 != kNoLimit) return v2;
  return smallest_limit("/sys/fs/cgroup/memory", cgroup_path(false), "memory.limit_in_bytes");
}

// A "VmSize:" / "VmData:" figure of /proc/self/status, in bytes (0 when it cannot be read).
uint64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream s(line.substr(key.size()));
      uint64_t kib = 0;
      s >> kib;
      return kib << 10;
    }
  }
  return 0;
}

// The text of /proc/self/maps (empty when it cannot be read).
std::string self_maps() {
  std::ifstream in("/proc/self/maps");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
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

}  // namespace

uint64_t MemoryBudget::arena_bytes_in(std::string_view maps) {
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

uint64_t MemoryBudget::arena_reservations() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cpus < 1) cpus = 1;
  return uint64_t(cpus + 2) * (uint64_t{64} << 20);
}

namespace {

uint64_t rlimit_of(int resource) {
  rlimit r{};
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNoLimit;
  return r.rlim_cur;
}

}  // namespace

size_t MemoryBudget::share_for(size_t limit) { return std::min(limit, std::max(kShareFloor, limit / kShareDivisor)); }

namespace {

// Small enough that the loops' spare blocks (two each, for up to 64 loops) stay within 1/16 of
// the limit; at most kMaxBlock; below a page, exact.
size_t block_for(size_t limit) {
  size_t block = std::min(MemoryBudget::kMaxBlock, limit / 2048);
  block &= ~size_t{4095};
  return block;
}

}  // namespace

MemoryBudget::MemoryBudget(size_t limit, size_t share)
    : limit_(limit),
      hard_limit_(limit + limit / kReserveDivisor),
      short_at_(limit - limit / 4),
      share_(share),
      block_(block_for(limit)) {}

size_t MemoryBudget::fair_share() const {
  size_t holders = 0;
  {
    std::lock_guard<std::mutex> lock(shards_mu_);
    for (const MemoryShard* s : shards_) holders += s->large_holders();
  }
  return limit_ / std::max<size_t>(holders, 1);
}

void MemoryBudget::attach(MemoryShard* shard) {
  std::lock_guard<std::mutex> lock(shards_mu_);
  shards_.push_back(shard);
}

void MemoryBudget::detach(MemoryShard* shard) {
  std::lock_guard<std::mutex> lock(shards_mu_);
  shards_.erase(std::remove(shards_.begin(), shards_.end(), shard), shards_.end());
}

MemoryShard::MemoryShard(MemoryBudget& budget, size_t block) : budget_(budget), block_(block) { budget_.attach(this); }

MemoryShard::~MemoryShard() {
  budget_.give_back(spare_);
  budget_.detach(this);
}

bool MemoryShard::charge_slow(size_t n, size_t cap) {
  // Whole blocks when they fit, else exactly what is missing: near the limit a block's
  // rounding must not refuse what fits.
  const size_t missing = n - spare_;
  size_t got = block_ == 0 ? missing : (missing + block_ - 1) / block_ * block_;
  if (!budget_.reserve(got, cap)) {
    if (got == missing || !budget_.reserve(missing, cap)) return false;
    got = missing;
  }
  spare_ = spare_ + got - n;
  return true;
}

void MemoryShard::force_charge(size_t n) {
  if (n <= spare_) {
    spare_ -= n;
    return;
  }
  budget_.force_reserve(n - spare_);
  spare_ = 0;
}

void MemoryShard::give_back_spare() {
  // Keep one block for the next charges; the rest goes back to the budget.
  budget_.give_back(spare_ - block_);
  spare_ = block_;
}

bool ConnectionBudget::charge_from_reserve(size_t n, ChargeKind kind) {
  MemoryBudget& b = shard_.budget();
  MemoryBudget::note_refusal();  // the loops look at what their connections hold
  if (kind != ChargeKind::kRequest || held_ + n > b.fair_share()) return false;
  return shard_.charge(n, b.hard_limit());
}

uint64_t MemoryBudget::budget_for(Derivation::Source source, uint64_t memory) {
  return source == Derivation::Source::kPhysical ? memory / 4 : memory / 2;
}

MemoryBudget::Derivation MemoryBudget::derive() {
  // What the process may still take under each limit; the least wins.
  uint64_t available = kNoLimit;
  uint64_t memory = kNoLimit;
  Derivation::Source source = Derivation::Source::kPhysical;
  if (uint64_t cg = cgroup_limit(); cg != kNoLimit) {
    available = memory = cg;
    source = Derivation::Source::kCgroup;
  }
  // Address space counts reservations as well as use: what is mapped already (stacks, code)
  // and the allocator's arenas to come are not there for requests.
  const struct {
    int resource;
    const char* key;
  } limits[] = {{RLIMIT_AS, "VmSize:"}, {RLIMIT_DATA, "VmData:"}};
  for (const auto& l : limits) {
    uint64_t lim = rlimit_of(l.resource);
    if (lim == kNoLimit) continue;
    uint64_t in_use = status_bytes(l.key);
    if (l.resource == RLIMIT_AS) in_use = in_use - std::min(in_use, arena_bytes_in(self_maps())) + arena_reservations();
    in_use = std::min(lim, in_use);
    if (lim - in_use < available) {
      available = lim - in_use;
      memory = lim;
      source = Derivation::Source::kRlimit;
    }
  }
  if (available == kNoLimit) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    available = memory = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t{4} << 30;
  }
  return {source, memory, budget_for(source, available)};
}

MemoryBudget& MemoryBudget::process() {
  // Never destroyed: loop threads may still give memory back while the process exits.
  static MemoryBudget* budget = new MemoryBudget(static_cast<size_t>(derive().budget));
  return *budget;
}

}  // namespace rpc
