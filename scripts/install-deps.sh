#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config # the build
  binutils                              # objcopy: make install strips the programs, keeps their debug files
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

# The packages of the list that are not installed.
not_installed() {
  local p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      echo "$p"
    fi
  done
}

mapfile -t missing < <(not_installed)
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: these Debian packages are missing, and installing them needs root (no sudo here):" >&2
    echo "  ${missing[*]}" >&2
    echo "as root: apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  SUDO="sudo"
fi
# The nginx and haproxy packages start their system services from their install scripts; the
# tests run instances of their own and never use those, so no service may start while apt runs.
# (POLICY_RC moves the file, for the test of this script.)
policy=${POLICY_RC:-/usr/sbin/policy-rc.d}
placed=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# placed by install-deps.sh: no service starts while it runs\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  placed=1
fi
cleanup() { if [ "$placed" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
# Offline, apt-get update only warns; the install then fails to fetch. Either way the check
# below names what is still missing.
$SUDO apt-get update -qq || true
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || true
mapfile -t still < <(not_installed)
if [ ${#still[@]} -ne 0 ]; then
  echo >&2
  echo "install-deps: could not install ${#still[@]} Debian package(s): ${still[*]}" >&2
  echo "(apt-get's messages above say why: offline, a mirror that cannot be reached, or a name it does not know)." >&2
  echo "Install them by hand once apt can reach a mirror (or from local .deb files with apt-get install ./FILE.deb):" >&2
  echo "  ${SUDO:+sudo }apt-get update && ${SUDO:+sudo }apt-get install --no-install-recommends ${still[*]}" >&2
  echo "then run make again." >&2
  exit 1
fi
# With systemd the units stay disabled, so that nginx does not take :80 at the next boot.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx haproxy >/dev/null 2>&1 || true
fi
