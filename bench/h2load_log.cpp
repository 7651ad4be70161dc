// Summarises h2load's --log-file: one line per request, tab-separated: start time (µs since the
// epoch), HTTP status, µs until the end of the response. Under load a run logs millions of
// requests, too many to read quickly in Python.
//
//   h2load-log FILE
//     Prints: calls= non200= mean_us= p50_us= p99_us= p999_us= max_us=
//     A line that cannot be read counts as a non-200 call. Exits 1 when the file cannot be read.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The value at quantile q of the latencies; reorders them.
double quantile_us(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  size_t idx = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(idx), v.end());
  return v[idx];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: h2load-log FILE\n");
    return 2;
  }
  FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "h2load-log: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::vector<uint32_t> lat;
  size_t bad = 0;
  std::vector<char> buf(1 << 20);
  // Fields of the current line: 0 start, 1 status, 2 latency.
  int field = 0;
  uint64_t value[3] = {0, 0, 0};
  bool digits[3] = {false, false, false};
  auto end_line = [&]() {
    if (field == 0 && !digits[0]) return;  // empty line
    if (field < 2 || !digits[1] || !digits[2] || value[1] != 200) {
      ++bad;
    } else {
      lat.push_back(static_cast<uint32_t>(std::min<uint64_t>(value[2], UINT32_MAX)));
    }
    field = 0;
    value[0] = value[1] = value[2] = 0;
    digits[0] = digits[1] = digits[2] = false;
  };
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        if (field < 3) {
          value[field] = value[field] * 10 + static_cast<uint64_t>(c - '0');
          digits[field] = true;
        }
      } else if (c == '\t') {
        ++field;
      } else if (c == '\n') {
        end_line();
      }
    }
  }
  end_line();
  std::fclose(f);
  double sum = 0;
  uint32_t max = 0;
  for (uint32_t v : lat) {
    sum += v;
    max = std::max(max, v);
  }
  double mean = lat.empty() ? 0 : sum / static_cast<double>(lat.size());
  double p50 = quantile_us(lat, 0.5), p99 = quantile_us(lat, 0.99), p999 = quantile_us(lat, 0.999);
  std::printf("calls=%zu non200=%zu mean_us=%.1f p50_us=%.0f p99_us=%.0f p999_us=%.0f max_us=%u\n", lat.size(), bad,
              mean, p50, p99, p999, max);
  return 0;
}
