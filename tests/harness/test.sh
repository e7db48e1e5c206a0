#!/usr/bin/env bash
# The test command's own machinery, scripts/phases over scripts/phases.mk, driven with a stand-in
# for every phase's command (tests/harness/stand-in): the phases run in their order, two lanes
# side by side; a phase that fails, fails late while another runs, hangs past its bound or is
# killed, a phase whose runner is killed, and a run past its own bound, each fail the run with
# the phase's name and the reason, stop what runs beside, and leave nothing running (what a
# phase started is ended by its own runner while that lives, not by the run's); a phase's
# CPU time counts what it leaves running detached. Every run of the machinery is bounded.
set -euo pipefail
cd "$(dirname "$0")/../.."
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The lanes and their order with every preset (the test command's default list), written out:
# each phase of a lane starts after the one before it ends, each test phase after its build.
build_lane="harness layers windows-build windows-clang-build release fuzz-build asan-build tsan-build native-build"
test_lane="harness style windows-test windows-clang-test fuzz-test asan-test tsan-test native-test"
own_builds="windows-build<windows-test windows-clang-build<windows-clang-test release<release-msi fuzz-build<fuzz-test asan-build<asan-test tsan-build<tsan-test native-build<native-test"

# check_trace TRACE PAIRS...: each pair "a<b" ran, and b started after a ended; "a+b": they overlapped.
check_trace() {
  local trace=$1
  shift
  awk -v pairs="$*" '
    $1 == "start" { start[$2] = $3 } $1 == "end" { end[$2] = $3 }
    END {
      n = split(pairs, list, " ")
      for (i = 1; i <= n; i++) {
        if (split(list[i], ab, "<") == 2) {
          if (!(ab[1] in end) || !(ab[2] in start)) print "did not run: " list[i]
          else if (start[ab[2]] < end[ab[1]]) print ab[2] " started before " ab[1] " ended"
        } else if (split(list[i], ab, "+") == 2) {
          if (!(ab[1] in end) || !(ab[2] in end)) print "did not run: " list[i]
          else if (start[ab[1]] >= end[ab[2]] || start[ab[2]] >= end[ab[1]]) print ab[1] " and " ab[2] " did not run side by side"
        }
      }
    }' "$trace"
}

lane_pairs() { # lane: its consecutive phases as "a<b"
  local previous="" phase
  for phase in $1; do
    [ -z "$previous" ] || printf '%s<%s ' "$previous" "$phase"
    previous=$phase
  done
}

run_case() { # dir name presets plan variables status within order wanted: FAIL lines in dir/failures
  local dir=$1 name=$2 presets=$3 plan=$4 variables=$5 status=$6 within=$7 order=$8 wanted=$9
  local extra tag=velmora-harness-$$-${1##*/} begun=$SECONDS got=0 took pattern problems left
  fail() { echo "FAIL: harness: $name: $*" >>"$dir/failures"; }
  mkdir -p "$dir/rows"
  tr ';' '\n' <<<"$plan" >"$dir/plan"
  : >"$dir/trace"
  read -ra extra <<<"$variables"
  HARNESS_TAG=$tag HARNESS_PLAN=$dir/plan HARNESS_TRACE=$dir/trace \
    timeout --kill-after=5 60 python3 scripts/phases all --rows "$dir/rows" PRESETS="$presets" \
    COMMAND="bash tests/harness/stand-in" "${extra[@]}" >"$dir/out" 2>&1 || got=$?
  took=$((SECONDS - begun))
  if ((got == 124 || got == 137)); then
    fail "scripts/phases did not end within 60 s"
  elif ((got != status)); then
    fail "status $got, want $status"
  fi
  ((took <= within)) || fail "took $took s, want at most $within"
  while [ -n "$wanted" ]; do
    pattern=${wanted%%;;*}
    if [ "${pattern:0:1}" = '!' ]; then
      ! grep -Eq -- "${pattern:1}" "$dir/out" || fail "a line matching: ${pattern:1}"
    else
      grep -Eq -- "$pattern" "$dir/out" || fail "no line matching: $pattern"
    fi
    [ "$pattern" != "$wanted" ] || break
    wanted=${wanted#*;;}
  done
  if [ "$order" = lanes ]; then
    order="$(lane_pairs "$build_lane") $(lane_pairs "$test_lane") $own_builds style+windows-build release-msi+fuzz-build release-msi+windows-clang-test"
  fi
  # shellcheck disable=SC2086  # the pairs are words
  problems=$(check_trace "$dir/trace" $order)
  [ -z "$problems" ] || fail "order: $problems"
  left=$(grep -lsxzF "HARNESS_TAG=$tag" /proc/[0-9]*/environ || true)
  [ -z "$left" ] || fail "left running: $(echo "$left" | tr '\n' ' ')"
  echo "harness: $name: $([ -s "$dir/failures" ] && echo FAILED || echo ok) ($took s)" >"$dir/result"
}

# Each case: name | presets | plan ("phase action seconds" by ";") | make variables | status |
# seconds it must end within | order pairs (check_trace; "lanes": the lanes above, and style
# beside the first build, the package test beside the build after the release and beside the
# test phase that was running when the release ended) | lines wanted in
# the output (extended regular expressions, by ";;"; with a "!" first, a line that must not be).
# The cases run side by side (each is mostly waiting), each in a folder of its own.
names=()
while IFS='|' read -r name presets plan variables status within order wanted; do
  [ -n "$name" ] || continue
  names+=("$name")
  run_case "$work/${#names[@]}" "$name" "$presets" "$plan" "$variables" "$status" "$within" "$order" "$wanted" </dev/null &
done <<'EOF'
the phases in order, all passing|style windows windows-clang release fuzz asan tsan native|style ok 0.6;windows-build ok 0.6;windows-clang-test ok 1.5;release-msi ok 1;fuzz-build ok 1;native-test burn 1||0|20|lanes|^native-test +[0-9]+s +[0-9]+s +[1-9][0-9]*s  ok$;;^total +[0-9]+s +[0-9]+s$
a phase that fails|style windows native|style ok 0;windows-build fail 0.2||1|15||^=== windows-build: FAILED: exit status 3 ;;^=== FAILED: windows-build \(exit status 3\);.*not run: windows-test native-build native-test
a phase that fails late while another runs|style windows windows-clang native|windows-test fail 0.5;windows-clang-build ok 30||1|15||^=== windows-test: FAILED: exit status 3 ;;^=== windows-clang-build: stopped by SIGTERM;;^=== FAILED: windows-test \(exit status 3\); stopped: windows-clang-build; not run: windows-clang-test native-build native-test;;!^still running, now ended:$
a phase that hangs past its bound|style windows native|windows-test hang|bound.windows-test=2|1|15||^windows-test: no end within its bound of 2 s; still running, now ended:$;;^  [0-9]+ sleep 1000$;;^  [0-9]+ sleep 1001$;;^=== FAILED: windows-test \(no end within its bound of 2 s\);;!^still running, now ended:$
a phase killed|style windows native|windows-test killed 0.3||1|15||^=== windows-test: FAILED: killed by SIGKILL ;;^=== FAILED: windows-test \(killed by SIGKILL\)
a phase whose runner is killed|style windows windows-clang native|windows-test runner-killed 0.3;windows-clang-build ok 1||1|15||^=== FAILED: windows-test \(its runner ended without a report\);;^still running, now ended:$;;^  [0-9]+ bash tests/harness/stand-in windows-test$
a run past its own bound|native|native-build ok 30|bound.all=3|1|15||^the run: no end within its bound of 3 s$;;^=== native-build: stopped by SIGTERM;;^=== FAILED: .*stopped: native-build; not run: native-test
EOF
wait
failed=0
for i in "${!names[@]}"; do
  dir=$work/$((i + 1))
  cat "$dir/result" 2>/dev/null || echo "FAIL: harness: ${names[i]}: no result"
  [ ! -s "$dir/failures" ] && [ -s "$dir/result" ] && continue
  failed=1
  cat "$dir/failures" >&2 2>/dev/null || true
  echo "--- harness: ${names[i]}: its output" >&2
  cat "$dir/out" >&2 2>/dev/null || true
done
exit "$failed"
