#!/usr/bin/env bash
# make image: the container image inventory:latest, built offline from this machine's own files.
# Stages a root folder (the stripped release binaries, the shared libraries they link and the
# dynamic loader, a passwd entry for the user they run as) and builds deploy/container/Containerfile,
# FROM scratch, over it with podman (scripts/podman.sh). No registry is asked for anything.
#   scripts/image.sh [BUILD_DIR] [TAG]      (defaults: build/release, inventory:latest)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/release}
tag=${2:-inventory:latest}
programs=(inventory inventory-call)
stage="$build/image-root"

for p in "${programs[@]}"; do
  [ -x "$build/$p" ] || { echo "image: no $build/$p (make build makes it)" >&2; exit 1; }
done

rm -rf "$stage"
mkdir -p "$stage/usr/local/bin" "$stage/etc"
libs=()
for p in "${programs[@]}"; do
  # Debug information stays in the build folder; the image carries the code alone.
  strip --strip-debug -o "$stage/usr/local/bin/$p" "$build/$p"
  # Every library the loader resolves for it (a static binary has none), and the loader itself.
  while read -r lib; do libs+=("$lib"); done < <(ldd "$build/$p" 2>/dev/null | grep -oE '/[^ ]+' || true)
done
for lib in $(printf '%s\n' "${libs[@]}" | sort -u); do
  mkdir -p "$stage$(dirname "$lib")"
  # The library's real file under the name the loader asks for (no links to follow in the image).
  cp -L "$lib" "$stage$lib"
done
# Names for the user and group the image runs as (65532, "nonroot" by convention; no home, no shell).
printf 'root:x:0:0:root:/:/nonexistent\ninventory:x:65532:65532:inventory:/:/nonexistent\n' > "$stage/etc/passwd"
printf 'root:x:0:\ninventory:x:65532:\n' > "$stage/etc/group"

"$root/scripts/podman.sh" build --quiet --timestamp 0 -f "$root/deploy/container/Containerfile" -t "$tag" "$stage" >/dev/null
size=$("$root/scripts/podman.sh" image inspect --format '{{.Size}}' "$tag")
echo "image $tag: $(( (size + 524287) / 1048576 )) MB ($size bytes): ${programs[*]} and $(printf '%s\n' "${libs[@]}" | sort -u | wc -l) libraries"
