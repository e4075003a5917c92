#!/usr/bin/env bash
# The FSKit front end through its FUSE host beside the Linux mount, in one
# run on one drive of a reference service on loopback:
#   sequential write of a 1 GiB file (dd, 1 MiB writes, until its close);
#   sequential read of it on a new mount (cold: an empty object cache) and
#   again with the kernel's caches dropped (warm: the object cache on disk);
#   5,000 creates of empty files in one directory;
#   a readdir of those 5,000 entries and a stat of each, kernel caches dropped.
# Each figure is the median of three runs; the last column is the front
# end's time over the Linux mount's. Needs root (to drop caches) and /dev/fuse.
#   bench/fskit_bench.sh [BUILD_DIR]     (VANTREL_BENCH_GIB to change the file's size)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
gib="${VANTREL_BENCH_GIB:-1}"
source "$root/bench/lib.sh"
bench_tools vantrel vantrel-service

bench_work fskit mnt
mkdir -p "$work/mnt"
bench_drive
bench_serve

# Timings inside one process, so that no process start is counted.
probe() { python3 - "$@" <<'PY'
import os, sys, time
what, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if what == "write":
    buf = os.urandom(1 << 20)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for _ in range(int(sys.argv[3]) * 1024):
        os.write(fd, buf)
    os.close(fd)
elif what == "read":
    fd = os.open(path, os.O_RDONLY)
    while os.read(fd, 1 << 20):
        pass
    os.close(fd)
elif what == "create":
    os.mkdir(path)
    for i in range(5000):
        os.close(os.open(os.path.join(path, "entry-%d" % i), os.O_WRONLY | os.O_CREAT, 0o644))
elif what == "readdir":
    n = len(os.listdir(path))
    assert n == 5000, n
elif what == "stat":
    for e in os.listdir(path):
        os.lstat(os.path.join(path, e))
print(time.perf_counter() - t)
PY
}

declare -A times
for fe in fuse fskit; do
  bench_front_end=$fe
  for run in 1 2 3; do
    mount_drive
    times[$fe,write]+="$(probe write "$work/mnt/big-$fe-$run" "$gib") "
    times[$fe,create]+="$(probe create "$work/mnt/many-$fe-$run") "
    sync -f "$work/mnt/big-$fe-$run"
    unmount_drive
    mount_drive  # an empty object cache
    drop
    times[$fe,cold]+="$(probe read "$work/mnt/big-$fe-$run") "
    drop
    times[$fe,warm]+="$(probe read "$work/mnt/big-$fe-$run") "
    drop
    times[$fe,readdir]+="$(probe readdir "$work/mnt/many-$fe-$run") "
    drop
    times[$fe,stat]+="$(probe stat "$work/mnt/many-$fe-$run") "
    unmount_drive
  done
done

printf "%-34s %12s %12s %8s\n" "seconds (median of 3)" "Linux mount" "FSKit host" "ratio"
for t in write cold warm create readdir stat; do
  case $t in
    write) what="write ${gib} GiB" ;;
    cold) what="read ${gib} GiB, cold" ;;
    warm) what="read ${gib} GiB, warm" ;;
    create) what="5,000 creates" ;;
    readdir) what="readdir of 5,000, cold" ;;
    stat) what="stat of 5,000, cold" ;;
  esac
  a=$(echo ${times[fuse,$t]} | tr ' ' '\n' | median)
  b=$(echo ${times[fskit,$t]} | tr ' ' '\n' | median)
  printf "%-34s %12s %12s %8s\n" "$what" "$a" "$b" "$(calc "$b / $a" | xargs printf '%.2f')"
done
