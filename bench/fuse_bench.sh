#!/usr/bin/env bash
# Reads through the kernel on a drive's mount, beside the same work on a
# read-only libfuse passthrough of the local source tree (the FUSE ceiling):
#   time to the first byte of a cold 1 GiB file (open + 4 KiB read; the
#   median of five cold starts);
#   sequential read of a 1 GiB file, cold and warm, with the CPU time it took;
#   random 4 KiB reads with the kernel's caches dropped (p50, p99);
#   find + stat over 100,000 files, cold;
#   readdir of a 5,000-entry directory, cold and warm, and its ls -l;
#   lstat of 5,000 names that do not exist, looked up a second time (what a
#   build's include paths or a version-control tool's checks do);
#   the daemon's memory (RSS) idle and after the reads.
# Cold means the kernel's caches dropped and, for the drive, a new mount with
# an empty object cache. Needs root (to drop caches) and /dev/fuse.
#   bench/fuse_bench.sh [BUILD_DIR]     (VANTREL_BENCH_GIB, VANTREL_BENCH_FILES to shrink it)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
gib="${VANTREL_BENCH_GIB:-1}"
files="${VANTREL_BENCH_FILES:-100000}"
source "$root/bench/lib.sh"
bench_tools vantrel vantrel-service vantrel_passthrough

bench_work bench mnt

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
bench_drive "$work/src"
bench_serve

"$passthrough" "$work/src" "$work/pt" -o ro

# Timings inside one process, so that no process start is counted.
probe() { python3 - "$@" <<'PY'
import os, random, sys, time
what, path = sys.argv[1], sys.argv[2]
if what == "ttfb":
    t = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    os.pread(fd, 4096, 0)
    print(time.perf_counter() - t)
    os.close(fd)
elif what == "missing":
    # The second look at each name is timed: the first one has asked.
    names = [f"{path}/missing-{i}" for i in range(5000)]
    for _ in range(2):
        t = time.perf_counter()
        for n in names:
            try:
                os.lstat(n)
            except FileNotFoundError:
                pass
    print((time.perf_counter() - t) / len(names))
elif what == "listdir":
    t = time.perf_counter()
    n = len(os.listdir(path))
    print(n / (time.perf_counter() - t))
elif what == "random":
    fd = os.open(path, os.O_RDONLY)
    size = os.fstat(fd).st_size
    rnd = random.Random(1)
    lat = []
    for _ in range(4000):
        off = rnd.randrange(size // 4096) * 4096
        t = time.perf_counter()
        os.pread(fd, 4096, off)
        lat.append(time.perf_counter() - t)
    os.close(fd)
    lat.sort()
    print(lat[len(lat) // 2], lat[len(lat) * 99 // 100])
PY
}
rss_mib() { awk '/VmRSS/ { print $2 / 1024 }' "/proc/$1/status"; }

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

fresh() { # dir-kind: a cold start
  if [ "$1" = drive ]; then unmount_drive; mount_drive; fi
  drop
}
dir_of() { if [ "$1" = drive ]; then echo "$work/mnt"; else echo "$work/pt"; fi; }

mount_drive
for name in read_cold read_warm find_cold ls_many; do
  measure "$name" passthrough
  measure "$name" drive
done
for kind in passthrough drive; do
  dir=$(dir_of $kind)
  # The median of five cold starts: one alone is at the mercy of the disk.
  ttfbs=()
  for _ in 1 2 3 4 5; do
    fresh $kind
    ttfbs+=("$(probe ttfb "$dir/big")")
  done
  res[ttfb,$kind]=$(printf '%s\n' "${ttfbs[@]}" | sort -g | sed -n 3p)
  fresh $kind
  res[ls_cold,$kind]=$(probe listdir "$dir/many")
  res[ls_warm,$kind]=$(probe listdir "$dir/many")
  res[missing,$kind]=$(probe missing "$dir/many")
  # Memory and CPU of one cold read, then random reads with the pages dropped.
  fresh $kind
  pid=""
  if [ $kind = drive ]; then pid=$(daemon_pid); else pid=$(pgrep -n -f "vantrel_passthrough $work/src"); fi
  res[rss_idle,$kind]=$(rss_mib "$pid")
  c0=$(cpu_s "$pid"); s0=$(cpu_s "$svc_pid")
  read_big "$dir"
  res[cpu,$kind]=$(calc "($(cpu_s "$pid") - $c0) / $gib")
  res[svc_cpu,$kind]=$(calc "($(cpu_s "$svc_pid") - $s0) / $gib")
  drop
  read -r p50 p99 < <(probe random "$dir/big")
  res[rand50,$kind]=$p50; res[rand99,$kind]=$p99
  res[rss_after,$kind]=$(rss_mib "$pid")
done

mib=$((gib * 1024))
printf '\n%-32s %14s %14s %8s\n' "work" "drive" "passthrough" "ratio"
row() { # label name unit-kind
  local d=${res[$2,drive]} p=${res[$2,passthrough]}
  if [ "$3" = rate ]; then
    printf '%-32s %10.0f MiB/s %8.0f MiB/s %7.0f%%\n' "$1" "$(calc "$mib / $d")" \
      "$(calc "$mib / $p")" "$(calc "100 * $p / $d")"
  elif [ "$3" = ms ] || [ "$3" = us ]; then
    local k=1000; [ "$3" = us ] && k=1000000
    printf '%-32s %11.2f %s %11.2f %s %7.0f%%\n' "$1" "$(calc "$d * $k")" "$3" \
      "$(calc "$p * $k")" "$3" "$(calc "100 * $p / $d")"
  else
    printf '%-32s %12.3f s %12.3f s %7.0f%%\n' "$1" "$d" "$p" "$(calc "100 * $p / $d")"
  fi
}
row "first byte of a cold file" ttfb ms
row "sequential read ${gib} GiB, cold" read_cold rate
row "sequential read ${gib} GiB, warm" read_warm rate
row "find + stat, $files files, cold" find_cold time
row "ls -l, 5,000 entries" ls_many time
row "lstat of a missing name, again" missing us
row "random 4 KiB read p50, pages dropped" rand50 us
row "random 4 KiB read p99, pages dropped" rand99 us
echo "(ratio: the drive's speed as a share of the passthrough's; rclone is not measured here)"
printf '%-32s %10.0f k/s %10.0f k/s %7.0f%%\n' "readdir 5,000 entries, cold" \
  "$(calc "${res[ls_cold,drive]} / 1000")" "$(calc "${res[ls_cold,passthrough]} / 1000")" \
  "$(calc "100 * ${res[ls_cold,drive]} / ${res[ls_cold,passthrough]}")"
printf '%-32s %10.0f k/s %10.0f k/s %7.0f%%\n' "readdir 5,000 entries, warm" \
  "$(calc "${res[ls_warm,drive]} / 1000")" "$(calc "${res[ls_warm,passthrough]} / 1000")" \
  "$(calc "100 * ${res[ls_warm,drive]} / ${res[ls_warm,passthrough]}")"
printf '%-32s %12.2f s %12.2f s %7.2fx\n' "daemon CPU per cold GiB" "${res[cpu,drive]}" \
  "${res[cpu,passthrough]}" "$(calc "${res[cpu,drive]} / ${res[cpu,passthrough]}")"
printf '%-32s %12.2f s\n' "service CPU per cold GiB" "${res[svc_cpu,drive]}"
printf '%-32s %10.0f MiB %10.0f MiB\n' "daemon RSS idle" "${res[rss_idle,drive]}" \
  "${res[rss_idle,passthrough]}"
printf '%-32s %10.0f MiB %10.0f MiB   (+%.0f MiB over idle)\n' "daemon RSS after the reads" \
  "${res[rss_after,drive]}" "${res[rss_after,passthrough]}" \
  "$(calc "${res[rss_after,drive]} - ${res[rss_idle,drive]}")"
