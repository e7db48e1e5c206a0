#!/usr/bin/env bash
# Five rapid crashes in a row: the service gives up, stops with Win32 exit code 1, and starts
# no sixth run.
# shellcheck source=tests/e2e/lib.bash
source "$(dirname "$0")/lib.bash"
e2e_setup crashes "$@"

server_dir="$TMP/server dir"
log_dir="$TMP/log dir"
mkdir -p "$log_dir"
# Each run lives a little while before it fails, so that `start` sees RUNNING (it polls every
# 250 ms and only RUNNING ends its wait) before the service gives up; still far below 30 s.
# Each run also leaves a grandchild behind, which the run's job must end with it.
make_server "$server_dir" 'grandchild=1 sleep_ms=800 exit=1'
exe_w=$(winpath "$server_dir/velmora.exe")
log_w=$(winpath "$log_dir")
runs=$server_dir/runs.txt
svclog=$log_dir/velmora-svc.log

install_service "$NAME" "$exe_w" "$log_w" --display "Velmora E2E crashes $$"

say "start a server that always fails"
expect_ok start --name "$NAME"
wait_state "$NAME" 1 30
# The host's last stopped report carries the exit code; it is made before the process ends.
wait_procs_gone "$exe_w" 10 "the service process, a child or a grandchild"
expect_same "grandchildren started" 5 "$(line_count "$server_dir/grandchildren.txt")"

say "sc query after giving up"
winrun sc query "$NAME" </dev/null 2>/dev/null | tr -d '\r' | sed 's/^/    /' >&2
expect_same "state (stopped)" 1 "$(svc_state "$NAME")"
expect_same "WIN32_EXIT_CODE" 1 "$(svc_exit_code "$NAME")"

expect_same "number of runs" 5 "$(line_count "$runs")"
want=
for ((i = 1; i <= 5; ++i)); do
    want+="started velmora (pid $(run_field "$runs" $i 2))
ERROR: velmora exited unexpectedly (exit status 1) — crash $i/5
"
    ((i == 5)) || want+="restarting velmora
"
done
want+="ERROR: giving up after 5 rapid crashes; manual restart required"
expect_same "velmora-svc.log messages" "$want" "$(log_messages "$svclog")"
if [ -s "$log_dir/stdout.log" ] || [ -s "$log_dir/stderr.log" ]; then
    fail "the server wrote nothing, yet stdout.log or stderr.log is not empty"
fi

expect_ok remove --name "$NAME"
wait_for "the entry to go" 10 service_gone "$NAME"
