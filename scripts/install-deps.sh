#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing.
set -euo pipefail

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
  nginx haproxy                         # the L7 balancers of the scale-out run (our own instances, configs in deploy/)
  nftables                              # the kernel's L4 balancing (DNAT spread over the replicas)
  iproute2                              # network namespaces, veth pairs and the bridge
  podman buildah runc netavark catatonit iptables uidmap  # make image, and the manifests under podman kube play
  openssl                               # the balancers' TLS edge: a certificate made at test time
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
# The nginx and haproxy packages start their system services from their install scripts; the
# tests run instances of their own and never use those, so no service may start while apt runs.
policy=/usr/sbin/policy-rc.d
placed=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# placed by install-deps.sh: no service starts while it runs\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  placed=1
fi
cleanup() { if [ "$placed" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# With systemd the units stay disabled, so that nginx does not take :80 at the next boot.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx haproxy >/dev/null 2>&1 || true
fi
