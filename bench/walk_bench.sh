#!/usr/bin/env bash
# A walk of a large drive through the kernel with the node table bounded:
# `find` over a service drive of VANTREL_WALK_FILES files (1,000,000 by
# default, in directories of 1,000) mounted with --max-nodes
# VANTREL_WALK_MAX (the default 200,000), twice: the first walk loads every
# listing, the second finds the evicted ones again. Prints the items each
# walk saw (they must all be there), its time, the nodes the mount holds and
# the daemon's memory (now and its peak). Needs root and /dev/fuse.
#   bench/walk_bench.sh [BUILD_DIR]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
files="${VANTREL_WALK_FILES:-1000000}"
max="${VANTREL_WALK_MAX:-200000}"
source "$root/bench/lib.sh"
bench_tools vantrel vantrel-service

bench_work walk mnt

per=1000
dirs=$(((files + per - 1) / per))
echo "walk: making $files files in $dirs directories"
mkdir -p "$work/src" "$work/mnt"
for d in $(seq 0 $((dirs - 1))); do
  mkdir "$work/src/d$d"
  (cd "$work/src/d$d" && seq -f "f%g" 0 $((per - 1)) | xargs touch)
done
echo "walk: importing"
bench_drive "$work/src"
bench_serve
"$vantrel" mount --server "http://127.0.0.1:$port" --token-file "$work/token" --id walk \
  --max-nodes "$max" "$work/mnt" >/dev/null
status() { getfattr -n user.org.vantrel.volume.status --only-values "$work/mnt" 2>/dev/null; }
field() { status | python3 -c "import json,sys; print(json.load(sys.stdin)[\"$1\"])"; }
pid=$(field Pid)
mib() { awk -v k="$1" '$1 == k":" { print $2 / 1024 }' "/proc/$pid/status"; }

want=$((dirs * per + dirs))
printf '\n%-10s %10s %8s %10s %10s %10s\n' walk items seconds nodes "RSS MiB" "peak MiB"
for walk in first second; do
  t0=$(now)
  seen=$(find "$work/mnt" -mindepth 1 | wc -l)
  t1=$(now)
  printf '%-10s %10d %8.1f %10d %10.0f %10.0f\n' "$walk" "$seen" "$(calc "$t1 - $t0")" \
    "$(field Nodes)" "$(mib VmRSS)" "$(mib VmHWM)"
  [ "$seen" -eq "$want" ] || echo "walk: the $walk walk saw $seen items of $want"
  sleep 12  # longer than the kernel's validity: the idle listings can go
done
printf '%-10s %10s %8s %10d %10.0f %10.0f\n' "after" "" "" "$(field Nodes)" "$(mib VmRSS)" "$(mib VmHWM)"
echo "(limit $max nodes; eviction runs every 5 s on directories idle for 10 s, and every second on directories idle for a second while the table is over its limit)"
