#!/usr/bin/env bash
# Time to the first byte of a cold file through the kernel (open + a 4 KiB
# read of a 1 GiB file, timed inside one process), beside the same on a
# read-only libfuse passthrough of the local source tree (the FUSE ceiling).
# Each figure is the median of VANTREL_BENCH_RUNS cold starts (default 11):
#   cold            the kernel's caches dropped and, for the drive, a new
#                   mount with an empty object cache: the service's disk is in
#                   the figure (on this kind of VM it swings by milliseconds);
#   service warm    a new mount with an empty object cache, the kernel's caches
#                   kept: the service's files are in the page cache, so the
#                   figure is the mount's own share and the loopback's.
# A first read of a file whose block map is known, for the passthrough the
# same open and read. Needs root (to drop caches) and /dev/fuse.
#   bench/fuse_firstbyte.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${VANTREL_BENCH_RUNS:-11}"
source "$root/bench/lib.sh"
bench_tools vantrel vantrel-service vantrel_passthrough

bench_work firstbyte mnt

df -h "$work" | tail -1 | awk '{ print "bench: free space where the caches are: " $4 }'
mkdir -p "$work/src" "$work/mnt" "$work/pt"
dd if=/dev/urandom of="$work/src/big" bs=1M count=1024 status=none
bench_drive "$work/src"
bench_serve
"$passthrough" "$work/src" "$work/pt" -o ro

ttfb() { python3 - "$1" <<'PY'
import os, sys, time
t = time.perf_counter()
fd = os.open(sys.argv[1], os.O_RDONLY)
os.pread(fd, 4096, 0)
print((time.perf_counter() - t) * 1000)
os.close(fd)
PY
}

declare -A res
measure() { # kind: drive-cold drive-warm pt-cold
  local vals=() dir
  for _ in $(seq "$runs"); do
    case $1 in
      drive-*) unmount_drive 2>/dev/null || true; mount_drive; dir="$work/mnt" ;;
      pt-*) dir="$work/pt" ;;
    esac
    if [ "${1#*-}" = cold ]; then drop; fi
    vals+=("$(ttfb "$dir/big")")
  done
  res[$1]=$(printf '%s\n' "${vals[@]}" | median)
  res[$1,spread]=$(printf '%s\n' "${vals[@]}" | spread)
}
mount_drive
ttfb "$work/mnt/big" >/dev/null  # the service's files into the page cache
for kind in pt-cold drive-cold drive-warm; do measure $kind; done

printf '\n%-36s %10s %16s\n' "first byte (open + 4 KiB read)" "median" "range"
printf '%-36s %7s ms %13s ms\n' "drive, cold" "${res[drive-cold]}" "${res[drive-cold,spread]}"
printf '%-36s %7s ms %13s ms\n' "passthrough, cold" "${res[pt-cold]}" "${res[pt-cold,spread]}"
printf '%-36s %7s ms %13s ms\n' "drive, service warm, mount cold" "${res[drive-warm]}" \
  "${res[drive-warm,spread]}"
echo "(median of $runs runs each; target: the drive at most 5 ms)"
