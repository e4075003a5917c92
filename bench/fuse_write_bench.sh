#!/usr/bin/env bash
# Writes through the kernel on a drive's mount, beside the same work on a
# writable libfuse passthrough of a local directory (the FUSE ceiling):
#   sequential write of 1 GiB in 1 MiB writes, fsync and close included;
#   5,000 files of 4 KiB created and closed in 50 directories, then one fsync
#   of the mount's root (which commits the whole drive's mount, and makes the
#   passthrough's directory durable with syncfs);
#   delete of those files and directories, then one fsync;
#   the time until a second mount of the drive shows a change the first one
#   committed (from the return of its fsync), p50 and p99: a new name in a
#   directory the second mount has listed, and new bytes of a file it has
#   read, each looked for every 2 ms;
#   the daemon's memory (RSS, sampled every 50 ms) during a 4 GiB write.
# The drive's service runs on this machine (loopback) and keeps its objects
# on the same disk as the passthrough's directory. Needs root and /dev/fuse.
#   bench/fuse_write_bench.sh [BUILD_DIR]
#   (VANTREL_BENCH_GIB, VANTREL_BENCH_RSS_GIB, VANTREL_BENCH_CHANGES to shrink it)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
gib="${VANTREL_BENCH_GIB:-1}"
rss_gib="${VANTREL_BENCH_RSS_GIB:-4}"
changes="${VANTREL_BENCH_CHANGES:-200}"
source "$root/bench/lib.sh"
bench_tools vantrel vantrel-service vantrel_passthrough

bench_work wbench mnt mnt2
mkdir -p "$work/src" "$work/mnt" "$work/mnt2" "$work/pt"

bench_drive
bench_serve
mount_drive_at() { # mountpoint id
  "$vantrel" mount --server "http://127.0.0.1:$port" --token-file "$work/token" \
    --id "$2" --cache 4096 "$1" >/dev/null
}
mount_drive_at "$work/mnt" bench1
mount_drive_at "$work/mnt2" bench2
"$passthrough" "$work/src" "$work/pt"


# Timings inside one process, so that no process start is counted.
probe() { python3 - "$@" <<'PY'
import os, sys, threading, time
what, path = sys.argv[1], sys.argv[2]
MiB = 1 << 20

def chunk(i):
    # Every MiB its own bytes, so that nothing could be shared between them.
    return i.to_bytes(8, "little") + base[8:]

def write_seq(path, mib):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for i in range(mib):
        os.write(fd, chunk(i))
    os.fsync(fd)
    os.close(fd)

def fsync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(fd)
    os.close(fd)

base = os.urandom(MiB)
if what == "seq":
    mib = int(sys.argv[3])
    t = time.perf_counter()
    write_seq(path, mib)
    print(time.perf_counter() - t)
    os.unlink(path)
elif what == "small":
    data = os.urandom(4096)
    t = time.perf_counter()
    for d in range(50):
        os.mkdir(f"{path}/d{d}")
        for f in range(100):
            fd = os.open(f"{path}/d{d}/f{f}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, data)
            os.close(fd)
    made = time.perf_counter()
    fsync_dir(path)
    print(made - t, time.perf_counter() - t)
elif what == "delete":
    t = time.perf_counter()
    for d in range(50):
        for f in range(100):
            os.unlink(f"{path}/d{d}/f{f}")
        os.rmdir(f"{path}/d{d}")
    gone = time.perf_counter()
    fsync_dir(path)
    print(gone - t, time.perf_counter() - t)
elif what == "seen":
    # The second mount has listed the directory and read the file before
    # each change, so what it shows comes from the kernel's caches until the
    # change's notice drops them: a new name looked for in a listing, and
    # new bytes of a file read again.
    other, n = sys.argv[3], int(sys.argv[4])
    os.mkdir(f"{path}/seen")
    with open(f"{path}/seen/probe", "wb") as f:
        f.write(b"0" * 16)
    fsync_dir(path)
    def wait_for(cond, what):
        deadline = time.monotonic() + 60
        while not cond():
            if time.monotonic() > deadline:
                sys.exit(f"the second mount never showed {what}")
            time.sleep(0.002)
    def read_other():
        with open(f"{other}/seen/probe", "rb") as f:
            return f.read()
    wait_for(lambda: os.path.exists(f"{other}/seen/probe"), "the directory")
    names, content = [], []
    for i in range(n):
        os.listdir(f"{other}/seen")
        fd = os.open(f"{path}/seen/n{i}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"x")
        os.fsync(fd)
        t = time.perf_counter()
        os.close(fd)
        wait_for(lambda: f"n{i}" in os.listdir(f"{other}/seen"), f"n{i}")
        names.append(time.perf_counter() - t)
        read_other()
        want = b"%016d" % (i + 1)
        fd = os.open(f"{path}/seen/probe", os.O_WRONLY)
        os.pwrite(fd, want, 0)
        os.fsync(fd)
        t = time.perf_counter()
        os.close(fd)
        wait_for(lambda: read_other() == want, f"version {i + 1} of probe")
        content.append(time.perf_counter() - t)
    for lat in (names, content):
        lat.sort()
        print(lat[len(lat) // 2], lat[min(len(lat) - 1, len(lat) * 99 // 100)], end=" ")
    print()
elif what == "rss":
    pid, mib = sys.argv[3], int(sys.argv[4])
    peak = [0]
    done = threading.Event()
    def sample():
        while not done.is_set():
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
            time.sleep(0.05)
    s = threading.Thread(target=sample)
    s.start()
    write_seq(path, mib)
    done.set()
    s.join()
    os.unlink(path)
    print(peak[0] / 1024)
PY
}

declare -A res
for kind in passthrough drive; do
  if [ $kind = drive ]; then dir="$work/mnt"; else dir="$work/pt"; fi
  echo "bench: $kind" >&2
  res[seq,$kind]=$(probe seq "$dir/big" $((gib * 1024)))
  read -r made synced < <(probe small "$dir")
  res[small,$kind]=$made; res[small_sync,$kind]=$synced
  read -r gone synced < <(probe delete "$dir")
  res[delete,$kind]=$gone; res[delete_sync,$kind]=$synced
done
echo "bench: a change seen by the second mount" >&2
read -r name50 name99 bytes50 bytes99 < <(probe seen "$work/mnt" "$work/mnt2" "$changes")
echo "bench: memory during a ${rss_gib} GiB write" >&2
pid=$(daemon_pid "$work/mnt")
rss_idle=$(awk '/VmRSS/ { print $2 / 1024 }' "/proc/$pid/status")
rss_peak=$(probe rss "$work/mnt/huge" "$pid" $((rss_gib * 1024)))

mib=$((gib * 1024))
printf '\n%-44s %14s %14s %8s\n' "work" "drive" "passthrough" "ratio"
row() { # label name unit-kind; ratio: the drive's speed as a share of the passthrough's
  local d=${res[$2,drive]} p=${res[$2,passthrough]}
  if [ "$3" = rate ]; then
    printf '%-44s %10.0f MiB/s %8.0f MiB/s %7.0f%%\n' "$1" "$(calc "$mib / $d")" \
      "$(calc "$mib / $p")" "$(calc "100 * $p / $d")"
  else
    printf '%-44s %12.3f s %12.3f s %7.0f%%\n' "$1" "$d" "$p" "$(calc "100 * $p / $d")"
  fi
}
row "sequential write ${gib} GiB, fsync and close" seq rate
row "5,000 files of 4 KiB in 50 directories" small time
row "  ... then one fsync (total)" small_sync time
row "delete of those files and directories" delete time
row "  ... then one fsync (total)" delete_sync time
seen() { printf '%-44s %12.0f ms %14s\n' "$1" "$(calc "$2 * 1000")" "-"; }
seen "another mount lists a new name, p50" "$name50"
seen "another mount lists a new name, p99" "$name99"
seen "another mount reads new bytes, p50" "$bytes50"
seen "another mount reads new bytes, p99" "$bytes99"
printf '%-44s %10.0f MiB %14s   (idle %.0f MiB)\n' "daemon RSS, peak during a ${rss_gib} GiB write" \
  "$rss_peak" "-" "$rss_idle"
echo "(ratio: the drive's speed as a share of the passthrough's; over 100% is faster)"
