#!/usr/bin/env bash
# Reads through the kernel on a drive's mount, beside the same work on a
# read-only libfuse passthrough of the local source tree (the FUSE ceiling):
#   sequential read of a 1 GiB file, cold and warm;
#   find + stat over 100,000 files, cold;
#   ls -l of a 5,000-entry directory.
# Cold means the kernel's caches dropped and, for the drive, a new mount with
# an empty object cache. Needs root (to drop caches) and /dev/fuse.
#   bench/fuse_bench.sh [BUILD_DIR]     (VANTREL_BENCH_GIB, VANTREL_BENCH_FILES to shrink it)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
gib="${VANTREL_BENCH_GIB:-1}"
files="${VANTREL_BENCH_FILES:-100000}"
cmake --build "$build" -j8 --target vantrel vantrel-service vantrel_passthrough >/dev/null
vantrel="$build/cli/vantrel"
service="$build/service/vantrel-service"
passthrough="$build/bench/vantrel_passthrough"

work="$(mktemp -d /tmp/vantrel-bench.XXXXXX)"
export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
svc_pid=""
cleanup() {
  "$vantrel" unmount "$work/mnt" >/dev/null 2>&1 || true
  fusermount3 -u -z "$work/pt" 2>/dev/null || true
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

echo "bench: making the source tree in $work/src"
mkdir -p "$work/src/many" "$work/src/tree" "$work/mnt" "$work/pt"
dd if=/dev/urandom of="$work/src/big" bs=1M count=$((gib * 1024)) status=none
for i in $(seq 0 4999); do : >"$work/src/many/entry-$i"; done
per=1000
for d in $(seq 0 $(((files + per - 1) / per - 1))); do
  mkdir -p "$work/src/tree/d$d"
  (cd "$work/src/tree/d$d" && seq -f "f%g" 0 $((per - 1)) | xargs touch)
done

echo "bench: importing it into a drive"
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

run=0
mount_drive() {
  run=$((run + 1))
  "$vantrel" mount --server "http://127.0.0.1:$port" --token-file "$work/token" \
    --id "bench$run" --cache 4096 "$work/mnt" >/dev/null
}
unmount_drive() { "$vantrel" unmount "$work/mnt" >/dev/null; }
"$passthrough" "$work/src" "$work/pt" -o ro

# seconds for: $@
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  calc "$t1 - $t0"
}
read_big() { dd if="$1/big" of=/dev/null bs=1M status=none; }
find_stat() { find "$1/tree" -printf '%s %T@\n' | wc -l; }
ls_many() { ls -l "$1/many"; }

declare -A res
measure() { # name dir-kind
  local name=$1 kind=$2 dir
  if [ "$kind" = drive ]; then dir="$work/mnt"; else dir="$work/pt"; fi
  case $name in
    read_cold) if [ "$kind" = drive ]; then unmount_drive; mount_drive; fi; drop; res[$name,$kind]=$(timed read_big "$dir") ;;
    read_warm) res[$name,$kind]=$(timed read_big "$dir") ;;
    find_cold) if [ "$kind" = drive ]; then unmount_drive; mount_drive; fi; drop; res[$name,$kind]=$(timed find_stat "$dir") ;;
    ls_many) ls -l "$dir/many" >/dev/null; res[$name,$kind]=$(timed ls_many "$dir") ;;
  esac
}

mount_drive
for name in read_cold read_warm find_cold ls_many; do
  measure "$name" passthrough
  measure "$name" drive
done

mib=$((gib * 1024))
printf '\n%-32s %14s %14s %8s\n' "work" "drive" "passthrough" "ratio"
row() { # label name unit-kind
  local d=${res[$2,drive]} p=${res[$2,passthrough]}
  if [ "$3" = rate ]; then
    printf '%-32s %10.0f MiB/s %8.0f MiB/s %7.0f%%\n' "$1" "$(calc "$mib / $d")" \
      "$(calc "$mib / $p")" "$(calc "100 * $p / $d")"
  else
    printf '%-32s %12.3f s %12.3f s %7.0f%%\n' "$1" "$d" "$p" "$(calc "100 * $p / $d")"
  fi
}
row "sequential read ${gib} GiB, cold" read_cold rate
row "sequential read ${gib} GiB, warm" read_warm rate
row "find + stat, $files files, cold" find_cold time
row "ls -l, 5,000 entries" ls_many time
echo "(ratio: the drive's speed as a share of the passthrough's)"
