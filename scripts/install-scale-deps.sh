#!/usr/bin/env bash
# Installs the Debian packages the scale-out test needs (the balancers, nftables for kernel
# balancing, iproute2 for the namespaces), when any is missing. The nginx and haproxy packages
# start their system services from their install scripts; the scale-out test never uses those, so
# a policy-rc.d that refuses every service start is in place while apt runs.
set -euo pipefail

packages=(
  nginx haproxy   # the L7 balancers under test (their own instances, with the configs in deploy/)
  nftables        # the kernel's L4 balancing (DNAT spread over the replicas)
  iproute2        # network namespaces, veth pairs and the bridge
  procps util-linux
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
policy=/usr/sbin/policy-rc.d
placed=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# placed by the scale-out install: no service starts while it runs\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  placed=1
fi
cleanup() { if [ "$placed" = 1 ]; then $SUDO rm -f "$policy"; fi; }
trap cleanup EXIT
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Without systemd (containers, CI roots) nothing else stops them; with it the units stay disabled
# so that nginx does not take :80 at the next boot.
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx haproxy >/dev/null 2>&1 || true
fi
