#!/usr/bin/env bash
# Runs podman with the project's own engine settings, written to build/containers/containers.conf and
# passed by CONTAINERS_CONF, so that nothing of the machine's own configuration changes:
#   scripts/podman.sh run --rm -p 50051:50051 inventory:latest
# The settings are the ones this kind of machine needs as root: runc (crun refuses a hybrid cgroup
# layout), cgroupfs (no systemd to manage the cgroups), events in a file (no journal), and
# default ulimits at the caller's hard limits, since without CAP_SYS_RESOURCE a container whose
# limits are raised above them fails to start ("setrlimit ... Operation not permitted"), and the
# netavark network backend that make deps installs (with a CNI file of the podman package in
# /etc/cni/net.d, podman would pick CNI, whose plugins are not installed).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/build/containers"
mkdir -p "$dir"

hard_nofile=$(ulimit -Hn)
[ "$hard_nofile" = unlimited ] && hard_nofile=1048576
nofile=$(( hard_nofile < 1048576 ? hard_nofile : 1048576 ))
hard_nproc=$(ulimit -Hu)
[ "$hard_nproc" = unlimited ] && hard_nproc=4096
nproc=$(( hard_nproc < 4096 ? hard_nproc : 4096 ))

conf="$dir/containers.conf"
tmp="$conf.$$"
cat > "$tmp" <<CONF
# Written by scripts/podman.sh for this machine (hard limits: nofile $hard_nofile, nproc $hard_nproc).
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]

[network]
network_backend = "netavark"

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
mv -f "$tmp" "$conf"

export CONTAINERS_CONF="$conf"
exec podman "$@"
