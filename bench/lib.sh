# shellcheck shell=bash
# Sourced by the bench scripts: the build directories, building what a script needs (configured
# on first use, then only brought up to date), and a private Wine prefix for the Windows build.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_NATIVE=$BENCH_ROOT/build/bench-native
BENCH_WIN=$BENCH_ROOT/build/bench-win
BENCH_TARGETS=(velmora-svc velmora-test-server velmora-bench-restart velmora-bench-stop velmora-bench-soak
               velmora-bench-trivial)

# Build output goes to a log beside the build; it is shown only when the build fails.
_bench_build() {
  local dir=$1
  shift
  local log=$dir.build.log
  mkdir -p "$(dirname "$dir")"
  if ! {
    if [ ! -f "$dir/build.ninja" ]; then
      nice -n 10 cmake -S "$BENCH_ROOT" -B "$dir" -G Ninja "$@"
    fi
    nice -n 10 cmake --build "$dir" -j2 --target "${BENCH_TARGETS[@]}"
  } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench: build of $dir failed (log: $log)" >&2
    return 1
  fi
}

bench_build_native() {
  _bench_build "$BENCH_NATIVE" -DCMAKE_BUILD_TYPE=Release
}

bench_build_win() {
  _bench_build "$BENCH_WIN" -DCMAKE_TOOLCHAIN_FILE="$BENCH_ROOT/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel
}

# Starts the bench's own Wine prefix for the rest of the script and ends it on exit.
bench_wine_start() {
  # shellcheck source=scripts/wine-env
  source "$BENCH_ROOT/scripts/wine-env"
  wine_env_start "$BENCH_WIN/wineprefix"
  trap wine_env_stop EXIT
}

# Runs one program of the Windows build under Wine; its text output without the CRs.
bench_wine() {
  local exe=$1
  shift
  (cd "$BENCH_WIN" && wine "./$exe" "$@" </dev/null | tr -d '\r'; exit "${PIPESTATUS[0]}")
}

# ---- the native service process with a hanging child

# Starts velmora-svc as a native service in a fresh folder whose child hangs; sets BENCH_WORK,
# BENCH_SVC_PID and BENCH_CHILD_PID once the child runs.
bench_service_start() {
  BENCH_WORK=$(mktemp -d /tmp/velmora-bench-svc.XXXXXX)
  mkdir -p "$BENCH_WORK/srv" "$BENCH_WORK/logs"
  cp "$BENCH_NATIVE/velmora-test-server" "$BENCH_WORK/srv/velmora"
  echo "hang=1" >"$BENCH_WORK/srv/plan.txt"
  VELMORA_SVC_POSIX_SERVICE=1 "$BENCH_NATIVE/velmora-svc" --exe "$BENCH_WORK/srv/velmora" \
    --log-dir "$BENCH_WORK/logs" </dev/null >/dev/null 2>&1 &
  BENCH_SVC_PID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    [ -s "$BENCH_WORK/srv/runs.txt" ] && break
    sleep 0.05
  done
  BENCH_CHILD_PID=$(awk 'NR == 1 { print $2 }' "$BENCH_WORK/srv/runs.txt" 2>/dev/null)
  if [ -z "$BENCH_CHILD_PID" ]; then
    echo "bench: the service did not start its child" >&2
    bench_service_stop
    return 1
  fi
}

bench_service_stop() {
  if [ -n "${BENCH_SVC_PID:-}" ]; then
    kill -TERM "$BENCH_SVC_PID" 2>/dev/null || true
    wait "$BENCH_SVC_PID" 2>/dev/null || true
    BENCH_SVC_PID=
  fi
  [ -n "${BENCH_WORK:-}" ] && rm -rf "$BENCH_WORK"
  BENCH_WORK=
}

# Voluntary context switches summed over every thread of a process.
bench_wakeups() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

# utime + stime of a process, in milliseconds.
bench_cpu_ms() {
  local tck
  tck=$(getconf CLK_TCK)
  sed 's/.*) //' /proc/"$1"/stat | awk -v tck="$tck" '{ print ($12 + $13) * 1000 / tck }'
}

# A field of /proc/<pid>/status, in kB.
bench_status_kb() {
  awk -v key="$2:" '$1 == key { print $2 }' /proc/"$1"/status
}
