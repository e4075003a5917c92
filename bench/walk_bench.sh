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
cmake --build "$build" -j6 --target vantrel vantrel-service >/dev/null
vantrel="$build/cli/vantrel"
service="$build/service/vantrel-service"

work="$(mktemp -d /tmp/vantrel-walk.XXXXXX)"
export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
svc_pid=""
cleanup() {
  "$vantrel" unmount "$work/mnt" >/dev/null 2>&1 || true
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

per=1000
dirs=$(((files + per - 1) / per))
echo "walk: making $files files in $dirs directories"
mkdir -p "$work/src" "$work/mnt"
for d in $(seq 0 $((dirs - 1))); do
  mkdir "$work/src/d$d"
  (cd "$work/src/d$d" && seq -f "f%g" 0 $((per - 1)) | xargs touch)
done
echo "walk: importing"
"$service" --data "$work/svc" init >/dev/null
"$service" --data "$work/svc" drive create home >/dev/null
(umask 077 && "$service" --data "$work/svc" token add home >"$work/token" 2>/dev/null)
"$service" --data "$work/svc" import home "$work/src" >/dev/null
port=$((20000 + RANDOM % 20000))
"$service" --data "$work/svc" serve --listen "127.0.0.1:$port" >"$work/service.log" 2>&1 &
svc_pid=$!
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done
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
