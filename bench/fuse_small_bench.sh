#!/usr/bin/env bash
# Small files and small writes through the kernel on a drive's mount, beside
# the same work on a writable libfuse passthrough of a local directory (the
# FUSE ceiling), in one run:
#   creates of 5,000 files of 4 KiB in 50 directories, then one fsync of the
#   root; the same for 100,000 empty files in 100 directories;
#   ls -l of those 100,000 with the kernel's caches dropped;
#   fio's random 4 KiB overwrites of a 256 MiB file with an fsync every 32
#   (IOPS and the fsync p99);
#   SQLite autocommit inserts (each one its own transaction and fsync);
#   untar of a source tree (this repository's), then one fsync;
# and for each, the bytes the drive's service stored per byte written (its
# data directory's growth: replaced objects count until they are collected).
# The drive's service runs on this machine (loopback). Needs root, /dev/fuse,
# fio and sqlite3 (both installed by scripts/setup).
#   bench/fuse_small_bench.sh [BUILD_DIR]
#   VANTREL_BENCH_MANY (100000), VANTREL_BENCH_FIO_S (20), VANTREL_BENCH_INSERTS
#   (2000) shrink it; VANTREL_BENCH_MOUNT_OPTS adds options to the mount.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
many="${VANTREL_BENCH_MANY:-100000}"
fio_s="${VANTREL_BENCH_FIO_S:-20}"
inserts="${VANTREL_BENCH_INSERTS:-2000}"
read -r -a mount_opts <<<"${VANTREL_BENCH_MOUNT_OPTS:-}"
source "$root/bench/lib.sh"
for tool in fio sqlite3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing: run scripts/setup" >&2; exit 1; }
done
bench_tools vantrel vantrel-service vantrel_passthrough

bench_work sbench mnt
mkdir -p "$work/src" "$work/mnt" "$work/pt"
bench_drive
bench_serve
"$vantrel" mount --server "http://127.0.0.1:$port" --token-file "$work/token" \
  --id sbench --cache 4096 "${mount_opts[@]}" "$work/mnt" >/dev/null
"$passthrough" "$work/src" "$work/pt"

git -C "$root" archive --format=tar HEAD >"$work/tree.tar"
tar_bytes=$(stat -c %s "$work/tree.tar")

stored() { du -sb "$work/svc" | awk '{ print $1 }'; }
fsync_dir() { python3 -c 'import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY|os.O_DIRECTORY); os.fsync(fd)' "$1"; }

# Creates of N files of SIZE bytes in D directories, then one fsync of DIR.
creates() { # dir n dirs size
  python3 - "$@" <<'PY'
import os, sys, time
path, n, dirs, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
data = os.urandom(size)
per = (n + dirs - 1) // dirs
t = time.perf_counter()
for d in range(dirs):
    os.mkdir(f"{path}/d{d}")
    for f in range(min(per, n - d * per)):
        fd = os.open(f"{path}/d{d}/f{f}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        if size:
            os.write(fd, data)
        os.close(fd)
fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
os.fsync(fd)
print(time.perf_counter() - t)
PY
}

inserts_run() { # dir n
  python3 - "$@" <<'PY'
import os, sqlite3, sys, time
db = sqlite3.connect(f"{sys.argv[1]}/bench.db", isolation_level=None)
db.execute("PRAGMA journal_mode=DELETE")
db.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)")
n = int(sys.argv[2])
t = time.perf_counter()
for i in range(n):
    db.execute("INSERT INTO t (v) VALUES (?)", (os.urandom(100),))
print(time.perf_counter() - t)
PY
}

# fio's IOPS and the p99 of its fsyncs in ms.
fio_run() { # dir
  fio --name=rw --filename="$1/fio.dat" --rw=randwrite --bs=4k --size=256M \
    --runtime="$fio_s" --time_based --ioengine=psync --fsync=32 --output-format=json \
    --output="$work/fio.json" >/dev/null
  python3 - "$work/fio.json" <<'PY'
import json, sys
job = json.load(open(sys.argv[1]))["jobs"][0]
sync = job.get("sync", {}).get("lat_ns", {}).get("percentile", {})
p99 = sync.get("99.000000", 0) / 1e6
print(job["write"]["iops"], p99, job["write"]["io_bytes"])
PY
}

declare -A res up
measure() { # kind name bytes-written command...
  local kind=$1 name=$2 bytes=$3 before
  shift 3
  before=$(stored)
  res[$name,$kind]=$("$@")
  if [ "$kind" = drive ] && [ "$bytes" -gt 0 ]; then
    up[$name]=$(calc "($(stored) - $before) / $bytes")
  fi
}
for kind in passthrough drive; do
  if [ $kind = drive ]; then dir="$work/mnt"; else dir="$work/pt"; fi
  echo "bench: $kind" >&2
  mkdir "$dir/small" "$dir/many" "$dir/sql" "$dir/tree" "$dir/fio"
  measure $kind small $((5000 * 4096)) creates "$dir/small" 5000 50 4096
  measure $kind many 0 creates "$dir/many" "$many" 100 0
  drop
  t0=$(now)
  ls -lR "$dir/many" >/dev/null
  res[ls,$kind]=$(calc "$(now) - $t0")
  measure $kind sql $((inserts * 100)) inserts_run "$dir/sql" "$inserts"
  before=$(stored)
  t0=$(now)
  tar -xf "$work/tree.tar" -C "$dir/tree"
  fsync_dir "$dir/tree"
  res[tar,$kind]=$(calc "$(now) - $t0")
  if [ "$kind" = drive ]; then up[tar]=$(calc "($(stored) - $before) / $tar_bytes"); fi
  before=$(stored)
  read -r iops p99 fio_bytes < <(fio_run "$dir/fio")
  res[fio,$kind]=$iops; res[fio99,$kind]=$p99
  if [ "$kind" = drive ]; then up[fio]=$(calc "($(stored) - $before) / $fio_bytes"); fi
done

printf '\n%-40s %14s %14s %8s %14s\n' "work" "drive" "passthrough" "ratio" "stored/written"
row() { # label name; ratio: the drive's speed as a share of the passthrough's
  local d=${res[$2,drive]} p=${res[$2,passthrough]}
  printf '%-40s %12.3f s %12.3f s %7.0f%% %14s\n' "$1" "$d" "$p" "$(calc "100 * $p / $d")" "${up[$2]:--}"
}
row "5,000 creates of 4 KiB, then fsync" small
row "$many empty creates, then fsync" many
row "ls -lR of those, kernel caches dropped" ls
row "$inserts SQLite autocommit inserts" sql
row "untar of this repository, then fsync" tar
printf '%-40s %10.0f IOPS %9.0f IOPS %7.0f%% %14s\n' "fio 4 KiB random writes, fsync/32" \
  "${res[fio,drive]}" "${res[fio,passthrough]}" "$(calc "100 * ${res[fio,drive]} / ${res[fio,passthrough]}")" "${up[fio]}"
printf '%-40s %12.1f ms %11.1f ms\n' "  fsync p99" "${res[fio99,drive]}" "${res[fio99,passthrough]}"
echo "(ratio: the drive's speed as a share of the passthrough's; stored/written: bytes the service's data grew by per byte written)"
