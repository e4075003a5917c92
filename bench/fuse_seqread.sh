#!/usr/bin/env bash
# Sequential cold reads through the kernel: a 1 GiB file read with dd in
# 1 MiB pieces, the kernel's caches dropped before each run and, for the
# drive, a new mount with an empty object cache. The runs alternate between
# the drive and a read-only libfuse passthrough of the local source tree
# (the FUSE ceiling), so that both see the same load on a shared machine.
# For each it prints the median and range of VANTREL_BENCH_RUNS runs
# (default 5) of:
#   the throughput;
#   the daemon's CPU time (user + system) per GiB read;
#   for the drive, the reference service's CPU time per GiB (it serves the
#   object bytes on loopback), and the two together.
# The ratios compare the medians. The load average is printed with them.
# Needs root (to drop caches) and /dev/fuse.
#   bench/fuse_seqread.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${VANTREL_BENCH_RUNS:-5}"
source "$root/bench/lib.sh"
bench_tools vantrel vantrel-service vantrel_passthrough

bench_work seqread mnt

mkdir -p "$work/src" "$work/mnt" "$work/pt"
dd if=/dev/urandom of="$work/src/big" bs=1M count=1024 status=none
bench_drive "$work/src"
bench_serve
"$passthrough" "$work/src" "$work/pt" -o ro
pt_pid=$(pgrep -n -f "vantrel_passthrough $work/src")

declare -A vals
add() { vals[$1]="${vals[$1]:-} $2"; }
one() { # kind
  local dir pid t0 t1 c0 s0
  if [ "$1" = drive ]; then
    unmount_drive 2>/dev/null || true
    mount_drive
    dir="$work/mnt"
    pid=$(daemon_pid)
    stat "$dir/big" >/dev/null  # the root's listing is not part of the read
  else
    dir="$work/pt"
    pid=$pt_pid
  fi
  drop
  c0=$(cpu_s "$pid")
  s0=$(cpu_s "$svc_pid")
  t0=$(now)
  dd if="$dir/big" of=/dev/null bs=1M status=none
  t1=$(now)
  add "$1,rate" "$(calc "1024 / ($t1 - $t0)")"
  add "$1,cpu" "$(calc "$(cpu_s "$pid") - $c0")"
  if [ "$1" = drive ]; then
    add "$1,svc" "$(calc "$(cpu_s "$svc_pid") - $s0")"
    add "$1,both" "$(calc "$(cpu_s "$pid") - $c0 + $(cpu_s "$svc_pid") - $s0")"
  fi
}
for _ in $(seq "$runs"); do
  one passthrough
  one drive
done
load=$(cut -d' ' -f1-3 /proc/loadavg)

med() { printf '%s\n' ${vals[$1]} | median; }
rng() { printf '%s\n' ${vals[$1]} | spread; }
printf '\n%-34s %12s %14s\n' "cold sequential read, 1 GiB" "median" "range"
printf '%-34s %8s MiB/s %14s\n' "drive" "$(med drive,rate)" "$(rng drive,rate)"
printf '%-34s %8s MiB/s %14s\n' "passthrough" "$(med passthrough,rate)" "$(rng passthrough,rate)"
printf '%-34s %10s s %14s\n' "daemon CPU per GiB, drive" "$(med drive,cpu)" "$(rng drive,cpu)"
printf '%-34s %10s s %14s\n' "daemon CPU per GiB, passthrough" "$(med passthrough,cpu)" \
  "$(rng passthrough,cpu)"
printf '%-34s %10s s %14s\n' "service CPU per GiB" "$(med drive,svc)" "$(rng drive,svc)"
printf '%-34s %10s s %14s\n' "daemon + service per GiB" "$(med drive,both)" "$(rng drive,both)"
printf '%-34s %11.0f%%\n' "drive's throughput / ceiling's" \
  "$(calc "100 * $(med drive,rate) / $(med passthrough,rate)")"
printf '%-34s %11.2fx\n' "daemon CPU / ceiling's" \
  "$(calc "$(med drive,cpu) / $(med passthrough,cpu)")"
echo "($runs runs each, alternated; load average at the end: $load)"
