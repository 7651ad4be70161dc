#include "server/budget.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace rpc {
namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;

// The smallest memory.max on the way from the process's cgroup (v2) up to the root.
uint64_t cgroup_limit() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      break;
    }
  }
  if (path.empty() || path.front() != '/') return kNoLimit;
  uint64_t limit = kNoLimit;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + path + "/memory.max");
    std::string v;
    if (f >> v && v != "max") {
      try {
        limit = std::min<uint64_t>(limit, std::stoull(v));
      } catch (...) {
      }
    }
    if (path == "/") break;
    size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return limit;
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

}  // namespace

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

size_t MemoryBudget::share_for(size_t limit) { return std::min(limit, std::max(kConnectionFloor, limit / kShares)); }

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
    if (l.resource == RLIMIT_AS) in_use += arena_reservations();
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
