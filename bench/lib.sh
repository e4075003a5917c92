# What the benchmarks through the kernel share: the tools built, a work
# directory removed on exit with whatever is still mounted there, and a
# reference service on a loopback port serving the drive "home". Sourced by
# the bench/*.sh scripts, which set root and build first.

# Builds the given targets and names the tools: vantrel, service, passthrough.
bench_tools() {
  cmake --build "$build" -j6 --target "$@" >/dev/null
  vantrel="$build/cli/vantrel"
  service="$build/service/vantrel-service"
  passthrough="$build/bench/vantrel_passthrough"
}

# A work directory of its own (bench_work NAME MOUNT...): the mounts' caches
# and data under it; on exit each MOUNT (relative to it) is unmounted, the
# passthrough at pt detached, the service stopped and the directory removed.
bench_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/vantrel-$1.XXXXXX")"
  bench_name=$1
  shift
  bench_mounts=("$@")
  export XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
  svc_pid=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for m in "${bench_mounts[@]}"; do "$vantrel" unmount "$work/$m" >/dev/null 2>&1 || true; done
  fusermount3 -u -z "$work/pt" 2>/dev/null || true
  if [ -n "$svc_pid" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# A service data directory with the drive "home" and a token for it in
# $work/token; with a directory, imported into the drive.
bench_drive() {
  "$service" --data "$work/svc" init >/dev/null
  "$service" --data "$work/svc" drive create home >/dev/null
  (umask 077 && "$service" --data "$work/svc" token add home >"$work/token" 2>/dev/null)
  if [ $# -gt 0 ]; then "$service" --data "$work/svc" import home "$1" >/dev/null; fi
}

# Serves it on a loopback port ($port) and returns once the port answers, or
# fails with the service's log after 30 s.
bench_serve() {
  port=$((20000 + RANDOM % 20000))
  "$service" --data "$work/svc" serve --listen "127.0.0.1:$port" >"$work/service.log" 2>&1 &
  svc_pid=$!
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "bench: the service did not come up on port $port:" >&2
  cat "$work/service.log" >&2
  return 1
}

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }

# Mounts the drive at $work/mnt, each time under a new mount number (NAME and a
# count), so that every mount begins with an empty cache; unmount_drive
# detaches it. bench_front_end names what answers the kernel (default fuse).
bench_runs=0
mount_drive() {
  bench_runs=$((bench_runs + 1))
  "$vantrel" mount --server "http://127.0.0.1:$port" --token-file "$work/token" \
    --id "$bench_name$bench_runs" --cache 4096 --front-end "${bench_front_end:-fuse}" \
    "$work/mnt" >/dev/null
}
unmount_drive() { "$vantrel" unmount "$work/mnt" >/dev/null; }

# The daemon of the drive mounted at MOUNT (default $work/mnt): the Pid of its
# status record.
daemon_pid() {
  getfattr --absolute-names -n user.org.vantrel.volume.status --only-values "${1:-$work/mnt}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["Pid"])'
}
# CPU seconds (user + system) a process has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }

# The median and the range of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", v[int((NR + 1) / 2)] }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
