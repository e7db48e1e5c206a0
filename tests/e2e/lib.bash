# Shared helpers of the end-to-end scenarios (sourced, not a scenario): arguments, running
# velmora-svc.exe, polling service state, finding processes, reading logs, and clean-up on
# every way out. Windows programs and paths go through host.bash, the one file that knows
# whether they run under Wine or on Windows.
#
# A scenario runs as `bash <scenario>.sh <velmora-svc.exe> <velmora-test-server.exe>`: under
# Wine with WINEPREFIX set and a persistent wineserver running (scripts/test and
# scripts/wine-env do that), on Windows from Git Bash as an administrator.

set -euo pipefail
export LC_ALL=C

e2e_services=()  # names installed by this scenario, removed by the clean-up
e2e_stem=
e2e_fail_note=   # where a fail in a subshell leaves its message
e2e_parent=      # the folder in which e2e_setup makes the scenario's (default: TMPDIR, or /tmp)

# shellcheck source=tests/e2e/host.bash
source "$(dirname "${BASH_SOURCE[0]}")/host.bash"

say() { printf '%s\n' "--- $e2e_stem: $*" >&2; }

# Ends the scenario. Called in a subshell (a command substitution, a pipeline), whose exit would
# end only that subshell, it leaves its message for the scenario's shell and signals it: the
# caller's standard error may be going nowhere.
fail() {
    local message="FAIL: $e2e_stem: $*"
    if ((BASHPID != $$)); then
        if [ -n "$e2e_fail_note" ]; then
            printf '%s\n' "$message" >>"$e2e_fail_note"
        else
            printf '%s\n' "$message" >&2
        fi
        kill -USR1 "$$"
    else
        printf '%s\n' "$message" >&2
    fi
    exit 1
}

e2e_failed_in_subshell() {
    [ -z "$e2e_fail_note" ] || cat -- "$e2e_fail_note" >&2 2>/dev/null
    exit 1
}
trap e2e_failed_in_subshell USR1

# Prints a file's bytes visibly, for the messages of a failed comparison.
show_bytes() { od -An -c -- "$1" | sed 's/^/    /' >&2; }

# e2e_setup STEM SVC SERVER: checks the arguments, makes the scenario's own directory and
# service name, arms the clean-up and starts the keeper process.
e2e_setup() {
    e2e_stem=$1
    (($# == 3)) || fail "usage: bash $e2e_stem.sh <velmora-svc.exe> <velmora-test-server.exe>"
    SVC=$2
    SERVER=$3
    [ -f "$SVC" ] || fail "no velmora-svc.exe at $SVC"
    [ -f "$SERVER" ] || fail "no test server at $SERVER"
    host_check
    # shellcheck disable=SC2034  # NAME and SVC, SERVER, TMP_W are the scenario's
    NAME="velmora-e2e-$e2e_stem-$$"
    TMP=$(mktemp -d "${e2e_parent:-${TMPDIR:-/tmp}}/velmora-e2e-$e2e_stem.XXXXXX")
    TMP_W=
    e2e_fail_note=$TMP/fail-note
    trap 'e2e_cleanup $?' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    # Before any other Windows program (winpath included): under Wine the first one starts
    # Wine's system processes, which must not get our pipes.
    keeper_start
    TMP_W=$(winpath "$TMP")
}

e2e_cleanup() {
    local status=$1
    trap - EXIT INT TERM
    # The clean-up goes on to its end whatever fails in it.
    trap : USR1
    e2e_fail_note=
    set +e
    local name state
    for name in "${e2e_services[@]}"; do
        # A query that fails leaves no state: the service is stopped and removed all the same.
        state=$(svc_state "$name")
        if [ "$state" != absent ]; then
            [ "$state" = 1 ] || winrun "$SVC" stop --name "$name" </dev/null >/dev/null 2>&1
            winrun "$SVC" remove --name "$name" </dev/null >/dev/null 2>&1
        fi
    done
    # Whatever of ours still runs (the service process, the child, a grandchild) is ended here,
    # so that a failed scenario leaves nothing behind for the next one.
    local pids=()
    [ -z "$TMP_W" ] || read -r -a pids <<<"$(procs_holding "$TMP_W")"
    if ((${#pids[@]})); then
        printf '%s\n' "--- $e2e_stem: killing leftover processes: ${pids[*]}" >&2
        kill_procs "${pids[@]}"
    fi
    keeper_stop
    if ((status != 0)) && [ -d "$TMP" ]; then
        local f
        find "$TMP" \( -name '*.log' -o -name 'runs.txt' -o -name 'grandchildren.txt' \) -print0 |
            sort -z | while IFS= read -r -d '' f; do
                printf '%s\n' "--- $e2e_stem: ${f#"$TMP"/}:" >&2
                sed 's/^/    /' "$f" >&2
            done
    fi
    if ((status != 0)) && [ -n "${E2E_KEEP:-}" ]; then
        printf '%s\n' "--- $e2e_stem: kept $TMP" >&2
    else
        rm -rf "$TMP"
    fi
    ((status == 0)) && say "passed"
    exit "$status"
}

# poll_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; status 1 when the
# deadline passes first.
poll_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# wait_for WHAT SECONDS COMMAND...: poll_until, failing the scenario with WHAT on the deadline.
wait_for() {
    local what=$1 limit=$2
    shift 2
    poll_until "$limit" "$@" || fail "timed out after ${limit}s waiting for $what"
}

# run_svc ARGS...: runs velmora-svc.exe; sets RC and leaves its output in $TMP/out, $TMP/err.
run_svc() {
    say "velmora-svc $*"
    set +e
    winrun "$SVC" "$@" </dev/null >"$TMP/out" 2>"$TMP/err"
    RC=$?
    set -e
    # Nothing is ever written to standard output, whatever the outcome.
    if [ -s "$TMP/out" ]; then
        show_bytes "$TMP/out"
        fail "velmora-svc $* wrote to standard output"
    fi
}

# expect_ok ARGS...: the command succeeds silently.
expect_ok() {
    run_svc "$@"
    if ((RC != 0)) || [ -s "$TMP/err" ]; then
        cat "$TMP/err" >&2
        fail "velmora-svc $*: want status 0 and no output, got status $RC"
    fi
}

# expect_fail PREFIX ARGS...: status 1 and exactly one line on standard error that begins with
# PREFIX and goes on with a non-empty system message.
expect_fail() {
    local prefix=$1
    shift
    run_svc "$@"
    local err
    err=$(cat "$TMP/err"; printf x)
    err=${err%x}
    say "  status $RC, stderr: ${err%$'\n'}"
    ((RC == 1)) || fail "velmora-svc $*: want status 1, got $RC"
    [[ $err == *$'\n' && ${err%$'\n'} != *$'\n'* && $err != *$'\r'* ]] ||
        { show_bytes "$TMP/err"; fail "velmora-svc $*: want exactly one line (LF, no CR) on standard error"; }
    [[ $err == "$prefix"?* ]] ||
        fail "velmora-svc $*: want a line starting with '$prefix' and a message, got '${err%$'\n'}'"
}

# svc_status NAME: "STATE WIN32-EXIT-CODE" of the service NAME, or "absent" when the service
# manager has no such service, from QueryServiceStatus (the test server in its state role). A
# query that fails otherwise fails the scenario: its answer is never taken for "absent" (Wine's
# sc prints nothing and exits with 1 on every failure).
svc_status() {
    local out
    out=$(VELMORA_TEST_ROLE=state VELMORA_TEST_SERVICE=$1 winrun "$SERVER" </dev/null 2>&1) ||
        fail "cannot query the service $1: ${out:-no answer}"
    out=${out%$'\r'}
    [[ $out == absent || $out =~ ^[0-9]+\ [0-9]+$ ]] || fail "the service $1: unexpected answer '$out'"
    printf '%s' "$out"
}

# The state number (1 stopped, 2 start pending, 3 stop pending, 4 running), or "absent".
svc_state() {
    local status
    status=$(svc_status "$1")
    printf '%s' "${status%% *}"
}

# The service's WIN32_EXIT_CODE; the scenario fails when there is no such service.
svc_exit_code() {
    local status
    status=$(svc_status "$1")
    [ "$status" != absent ] || fail "the service $1 does not exist: no exit code"
    printf '%s' "${status#* }"
}

service_gone() { [ "$(svc_state "$1")" = absent ]; }

# expect_never_started NAME WHAT: NAME has not run since it was made: stopped, with the exit code
# the service manager shows until a first start (1077, ERROR_SERVICE_NEVER_STARTED). A stop
# after a start, even after one that failed, leaves the service's own exit code instead.
expect_never_started() {
    expect_same "state of $2 (stopped)" 1 "$(svc_state "$1")"
    expect_same "exit code of $2 (never started)" 1077 "$(svc_exit_code "$1")"
}

# wait_state NAME STATE SECONDS: polls `sc query` (at most every 0.2 s) until NAME is in STATE.
wait_state() {
    local name=$1 want=$2 limit=$3 got
    local deadline=$((SECONDS + limit))
    while :; do
        got=$(svc_state "$name")
        [ "$got" = "$want" ] && return 0
        ((SECONDS < deadline)) || fail "service $name: state $got after ${limit}s, want $want"
        sleep 0.2
    done
}

count_procs() {
    local pids
    read -r -a pids <<<"$(procs_holding "$@")"
    echo "${#pids[@]}"
}

# Waits until no process holds TEXT any more; fails with the survivors' command lines.
wait_procs_gone() {
    local text=$1 limit=$2 what=$3
    local deadline=$((SECONDS + limit)) pids p
    while :; do
        pids=$(procs_holding "$text")
        [ -z "$pids" ] && return 0
        if ((SECONDS >= deadline)); then
            for p in $pids; do
                printf '    %s: %s\n' "$p" "$(proc_line "$p")" >&2
            done
            fail "$what still running after ${limit}s"
        fi
        sleep 0.1
    done
}

# expect_started_by_scm NAME PID: velmora (process PID) is a child of a velmora-svc process
# whose parent is the service manager, services.exe; on Windows both also run in session 0
# (expect_service_session0, host.bash).
expect_started_by_scm() {
    local name=$1 kid=$2 table svc manager want_image
    table=$(proc_table)
    want_image=$(basename "$SVC" | tr '[:upper:]' '[:lower:]')
    svc=$(table_parent "$table" "$kid")
    [ -n "$svc" ] || fail "velmora (process $kid) is not in the process table"
    expect_same "image of velmora's parent (process $svc)" "$want_image" "$(table_image "$table" "$svc")"
    manager=$(table_parent "$table" "$svc")
    [ -n "$manager" ] || fail "the service process $svc is not in the process table"
    expect_same "image of the service process's parent (process $manager)" services.exe \
        "$(table_image "$table" "$manager")"
    expect_service_session0 "$name" "$kid"
}

# table_parent TABLE ID, table_image TABLE ID: the parent's id and the image name (in lower
# case) of process ID in a proc_table; empty when ID is not in it.
table_parent() { awk -v id="$2" '$1 == id { print $2; exit }' <<<"$1"; }
table_image() { awk -v id="$2" '$1 == id { sub(/^[0-9]+ [0-9]+ /, ""); print tolower($0); exit }' <<<"$1"; }

# The messages of velmora-svc.log, one a line, each line's timestamp and program prefix checked
# and taken off.
log_messages() {
    local file=$1 line
    [ -f "$file" ] || fail "no log file $file"
    [ -z "$(tail -c 1 "$file")" ] || fail "$file does not end in a line feed"
    ! grep -q $'\r' "$file" || fail "$file holds a carriage return"
    while IFS= read -r line; do
        [[ $line =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\ velmora-svc:\ (.*)$ ]] ||
            fail "$file: malformed line: $line"
        printf '%s\n' "${BASH_REMATCH[2]}"
    done <"$file"
}

# expect_same WHAT WANT GOT: exact comparison of two texts, both shown on a difference.
expect_same() {
    local what=$1 want=$2 got=$3
    if [ "$want" != "$got" ]; then
        printf '%s\n' "want:" >&2
        printf '%s\n' "$want" | sed 's/^/    /' >&2
        printf '%s\n' "got:" >&2
        printf '%s\n' "$got" | sed 's/^/    /' >&2
        fail "$what differs"
    fi
    say "  $what as expected"
}

# expect_file_bytes WHAT FILE WANT: the file holds exactly the bytes of WANT.
expect_file_bytes() {
    local what=$1 file=$2 want=$3
    if ! printf '%s' "$want" | cmp -s - "$file"; then
        printf '%s\n' "want:" >&2
        printf '%s' "$want" | od -An -c | sed 's/^/    /' >&2
        printf '%s\n' "got:" >&2
        show_bytes "$file"
        fail "$what differs"
    fi
    say "  $what holds exactly the expected bytes"
}

file_is() { [ -f "$1" ] && printf '%s' "$2" | cmp -s - "$1"; }

line_count() {
    if [ -f "$1" ]; then wc -l <"$1" | tr -d ' '; else echo 0; fi
}

# field N of line L of runs.txt ("<run> <pid> <cwd>").
run_field() { sed -n "${2}p" "$1" | cut -d' ' -f"$3"; }

# send_control NAME CODE: sends control CODE to service NAME through ControlService (the test
# server in its control role); fails with the system's error code when the SCM refuses it.
send_control() {
    local rc=0
    VELMORA_TEST_ROLE=control VELMORA_TEST_SERVICE=$1 VELMORA_TEST_CONTROL=$2 \
        winrun "$SERVER" </dev/null >/dev/null 2>&1 || rc=$?
    ((rc == 0)) || fail "ControlService($1, $2) failed with error $rc"
}

# sddl_of PATH_W: the owner and access list of the file or folder PATH_W (a Windows path) as
# SDDL ("O:...D:..."), read back with GetNamedSecurityInfoW (the test server in its sddl role).
sddl_of() {
    local out
    out=$(VELMORA_TEST_ROLE=sddl VELMORA_TEST_PATH=$1 winrun "$SERVER" </dev/null 2>&1) ||
        fail "cannot read the access list of $1: ${out:-no answer}"
    out=${out%$'\r'}
    [[ $out =~ ^O:[^:]+D: ]] || fail "the access list of $1: unexpected answer '$out'"
    printf '%s' "$out"
}

# session_of ID: the session that Windows process ID runs in (the test server's session role).
session_of() {
    local out
    out=$(VELMORA_TEST_ROLE=session VELMORA_TEST_PID=$1 winrun "$SERVER" </dev/null 2>&1) ||
        fail "cannot read the session of process $1: ${out:-no answer}"
    out=${out%$'\r'}
    [[ $out =~ ^[0-9]+$ ]] || fail "the session of process $1: unexpected answer '$out'"
    printf '%s' "$out"
}

# Installs NAME for the server at EXE_W with logs in LOG_W; the clean-up removes it.
install_service() {
    local name=$1 exe_w=$2 log_w=$3
    shift 3
    e2e_services+=("$name")
    expect_ok install --name "$name" --exe "$exe_w" --log-dir "$log_w" "$@"
}

# A copy of the test server in a directory of its own, with a plan (one line per run).
make_server() {
    local dir=$1
    shift
    mkdir -p "$dir"
    cp "$SERVER" "$dir/velmora.exe"
    printf '%s\n' "$@" >"$dir/plan.txt"
}
