#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing.
set -euo pipefail

# The balancers and network tools of the scale-out test and of its short version in the test suite.
bash "$(dirname "$0")/install-scale-deps.sh"

packages=(
  cmake ninja-build g++ make pkg-config # the build
  libgtest-dev libgmock-dev             # unit tests
  libbenchmark-dev                      # micro-benchmarks
  zlib1g-dev                            # gzip for the embedded schema descriptor
  libnghttp2-dev                        # independent HPACK codec, as a test oracle
  nghttp2-client nghttp2-server         # nghttp / h2load clients, nghttpd reference server
  python3 python3-h2 python3-hpack python3-hyperframe  # independent HTTP/2 peers for black-box tests
  python3-protobuf protobuf-compiler    # independent protobuf oracle
  libprotobuf-dev                       # google/protobuf/*.proto (any.proto), imported by schemas the oracle compiles
  clang libclang-rt-14-dev              # libFuzzer and the sanitizer runtimes
  valgrind                              # instruction counts in the benchmark
  curl procps util-linux                # curl for manual calls and the probe test; ps/taskset for benchmarks
  python3-yaml                          # reads the Kubernetes manifests back in their test
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
